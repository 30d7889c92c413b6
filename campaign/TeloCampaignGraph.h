#ifndef TELO_CAMPAIGN_GRAPH_H
#define TELO_CAMPAIGN_GRAPH_H

#include <ROOT/RDataFrame.hxx>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <TH2D.h>
#include <THnSparse.h>

// The histograms that a campaign fills from the decided entries: counts of
// the confirmed and missed crossings per run, threshold and pixel variant,
// the outcome of every track per run, and maps and residuals summed over
// runs. Every engine books exactly these, with these binnings, on the
// columns below, so that the results agree bin for bin; counts are kept as
// counts, whatever engine or how many pieces filled them.
//
// The columns of each entry of the files' "teloTracks" trees (a cluster's
// engine defines each; on one machine they are computed inside one action):
//   teloRun            index of the entry's run (from its file)
//   teloOutcome        TeloCampaignOutcome of the entry
//   teloCode, teloThresholdHigh, teloThresholdLow, teloColumn, teloRow,
//   teloX, teloY, teloHasHit, teloResidualX, teloResidualY   its fields (the threshold
//   split into its upper and lower 16 bits, so that one sparse axis of
//   65536 bins each holds every unsigned threshold exactly)
// and the selections: "all" entries, "counted" (code >= 0), "confirmed"
// (codes 0-1), "missed" (codes 2-3) and "withHit" (counted, with a hit of
// the sensor under test). The maps and residuals have the binning of the
// library's efficiency results; the residuals are kept per run too, for
// each run's mean.
//
// A campaign of telescope track files ("teloTelescopeTracks") has these
// histograms for each of its sensors under test, filled from an outcome
// column of each ("teloOutcome" followed by the sensor's suffix) and named
// with the suffix: none with one sensor under test, "Sensor" and its id
// with more ("hCampaignCountsSensor7"), each sensor's pixel maps binned by
// its own matrix; a cluster's engine defines each derived column with the
// suffix too ("teloCodeSensor7").
class TeloCampaignGraph {
 public:
  struct Histogram {
    std::string name;
    std::string title;
    std::string selection;             // all, counted, confirmed or missed
    std::vector<std::string> columns;  // one per axis
    std::vector<int> bins;
    std::vector<double> low, high;
    bool sparse;  // a THnSparseD; otherwise a TH2D of the first two axes
    // Index of the sensor under test whose outcomes fill it (0 for a
    // four-slot campaign).
    std::size_t sensor = 0;
  };

  // Names of the histograms.
  static const char* const kCounts;    // run, threshold high, threshold low, code
  static const char* const kOutcomes;  // run, code (TeloCampaignKernel::kFirstCode to 3)
  // Run and residual in x, and in y, of the counted crossings with a hit (mm).
  static const char* const kRunResiduals[2];

  // The histograms of a campaign of runs runs, whatever its cuts (the match
  // radius changes no binning); throws TeloException for no run.
  explicit TeloCampaignGraph(std::size_t runs);
  // A sensor under test of a campaign of telescope runs: its id and the
  // columns and rows of its pixel matrix, which bin its pixel maps.
  struct SensorUnderTest {
    unsigned int id;
    int columns, rows;
  };
  // The histograms of a campaign of runs telescope runs, for each of its
  // sensors under test; throws TeloException for no run or no sensor under
  // test.
  TeloCampaignGraph(std::size_t runs, const std::vector<SensorUnderTest>& sensors);

  const std::vector<Histogram>& histograms() const;
  // Whether the campaign is of telescope track files.
  bool isTelescope() const;
  // The tree of the campaign's files: "teloTracks" or "teloTelescopeTracks".
  const char* treeName() const;
  // The sensors under test of a campaign of telescope runs (empty for a
  // four-slot campaign).
  const std::vector<unsigned int>& underTestIds() const;
  // The suffix of the histograms and columns of a sensor under test (by
  // index), and its outcome column.
  std::string suffixOf(std::size_t sensor) const;
  std::string outcomeColumn(std::size_t sensor) const;

  // The filled histograms of one engine's run, by name, in the order of
  // histograms(); each a THnSparseD or a TH2D.
  using Results = std::vector<std::unique_ptr<TObject>>;

  // Defines "teloRun" and the outcome columns on the frame of the
  // campaign's files (the kernel must be set up) and books one action per
  // sensor under test that fills its histograms from them; returns the
  // function that runs the event loop and hands the results over (once).
  // perEntry, when given, is called with the slot and the run of every
  // entry as it is filled (from many threads).
  using EntryCallback = std::function<void(unsigned int slot, int run)>;
  std::function<Results()> book(ROOT::RDF::RNode frame, EntryCallback perEntry = {}) const;
  // The same actions on a frame that already has the columns "teloRun"
  // (int) and the outcome columns (TeloCampaignOutcome); the histograms equal
  // those that RDataFrame's own Histo2D and HistoNSparseD give on the
  // columns and selections above, bin for bin and entry for entry.
  std::function<Results()> fill(ROOT::RDF::RNode frame, EntryCallback perEntry = {}) const;

 private:
  std::vector<Histogram> myHistograms;
  bool myTelescope = false;
  std::vector<unsigned int> myUnderTestIds;
};

#endif
