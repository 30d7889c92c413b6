#ifndef TELO_CAMPAIGN_ENGINE_H
#define TELO_CAMPAIGN_ENGINE_H

#include <functional>
#include <string>
#include <vector>

#include "TeloCampaignGraph.h"
#include "TeloCampaignKernel.h"
#include "TeloEfficiencyMeasurement.h"

// Runs a campaign's histograms on this machine: one RDataFrame over the
// "teloTracks" trees of every run's file (or the "teloTelescopeTracks"
// trees of a campaign of telescope track files), on one thread or, with
// more, with ROOT's implicit multi-threading, so that the work of all runs
// is shared out together.
class TeloCampaignEngine {
 public:
  struct Progress {
    std::size_t runsDone;
    std::size_t runs;
    unsigned long long tracksDone;
    unsigned long long tracks;
  };
  using ProgressCallback = std::function<void(const Progress&)>;

  // runs with their track counts (from the file check) and the cuts;
  // throws TeloException for an empty campaign or counts that do not
  // match the runs.
  TeloCampaignEngine(std::vector<TeloCampaignKernel::Run> runs,
                     std::vector<unsigned long long> tracks, TeloEfficiencyCuts cuts);
  // The same for runs of telescope track files, whose telescopes must name
  // the same sensors under test; throws TeloException also for a telescope
  // that cannot be read or that names other sensors under test than the
  // first run's.
  TeloCampaignEngine(std::vector<TeloCampaignKernel::TelescopeRun> runs,
                     std::vector<unsigned long long> tracks, TeloEfficiencyCuts cuts);

  // The sensors and the sensor under test of a track file: the geometry of
  // its first entry and the first "fourthSensor" that names one of them,
  // with its number of entries into tracks. Throws TeloException naming the
  // file when it has no entry or names no sensor under test.
  static TeloCampaignKernel::Run readRun(const std::string& file, unsigned long long& tracks);
  // The number of tracks of a telescope track file, checked by its reader;
  // throws TeloException naming the file when it cannot be read or has no
  // entry.
  static unsigned long long readTelescopeTracks(const std::string& file);

  // Sets up, once per process, what RDataFrame's first reading of a tree
  // would set up while every other thread waits for it: the class of the
  // column-mask table that it looks for in the folder of every tree (some
  // 0.8 s of ROOT's interpreter, for the first hash table of its kind).
  // Cheap once done; run calls it.
  static void prepareRoot();

  // The runs of a four-slot campaign (empty for telescope runs), and those
  // of a campaign of telescope track files (empty for four-slot runs).
  const std::vector<TeloCampaignKernel::Run>& runs() const;
  const std::vector<TeloCampaignKernel::TelescopeRun>& telescopeRuns() const;
  // Every run's track file, in run order.
  std::vector<std::string> files() const;
  const std::vector<unsigned long long>& tracks() const;
  const TeloEfficiencyCuts& cuts() const;
  // The description of the runs and cuts for the kernel.
  std::string description() const;
  const TeloCampaignGraph& graph() const;

  // Fills the histograms with threads threads (1: no implicit
  // multi-threading; 0: every core). Calls progress about four times a
  // second from another thread and once at the end. An error of ROOT or of
  // the kernel leaves as TeloException naming the campaign's files.
  TeloCampaignGraph::Results run(unsigned int threads, const ProgressCallback& progress) const;

 private:
  std::vector<TeloCampaignKernel::Run> myRuns;
  std::vector<TeloCampaignKernel::TelescopeRun> myTelescopeRuns;
  std::vector<unsigned long long> myTracks;
  TeloEfficiencyCuts myCuts;
  TeloCampaignGraph myGraph;
};

#endif
