#ifndef TELO_APPS_ANALYSIS_H
#define TELO_APPS_ANALYSIS_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TeloEfficiencyMeasurement.h"
#include "TeloEfficiencyResults.h"
#include "TeloHitTableReader.h"
#include "support/TeloProvenance.h"

class TH2F;
class TeloAnalysisPlots;
class TeloClusterHistograms;
class TeloOutputSet;
class TeloSensor;
class TeloSimulationTruth;
class TeloTelescope;
class TeloTelescopeResiduals;
class TeloTrackFileEntries;
class TeloWarnings;

// How telo analyse measures: the cuts, the sensor under test (by default
// the tracks' fourth sensor), an optional telescope description applied onto
// the imported sensors (without one, each file's stored description, when
// it keeps one), and whether the library's progress lines show.
struct TeloAnalysisSettings {
  TeloEfficiencyCuts cuts;
  bool chooseSensorUnderTest = false;
  unsigned int sensorUnderTestId = 0;
  std::string geometryFile;  // empty: the geometry stored in the track files
  bool verbose = false;
  std::string command = "telo analyse";  // that begins the warnings' lines
  bool strict = false;                   // warnings are errors, and nothing is written
  // A description given that contradicts a track file's own is used with a
  // warning instead of refused.
  bool forceGeometry = false;
  // The hits tables the track files were reconstructed from, one per file in
  // their order, on which the accidental rate is sampled; empty: not sampled.
  std::vector<std::string> hitsFiles;
  // The hits of a hits table held at once: it is read in pieces of whole
  // bunch crossings of at least this many hits.
  std::size_t pieceHits = TeloHitTableReader::kDefaultPieceHits;
  // Whether the reports also give the efficiency corrected for accidental
  // confirmations.
  bool correctAccidentals = false;
  // Track files of fakes (telo reconstruct --fakes), one per track file in
  // their order, whose decisions the corrected efficiency subtracts first;
  // empty: none.
  std::vector<std::string> fakeFiles;
};

// The efficiency analysis of one or more track files of one sensor under
// test, summed, into an output directory: the measurement of the library
// on every file, a table per file, the summed tables, analysis.root, the
// pictures, summary.json and efficiency.csv. Each step fails with an
// exception whose text says what and where (std::runtime_error, or the
// library's TeloException); nothing is left in the directory then.
class TeloAnalysis {
 public:
  // Reads the telescope description now; throws TeloException for a bad one.
  explicit TeloAnalysis(TeloAnalysisSettings settings);
  virtual ~TeloAnalysis();

  TeloAnalysis(const TeloAnalysis&) = delete;
  TeloAnalysis& operator=(const TeloAnalysis&) = delete;

  // Analyses trackFiles into dir, which is checked (made when missing)
  // before any work; writes the report to out, with the truth beside the
  // efficiencies when given; returns the files written. A geometry, when
  // given, takes the place of the settings' telescope description.
  std::vector<std::string> run(std::ostream& out, const std::vector<std::string>& trackFiles,
                               const std::string& dir, const TeloSimulationTruth* truth,
                               const TeloTelescope* geometry = nullptr);
  // Analyses trackFiles as run() does, into the staging folder of dir, a
  // folder of set, without committing the set: the files written (returned
  // with their final paths) appear with the rest of the set.
  std::vector<std::string> runInto(std::ostream& out, const std::vector<std::string>& trackFiles,
                                   TeloOutputSet& set, const std::string& dir,
                                   const TeloSimulationTruth* truth,
                                   const TeloTelescope* geometry = nullptr);
  // The names of the files an analysis writes into its directory.
  static std::vector<std::string> outputNames();

  // Records the description at path (shown as shownAs) as the one the
  // analysis used, where it was given as a telescope in memory; throws
  // std::runtime_error when it cannot be read.
  void recordDescription(const std::string& path, const std::string& shownAs);

  // The summed results of the last run.
  const TeloEfficiencyResults& results() const;
  // The warnings of the last run (recorded in its summary.json).
  const TeloWarnings& warnings() const;

 private:
  struct FileSummary {
    std::string file;
    std::uint64_t tracks;
    TeloEfficiencyResults results;
    teloProvenance::FileChecksum checksum;
  };

  // Analyses trackFile, shown in the report as shownAs, sampling the
  // accidental rate on the hits table hitsFile unless it is empty.
  void analyseFile(const std::string& trackFile, const std::string& shownAs,
                   const std::string& hitsFile, const std::string& fakesFile);
  // Warns (throws with strict) where the results look wrong: a sensor under
  // test far from its alignment, a description that the data contradict.
  void warnAboutResults();
  // Writes the outputs into staging, listing them in summary.json by their
  // places in dir, and the report.
  std::vector<std::string> writeOutputs(std::ostream& out, const TeloSimulationTruth* truth,
                                        const std::string& staging, const std::string& dir);

  // The reports, in TeloAnalysisReports.cxx: the text on the terminal,
  // summary.json and efficiency.csv.
  void printReport(std::ostream& out, const TeloSimulationTruth* truth) const;
  void writeSummaryJson(const std::string& path, const std::vector<std::string>& files,
                        const TeloAnalysisPlots& plots) const;
  void writeEfficiencyCsv(const std::string& path) const;

  TeloAnalysisSettings mySettings;
  std::unique_ptr<TeloTelescope> myTelescope;
  const TeloTelescope* myGeometry = nullptr;  // of the run: given, or myTelescope
  std::unique_ptr<TeloEfficiencyResults> myResults;
  // The sensor under test of the first file, summing the crossings of all.
  std::unique_ptr<TeloSensor> mySummedSensor;
  // The first file's entries, whose sensors give the dead-area mask.
  std::unique_ptr<TeloTrackFileEntries> myFirstEntries;
  // Every sensor's residuals, summed over the files, by sensor id.
  std::map<unsigned int, std::unique_ptr<TH2F>> myResidualPlots;
  std::unique_ptr<TeloClusterHistograms> myClusters;  // summed over the files
  std::vector<FileSummary> myFiles;
  // The telescope planes' residuals of the first entries of every file with
  // the files' geometry and with the description given, when one is.
  std::unique_ptr<TeloTelescopeResiduals> myResidualsWithFiles;
  std::unique_ptr<TeloTelescopeResiduals> myResidualsWithDescription;
  std::unique_ptr<TeloWarnings> myWarnings;

  TeloEfficiencyCuts myCutsUsed;
  std::unique_ptr<teloProvenance::Description> myDescription;  // as used, or null
  // Without a description given: the one stored in the first file that
  // keeps one, as used for it.
  std::unique_ptr<teloProvenance::Description> myStoredDescription;
};

// Why a track file cannot be a track file, in plain words ("no such file",
// "empty file", "not a ROOT file", "truncated or damaged", ...), or an
// empty text when nothing is visibly wrong with it.
std::string teloTrackFileProblem(const std::string& fileName);

#endif
