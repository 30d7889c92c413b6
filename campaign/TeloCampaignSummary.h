#ifndef TELO_CAMPAIGN_SUMMARY_H
#define TELO_CAMPAIGN_SUMMARY_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TeloCampaignGraph.h"
#include "TeloEfficiencyResults.h"
#include "TeloRunList.h"
#include "TeloSkipReasons.h"

// The efficiencies of a campaign from its filled histograms: per run, per
// value of each run setting and for the whole campaign, per threshold and
// pixel variant (all, shaper, sampler), each from summed counts of
// confirmed and missed crossings with its central Clopper-Pearson interval.
class TeloCampaignSummary {
 public:
  struct Counts {
    unsigned long long confirms = 0;
    unsigned long long misses = 0;
  };
  struct Efficiency {
    unsigned int threshold;
    TeloPixelVariant variant;
    unsigned long long confirms;
    unsigned long long crossings;
    double efficiency;  // NaN without crossings
    double low, high;   // Clopper-Pearson interval
  };
  // Tracks of a run by outcome.
  struct Tracks {
    unsigned long long total = 0, confirmed = 0, missed = 0;
    // Not counted, by TeloSkipReason (kCounted unused).
    unsigned long long skipped[TeloSkipReasons::kValues] = {};
  };
  struct Group {
    std::string setting;  // empty for a run or the whole campaign
    double value;
    std::vector<std::size_t> runs;         // indices into the run list
    std::vector<Efficiency> efficiencies;  // threshold ascending, then all/shaper/sampler
  };

  // Reads the counts out of the results of an engine, those of the sensor
  // under test whose histograms' names end with suffix (TeloCampaignGraph::
  // suffixOf); throws TeloException when the histograms are not those of
  // the graph.
  TeloCampaignSummary(const TeloRunList& runs, const TeloCampaignGraph::Results& results,
                      double confidenceLevel, const std::string& suffix = "");

  const TeloRunList& runList() const;
  const std::vector<Tracks>& tracks() const;  // per run
  const std::vector<Group>& perRun() const;   // one per run, in list order
  const Group& campaign() const;              // all runs together
  // The runs of these indices into the run list together.
  Group groupOfRuns(const std::vector<std::size_t>& runs) const;
  // Per setting name, one group per distinct value, ascending.
  const std::map<std::string, std::vector<Group>>& perSetting() const;
  // Per run, the mean residual (x, y; mm) of its counted crossings with a
  // hit of the sensor under test, from the bin centres of its residuals
  // (5 um bins; those beyond 1 mm left out); NaN without such a crossing.
  const std::vector<std::pair<double, double>>& residualMeans() const;

 private:
  using Table = std::map<unsigned int, Counts[3]>;  // threshold -> variant -> counts
  Group groupOf(const std::vector<std::size_t>& runs, const std::string& setting,
                double value) const;

  TeloRunList myRunList;
  double myConfidenceLevel;
  std::vector<Table> myCounts;  // per run
  std::vector<Tracks> myTracks;
  std::vector<Group> myPerRun;
  Group myCampaign;
  std::map<std::string, std::vector<Group>> myPerSetting;
  std::vector<std::pair<double, double>> myResidualMeans;
};

#endif
