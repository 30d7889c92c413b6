// Benchmarks of the passes a user runs over millions of tracks. Each case
// compares, in the same run and on the same simulated data, the library
// with its floor and prints the ratio:
//  - export: exportToRootFile against a bare ROOT writer of the same tree
//    filling values computed beforehand;
//  - import: recreateFromRootFile against a bare reader of the same twelve
//    branches;
//  - track computation of a four-hit track against a hand-written
//    closed-form reconstruction of the same four points;
//  - scale: export and import per track over growing runs, and the peak
//    heap of the import per track;
//  - slot check: the import of the largest run against the same import
//    without its comparison of every entry's sensor slots with the first's
//    (the check that refuses files merged from runs of other geometry).
//  - analyse: the efficiency analysis of telo analyse (import, measurement,
//    every output written) against the import of the same file alone;
//  - alignment from hits: telo align of a hits table from the nominal
//    description (prealignment, rounds of finding and alignment) against
//    one reconstruction of the same hits in the true geometry (the finding
//    and the export of its tracks), and beside it against the finding alone.
// Every time is the median of several repeats.

#include <TError.h>
#include <TROOT.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "BenchData.h"
#include "BenchHeap.h"
#include "BenchReport.h"
#include "BenchSixPlaneFit.h"
#include "BenchTelescopeIo.h"
#include "BenchTreeIo.h"
#include "TeloAlignment.h"
#include "TeloClusterFinder.h"
#include "TeloEfficiencyMeasurement.h"
#include "TeloHitTable.h"
#include "TeloTelescope.h"
#include "TeloTelescopeTrackReader.h"
#include "TeloTelescopeTrackWriter.h"
#include "TeloTrack.h"
#include "TeloTrackFileStreamReader.h"
#include "TeloTrackFileStreamWriter.h"
#include "TeloTrackFinder.h"
#include "TeloTrackManager.h"
#include "analysis/TeloAlignmentFromHits.h"
#include "analysis/TeloAnalysis.h"
#include "io/TeloTrackFileReader.h"

namespace {

const char* const kUsage =
    "usage: teloBench [--quick] [--io] [--max-n N] [--repeats R]\n"
    "  --quick      runs up to 10^5 tracks (about 20 s)\n"
    "  --io         only the export, import and streaming rows of the scale case\n"
    "  --max-n N    largest run of the scale case (default 10^6)\n"
    "  --repeats R  timings per measurement; the median is shown (default 5)\n";

constexpr double kFourHitFraction = 0.9;
constexpr double kExportTarget = 1.10;
constexpr double kImportTarget = 1.25;
// The streaming writer and reader against the manager's whole-run passes.
constexpr double kStreamTarget = 1.10;
// Both streams on every core against the bare single-threaded ROOT passes.
constexpr double kParallelTarget = 0.60;
// Tracks per batch of the streaming reader.
constexpr std::size_t kStreamBatch = 1024;
// The telescope track file's writer and reader against bare ROOT passes of the
// same branches, at runs of at most kTelescopeN tracks.
constexpr double kTelescopeTarget = 1.25;
constexpr std::size_t kTelescopeN = 100000;
constexpr double kAnalyseTarget = 1.5;
constexpr std::size_t kAnalyseTargetN = 1000000;  // the target holds from this run size on
constexpr double kAlignmentTarget = 2.0;          // one alignment step over the import of the file
constexpr double kAlignmentFromHitsTarget = 4.0;  // alignment from hits over one reconstruction
constexpr double kTrackNsTarget = 300;
constexpr double kTrackFloorTarget = 2;
constexpr double kSixPlaneFitTarget = 2.0;    // the writer's values over the hand-written fit
constexpr double kSixPlaneAgreement = 1e-12;  // library against the hand-written fit, relative
constexpr double kLinearTarget = 1.25;        // per-track time, largest over smallest run
constexpr double kImportBytesTarget = 400;
constexpr double kSlotCheckTarget = 1.05;        // import with the slot check over without
constexpr int kSlotCheckRepeats = 15;            // pairs of imports for the slot check
constexpr double kAgreement = 1e-9;              // library against closed form, relative
constexpr double kReconstructTarget = 2.0;       // finding and export over the export alone, 1/bx
constexpr double kReconstructNoise = 1e-5;       // noise hits per pixel and crossing
constexpr double kClusteringTargetNs = 100.0;    // per pixel: 10^7 pixels per second
constexpr double kClusteredFindingTarget = 1.5;  // finding on clusters over single pixels
constexpr int kClustersPerCrossing = 8;          // of the clustering case, on one sensor

struct Options {
  std::size_t maxN = 1000000;
  int repeats = 5;
  std::size_t computeN = 100000;
  std::size_t crossings = 100000;  // of the reconstruction case
  bool ioOnly = false;             // only the scale case's export, import and streams
};

long long parseNumber(const std::string& flag, const char* text, long long low, long long high) {
  if (!text) throw std::invalid_argument(flag + " needs a value");
  char* end = nullptr;
  const double value = std::strtod(text, &end);  // accepts 1e6
  if (end == text || *end != '\0' || value != std::floor(value) || value < low || value > high)
    throw std::invalid_argument(flag + " takes a whole number from " + std::to_string(low) +
                                " to " + std::to_string(high) + ", not '" + text + "'");
  return static_cast<long long>(value);
}

Options parseOptions(int argc, char** argv) {
  bool quick = false, ioOnly = false;
  long long maxN = -1, repeats = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick")
      quick = true;
    else if (arg == "--io")
      ioOnly = true;
    else if (arg == "--max-n")
      maxN = parseNumber(arg, i + 1 < argc ? argv[++i] : nullptr, 10, 100000000);
    else if (arg == "--repeats")
      repeats = parseNumber(arg, i + 1 < argc ? argv[++i] : nullptr, 1, 1000);
    else
      throw std::invalid_argument("unknown argument '" + arg + "'");
  }
  Options o;
  if (quick) {
    o.maxN = 100000;
    o.repeats = 5;
    o.computeN = 20000;
    o.crossings = 20000;
  }
  if (maxN > 0) o.maxN = static_cast<std::size_t>(maxN);
  if (repeats > 0) o.repeats = static_cast<int>(repeats);
  o.ioOnly = ioOnly;
  o.computeN = std::min(o.computeN, o.maxN);
  o.crossings = std::min(o.crossings, o.maxN);
  return o;
}

// Run sizes of the scale case: the powers of ten from 10^4 up to the
// largest run, and the largest run itself.
std::vector<std::size_t> scaleSizes(std::size_t maxN) {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 10000; n <= maxN; n *= 10) sizes.push_back(n);
  if (sizes.empty() || sizes.back() != maxN) sizes.push_back(maxN);
  return sizes;
}

std::string sizeText(std::size_t n) {
  const double e = std::log10(static_cast<double>(n));
  if (e == std::floor(e) && n >= 10000) return "1e" + std::to_string(static_cast<int>(e));
  return std::to_string(n);
}

// ---- Timing ----

using Clock = std::chrono::steady_clock;

struct Trial {
  std::function<void()> setup;
  std::function<void()> run;  // the timed part
  std::function<void()> teardown;
};

double timeTrial(const Trial& t) {
  if (t.setup) t.setup();
  const auto start = Clock::now();
  t.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (t.teardown) t.teardown();
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Timing {
  double ours;
  double floor;
};

// Median times of both, taken in turns so that drifts of the machine hit
// both alike.
Timing timePair(int repeats, const Trial& ours, const Trial& floor) {
  std::vector<double> o, f;
  for (int r = 0; r < repeats; ++r) {
    f.push_back(timeTrial(floor));
    o.push_back(timeTrial(ours));
  }
  return {median(o), median(f)};
}

// ---- Surroundings ----

// Swallows the library's progress lines while it is timed.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class QuietStdout {
 public:
  QuietStdout() : mySaved(std::cout.rdbuf(&myNull)) {}
  ~QuietStdout() { std::cout.rdbuf(mySaved); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  NullBuffer myNull;
  std::streambuf* mySaved;
};

// A fresh directory for the track files, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/telo-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a directory " + pattern);
    myPath = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(myPath, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return myPath + "/" + name; }

 private:
  std::string myPath;
};

void progress(const std::string& what) { std::cerr << "[bench] " << what << std::endl; }

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (int code) {
    return "int " + std::to_string(code);
  } catch (...) {
    return "unknown exception";
  }
}

// Deletes what an import handed to the caller.
void deleteImported(TeloTrackManager& manager) {
  for (TeloTrack* t : manager.getTracks()) delete t;
  for (TeloSensor* s : manager.getSensors()) delete s;
  manager.getTracks().clear();
  manager.getSensors().clear();
}

std::vector<BenchEntry> makeEntries(const std::vector<BenchTrack>& tracks) {
  std::vector<BenchEntry> entries;
  entries.reserve(tracks.size());
  for (const BenchTrack& t : tracks) entries.push_back(makeEntry(benchTelescope(), t));
  return entries;
}

// Per-hit error of the finder's tracks: the pixels' binary resolution and
// the 0.01 mm scatter of the simulated points.
const TeloPoint kBenchFinderError(0.02, 0.02);

volatile double gSink = 0;  // keeps measured results alive

// ---- Track computation ----

// How the track computation reads a track's results: the track's one-pass
// fit and its one-pass fourth-hit fit; the one-pass fit and a sub-track
// object (make3HitTrack, getFourthHitResidual, the sub-track's fit); or one
// call per value, each reading the points again (theta and the means are
// left out there), with the sub-track object read alike.
enum class Reading { kOnePass, kSubTrackObject, kCallPerValue };

TeloTrackFit valueByValue(const TeloTrack& t) {
  TeloTrackFit fit{};
  fit.x = t.fitParameters(0);
  fit.y = t.fitParameters(1);
  fit.chiSqX = t.chiSq(0);
  fit.chiSqY = t.chiSq(1);
  fit.chiSqProbX = t.chiSqProb(0);
  fit.chiSqProbY = t.chiSqProb(1);
  return fit;
}

// The fourth-hit residual and the sub-track's fit, as reading reads them.
TeloFourthHitFit readFourthHit(const TeloTrack& t, Reading reading) {
  if (reading == Reading::kOnePass) return t.fourthHitFit();
  TeloTrack sub;
  t.make3HitTrack(sub);
  TeloFourthHitFit fit{{NAN, NAN}, {}, {}, 0, 0, 0, 0};
  t.getFourthHitResidual(sub, fit.residual);
  const TeloTrackFit subFit = reading == Reading::kCallPerValue ? valueByValue(sub) : sub.fit();
  fit.x = subFit.x;
  fit.y = subFit.y;
  fit.chiSqX = subFit.chiSqX;
  fit.chiSqY = subFit.chiSqY;
  fit.chiSqProbX = subFit.chiSqProbX;
  fit.chiSqProbY = subFit.chiSqProbY;
  return fit;
}

// Calls f with each simple residual (sensor, residual): of one list reused
// over the tracks, or of the map that allResiduals returns.
template <typename F>
void forEachResidual(const TeloTrack& t, Reading reading, F f) {
  if (reading == Reading::kOnePass) {
    static TeloResidualList list;
    t.allResiduals(list);
    for (const auto& r : list) f(r);
  } else {
    for (const auto& r : t.allResiduals()) f(r);
  }
}

TeloTrackFit readFit(const TeloTrack& t, Reading reading) {
  return reading == Reading::kCallPerValue ? valueByValue(t) : t.fit();
}

// The per-track work of the export on a four-hit track, through the
// library: global points, both fits, chi-squares and probabilities, all
// simple residuals, the fourth-hit residual from the three-hit sub-track
// and the sub-track's probabilities.
double computeWithLibrary(const TeloTrack& t, Reading reading) {
  double sum = t.getGlobalHits().begin()->second.first;
  const TeloTrackFit fit = readFit(t, reading);
  sum += fit.x.first + fit.x.second + fit.y.first + fit.y.second;
  sum += fit.chiSqX + fit.chiSqY + fit.chiSqProbX + fit.chiSqProbY;
  forEachResidual(t, reading, [&sum](const auto& r) { sum += r.second.first + r.second.second; });
  const TeloFourthHitFit fourth = readFourthHit(t, reading);
  return sum + fourth.residual.first + fourth.residual.second + fourth.chiSqProbX +
         fourth.chiSqProbY;
}

double computeClosedForm(const BenchTrack& t) {
  const BenchReco r = reconstruct(benchTelescope(), t);
  double sum = r.x[0] + r.p0 + r.p1 + r.q0 + r.q1 + r.chiX + r.chiY + r.chiXProb + r.chiYProb;
  for (int k = 0; k < r.n; ++k) sum += r.residX[k] + r.residY[k];
  return sum + r.fourthX + r.fourthY + r.chiXProb3Hit + r.chiYProb3Hit;
}

// Largest relative difference between the library's and the closed-form
// results of one track (infinite for a NaN on one side only).
class Deviation {
 public:
  void add(double ours, double floor) {
    if (std::isnan(ours) && std::isnan(floor)) return;
    const double d = std::fabs(ours - floor) / std::max(1.0, std::fabs(floor));
    myWorst = std::isnan(d) ? INFINITY : std::max(myWorst, d);
  }
  void add(const std::pair<double, double>& ours, double floorX, double floorY) {
    add(ours.first, floorX);
    add(ours.second, floorY);
  }
  double worst() const { return myWorst; }

 private:
  double myWorst = 0;
};

int slotOf(const TeloSensor* s) {
  for (int k = 0; k < kBenchPlanes; ++k)
    if (benchTelescope()[k].id == s->id()) return k;
  throw std::logic_error("sensor outside the benchmark telescope");
}

// The library's results of one track, read in one way, against the closed
// form.
void addLibraryResults(Deviation& d, const TeloTrack& t, const BenchReco& r, Reading reading) {
  for (const auto& g : t.getGlobalHits())
    d.add(g.second, r.x[slotOf(g.first)], r.y[slotOf(g.first)]);
  const TeloTrackFit fit = readFit(t, reading);
  d.add(fit.x, r.p0, r.p1);
  d.add(fit.y, r.q0, r.q1);
  d.add(fit.chiSqX, r.chiX);
  d.add(fit.chiSqY, r.chiY);
  d.add(fit.chiSqProbX, r.chiXProb);
  d.add(fit.chiSqProbY, r.chiYProb);
  forEachResidual(t, reading, [&](const auto& res) {
    d.add(res.second, r.residX[slotOf(res.first)], r.residY[slotOf(res.first)]);
  });
  const TeloFourthHitFit fourth = readFourthHit(t, reading);
  d.add(fourth.residual, r.fourthX, r.fourthY);
  d.add(fourth.chiSqProbX, r.chiXProb3Hit);
  d.add(fourth.chiSqProbY, r.chiYProb3Hit);
}

double libraryDeviation(const TeloTrack& t, const BenchReco& r) {
  Deviation d;
  for (Reading reading : {Reading::kOnePass, Reading::kSubTrackObject, Reading::kCallPerValue})
    addLibraryResults(d, t, r, reading);
  return d.worst();
}

// ---- The suite ----

class BenchSuite {
 public:
  explicit BenchSuite(const Options& options) : myOptions(options) {}

  void run() {
    for (std::size_t n : scaleSizes(myOptions.maxN)) measureRun(n);
    if (myOptions.ioOnly) return;
    addLinearity("export linear", &ScalePoint::exportOurs, &ScalePoint::exportFloor);
    addLinearity("import linear", &ScalePoint::importOurs, &ScalePoint::importFloor);
    measureTelescopeIo();
    measureImportHeap();
    measureTrackComputation();
    measureSixPlaneFit();
    measureReconstruction(1.0, kReconstructTarget);
    measureReconstruction(3.0, 0);
    measureClusteredFinding();
    measureSixPlaneFinding();
    measureClustering();
    measureAlignmentFromHits();
  }

  const BenchReport& report() const { return myReport; }

 private:
  // Times per track (s) of one run size; NaN where the library failed.
  struct ScalePoint {
    std::size_t n;
    double exportOurs, exportFloor, importOurs, importFloor;
  };

  void guard(const std::string& benchCase, std::size_t n, const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      const std::string what = describe(std::current_exception());
      myReport.addRow({benchCase, sizeText(n), "-", "-", "-", "-", "error"});
      myReport.addNote(benchCase + " at N=" + sizeText(n) + " failed: " + what);
    }
  }

  void addTimeRow(const std::string& benchCase, std::size_t n, const Timing& t, double target) {
    const double ratio = t.ours / t.floor;
    myReport.addRow({benchCase, sizeText(n), perTrack(t.ours, n), perTrack(t.floor, n),
                     benchFixed(ratio, 2), "<= " + benchFixed(target, 2),
                     benchVerdict(ratio, target)});
  }

  static std::string perTrack(double seconds, std::size_t n) {
    return benchFixed(seconds / n * 1e9, 0) + " ns/trk";
  }

  void measureRun(std::size_t n) {
    progress("simulating " + sizeText(n) + " tracks");
    const std::vector<BenchTrack> tracks = simulateTracks(n, kFourHitFraction, 1000 + n);
    const std::vector<BenchEntry> entries = makeEntries(tracks);
    const std::string ours = myDir.file("telo-" + std::to_string(n) + ".root");
    const std::string bare = myDir.file("bare-" + std::to_string(n) + ".root");
    ScalePoint point{n, NAN, NAN, NAN, NAN};

    progress("export of " + sizeText(n) + " tracks");
    guard("export", n, [&] {
      const Timing t = timeExport(tracks, entries, ours, bare);
      addTimeRow("export", n, t, kExportTarget);
      point.exportOurs = t.ours / n;
      point.exportFloor = t.floor / n;
      noteFileSizes(n, ours, bare);
      if (n == scaleSizes(myOptions.maxN).front()) noteExportHeap(tracks, ours);
    });
    if (!std::filesystem::exists(ours)) {
      myReport.addNote("import at N=" + sizeText(n) + " reads the bare writer's file");
      writeBareTrackFile(ours, benchTelescope(), entries);
    }

    progress("import of " + sizeText(n) + " tracks");
    guard("import", n, [&] {
      const Timing t = timeImport(ours);
      addTimeRow("import", n, t, kImportTarget);
      point.importOurs = t.ours / n;
      point.importFloor = t.floor / n;
    });

    progress("streaming export and import of " + sizeText(n) + " tracks");
    measureStreams(n, tracks, entries, ours, bare);
    if (myOptions.ioOnly) {
      std::filesystem::remove(ours);
      std::filesystem::remove(bare);
      return;
    }

    progress("analyse of " + sizeText(n) + " tracks");
    guard("analyse", n, [&] {
      const Timing t = timeAnalyse(ours);
      if (n >= kAnalyseTargetN) {
        addTimeRow("analyse", n, t, kAnalyseTarget);
      } else {
        // Smaller runs show the fixed cost of the pictures; no target.
        myReport.addRow({"analyse", sizeText(n), perTrack(t.ours, n), perTrack(t.floor, n),
                         benchFixed(t.ours / t.floor, 2), "-", "-"});
      }
    });
    if (n == scaleSizes(myOptions.maxN).back()) {
      progress("import of " + sizeText(n) + " tracks with and without the slot check");
      guard("slot check", n,
            [&] { addTimeRow("slot check", n, timeSlotCheck(ours), kSlotCheckTarget); });
      progress("alignment step over " + sizeText(n) + " tracks");
      guard("alignment step", n,
            [&] { addTimeRow("alignment step", n, timeAlignment(ours), kAlignmentTarget); });
    }
    myScale.push_back(point);
    std::filesystem::remove(ours);
    std::filesystem::remove(bare);
  }

  Timing timeExport(const std::vector<BenchTrack>& tracks, const std::vector<BenchEntry>& entries,
                    const std::string& ours, const std::string& bare) {
    // Fresh sensors and tracks for every repeat: a track reports its
    // residuals once in its life, and sensors keep what they were told.
    std::unique_ptr<BenchRun> run;
    Trial library{[&] { run = std::make_unique<BenchRun>(tracks); },
                  [&] {
                    QuietStdout quiet;
                    run->manager().exportToRootFile(ours.c_str());
                  },
                  [&] { run.reset(); }};
    Trial floor{nullptr, [&] { writeBareTrackFile(bare, benchTelescope(), entries); }, nullptr};
    return timePair(myOptions.repeats, library, floor);
  }

  // The streaming writer and reader of a run: on one thread against the
  // manager's export and import, on every core against the bare writer and
  // reader on one thread.
  void measureStreams(std::size_t n, const std::vector<BenchTrack>& tracks,
                      const std::vector<BenchEntry>& entries, const std::string& ours,
                      const std::string& bare) {
    const std::string streamed = myDir.file("stream-" + std::to_string(n) + ".root");
    guard("stream export", n, [&] {
      addTimeRow("stream export", n,
                 timePair(myOptions.repeats, streamExport(tracks, streamed, 1),
                          managerExport(tracks, ours)),
                 kStreamTarget);
    });
    guard("stream import", n, [&] {
      TeloTrackManager manager;
      Trial import{nullptr,
                   [&] {
                     QuietStdout quiet;
                     manager.recreateFromRootFile(ours.c_str());
                   },
                   [&] { deleteImported(manager); }};
      addTimeRow("stream import", n, timePair(myOptions.repeats, streamImport(ours, 1), import),
                 kStreamTarget);
    });
    guard("MT export", n, [&] {
      Trial floor{nullptr, [&] { writeBareTrackFile(bare, benchTelescope(), entries); }, nullptr};
      addTimeRow("MT export", n,
                 timePair(myOptions.repeats, streamExport(tracks, streamed, 0), floor),
                 kParallelTarget);
    });
    guard("MT import", n, [&] {
      Trial floor{nullptr, [&] { gSink = gSink + readBareTrackFile(ours); }, nullptr};
      addTimeRow("MT import", n, timePair(myOptions.repeats, streamImport(ours, 0), floor),
                 kParallelTarget);
    });
  }

  // Fresh sensors and tracks for every repeat, as for the export.
  Trial streamExport(const std::vector<BenchTrack>& tracks, const std::string& file,
                     unsigned int threads) {
    auto run = std::make_shared<std::unique_ptr<BenchRun>>();
    return Trial{[run, &tracks] { *run = std::make_unique<BenchRun>(tracks); },
                 [run, file, threads] {
                   TeloTrackFileStreamWriterSettings settings;
                   settings.path = file;
                   settings.sensors = (*run)->manager().getSensors();
                   settings.threads = threads;
                   TeloTrackFileStreamWriter writer(settings);
                   writer.write((*run)->manager().getTracks());
                   writer.commit();
                 },
                 [run] { run->reset(); }};
  }

  Trial managerExport(const std::vector<BenchTrack>& tracks, const std::string& file) {
    auto run = std::make_shared<std::unique_ptr<BenchRun>>();
    return Trial{[run, &tracks] { *run = std::make_unique<BenchRun>(tracks); },
                 [run, file] {
                   QuietStdout quiet;
                   (*run)->manager().exportToRootFile(file.c_str());
                 },
                 [run] { run->reset(); }};
  }

  // Every batch is freed before the next is read, as a streaming consumer
  // would.
  static Trial streamImport(const std::string& file, unsigned int threads) {
    return Trial{nullptr,
                 [file, threads] {
                   TeloTrackFileStreamReader reader({file, kStreamBatch, threads});
                   std::vector<std::unique_ptr<TeloTrack>> batch;
                   unsigned long long hits = 0;
                   while (reader.next(batch))
                     for (const auto& t : batch) hits += t->getHits().size();
                   gSink = gSink + static_cast<double>(hits);
                 },
                 nullptr};
  }

  Timing timeImport(const std::string& file) {
    TeloTrackManager manager;
    Trial library{nullptr,
                  [&] {
                    QuietStdout quiet;
                    manager.recreateFromRootFile(file.c_str());
                  },
                  [&] { deleteImported(manager); }};
    Trial floor{nullptr, [&] { gSink = gSink + readBareTrackFile(file); }, nullptr};
    return timePair(myOptions.repeats, library, floor);
  }

  // The library's import with its check of every entry's sensor slots,
  // against the same import comparing none.
  Timing timeSlotCheck(const std::string& file) {
    using teloTrackFile::SlotCheck;
    teloTrackFile::RecreatedRun run;
    auto importing = [&](SlotCheck check) {
      return [&, check] {
        QuietStdout quiet;
        run = teloTrackFile::importRun(file, check);
      };
    };
    Trial library{nullptr, importing(SlotCheck::kEveryEntry), [&] { run = {}; }};
    Trial floor{nullptr, importing(SlotCheck::kNone), [&] { run = {}; }};
    // The check costs a few percent of an import whose own time varies by
    // some 20 % from one pass to the next on a shared machine: the median
    // of a few pairs cannot tell the two apart, that of many pairs can.
    return timePair(std::max(myOptions.repeats, kSlotCheckRepeats), library, floor);
  }

  // telo analyse of the file into a fresh directory, as the program runs it,
  // against its import alone, both freeing what the import made.
  Timing timeAnalyse(const std::string& file) {
    const std::string dir = myDir.file("analysis");
    TeloAnalysis analysis{TeloAnalysisSettings()};
    NullBuffer nothing;
    std::ostream report(&nothing);
    Trial library{nullptr,
                  [&] { gSink = gSink + analysis.run(report, {file}, dir, nullptr).size(); },
                  [&] { std::filesystem::remove_all(dir); }};
    TeloTrackManager manager;
    Trial floor{nullptr,
                [&] {
                  {
                    QuietStdout quiet;
                    manager.recreateFromRootFile(file.c_str());
                  }
                  deleteImported(manager);
                },
                nullptr};
    return timePair(myOptions.repeats, library, floor);
  }

  // One step of the alignment of the imported run (reading the tracks' hits,
  // the coarse step and one fine step) against the import of the file.
  Timing timeAlignment(const std::string& file) {
    TeloTrackManager imported;
    {
      QuietStdout quiet;
      imported.recreateFromRootFile(file.c_str());
    }
    std::vector<TeloSensorDescription> planes;
    for (const BenchPlane& p : benchTelescope())
      planes.push_back({p.id,
                        p.z,
                        p.phi * 180.0 / M_PI,
                        {p.alignX, p.alignY},
                        p.id == benchTelescope()[kBenchFourthSlot].id ? TeloSensorRole::kUnderTest
                                                                      : TeloSensorRole::kTelescope,
                        {TeloTelescope::defaultResolution(), TeloTelescope::defaultResolution()}});
    const TeloTelescope telescope(planes);
    TeloAlignmentSettings settings;
    settings.maxIterations = 1;
    settings.fixedIds = {benchTelescope()[0].id, benchTelescope()[kBenchFourthSlot].id};
    Trial library{nullptr,
                  [&] {
                    TeloAlignment alignment(telescope, imported.getTracks(), settings);
                    alignment.run();
                    gSink = gSink + alignment.geometry().sensors()[1].shift.first;
                  },
                  nullptr};
    TeloTrackManager manager;
    Trial import{nullptr,
                 [&] {
                   QuietStdout quiet;
                   manager.recreateFromRootFile(file.c_str());
                 },
                 [&] { deleteImported(manager); }};
    const Timing t = timePair(myOptions.repeats, library, import);
    deleteImported(imported);
    return t;
  }

  void noteFileSizes(std::size_t n, const std::string& ours, const std::string& bare) {
    const double ratio = static_cast<double>(treeZipBytes(ours)) / treeZipBytes(bare);
    myReport.addNote("export N=" + sizeText(n) +
                     ": compressed tree of the library / bare writer = " + benchFixed(ratio, 3));
  }

  void noteExportHeap(const std::vector<BenchTrack>& tracks, const std::string& file) {
    BenchRun run(tracks);
    BenchHeapScope heap;
    {
      QuietStdout quiet;
      run.manager().exportToRootFile(file.c_str());
    }
    myReport.addNote("export N=" + sizeText(tracks.size()) + ": " +
                     benchFixed(static_cast<double>(heap.allocations()) / tracks.size(), 1) +
                     " heap allocations per track");
  }

  void addLinearity(const std::string& benchCase, double ScalePoint::*ours,
                    double ScalePoint::*floor) {
    if (myScale.size() < 2) return;
    const ScalePoint& small = myScale.front();
    const ScalePoint& large = myScale.back();
    const double oursGrowth = large.*ours / (small.*ours);
    const double floorGrowth = large.*floor / (small.*floor);
    if (std::isnan(oursGrowth)) return;
    myReport.addRow({benchCase, sizeText(small.n) + ".." + sizeText(large.n),
                     benchFixed(oursGrowth, 2), benchFixed(floorGrowth, 2), "-",
                     "<= " + benchFixed(kLinearTarget, 2),
                     benchVerdict(oursGrowth, kLinearTarget)});
  }

  // Peak heap of the import per four-hit track, against the bare reader of
  // the same file. Between the two largest runs, the library's growth beyond
  // the bare reader's leaves out the file's buffers, which grow with the
  // tree's clusters.
  void measureImportHeap() {
    struct HeapPoint {
      std::size_t n;
      double ours, floor;
    };
    std::vector<HeapPoint> points;
    for (std::size_t n : scaleSizes(myOptions.maxN)) {
      progress("import heap of " + sizeText(n) + " four-hit tracks");
      guard("import heap", n, [&] {
        const std::string file = myDir.file("heap-" + std::to_string(n) + ".root");
        writeBareTrackFile(file, benchTelescope(), makeEntries(simulateTracks(n, 1.0, 2000 + n)));
        const HeapPoint p{n, importPeak(file, n), bareReadPeak(file)};
        std::filesystem::remove(file);
        myReport.addRow({"import heap", sizeText(n), bytesPerTrack(p.ours / n),
                         bytesPerTrack(p.floor / n), "-", "-", "-"});
        points.push_back(p);
      });
    }
    if (points.empty()) return;
    const HeapPoint first = points.size() > 1 ? points[points.size() - 2] : HeapPoint{0, 0, 0};
    const HeapPoint& last = points.back();
    const double dn = static_cast<double>(last.n - first.n);
    const double ours = (last.ours - first.ours) / dn;
    const double floor = (last.floor - first.floor) / dn;
    myReport.addRow({"import heap growth",
                     (first.n ? sizeText(first.n) + ".." : "") + sizeText(last.n),
                     bytesPerTrack(ours), bytesPerTrack(floor), "-",
                     "ours - floor <= " + benchFixed(kImportBytesTarget, 0) + " B",
                     benchVerdict(ours - floor, kImportBytesTarget)});
  }

  static std::string bytesPerTrack(double bytes) { return benchFixed(bytes, 0) + " B/trk"; }

  double importPeak(const std::string& file, std::size_t n) {
    TeloTrackManager manager;
    double peak = 0;
    {
      BenchHeapScope heap;
      {
        QuietStdout quiet;
        manager.recreateFromRootFile(file.c_str());
      }
      peak = static_cast<double>(heap.peakBytes());
      if (n == scaleSizes(myOptions.maxN).back())
        myReport.addNote("import N=" + sizeText(n) + ": " +
                         benchFixed(static_cast<double>(heap.allocations()) / n, 1) +
                         " heap allocations and " +
                         benchFixed(static_cast<double>(heap.currentBytes()) / n, 0) +
                         " bytes kept per four-hit track");
    }
    deleteImported(manager);
    return peak;
  }

  static double bareReadPeak(const std::string& file) {
    BenchHeapScope heap;
    gSink = gSink + readBareTrackFile(file);
    return static_cast<double>(heap.peakBytes());
  }

  void measureTrackComputation() {
    const std::size_t n = myOptions.computeN;
    progress("track computation of " + sizeText(n) + " four-hit tracks");
    guard("track compute", n, [&] {
      const std::vector<BenchTrack> tracks = simulateTracks(n, 1.0, 3000 + n);
      const BenchRun run(tracks);
      const double deviation = checkAgainstClosedForm(run, tracks);
      const Trial floor = computeTrial([&] {
        double sum = 0;
        for (const BenchTrack& t : tracks) sum += computeClosedForm(t);
        return sum;
      });
      const Timing t = timePair(myOptions.repeats, libraryTrial(run, Reading::kOnePass), floor);
      const double oursNs = t.ours / n * 1e9;
      const double ratio = t.ours / t.floor;
      const bool met = oursNs <= kTrackNsTarget && ratio <= kTrackFloorTarget;
      myReport.addRow({"track compute", sizeText(n), perTrack(t.ours, n), perTrack(t.floor, n),
                       benchFixed(ratio, 2),
                       "<= " + benchFixed(kTrackNsTarget, 0) +
                           " ns, <= " + benchFixed(kTrackFloorTarget, 0) + "x",
                       deviation > kAgreement ? "WRONG"
                       : met                  ? "ok"
                                              : "MISS"});
      const auto addShownRow = [&](const std::string& name, Reading reading) {
        const Timing other = timePair(myOptions.repeats, libraryTrial(run, reading), floor);
        myReport.addRow({name, sizeText(n), perTrack(other.ours, n), perTrack(other.floor, n),
                         benchFixed(other.ours / other.floor, 2), "-", "-"});
      };
      addShownRow("  sub-track object", Reading::kSubTrackObject);
      addShownRow("  call per value", Reading::kCallPerValue);
      noteComputeHeap(run);
    });
  }

  // Reconstruction of a run of hits: the track finding of the bunch
  // crossings and the export of the tracks found, against the export of the
  // same tracks alone. Fresh sensors for every repeat, as the export's
  // residual histograms hold what the sensors were told.
  void measureReconstruction(double particlesPerCrossing, double target) {
    const std::size_t crossings = myOptions.crossings;
    const std::string benchCase = "reconstruct " + benchFixed(particlesPerCrossing, 0) + "/bx";
    progress(benchCase + " of " + sizeText(crossings) + " bunch crossings");
    guard(benchCase, crossings, [&] {
      const TeloHitTable table =
          simulateHits(crossings, particlesPerCrossing, kReconstructNoise,
                       5000 + static_cast<std::uint64_t>(particlesPerCrossing));
      const std::string file = myDir.file("reconstructed.root");
      std::vector<std::unique_ptr<TeloSensor>> sensors;
      std::vector<std::unique_ptr<TeloTrack>> tracks;
      std::size_t found = 0;
      const auto freshSensors = [&] { sensors = benchSensors(); };
      const auto findTracks = [&] {
        TeloTrackFinder finder(pointersOf(sensors), benchTelescope()[kBenchFourthSlot].id,
                               kBenchFinderError, kBenchFinderError);
        tracks = finder.find(table);
      };
      const auto exportTracks = [&] {
        TeloTrackManager manager(pointersOf(sensors));
        for (const auto& t : tracks) manager.addTrack(t.get());
        QuietStdout quiet;
        manager.exportToRootFile(file.c_str());
      };
      const auto release = [&] {
        found = tracks.size();
        tracks.clear();
        sensors.clear();
      };
      Trial library{freshSensors, [&] { findTracks(), exportTracks(); }, release};
      Trial floor{[&] { freshSensors(), findTracks(); }, exportTracks, release};
      const Timing t = timePair(myOptions.repeats, library, floor);
      const double ratio = t.ours / t.floor;
      myReport.addRow({benchCase, sizeText(crossings), perTrack(t.ours, found),
                       perTrack(t.floor, found), benchFixed(ratio, 2),
                       target > 0 ? "<= " + benchFixed(target, 2) : "-",
                       target > 0 ? benchVerdict(ratio, target) : "-"});
      myReport.addNote(benchCase + ": " + std::to_string(found) + " tracks from " +
                       std::to_string(table.size()) + " hits; " + benchFixed(found / t.ours, 0) +
                       " tracks/s found and exported, " + benchFixed(found / t.floor, 0) +
                       " tracks/s exported alone");
      std::filesystem::remove(file);
    });
  }

  // The track finding of a telescope of six planes (and a sensor under test)
  // against that of three of them, on the hits of the same particles: one
  // per crossing on average, each on a live pixel of every sensor.
  void measureSixPlaneFinding() {
    const std::size_t crossings = myOptions.crossings;
    progress("track finding on six planes of " + sizeText(crossings) + " bunch crossings");
    guard("finding six planes", crossings, [&] {
      // Planes at 0-60 mm around the sensor under test at 30 mm, every other
      // turned by pi/2; the three-plane telescope takes the first, the third
      // and the last.
      std::vector<std::unique_ptr<TeloSensor>> owned;
      const double zs[] = {0, 10, 20, 40, 50, 60};
      for (unsigned int i = 0; i < 6; ++i)
        owned.push_back(std::make_unique<TeloSensor>(i + 1, zs[i], i % 2 ? M_PI / 2 : 0.0));
      owned.push_back(std::make_unique<TeloSensor>(7, 30.0, 0.0));
      const std::vector<TeloSensor*> six = pointersOf(owned);
      const std::vector<TeloSensor*> three{six[0], six[2], six[5], six[6]};
      TeloHitTable sixHits(true, false), threeHits(true, false);
      std::mt19937_64 random(9001);
      std::poisson_distribution<int> particles(1.0);
      std::uniform_real_distribution<double> across(-3.5, 3.5), slope(-0.001, 0.001);
      for (std::size_t k = 0; k < crossings; ++k) {
        const unsigned int bx = static_cast<unsigned int>(k % 8192);
        for (int n = particles(random); n > 0;) {
          const double x0 = across(random), y0 = across(random);
          const double sx = slope(random), sy = slope(random);
          const auto at = [&](const TeloSensor* s) {
            return TeloPoint(x0 + sx * s->zPosition(), y0 + sy * s->zPosition());
          };
          if (std::any_of(six.begin(), six.end(),
                          [&](const TeloSensor* s) { return s->isDeadArea(at(s)); }))
            continue;
          --n;
          for (const TeloSensor* s : six) {
            TeloPixelHit p;
            s->convertPhysicalToHit(at(s), p);
            const TeloHitRecord hit{bx, s->id(), p.first, p.second, 40, -1};
            sixHits.add(hit);
            if (std::find(three.begin(), three.end(), s) != three.end()) threeHits.add(hit);
          }
        }
      }
      std::size_t foundSix = 0, foundThree = 0;
      const auto finding = [&](const std::vector<TeloSensor*>& sensors, const TeloHitTable& table,
                               std::size_t& found) {
        return Trial{[] {},
                     [&] {
                       TeloTrackFinder finder(sensors, 7, kBenchFinderError, kBenchFinderError);
                       found = finder.find(table).size();
                     },
                     [] {}};
      };
      const Timing t = timePair(myOptions.repeats, finding(six, sixHits, foundSix),
                                finding(three, threeHits, foundThree));
      const double ratio = (t.ours / foundSix) / (t.floor / foundThree);
      myReport.addRow({"finding six planes", sizeText(crossings), perTrack(t.ours, foundSix),
                       perTrack(t.floor, foundThree), benchFixed(ratio, 2), "-", "-"});
      myReport.addNote("finding six planes: " + std::to_string(foundSix) + " tracks from " +
                       std::to_string(sixHits.size()) + " hits on six planes, " +
                       std::to_string(foundThree) + " from " + std::to_string(threeHits.size()) +
                       " on three; the ratio is per track");
    });
  }

  // The benchmark telescope as a description; nominal: without its
  // alignment shifts, as a telescope is described before it is aligned.
  static TeloTelescope benchDescription(bool nominal) {
    std::vector<TeloSensorDescription> planes;
    for (const BenchPlane& p : benchTelescope())
      planes.push_back({p.id,
                        p.z,
                        p.phi * 180.0 / M_PI,
                        nominal ? TeloPoint{0.0, 0.0} : TeloPoint{p.alignX, p.alignY},
                        p.id == benchTelescope()[kBenchFourthSlot].id ? TeloSensorRole::kUnderTest
                                                                      : TeloSensorRole::kTelescope,
                        {TeloTelescope::defaultResolution(), TeloTelescope::defaultResolution()}});
    return TeloTelescope(planes);
  }

  // telo align of a hits table from the nominal description (the truth's
  // shifts of up to 0.2 mm unknown to it) against one track finding of the
  // same hits with the true geometry and the default cuts.
  void measureAlignmentFromHits() {
    const std::size_t crossings = myOptions.crossings;
    progress("alignment from the hits of " + sizeText(crossings) + " bunch crossings");
    guard("alignment from hits", crossings, [&] {
      const TeloHitTable table = simulateHits(crossings, 1.0, kReconstructNoise, 8001);
      const TeloTelescope nominal = benchDescription(true);
      const TeloTelescope truth = benchDescription(false);
      std::size_t found = 0;
      std::size_t steps = 0;
      bool converged = false;
      double worstShiftUm = 0;
      Trial library{
          nullptr,
          [&] {
            TeloAlignmentFromHits alignment(nominal, table);
            alignment.run();
            steps = alignment.steps().size();
            converged = alignment.converged();
            // Against the truth carried into the frame of the fixed planes
            // (the first and the last telescope plane): their offsets,
            // interpolated in z, are what tracks cannot see.
            const TeloTelescope& found = alignment.geometry();
            const std::vector<unsigned int>& fixed = alignment.fixedIds();
            const auto offset = [&](unsigned int id) {
              return TeloPoint{found.sensor(id).shift.first - truth.sensor(id).shift.first,
                               found.sensor(id).shift.second - truth.sensor(id).shift.second};
            };
            const TeloPoint low = offset(fixed.front()), high = offset(fixed.back());
            const double zLow = truth.sensor(fixed.front()).z;
            const double zHigh = truth.sensor(fixed.back()).z;
            worstShiftUm = 0;
            for (const TeloSensorDescription& d : truth.sensors()) {
              const double share = (d.z - zLow) / (zHigh - zLow);
              const TeloPoint o = offset(d.id);
              worstShiftUm = std::max(
                  {worstShiftUm,
                   std::fabs(o.first - low.first - share * (high.first - low.first)) * 1e3,
                   std::fabs(o.second - low.second - share * (high.second - low.second)) * 1e3});
            }
          },
          nullptr};
      std::vector<std::unique_ptr<TeloSensor>> sensors;
      std::vector<std::unique_ptr<TeloTrack>> tracks;
      const std::string file = myDir.file("aligned-reconstruction.root");
      const auto findTracks = [&] {
        sensors = truth.makeSensors();
        TeloTrackFinder finder(pointersOf(sensors), truth);
        tracks = finder.find(table);
        found = tracks.size();
      };
      const auto exportTracks = [&] {
        TeloTrackManager manager(pointersOf(sensors));
        for (const auto& t : tracks) manager.addTrack(t.get());
        QuietStdout quiet;
        manager.exportToRootFile(file.c_str());
      };
      const auto release = [&] {
        tracks.clear();
        sensors.clear();
      };
      Trial reconstruction{nullptr, [&] { findTracks(), exportTracks(); }, release};
      Trial finding{nullptr, findTracks, release};
      const Timing t = timePair(myOptions.repeats, library, reconstruction);
      const double ratio = t.ours / t.floor;
      myReport.addRow({"alignment from hits", sizeText(crossings), perTrack(t.ours, found),
                       perTrack(t.floor, found), benchFixed(ratio, 2),
                       "<= " + benchFixed(kAlignmentFromHitsTarget, 2),
                       converged ? benchVerdict(ratio, kAlignmentFromHitsTarget) : "WRONG"});
      const Timing f = timePair(myOptions.repeats, library, finding);
      myReport.addRow({"  over finding alone", sizeText(crossings), perTrack(f.ours, found),
                       perTrack(f.floor, found), benchFixed(f.ours / f.floor, 2), "-", "-"});
      myReport.addNote("alignment from hits: " + std::to_string(steps) + " steps, " +
                       (converged ? "converged" : "not converged") + ", " + std::to_string(found) +
                       " tracks in the true geometry; largest shift " +
                       "against the truth in the frame of the fixed planes " +
                       benchFixed(worstShiftUm, 2) + " um");
      std::filesystem::remove(file);
    });
  }

  // The track finding on the hits of particles that share their charge with
  // their neighbours (clusters of 1.95 pixels on average: the clustering and
  // one measurement per cluster) against the finding on the same particles'
  // single-pixel hits, at one particle per crossing.
  void measureClusteredFinding() {
    const std::size_t crossings = myOptions.crossings;
    progress("track finding on clusters of " + sizeText(crossings) + " bunch crossings");
    guard("finding on clusters", crossings, [&] {
      const TeloHitTable single = simulateHits(crossings, 1.0, kReconstructNoise, 7001);
      const TeloHitTable shared = simulateHits(crossings, 1.0, kReconstructNoise, 7001, true);
      const std::vector<std::unique_ptr<TeloSensor>> sensors = benchSensors();
      std::size_t foundSingle = 0;
      std::size_t foundShared = 0;
      const auto finding = [&](const TeloHitTable& table, std::size_t& found) {
        return Trial{[] {},
                     [&] {
                       TeloTrackFinder finder(pointersOf(sensors),
                                              benchTelescope()[kBenchFourthSlot].id,
                                              kBenchFinderError, kBenchFinderError);
                       found = finder.find(table).size();
                     },
                     [] {}};
      };
      const Timing t =
          timePair(myOptions.repeats, finding(shared, foundShared), finding(single, foundSingle));
      const double ratio = t.ours / t.floor;
      myReport.addRow({"finding on clusters", sizeText(crossings), perTrack(t.ours, foundShared),
                       perTrack(t.floor, foundSingle), benchFixed(ratio, 2),
                       "<= " + benchFixed(kClusteredFindingTarget, 2),
                       benchVerdict(ratio, kClusteredFindingTarget)});
      myReport.addNote("finding on clusters: " + std::to_string(shared.size()) + " hits give " +
                       std::to_string(foundShared) + " tracks; the same particles' " +
                       std::to_string(single.size()) + " single-pixel hits give " +
                       std::to_string(foundSingle));
    });
  }

  // The clusters of one sensor's fired pixels, crossing by crossing, against
  // one pass over the same pixels. Each crossing holds kClustersPerCrossing
  // particles at random places whose square charge clouds, 0.4 pitch wide,
  // fire one to four pixels (mean 1.96), in random order.
  void measureClustering() {
    const std::size_t crossings = myOptions.crossings;
    progress("clustering of " + sizeText(crossings) + " bunch crossings");
    guard("clustering", crossings, [&] {
      std::mt19937 random(6000);
      std::uniform_int_distribution<int> column(0, TeloSensor::kColumns - 1);
      std::uniform_int_distribution<int> row(0, TeloSensor::kRows - 1);
      std::uniform_real_distribution<double> offset(-0.5, 0.5);
      std::vector<std::vector<TeloClusterPixel>> pixels(crossings);
      std::size_t total = 0;
      const double half = 0.2;  // of the cloud, in pitches
      for (auto& crossing : pixels) {
        for (int k = 0; k < kClustersPerCrossing; ++k) {
          const int c = column(random), r = row(random);
          const double u = offset(random), v = offset(random);
          const int dc = u + half > 0.5 ? 1 : (u - half < -0.5 ? -1 : 0);
          const int dr = v + half > 0.5 ? 1 : (v - half < -0.5 ? -1 : 0);
          for (int i = 0; i <= std::abs(dc); ++i)
            for (int j = 0; j <= std::abs(dr); ++j) {
              const int pc = c + i * dc, pr = r + j * dr;
              const bool taken = std::any_of(crossing.begin(), crossing.end(), [&](const auto& p) {
                return p.column == pc && p.row == pr;
              });
              if (pc >= 0 && pc < TeloSensor::kColumns && pr >= 0 && pr < TeloSensor::kRows &&
                  !taken)
                crossing.push_back({pc, pr, 1000.0 + 100 * i + 10 * j});
            }
        }
        std::shuffle(crossing.begin(), crossing.end(), random);
        total += crossing.size();
      }
      TeloClusterFinder finder;
      std::vector<TeloCluster> clusters;
      std::size_t found = 0;
      double charge = 0;
      Trial library{[&] { found = 0; },
                    [&] {
                      for (std::size_t bx = 0; bx < crossings; ++bx)
                        found +=
                            finder.find(1, static_cast<unsigned int>(bx), pixels[bx], clusters);
                    },
                    nullptr};
      Trial floor{[&] { charge = 0; },
                  [&] {
                    for (const auto& crossing : pixels)
                      for (const TeloClusterPixel& p : crossing) charge += p.charge + p.column;
                  },
                  nullptr};
      const Timing t = timePair(myOptions.repeats, library, floor);
      const double nsPerPixel = t.ours / total * 1e9;
      myReport.addRow({"clustering", sizeText(crossings), benchFixed(nsPerPixel, 1) + " ns/px",
                       benchFixed(t.floor / total * 1e9, 1) + " ns/px",
                       benchFixed(t.ours / t.floor, 1),
                       "<= " + benchFixed(kClusteringTargetNs, 0) + " ns/px",
                       benchVerdict(nsPerPixel, kClusteringTargetNs)});
      myReport.addNote("clustering: " + std::to_string(total) + " pixels into " +
                       std::to_string(found) + " clusters; " + benchFixed(total / t.ours, 0) +
                       " pixels/s (floor: one pass summing the pixels, " +
                       benchFixed(charge > 0 ? total / t.floor : 0, 0) + " pixels/s)");
    });
  }

  static std::vector<TeloSensor*> pointersOf(
      const std::vector<std::unique_ptr<TeloSensor>>& owned) {
    std::vector<TeloSensor*> pointers;
    for (const auto& s : owned) pointers.push_back(s.get());
    return pointers;
  }

  static Trial computeTrial(const std::function<double()>& body) {
    return Trial{nullptr, [body] { gSink = gSink + body(); }, nullptr};
  }

  static Trial libraryTrial(const BenchRun& run, Reading reading) {
    return computeTrial([&run, reading] {
      double sum = 0;
      for (const auto& t : run.tracks()) sum += computeWithLibrary(*t, reading);
      return sum;
    });
  }

  // Largest relative difference of the library from the closed form over
  // the first tracks; noted, and a failure of the row beyond rounding.
  double checkAgainstClosedForm(const BenchRun& run, const std::vector<BenchTrack>& tracks) {
    const std::size_t checked = std::min<std::size_t>(tracks.size(), 2000);
    double worst = 0;
    for (std::size_t i = 0; i < checked; ++i)
      worst = std::max(
          worst, libraryDeviation(*run.tracks()[i], reconstruct(benchTelescope(), tracks[i])));
    myReport.addNote("track compute: library and closed form differ by at most " +
                     benchScientific(worst) + " (relative) over " + std::to_string(checked) +
                     " tracks");
    return worst;
  }

  // The telescope track file of six planes and two sensors under test: the
  // writer (the line fit and the crossings included) against a bare writer
  // of the same branches filling values computed beforehand, and the reader
  // (every check, batches of 1024 freed in turn) against a bare reader of
  // every branch.
  void measureTelescopeIo() {
    const std::size_t n = std::min<std::size_t>(myOptions.maxN, kTelescopeN);
    progress("telescope track file of " + sizeText(n) + " tracks");
    const BenchTelescopeRun run(n);
    const std::string ours = myDir.file("telescope-" + std::to_string(n) + ".root");
    const std::string bare = myDir.file("telescope-bare-" + std::to_string(n) + ".root");
    TeloTelescopeTrackWriterSettings settings;
    settings.path = ours;
    settings.sensors = run.sensors();
    settings.underTestIds = BenchTelescopeRun::underTestIds();
    std::vector<TeloTelescopeTrack> entries;
    guard("telescope export", n, [&] {
      {
        TeloTelescopeTrackWriter values(settings);
        for (const TeloTrack* t : run.tracks()) entries.push_back(values.valuesOf(*t));
      }
      Trial library{nullptr,
                    [&] {
                      TeloTelescopeTrackWriter writer(settings);
                      writer.write(run.tracks());
                      writer.commit();
                    },
                    nullptr};
      Trial floor{nullptr, [&] { writeBareTelescopeFile(bare, entries); }, nullptr};
      addTimeRow("telescope export", n, timePair(myOptions.repeats, library, floor),
                 kTelescopeTarget);
    });
    guard("telescope import", n, [&] {
      Trial library{nullptr,
                    [&] {
                      TeloTelescopeTrackReaderSettings read;
                      read.path = ours;
                      TeloTelescopeTrackReader reader(read);
                      std::vector<TeloTelescopeTrack> batch;
                      double sum = 0;
                      while (reader.next(batch))
                        for (const TeloTelescopeTrack& t : batch)
                          sum += t.x0 + t.hits.size() + t.duts.size() + t.hits[0].x +
                                 t.duts[0].predictedX;
                      gSink = gSink + sum;
                    },
                    nullptr};
      Trial floor{nullptr, [&] { gSink = gSink + readBareTelescopeFile(bare); }, nullptr};
      addTimeRow("telescope import", n, timePair(myOptions.repeats, library, floor),
                 kTelescopeTarget);
    });
    std::filesystem::remove(ours);
    std::filesystem::remove(bare);
  }

  // The per-track work of a six-plane telescope with two sensors under test,
  // one tilted: the library's values of a telescope track file's entry (both
  // lines, chi-squares, probabilities, the predictions and residuals at the
  // sensors under test) into one record reused over the tracks, against the
  // same from plain arrays by hand. The hand-written results must agree.
  void measureSixPlaneFit() {
    const std::size_t n = myOptions.computeN;
    progress("six-plane fit of " + sizeText(n) + " tracks");
    guard("six-plane fit", n, [&] {
      const SixPlaneFitRun run(n);
      const SixPlaneHandFit hand;
      TeloTelescopeTrackWriterSettings settings;
      settings.path = myDir.file("six-plane-fit.root");  // never committed
      settings.sensors = run.sensors();
      settings.underTestIds = SixPlaneFitRun::underTestIds();
      const TeloTelescopeTrackWriter writer(settings);
      double deviation = 0;
      for (std::size_t i = 0; i < n; ++i)
        deviation = std::max(deviation, sixPlaneDeviation(writer.valuesOf(*run.tracks()[i]),
                                                          hand.fit(run.handTracks()[i])));
      TeloTelescopeTrack values;
      const Trial library = computeTrial([&] {
        double sum = 0;
        for (const auto& t : run.tracks()) {
          writer.valuesOf(*t, values);
          sum += sixPlaneSum(values);
        }
        return sum;
      });
      const Trial floor = computeTrial([&] {
        double sum = 0;
        for (const SixPlaneHandTrack& t : run.handTracks()) sum += sixPlaneSum(hand.fit(t));
        return sum;
      });
      const Timing t = timePair(myOptions.repeats, library, floor);
      const double ratio = t.ours / t.floor;
      myReport.addRow(
          {"six-plane fit", sizeText(n), perTrack(t.ours, n), perTrack(t.floor, n),
           benchFixed(ratio, 2), "<= " + benchFixed(kSixPlaneFitTarget, 2),
           deviation > kSixPlaneAgreement ? "WRONG" : benchVerdict(ratio, kSixPlaneFitTarget)});
      addAnalysisPerEntryRow(run, writer, floor, n);
      myReport.addNote("six-plane fit: library and hand-written fit differ by at most " +
                       benchScientific(deviation) + " (relative) over " + std::to_string(n) +
                       " tracks");
      BenchHeapScope heap;
      double sum = 0;
      for (const auto& track : run.tracks()) {
        writer.valuesOf(*track, values);
        sum += sixPlaneSum(values);
      }
      gSink = gSink + sum;
      myReport.addNote(
          "six-plane fit: " + benchFixed(static_cast<double>(heap.allocations()) / n, 1) +
          " heap allocations per track");
    });
  }

  // What the analysis of a telescope track file does per entry, shown
  // beside the fit: the entry rebuilt as a track and decided by the
  // measurement of each sensor under test (each its own line through the
  // six planes and its cuts), against the same hand-written fit.
  void addAnalysisPerEntryRow(const SixPlaneFitRun& run, const TeloTelescopeTrackWriter& writer,
                              const Trial& floor, std::size_t n) {
    std::vector<TeloTelescopeTrack> entries;
    for (const auto& t : run.tracks()) entries.push_back(writer.valuesOf(*t));
    std::vector<TeloSensor*> duts;
    std::vector<std::unique_ptr<TeloEfficiencyMeasurement>> measurements;
    for (unsigned int id : SixPlaneFitRun::underTestIds()) {
      std::vector<TeloSensor*> list(run.sensors().begin(), run.sensors().begin() + kSixPlanes);
      for (TeloSensor* s : run.sensors())
        if (s->id() == id) duts.push_back(s);
      list.push_back(duts.back());
      TeloEfficiencyCuts cuts;
      cuts.trackError = TeloPoint(SixPlaneFitRun::kErrorX, SixPlaneFitRun::kErrorY);
      measurements.push_back(std::make_unique<TeloEfficiencyMeasurement>(list, id, cuts));
    }
    const Trial analysis = computeTrial([&] {
      double sum = 0;
      for (const TeloTelescopeTrack& entry : entries)
        for (std::size_t d = 0; d < duts.size(); ++d) {
          const std::unique_ptr<TeloTrack> track = teloTrackOfEntry(entry, run.sensors(), duts[d]);
          const TeloTrackDecision decision = measurements[d]->decide(*track);
          sum += static_cast<double>(decision.crossing) +
                 (std::isfinite(decision.chiSqProbX) ? decision.chiSqProbX : 0);
        }
      return sum;
    });
    const Timing t = timePair(myOptions.repeats, analysis, floor);
    myReport.addRow({"  analysis per entry", sizeText(n), perTrack(t.ours, n), perTrack(t.floor, n),
                     benchFixed(t.ours / t.floor, 2), "-", "-"});
  }

  static double sixPlaneSum(const TeloTelescopeTrack& v) {
    double sum = v.x0 + v.slopeX + v.y0 + v.slopeY + v.chi2X + v.chi2Y + v.probX + v.probY;
    for (const TeloTelescopeDut& d : v.duts)
      sum += d.predictedX + d.predictedY + d.residualX + d.residualY;
    for (const TeloTelescopeHit& h : v.hits) sum += h.x + h.y + h.column + h.size;
    return sum;
  }

  static double sixPlaneSum(const SixPlaneHandResult& r) {
    double sum = r.x0 + r.slopeX + r.y0 + r.slopeY + r.chi2X + r.chi2Y + r.probX + r.probY;
    for (std::size_t d = 0; d < kSixPlaneDuts; ++d)
      sum += r.predictedX[d] + r.predictedY[d] + r.residualX[d] + r.residualY[d];
    for (std::size_t k = 0; k < r.hitCount; ++k)
      sum += r.hits[k].x + r.hits[k].y + r.hits[k].column + r.hits[k].size;
    return sum;
  }

  void noteComputeHeap(const BenchRun& run) {
    BenchHeapScope heap;
    double sum = 0;
    for (const auto& t : run.tracks()) sum += computeWithLibrary(*t, Reading::kOnePass);
    gSink = gSink + sum;
    myReport.addNote("track compute: " +
                     benchFixed(static_cast<double>(heap.allocations()) / run.tracks().size(), 1) +
                     " heap allocations per track");
  }

  Options myOptions;
  TempDir myDir;
  BenchReport myReport;
  std::vector<ScalePoint> myScale;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parseOptions(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "teloBench: " << e.what() << "\n" << kUsage;
    return 2;
  }
  gROOT->SetBatch(true);
  gErrorIgnoreLevel = kWarning;
  try {
    BenchSuite suite(options);
    suite.run();
    std::cout << "Telo benchmarks: times per track, median of " << options.repeats
              << " repeats; runs of " << kFourHitFraction * 100
              << " % four-hit tracks, heap and track computation of four-hit tracks only\n\n";
    suite.report().print(std::cout);
    return suite.report().allPassed() ? 0 : 1;
  } catch (...) {
    std::cerr << "teloBench: " << describe(std::current_exception()) << "\n";
    return 1;
  }
}
