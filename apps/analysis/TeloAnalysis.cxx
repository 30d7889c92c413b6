#include "analysis/TeloAnalysis.h"

#include <TH2F.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <thread>

#include "TeloException.h"
#include "TeloRootFileSniff.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTrack.h"
#include "TeloTrackFileEntries.h"
#include "analysis/TeloAnalysisPlots.h"
#include "analysis/TeloEfficiencyTable.h"
#include "simulation/TeloSimulationTruth.h"
#include "support/TeloOutputFiles.h"
#include "support/TeloProgressBar.h"
#include "support/TeloRootQuiet.h"

namespace fs = std::filesystem;

namespace {

// Keeps the library's progress lines (on standard output) out of the
// program's report while it lives, unless they are wanted.
class TeloLibraryOutput {
 public:
  explicit TeloLibraryOutput(bool shown) : myOriginal(nullptr) {
    if (!shown) myOriginal = std::cout.rdbuf(&myDiscard);
  }
  ~TeloLibraryOutput() {
    if (myOriginal) std::cout.rdbuf(myOriginal);
  }
  TeloLibraryOutput(const TeloLibraryOutput&) = delete;
  TeloLibraryOutput& operator=(const TeloLibraryOutput&) = delete;

 private:
  struct Discard : std::streambuf {
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
  };
  Discard myDiscard;
  std::streambuf* myOriginal;
};

// An output directory checked before any work: made when missing, and
// removed again, with all it holds, unless the work succeeds.
class OutputDirectory {
 public:
  explicit OutputDirectory(const std::string& dir) : myDir(dir) {
    if (dir.empty()) throw std::runtime_error("no output directory given");
    std::error_code error;
    if (fs::exists(dir, error)) {
      if (!fs::is_directory(dir, error))
        throw std::runtime_error("cannot use the output directory " + dir +
                                 ": it exists and is not a directory");
    } else {
      // The first missing ancestor is what this run creates.
      fs::path created = fs::absolute(dir, error);
      while (created.has_parent_path() && created.parent_path() != created &&
             !fs::exists(created.parent_path(), error))
        created = created.parent_path();
      fs::create_directories(dir, error);
      if (error)
        throw std::runtime_error("cannot create the output directory " + dir + ": " +
                                 error.message());
      myCreated = created;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0)
      throw std::runtime_error("cannot write into the output directory " + dir + ": " +
                               std::strerror(errno));
  }
  ~OutputDirectory() {
    if (myCreated.empty()) return;
    std::error_code error;
    fs::remove_all(myCreated, error);
  }
  // The work succeeded: the directory stays.
  void keep() { myCreated.clear(); }

 private:
  std::string myDir;
  fs::path myCreated;
};

std::string idList(const std::vector<TeloSensor*>& sensors) {
  std::string ids;
  for (const TeloSensor* s : sensors) ids += (ids.empty() ? "" : ", ") + std::to_string(s->id());
  return ids;
}

// "0.9812" or "n/a" for a value that is not a number.
std::string fraction(double value) {
  if (std::isnan(value)) return "n/a";
  std::ostringstream s;
  s << std::fixed << std::setprecision(4) << value;
  return s.str();
}

// The sensor's printed summary sets the stream's precision; restore it.
void printSensorSummary(std::ostream& s, const TeloSensor& sensor) {
  const std::streamsize precision = s.precision();
  const std::ios::fmtflags flags = s.flags();
  s << "Efficiency summary of sensor " << sensor.id() << " (%):\n";
  sensor.printEfficiencies(s);
  s.precision(precision);
  s.flags(flags);
}

const char* const kVariantNames[] = {"all", "shaper", "sampler"};
const TeloPixelVariant kVariants[] = {TeloPixelVariant::kAll, TeloPixelVariant::kShaper,
                                      TeloPixelVariant::kSampler};

// A value for JSON: null for a number that is not finite.
nlohmann::ordered_json number(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
}

nlohmann::ordered_json thresholdsJson(const TeloEfficiencyResults& r) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (unsigned int t : r.thresholds()) {
    nlohmann::ordered_json entry = {{"threshold", t}};
    for (int v = 0; v < 3; ++v) {
      const auto counts = r.counts(t, kVariants[v]);
      const auto interval = r.interval(t, kVariants[v]);
      entry[kVariantNames[v]] = {{"confirmed", counts.first},
                                 {"crossings", counts.second},
                                 {"efficiency", number(r.efficiency(t, kVariants[v]))},
                                 {"low", number(interval.first)},
                                 {"high", number(interval.second)}};
    }
    list.push_back(entry);
  }
  return list;
}

// Threads for the per-track work: the machine's processors, at most eight.
unsigned int workerCount() {
  const unsigned int n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, 8u);
}

// Whether one of sensors has this id.
bool hasSensor(const std::vector<TeloSensor*>& sensors, unsigned int id) {
  for (const TeloSensor* s : sensors)
    if (s->id() == id) return true;
  return false;
}

// The sensor under test that a file's tracks name (their fourth sensor):
// that of the first entry naming one of the file's sensors, or 0 for none.
unsigned int firstFourthSensor(TeloTrackFileEntries& entries) {
  constexpr std::size_t kStretch = 4096;
  unsigned int found = 0;
  for (std::size_t begin = 0; found == 0 && begin < entries.size(); begin += kStretch)
    entries.read(begin, begin + kStretch, 1,
                 [&](unsigned int, std::size_t, const TeloStoredTrack& values) {
                   if (found == 0 && hasSensor(entries.sensors(), values.fourthSensor))
                     found = values.fourthSensor;
                 });
  return found;
}

// The per-track work of one file, on the threads that read its entries,
// each taking one stretch of them: the decisions, their counts, the
// sensors' residuals (from tracks through every sensor) and the bookkeeping
// of a sensor of its own with the summing sensor's geometry. The workers'
// sensors are then added to the summing sensor in entry order, so that all
// of it comes out as from a serial loop. Where the sensor under test was
// taken from the tracks, every track must name that one or none.
class TrackPass {
 public:
  TrackPass(const TeloEfficiencyMeasurement& measurement, TeloTrackFileEntries& entries,
            const TeloSensor& summed, bool fourthSensorChecked)
      : myMeasurement(measurement),
        myEntries(entries),
        myChecksFourthSensor(fourthSensorChecked),
        myDone(0) {
    for (unsigned int w = 0; w < workerCount(); ++w) {
      Worker worker{measurement.emptyResults(),
                    {},
                    std::make_unique<TeloSensor>(summed.id(), summed.zPosition(),
                                                 summed.getAlignment(), summed.phi())};
      for (const TeloSensor* s : entries.sensors()) {
        auto plot = std::make_unique<TH2F>();
        plot->SetDirectory(nullptr);
        s->getResidualXYPlot(*plot);  // name, title and binning; the sensor's own list is empty
        worker.residuals.push_back(std::move(plot));
      }
      myWorkers.push_back(std::move(worker));
    }
  }

  void run(TeloProgressBar& progress) {
    const std::size_t n = myEntries.size();
    std::exception_ptr failure;
    std::atomic<bool> finished{false};
    std::thread reading([&] {
      try {
        myEntries.read(static_cast<unsigned int>(myWorkers.size()),
                       [this](unsigned int thread, std::size_t entry, const TeloStoredTrack& v) {
                         work(myWorkers[thread], entry, v);
                       });
      } catch (...) {
        failure = std::current_exception();
      }
      finished = true;
    });
    while (!finished.load()) {
      progress.update(myDone.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reading.join();
    if (failure) std::rethrow_exception(failure);
    progress.update(n);
  }

  // The entry and sensor id of the first track, in entry order, that names
  // a sensor under test other than expected, if any.
  std::pair<std::size_t, unsigned int> otherFourthSensor() const {
    for (const Worker& w : myWorkers)
      if (w.otherFourthEntry != kNone) return {w.otherFourthEntry, w.otherFourthSensor};
    return {kNone, 0};
  }

  // Adds the workers' counts to results, their residuals to plots (by id)
  // and their sensors' bookkeeping to summed, in entry order.
  void collect(TeloEfficiencyResults& results, std::map<unsigned int, std::unique_ptr<TH2F>>& plots,
               TeloSensor& summed) const {
    const std::vector<TeloSensor*>& sensors = myEntries.sensors();
    for (const Worker& w : myWorkers) {
      results.merge(w.results);
      summed.mergeCrossings(*w.sensor);
      for (std::size_t k = 0; k < sensors.size(); ++k) {
        auto& sum = plots[sensors[k]->id()];
        if (!sum) {
          sum.reset(static_cast<TH2F*>(w.residuals[k]->Clone()));
          sum->SetDirectory(nullptr);
        } else {
          sum->Add(w.residuals[k].get());
        }
      }
    }
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

 private:
  struct Worker {
    TeloEfficiencyResults results;
    std::vector<std::unique_ptr<TH2F>> residuals;  // per sensor, in sensor order
    std::unique_ptr<TeloSensor> sensor;
    std::size_t counted = 0;  // entries not yet added to the progress
    std::size_t otherFourthEntry = kNone;
    unsigned int otherFourthSensor = 0;
  };

  void work(Worker& worker, std::size_t entry, const TeloStoredTrack& values) {
    const TeloTrackDecision d = myMeasurement.decide(values, TeloDecisionFields::kForCounting);
    worker.results.add(d);
    TeloEfficiencyMeasurement::registerWithSensor(d, *worker.sensor);
    const std::vector<TeloSensor*>& sensors = myEntries.sensors();
    // What tellSensorsOfResiduals would hand each sensor, from the track
    // the import builds of the entry.
    if (values.nHits >= sensors.size()) {
      const std::unique_ptr<TeloTrack> track = myEntries.track(values);
      if (track->getHits().size() == sensors.size() && track->hasResidualAnchors())
        for (std::size_t k = 0; k < sensors.size(); ++k) {
          const std::pair<double, double> r = track->simpleResidual(sensors[k]);
          worker.residuals[k]->Fill(r.first, r.second);
        }
    }
    if (myChecksFourthSensor && worker.otherFourthEntry == kNone &&
        values.fourthSensor != myMeasurement.sensorUnderTest().id() &&
        hasSensor(sensors, values.fourthSensor)) {
      worker.otherFourthEntry = entry;
      worker.otherFourthSensor = values.fourthSensor;
    }
    if (++worker.counted == 4096) {
      myDone += worker.counted;
      worker.counted = 0;
    }
  }

  const TeloEfficiencyMeasurement& myMeasurement;
  TeloTrackFileEntries& myEntries;
  bool myChecksFourthSensor;
  std::vector<Worker> myWorkers;
  std::atomic<std::size_t> myDone;
};

}  // namespace

std::string teloTrackFileProblem(const std::string& fileName) {
  return teloSniffRootFile(fileName).problem;
}

TeloAnalysis::TeloAnalysis(TeloAnalysisSettings settings) : mySettings(std::move(settings)) {
  if (!mySettings.geometryFile.empty())
    myTelescope = std::make_unique<TeloTelescope>(TeloTelescope::readFile(mySettings.geometryFile));
  TeloEfficiencyMeasurement::requireValid(mySettings.cuts);
}

TeloAnalysis::~TeloAnalysis() = default;

const TeloEfficiencyResults& TeloAnalysis::results() const {
  if (!myResults) throw std::logic_error("the analysis has not run");
  return *myResults;
}

std::vector<std::string> TeloAnalysis::run(std::ostream& out,
                                           const std::vector<std::string>& trackFiles,
                                           const std::string& dir, const TeloSimulationTruth* truth,
                                           const TeloTelescope* geometry) {
  if (trackFiles.empty()) throw std::invalid_argument("no track file given");
  myGeometry = geometry ? geometry : myTelescope.get();
  OutputDirectory output(dir);
  myResults.reset();
  mySummedSensor.reset();
  myFirstEntries.reset();
  myResidualPlots.clear();
  myFiles.clear();
  for (const std::string& file : trackFiles) analyseFile(file);
  const std::vector<std::string> written = writeOutputs(out, truth, dir);
  output.keep();
  return written;
}

void TeloAnalysis::analyseFile(const std::string& trackFile) {
  std::unique_ptr<TeloTrackFileEntries> entries;
  try {
    TeloLibraryOutput libraryOutput(mySettings.verbose);
    TeloRootQuiet quiet;
    entries = std::make_unique<TeloTrackFileEntries>(trackFile);
  } catch (const TeloException& e) {
    const std::string problem = teloTrackFileProblem(trackFile);
    if (problem.empty()) throw;
    throw std::runtime_error(trackFile + ": " + problem + ": " + e.what());
  }
  const std::vector<TeloSensor*>& sensorList = entries->sensors();
  if (entries->size() == 0) throw std::runtime_error(trackFile + " holds no tracks");

  unsigned int underTest = mySettings.sensorUnderTestId;
  if (!mySettings.chooseSensorUnderTest) {
    underTest = firstFourthSensor(*entries);
    if (underTest == 0)
      throw std::runtime_error(trackFile +
                               " names no sensor under test: choose one with --sensor-under-test");
  }
  if (!hasSensor(sensorList, underTest))
    throw std::runtime_error("the sensor under test, id " + std::to_string(underTest) +
                             ", is not in " + trackFile + " (its sensors: " + idList(sensorList) +
                             ")");
  TeloEfficiencyCuts cuts = mySettings.cuts;
  if (myGeometry) {
    myGeometry->applyTo(sensorList);
    std::vector<unsigned int> telescopeIds;
    for (const TeloSensor* s : sensorList)
      if (s->id() != underTest) telescopeIds.push_back(s->id());
    cuts.trackError = myGeometry->trackError(telescopeIds);
  }
  const TeloEfficiencyMeasurement measurement(sensorList, underTest, cuts);
  if (!myResults) {
    myResults = std::make_unique<TeloEfficiencyResults>(measurement.emptyResults());
    const TeloSensor& dut = measurement.sensorUnderTest();
    mySummedSensor =
        std::make_unique<TeloSensor>(dut.id(), dut.zPosition(), dut.getAlignment(), dut.phi());
    myCutsUsed = cuts;
  } else if (myResults->sensorId() != underTest) {
    throw std::runtime_error(trackFile + " has the sensor under test " + std::to_string(underTest) +
                             ", the files before it sensor " +
                             std::to_string(myResults->sensorId()));
  }

  TeloEfficiencyResults fileResults = measurement.emptyResults();
  {
    TeloProgressBar progress("analysing " + trackFile, entries->size());
    TeloLibraryOutput libraryOutput(mySettings.verbose);
    TrackPass pass(measurement, *entries, *mySummedSensor, !mySettings.chooseSensorUnderTest);
    pass.run(progress);
    progress.finish();
    const std::pair<std::size_t, unsigned int> other = pass.otherFourthSensor();
    if (other.first != TrackPass::kNone)
      throw std::runtime_error(trackFile + " names more than one sensor under test (ids " +
                               std::to_string(underTest) + " and " + std::to_string(other.second) +
                               "): choose one with --sensor-under-test");
    pass.collect(fileResults, myResidualPlots, *mySummedSensor);
  }
  const std::uint64_t tracks = entries->size();
  if (!myFirstEntries) myFirstEntries = std::move(entries);
  myResults->merge(fileResults);
  myFiles.push_back(FileSummary{trackFile, tracks, std::move(fileResults)});
}

void TeloAnalysis::printReport(std::ostream& out, const TeloSimulationTruth* truth) const {
  const TeloEfficiencyResults& r = *myResults;
  const std::vector<unsigned int> thresholds = r.thresholds();
  out << "Efficiency of sensor " << r.sensorId() << " (all pixels) per file and threshold:\n";
  std::size_t width = 6;
  for (const FileSummary& f : myFiles) width = std::max(width, f.file.size() + 2);
  const int fileWidth = static_cast<int>(width);
  out << "  " << std::left << std::setw(fileWidth) << "file" << std::setw(10) << "tracks";
  for (unsigned int t : thresholds) out << std::setw(10) << ("t=" + std::to_string(t));
  out << "\n";
  for (const FileSummary& f : myFiles) {
    out << "  " << std::setw(fileWidth) << f.file << std::setw(10) << f.tracks;
    for (unsigned int t : thresholds)
      out << std::setw(10) << fraction(f.results.efficiency(t, TeloPixelVariant::kAll));
    out << "\n";
  }
  out << std::right;
  std::uint64_t tracks = 0;
  for (const FileSummary& f : myFiles) tracks += f.tracks;
  out << "Tracks: " << tracks << "\n"
      << "  confirmed by sensor " << r.sensorId() << ":\t" << r.count(TeloCrossing::kConfirmed)
      << "\n"
      << "  missed by sensor " << r.sensorId() << ":\t" << r.count(TeloCrossing::kMissed) << "\n";
  for (const auto& skip : TeloSkipReasons::kReasons)
    out << "  not counted, " << skip.text << ":\t" << r.countSkipped(skip.reason) << "\n";
  printSensorSummary(out, *mySummedSensor);
  TeloEfficiencyTable(r).print(out, truth);
}

std::vector<std::string> TeloAnalysis::writeOutputs(std::ostream& out,
                                                    const TeloSimulationTruth* truth,
                                                    const std::string& dir) {
  std::vector<const TH2F*> residualPlots;
  for (const auto& p : myResidualPlots) residualPlots.push_back(p.second.get());
  std::vector<TeloSensor*> maskSensors;
  for (TeloSensor* s : myFirstEntries->sensors()) maskSensors.push_back(s);
  std::unique_ptr<TeloAnalysisPlots> made;
  {
    TeloLibraryOutput libraryOutput(mySettings.verbose);  // the mask says its name
    made = std::make_unique<TeloAnalysisPlots>(*myResults, residualPlots, maskSensors);
  }
  TeloAnalysisPlots& plots = *made;
  // Everything is written into a staging directory first and moved into
  // place once complete, so that a failure leaves no half of an analysis.
  const fs::path staging = fs::path(dir) / (".telo-analysis-" + std::to_string(getpid()));
  std::error_code error;
  fs::remove_all(staging, error);
  if (!fs::create_directory(staging, error))
    throw std::runtime_error("cannot write into the output directory " + dir + ": " +
                             error.message());
  std::vector<std::string> names;
  try {
    plots.startPictures(staging.string());
    plots.addSensorHistograms(*mySummedSensor);
    printReport(out, truth);
    for (const std::string& path : plots.finish(staging.string()))
      names.push_back(fs::path(path).filename().string());
    writeEfficiencyCsv((staging / "efficiency.csv").string());
    names.push_back("efficiency.csv");
    names.push_back("summary.json");
    std::vector<std::string> finalPaths;
    for (const std::string& name : names) finalPaths.push_back((fs::path(dir) / name).string());
    writeSummaryJson((staging / "summary.json").string(), finalPaths, plots);
    for (const std::string& name : names) {
      fs::rename(staging / name, fs::path(dir) / name, error);
      if (error)
        throw std::runtime_error("cannot move " + name + " into " + dir + ": " + error.message());
    }
    fs::remove_all(staging, error);
    return finalPaths;
  } catch (...) {
    made.reset();  // its pictures finished
    fs::remove_all(staging, error);
    throw;
  }
}

void TeloAnalysis::writeEfficiencyCsv(const std::string& path) const {
  std::ostringstream s;
  s << std::setprecision(10);
  s << "threshold,pixels,confirmed,crossings,efficiency,low,high\n";
  const TeloEfficiencyResults& r = *myResults;
  for (unsigned int t : r.thresholds())
    for (int v = 0; v < 3; ++v) {
      const auto counts = r.counts(t, kVariants[v]);
      const auto interval = r.interval(t, kVariants[v]);
      const double e = r.efficiency(t, kVariants[v]);
      s << t << "," << kVariantNames[v] << "," << counts.first << "," << counts.second << ",";
      if (std::isfinite(e)) s << e;
      s << "," << interval.first << "," << interval.second << "\n";
    }
  teloOutputFiles::writeWhole(path, [&](std::ostream& out) { out << s.str(); });
}

void TeloAnalysis::writeSummaryJson(const std::string& path, const std::vector<std::string>& files,
                                    const TeloAnalysisPlots& plots) const {
  const TeloEfficiencyResults& r = *myResults;
  nlohmann::ordered_json notCounted;
  for (const auto& skip : TeloSkipReasons::kReasons)
    notCounted[skip.key] = r.countSkipped(skip.reason);
  nlohmann::ordered_json perFile = nlohmann::ordered_json::array();
  std::uint64_t tracks = 0;
  for (const FileSummary& f : myFiles) {
    tracks += f.tracks;
    perFile.push_back({{"file", f.file},
                       {"tracks", f.tracks},
                       {"confirmed", f.results.count(TeloCrossing::kConfirmed)},
                       {"missed", f.results.count(TeloCrossing::kMissed)},
                       {"thresholds", thresholdsJson(f.results)}});
  }
  const TeloEfficiencyCuts& c = myCutsUsed;
  nlohmann::ordered_json residuals;
  for (unsigned int k = 0; k < 2; ++k) {
    const auto h = r.residuals(k);
    const TeloAnalysisPlots::GaussianFit fit = plots.residualFit(k);
    residuals[k == 0 ? "x" : "y"] = {
        {"entries", static_cast<std::uint64_t>(h->GetEntries())},
        {"meanUm", number(h->GetMean() * 1000)},
        {"rmsUm", number(h->GetStdDev() * 1000)},
        {"fitMeanUm", fit.ok ? number(fit.meanUm) : nlohmann::ordered_json()},
        {"fitSigmaUm", fit.ok ? number(fit.sigmaUm) : nlohmann::ordered_json()}};
  }
  const nlohmann::ordered_json summary = {
      {"sensorUnderTest", r.sensorId()},
      {"trackFiles", perFile},
      {"tracks", tracks},
      {"cuts",
       {{"matchRadiusMm", c.matchRadius},
        {"edgePixels", c.edgePixels},
        {"minProb", c.minProb},
        {"maxSlopeMrad", number(c.maxSlopeMrad)},
        {"trackErrorMm", {c.trackError.first, c.trackError.second}},
        {"geometryFile", mySettings.geometryFile.empty()
                             ? nlohmann::ordered_json()
                             : nlohmann::ordered_json(mySettings.geometryFile)}}},
      {"confidenceLevel", r.confidenceLevel()},
      {"confirmed", r.count(TeloCrossing::kConfirmed)},
      {"missed", r.count(TeloCrossing::kMissed)},
      {"notCounted", notCounted},
      {"thresholds", thresholdsJson(r)},
      {"residuals", residuals},
      {"files", files}};
  teloOutputFiles::writeWhole(path, [&](std::ostream& out) {
    out << summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  });
}
