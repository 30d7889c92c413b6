/*
 * Reads and checks a campaign's track files, then fills its histograms with one RDataFrame over
 * them all. The static readers turn files into runs and track counts, and a constructor takes
 * these in matching order and builds the graph for them. The call to run hands the description to
 * the kernel, sets the threads, opens the frame, books the graph and starts the filling. While the
 * slots fill, they tally entries in shared counters, which a reporter thread sums for the progress
 * callback. That thread is joined before run returns or throws its TeloException.
 */
#include "TeloCampaignEngine.h"

#include <TChain.h>
#include <TClass.h>
#include <TFile.h>
#include <TROOT.h>
#include <TTree.h>
#include <ROOT/RDataFrame.hxx>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "TeloException.h"
#include "TeloRootPath.h"
#include "TeloSensorType.h"
#include "TeloTelescope.h"
#include "TeloTelescopeTrackReader.h"

namespace {

constexpr const char* kTreeName = "teloTracks";
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// Tracks read per slot and run, written by the slot's thread only and
// read by the progress thread. The slots' counters lie at least a cache
// line apart, so that threads counting side by side do not share one.
class TrackCounters {
 public:
  // The stride rounds the runs up to whole cache lines and adds one more, because the array itself
  // need not start on a line boundary. With 8-byte counters and 10 runs it is 16 + 8 = 24, so at
  // least 64 bytes lie between one slot's last counter and the next slot's first.
  TrackCounters(unsigned int slots, std::size_t runs)
      : mySlots(slots),
        myStride((runs + kPerLine - 1) / kPerLine * kPerLine + kPerLine),
        myCounts(std::make_unique<std::atomic<unsigned long long>[]>(slots * myStride)) {
    for (std::size_t i = 0; i < slots * myStride; ++i) myCounts[i] = 0;
  }
  void count(unsigned int slot, int run) {
    // A plain load and store is enough, and cheaper than an atomic increment, because a slot has
    // one writer at a time. With two writers on a slot, counts would be lost.
    auto& c = myCounts[slot * myStride + static_cast<std::size_t>(run)];
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Relaxed loads may miss the newest counts while the slots are still filling, so a sum taken
  // then is a lower bound, good enough for progress.
  unsigned long long ofRun(std::size_t run) const {
    unsigned long long sum = 0;
    for (unsigned int s = 0; s < mySlots; ++s)
      sum += myCounts[s * myStride + run].load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kPerLine = 64 / sizeof(unsigned long long);
  unsigned int mySlots;
  std::size_t myStride;
  std::unique_ptr<std::atomic<unsigned long long>[]> myCounts;
};

// The sensors under test of the runs' telescopes, which every run shares,
// with the pixel matrices of the first run's.
std::vector<TeloCampaignGraph::SensorUnderTest> sensorsUnderTestOf(
    const std::vector<TeloCampaignKernel::TelescopeRun>& runs) {
  std::vector<unsigned int> first;
  std::vector<TeloCampaignGraph::SensorUnderTest> sensors;
  for (const TeloCampaignKernel::TelescopeRun& run : runs) {
    const TeloTelescope telescope =
        TeloTelescope::fromText(run.telescope, "the telescope of " + run.file);
    const std::vector<unsigned int> ids = telescope.underTestIds();
    if (first.empty()) {
      first = ids;
      for (unsigned int id : ids) {
        const auto& matrix = telescope.typeOf(id).layout();
        sensors.push_back({id, matrix.columns, matrix.rows});
      }
    } else if (ids != first) {
      throw TeloException(run.file + ": its sensors under test are not those of the first run");
    }
  }
  return sensors;
}

// A track file's name as RDataFrame takes it, by name on a cluster's
// workers too: no stand-in name can help there.
void requirePlainName(const std::string& file) {
  if (TeloRootPath::isAlteredByRoot(file))
    throw TeloException("the track file " + file +
                        " has a name holding $, # or ? or starting with ~, which ROOT reads as "
                        "a variable, a home folder or part of a URL; a campaign needs it under a "
                        "plain name (a symbolic link will do)");
}

void setThreads(unsigned int threads) {
  // Implicit multi-threading that is already on keeps its number of threads, so it is switched off
  // first to let a new number take effect. 0 is passed on and means all cores; 1 leaves it off.
  if (ROOT::IsImplicitMTEnabled()) ROOT::DisableImplicitMT();
  if (threads != 1) ROOT::EnableImplicitMT(threads);
}

}  // namespace

// The parameters are moved from, so the graph's size comes from the member. This relies on myGraph
// being declared after the run lists in the class.
TeloCampaignEngine::TeloCampaignEngine(std::vector<TeloCampaignKernel::Run> runs,
                                       std::vector<unsigned long long> tracks,
                                       TeloEfficiencyCuts cuts)
    : myRuns(std::move(runs)), myTracks(std::move(tracks)), myCuts(cuts), myGraph(myRuns.size()) {
  TeloEfficiencyMeasurement::requireValid(cuts);
  if (myTracks.size() != myRuns.size())
    throw TeloException("the campaign has " + std::to_string(myRuns.size()) + " runs but " +
                        std::to_string(myTracks.size()) + " track counts");
}

TeloCampaignEngine::TeloCampaignEngine(std::vector<TeloCampaignKernel::TelescopeRun> runs,
                                       std::vector<unsigned long long> tracks,
                                       TeloEfficiencyCuts cuts)
    : myTelescopeRuns(std::move(runs)),
      myTracks(std::move(tracks)),
      myCuts(cuts),
      myGraph(myTelescopeRuns.size(), sensorsUnderTestOf(myTelescopeRuns)) {
  TeloEfficiencyMeasurement::requireValid(cuts);
  if (myTracks.size() != myTelescopeRuns.size())
    throw TeloException("the campaign has " + std::to_string(myTelescopeRuns.size()) +
                        " runs but " + std::to_string(myTracks.size()) + " track counts");
}

unsigned long long TeloCampaignEngine::readTelescopeTracks(const std::string& file) {
  requirePlainName(file);
  TeloTelescopeTrackReaderSettings settings;
  settings.path = file;
  const TeloTelescopeTrackReader reader(settings);
  // A count of 0 would also make the progress report show this run as done before it starts.
  if (reader.entries() == 0) throw TeloException(file + " holds no tracks");
  return reader.entries();
}

TeloCampaignKernel::Run TeloCampaignEngine::readRun(const std::string& file,
                                                    unsigned long long& tracks) {
  requirePlainName(file);
  std::unique_ptr<TFile> in(TFile::Open(file.c_str(), "READ"));
  if (!in || in->IsZombie()) throw TeloException("cannot open the track file " + file);
  // The file owns the tree, so it is not deleted here and must not be used once the file is
  // closed.
  auto* tree = in->Get<TTree>(kTreeName);
  if (!tree) throw TeloException(file + " holds no tree \"teloTracks\"");
  if (tree->GetEntries() == 0) throw TeloException(file + " holds no tracks");
  Int_t ids[4] = {};
  Double_t z[4] = {}, phi[4] = {}, xAlign[4] = {}, yAlign[4] = {};
  Int_t fourth = 0;
  // With the other branches off, reading the first entry loads the geometry and fourthSensor
  // alone.
  tree->SetBranchStatus("*", false);
  const std::pair<const char*, void*> branches[] = {{"sensorIds", ids},  {"sensorZs", z},
                                                    {"sensorPhis", phi}, {"xAlign", xAlign},
                                                    {"yAlign", yAlign},  {"fourthSensor", &fourth}};
  for (const auto& b : branches) {
    if (!tree->GetBranch(b.first)) throw TeloException(file + " has no branch " + b.first);
    tree->SetBranchStatus(b.first, true);
    tree->SetBranchAddress(b.first, b.second);
  }
  // GetEntry returns the bytes read: 0 for nothing read, negative for an I/O error.
  if (tree->GetEntry(0) <= 0) throw TeloException("cannot read the first entry of " + file);
  TeloCampaignKernel::Run run;
  run.file = file;
  // A slot that no sensor fills holds the id 4294967295 and NaN elsewhere.
  const auto isUnused = [&](int i) {
    // The id is read as a signed number, so 4294967295 arrives as -1 and is cast back. All five
    // values must match: a slot with that id but a finite z is kept as a sensor.
    return static_cast<UInt_t>(ids[i]) == 4294967295u && std::isnan(z[i]) && std::isnan(phi[i]) &&
           std::isnan(xAlign[i]) && std::isnan(yAlign[i]);
  };
  for (int i = 0; i < 4; ++i)
    if (!isUnused(i))
      run.sensors.push_back(
          {static_cast<unsigned int>(ids[i]), z[i], phi[i], xAlign[i], yAlign[i]});
  // Only the one branch from here on.
  tree->SetBranchStatus("*", false);
  // Switching branches off leaves their addresses set, so fourth is still filled.
  tree->SetBranchStatus("fourthSensor", true);
  // The first entry naming one of the file's sensors, as telo analyse takes
  // it: an entry naming none has no sensor under test.
  const auto namesASensor = [&run](Int_t id) {
    return id != 0 && std::any_of(run.sensors.begin(), run.sensors.end(),
                                  [id](const TeloCampaignKernel::Sensor& s) {
                                    return s.id == static_cast<unsigned int>(id);
                                  });
  };
  bool found = false;
  // The scan stops at the first match, and fourth keeps the matching id for use below. With
  // sensors 1 to 4 and fourthSensor values 0, 0, 4, it ends after the third entry with sensor 4.
  for (Long64_t entry = 0; !found && entry < tree->GetEntries(); ++entry) {
    tree->GetEntry(entry);
    found = namesASensor(fourth);
  }
  // The tree points into local variables that are destroyed before the file, which was declared
  // earlier, so the addresses are cleared first.
  tree->ResetBranchAddresses();
  if (!found) throw TeloException(file + " names no sensor under test");
  run.sensorUnderTest = static_cast<unsigned int>(fourth);
  tracks = static_cast<unsigned long long>(tree->GetEntries());
  return run;
}

void TeloCampaignEngine::prepareRoot() {
  // The table of masked columns that RDataFrame asks each tree's file for
  // (TDirectory::Get of this type, which needs its class) before it reads
  // a column.
  using ColumnMasks = std::unordered_map<std::string, std::pair<std::string, unsigned int>>;
  TClass::GetClass(typeid(ColumnMasks));
}

const std::vector<TeloCampaignKernel::Run>& TeloCampaignEngine::runs() const { return myRuns; }

const std::vector<TeloCampaignKernel::TelescopeRun>& TeloCampaignEngine::telescopeRuns() const {
  return myTelescopeRuns;
}

// Each constructor fills just one of the two lists, so position i here is also position i in
// myTracks. The progress report in run relies on that.
std::vector<std::string> TeloCampaignEngine::files() const {
  std::vector<std::string> files;
  for (const auto& run : myRuns) files.push_back(run.file);
  for (const auto& run : myTelescopeRuns) files.push_back(run.file);
  return files;
}

const std::vector<unsigned long long>& TeloCampaignEngine::tracks() const { return myTracks; }

const TeloEfficiencyCuts& TeloCampaignEngine::cuts() const { return myCuts; }

std::string TeloCampaignEngine::description() const {
  if (myGraph.isTelescope()) return TeloCampaignKernel::describe(myTelescopeRuns, myCuts);
  return TeloCampaignKernel::describe(myRuns, myCuts);
}

const TeloCampaignGraph& TeloCampaignEngine::graph() const { return myGraph; }

TeloCampaignGraph::Results TeloCampaignEngine::run(unsigned int threads,
                                                   const ProgressCallback& progress) const {
  TeloCampaignKernel::setUp(description());
  prepareRoot();
  // This must come before the frame is built, since the frame takes its number of slots from the
  // threading in force at that moment, and the counters are sized by it.
  setThreads(threads);
  const std::vector<std::string> files = this->files();
  ROOT::RDataFrame frame(myGraph.treeName(), files);
  TrackCounters counters(frame.GetNSlots(), files.size());
  // Each entry is tallied on its slot as it is filled, for the progress.
  const std::function<TeloCampaignGraph::Results()> results =
      myGraph.book(frame, [&counters](unsigned int slot, int run) { counters.count(slot, run); });

  // For runs of 100 and 50 tracks with 100 and 20 counted, this reports 1 of 2 runs and 120 of 150
  // tracks. It is called by the reporter and, after the join, by the calling thread, so two calls
  // never overlap.
  auto report = [&]() {
    if (!progress) return;
    Progress p{0, files.size(), 0, 0};
    for (std::size_t i = 0; i < files.size(); ++i) {
      const unsigned long long done = counters.ofRun(i);
      p.tracksDone += done;
      p.tracks += myTracks[i];
      if (done >= myTracks[i]) ++p.runsDone;
    }
    progress(p);
  };
  std::mutex lock;
  std::condition_variable wake;
  bool finished = false;
  std::thread reporter([&]() {
    // A wait that times out gives false and leads to a report; one that sees finished gives true
    // and ends the loop. The lock is held during the report, so stopping waits for a callback in
    // progress.
    std::unique_lock<std::mutex> guard(lock);
    while (!wake.wait_for(guard, kProgressInterval, [&] { return finished; })) report();
  });
  auto stopReporter = [&]() {
    {
      // Setting the flag under the lock keeps the wake-up from falling between the reporter's
      // check and its wait.
      const std::lock_guard<std::mutex> guard(lock);
      finished = true;
    }
    wake.notify_all();
    reporter.join();
  };
  TeloCampaignGraph::Results filled;
  try {
    // The call runs the event loop and blocks until the histograms are filled.
    filled = results();
  } catch (const std::exception& e) {
    // The thread must be joined before the exception leaves, since destroying a joinable
    // std::thread ends the program.
    stopReporter();
    throw TeloException(std::string("the campaign failed: ") + e.what());
  }
  stopReporter();
  // The loop may end between two timed reports, so the final counts are sent once more.
  report();
  return filled;
}
