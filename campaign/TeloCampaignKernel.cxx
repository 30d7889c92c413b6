#include "TeloCampaignKernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "TeloEfficiencyMeasurement.h"
#include "TeloException.h"
#include "TeloSensor.h"

namespace teloCampaignKernel {

const char* const kHeader = "telo-campaign 2";
const char* const kTreeSuffix = "/teloTracks";

struct RunState {
  std::string file;
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  std::unique_ptr<TeloEfficiencyMeasurement> measurement;
};

// The runs and cuts of one description. Never changed once made current,
// and kept until the process ends, so that a thread deciding an entry never
// sees it go.
struct Registry {
  std::string description;
  TeloEfficiencyCuts cuts;
  std::vector<RunState> runs;
  std::map<std::string, int> runByFile;
};

std::mutex theSetUpLock;
std::vector<std::unique_ptr<Registry>> theRegistries;
std::atomic<const Registry*> theCurrent{nullptr};

std::string exact(double value) {
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A number written by exact (strtod reads "inf" back).
bool readExact(std::istream& in, double& value) {
  std::string word;
  if (!(in >> word)) return false;
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  return end != word.c_str() && *end == '\0';
}

[[noreturn]] void malformed(const std::string& why) {
  throw TeloException("campaign description: " + why);
}

std::unique_ptr<Registry> parse(const std::string& description) {
  auto registry = std::make_unique<Registry>();
  registry->description = description;
  std::istringstream lines(description);
  std::string line;
  if (!std::getline(lines, line) || line != kHeader) malformed("no header line");
  std::string word;
  if (!std::getline(lines, line)) malformed("no cuts");
  std::istringstream cuts(line);
  TeloEfficiencyCuts& c = registry->cuts;
  if (!(cuts >> word) || word != "cuts" || !readExact(cuts, c.matchRadius) ||
      !(cuts >> c.edgePixels) || !readExact(cuts, c.minProb) || !readExact(cuts, c.maxSlopeMrad) ||
      !readExact(cuts, c.confidenceLevel))
    malformed("bad cuts line \"" + line + "\"");
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    unsigned int sensorUnderTest = 0;
    std::size_t sensors = 0;
    // Each run measures with the track error of its own telescope planes.
    TeloEfficiencyCuts runCuts = registry->cuts;
    if (!(fields >> word >> sensorUnderTest >> sensors) || word != "run" ||
        !readExact(fields, runCuts.trackError.first) ||
        !readExact(fields, runCuts.trackError.second))
      malformed("bad run line \"" + line + "\"");
    RunState run;
    fields.get();
    std::getline(fields, run.file);
    if (run.file.empty()) malformed("a run without a file");
    for (std::size_t i = 0; i < sensors; ++i) {
      TeloCampaignKernel::Sensor s{};
      if (!std::getline(lines, line)) malformed("too few sensors for " + run.file);
      std::istringstream values(line);
      if (!(values >> word >> s.id) || word != "sensor" || !readExact(values, s.z) ||
          !readExact(values, s.phi) || !readExact(values, s.shiftX) || !readExact(values, s.shiftY))
        malformed("bad sensor line \"" + line + "\"");
      run.sensors.push_back(
          std::make_unique<TeloSensor>(s.id, s.z, TeloPoint(s.shiftX, s.shiftY), s.phi));
    }
    // The sensor under test's masked pixels, when the run has any.
    std::vector<TeloPixelHit> masked;
    if (lines.peek() == 'm') {
      std::getline(lines, line);
      std::istringstream values(line);
      std::size_t count = 0;
      if (!(values >> word >> count) || word != "masked")
        malformed("bad masked line \"" + line + "\"");
      for (std::size_t i = 0; i < count; ++i) {
        TeloPixelHit p;
        if (!(values >> p.first >> p.second)) malformed("bad masked line \"" + line + "\"");
        masked.push_back(p);
      }
    }
    std::vector<TeloSensor*> sensorList;
    for (const auto& sensor : run.sensors) sensorList.push_back(sensor.get());
    try {
      run.measurement =
          std::make_unique<TeloEfficiencyMeasurement>(sensorList, sensorUnderTest, runCuts);
      run.measurement->maskPixels(masked);
    } catch (const TeloException& e) {
      throw TeloException(run.file + ": " + e.what());
    }
    registry->runByFile[run.file] = static_cast<int>(registry->runs.size());
    registry->runs.push_back(std::move(run));
  }
  return registry;
}

const Registry& current() {
  const Registry* registry = theCurrent.load(std::memory_order_acquire);
  if (!registry) throw TeloException("the campaign's runs were not set up");
  return *registry;
}

int variantOf(const TeloPixelHit& pixel) {
  return pixel.first >= TeloSensor::kFirstSamplerColumn ? 1 : 0;
}

}  // namespace teloCampaignKernel

using namespace teloCampaignKernel;

std::string TeloCampaignKernel::describe(const std::vector<Run>& runs,
                                         const TeloEfficiencyCuts& cuts) {
  std::string text = std::string(kHeader) + "\ncuts " + exact(cuts.matchRadius) + " " +
                     std::to_string(cuts.edgePixels) + " " + exact(cuts.minProb) + " " +
                     exact(cuts.maxSlopeMrad) + " " + exact(cuts.confidenceLevel) + "\n";
  for (const Run& run : runs) {
    if (run.file.empty() || run.file.find_first_of("\n\r") != std::string::npos)
      throw TeloException("the track file name \"" + run.file + "\" cannot be used in a campaign");
    const std::pair<double, double> error = run.trackError.value_or(cuts.trackError);
    text += "run " + std::to_string(run.sensorUnderTest) + " " +
            std::to_string(run.sensors.size()) + " " + exact(error.first) + " " +
            exact(error.second) + " " + run.file + "\n";
    for (const Sensor& s : run.sensors)
      text += "sensor " + std::to_string(s.id) + " " + exact(s.z) + " " + exact(s.phi) + " " +
              exact(s.shiftX) + " " + exact(s.shiftY) + "\n";
    if (!run.maskedPixels.empty()) {
      text += "masked " + std::to_string(run.maskedPixels.size());
      for (const std::pair<int, int>& p : run.maskedPixels)
        text += " " + std::to_string(p.first) + " " + std::to_string(p.second);
      text += "\n";
    }
  }
  return text;
}

void TeloCampaignKernel::setUp(const std::string& description) {
  const std::lock_guard<std::mutex> lock(theSetUpLock);
  const Registry* now = theCurrent.load(std::memory_order_acquire);
  if (now && now->description == description) return;
  for (const auto& known : theRegistries)
    if (known->description == description) {
      theCurrent.store(known.get(), std::memory_order_release);
      return;
    }
  theRegistries.push_back(parse(description));
  theCurrent.store(theRegistries.back().get(), std::memory_order_release);
}

int TeloCampaignKernel::runOf(const std::string& sampleId) {
  const Registry& registry = current();
  std::string file = sampleId;
  const std::string suffix = kTreeSuffix;
  if (file.size() > suffix.size() &&
      file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
    file.resize(file.size() - suffix.size());
  const auto found = registry.runByFile.find(file);
  if (found == registry.runByFile.end())
    throw TeloException("the track file " + file + " is not a run of the campaign");
  return found->second;
}

std::string TeloCampaignKernel::toHex(const std::string& description) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * description.size());
  for (unsigned char c : description) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

int TeloCampaignKernel::runIn(const std::string& descriptionHex, const std::string& sampleId) {
  const Registry* now = theCurrent.load(std::memory_order_acquire);
  if (!now || toHex(now->description) != descriptionHex) {
    if (descriptionHex.size() % 2 != 0) malformed("an odd number of hexadecimal digits");
    std::string description;
    for (std::size_t i = 0; i < descriptionHex.size(); i += 2) {
      const std::string pair = descriptionHex.substr(i, 2);
      if (pair.find_first_not_of("0123456789abcdef") != std::string::npos)
        malformed("\"" + pair + "\" is not a hexadecimal byte");
      description += static_cast<char>(std::stoi(pair, nullptr, 16));
    }
    setUp(description);
  }
  return runOf(sampleId);
}

TeloCampaignOutcome TeloCampaignKernel::decide(int run, int bx, int fourthSensor, int threshold,
                                               int nHits, const ROOT::RVec<int>& sensorHit,
                                               const ROOT::RVec<int>& xHit,
                                               const ROOT::RVec<int>& yHit,
                                               const ROOT::RVec<double>& clusterX,
                                               const ROOT::RVec<double>& clusterY) {
  const Registry& registry = current();
  if (run < 0 || static_cast<std::size_t>(run) >= registry.runs.size())
    throw TeloException("no run " + std::to_string(run) + " in the campaign");
  const RunState& state = registry.runs[static_cast<std::size_t>(run)];
  const unsigned int hits = static_cast<unsigned int>(nHits < 0 ? 0 : nHits);
  if (hits > sensorHit.size() || hits > xHit.size() || hits > yHit.size())
    throw TeloException(state.file + ": an entry holds fewer hits than its nHits");
  const bool clusters = !clusterX.empty() || !clusterY.empty();
  if (clusters && (hits > clusterX.size() || hits > clusterY.size()))
    throw TeloException(state.file + ": an entry holds fewer cluster positions than its nHits");
  // An entry whose fourth sensor is none of the run's has no sensor under
  // test; one naming another of them disagrees with the run's.
  const unsigned int underTest = state.measurement->sensorUnderTest().id();
  const unsigned int named = static_cast<unsigned int>(fourthSensor);
  const bool namesOneOfTheRun =
      std::any_of(state.sensors.begin(), state.sensors.end(),
                  [named](const std::unique_ptr<TeloSensor>& s) { return s->id() == named; });
  if (namesOneOfTheRun && named != underTest)
    throw TeloException(state.file + " names more than one sensor under test (ids " +
                        std::to_string(underTest) + " and " + std::to_string(fourthSensor) + ")");
  const TeloStoredTrack entry{static_cast<unsigned int>(bx),
                              static_cast<unsigned int>(fourthSensor),
                              static_cast<unsigned int>(threshold),
                              hits,
                              sensorHit.data(),
                              xHit.data(),
                              yHit.data(),
                              clusters ? clusterX.data() : nullptr,
                              clusters ? clusterY.data() : nullptr};
  TeloTrackDecision d;
  try {
    d = state.measurement->decide(entry, TeloDecisionFields::kForCounting);
  } catch (const TeloException& e) {
    throw TeloException(state.file + ": " + e.what());
  }
  TeloCampaignOutcome outcome{codeOf(d.reason),
                              d.threshold,
                              d.predictedPixel.first,
                              d.predictedPixel.second,
                              d.predicted.first,
                              d.predicted.second,
                              d.hasHit ? 1 : 0,
                              0.0,
                              0.0};
  if (d.hasHit && std::isfinite(d.residual.first) && std::isfinite(d.residual.second)) {
    outcome.residualX = d.residual.first;
    outcome.residualY = d.residual.second;
  }
  if (d.crossing == TeloCrossing::kNotCounted) return outcome;
  const TeloPixelHit counted = d.countedPixel();
  outcome.column = counted.first;
  outcome.row = counted.second;
  outcome.code = (d.crossing == TeloCrossing::kConfirmed ? kConfirmedShaper : kMissedShaper) +
                 variantOf(counted);
  return outcome;
}
