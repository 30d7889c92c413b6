#include "TeloCampaignKernel.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTrack.h"

namespace TeloCampaignKernelDetail {

const char* const kHeader = "telo-campaign 1";
const char* const kTreeSuffix = "/teloTracks";

struct RunState {
  std::string file;
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  std::map<int, TeloSensor*> byId;
  TeloSensor* sensorUnderTest = nullptr;
};

// The runs and cuts of one description. Never changed once made current,
// and kept until the process ends, so that a thread deciding an entry never
// sees it go.
struct Registry {
  std::string description;
  TeloCampaignKernel::Cuts cuts{0.0, 0};
  std::vector<RunState> runs;
  std::map<std::string, int> runByFile;
};

std::mutex theSetUpLock;
std::vector<std::unique_ptr<Registry>> theRegistries;
std::atomic<const Registry*> theCurrent{nullptr};

std::string exact(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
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
  if (!(cuts >> word >> registry->cuts.matchRadius >> registry->cuts.edgePixels) || word != "cuts")
    malformed("bad cuts line \"" + line + "\"");
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    unsigned int sensorUnderTest = 0;
    std::size_t sensors = 0;
    if (!(fields >> word >> sensorUnderTest >> sensors) || word != "run")
      malformed("bad run line \"" + line + "\"");
    RunState run;
    fields.get();
    std::getline(fields, run.file);
    if (run.file.empty()) malformed("a run without a file");
    for (std::size_t i = 0; i < sensors; ++i) {
      TeloCampaignKernel::Sensor s{};
      if (!std::getline(lines, line)) malformed("too few sensors for " + run.file);
      std::istringstream values(line);
      if (!(values >> word >> s.id >> s.z >> s.phi >> s.shiftX >> s.shiftY) || word != "sensor")
        malformed("bad sensor line \"" + line + "\"");
      run.sensors.push_back(
          std::make_unique<TeloSensor>(s.id, s.z, TeloPoint(s.shiftX, s.shiftY), s.phi));
      run.byId[static_cast<int>(s.id)] = run.sensors.back().get();
      if (s.id == sensorUnderTest) run.sensorUnderTest = run.sensors.back().get();
    }
    if (!run.sensorUnderTest)
      malformed(run.file + ": the sensor under test " + std::to_string(sensorUnderTest) +
                " is not among its sensors");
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

// Position of a row inside its half of the matrix (below or above the
// central band), 0-83.
int rowInHalf(int row) {
  return row < TeloSensor::kFirstUpperRow ? row : row - TeloSensor::kFirstUpperRow;
}

// Inside the pixel matrix and at least edgePixels from its edges.
bool isFiducial(const TeloSensor& sensor, const TeloPoint& predicted, unsigned int edgePixels,
                TeloPixelHit& pixel) {
  if (!std::isfinite(predicted.first) || !std::isfinite(predicted.second) ||
      sensor.isDeadArea(predicted))
    return false;
  sensor.convertPhysicalToHit(predicted, pixel);
  if (pixel.first < 0 || pixel.first >= TeloSensor::kColumns || pixel.second < 0 ||
      pixel.second >= TeloSensor::kRows)
    return false;
  const int edge = static_cast<int>(edgePixels);
  const int column = pixel.first % TeloSensor::kColumnsPerRegion;
  const int row = rowInHalf(pixel.second);
  return column >= edge && column < TeloSensor::kColumnsPerRegion - edge && row >= edge &&
         row < TeloSensor::kFirstUpperRow - edge;
}

int variantOf(int column) { return column >= TeloSensor::kFirstSamplerColumn ? 1 : 0; }

}  // namespace TeloCampaignKernelDetail

using namespace TeloCampaignKernelDetail;

std::string TeloCampaignKernel::describe(const std::vector<Run>& runs, const Cuts& cuts) {
  std::string text = std::string(kHeader) + "\ncuts " + exact(cuts.matchRadius) + " " +
                     std::to_string(cuts.edgePixels) + "\n";
  for (const Run& run : runs) {
    if (run.file.empty() || run.file.find_first_of("\n\r") != std::string::npos)
      throw TeloException("the track file name \"" + run.file + "\" cannot be used in a campaign");
    text += "run " + std::to_string(run.sensorUnderTest) + " " +
            std::to_string(run.sensors.size()) + " " + run.file + "\n";
    for (const Sensor& s : run.sensors)
      text += "sensor " + std::to_string(s.id) + " " + exact(s.z) + " " + exact(s.phi) + " " +
              exact(s.shiftX) + " " + exact(s.shiftY) + "\n";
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
                                               const ROOT::RVec<int>& yHit) {
  const Registry& registry = current();
  if (run < 0 || static_cast<std::size_t>(run) >= registry.runs.size())
    throw TeloException("no run " + std::to_string(run) + " in the campaign");
  const RunState& state = registry.runs[static_cast<std::size_t>(run)];
  TeloSensor* const dut = state.sensorUnderTest;
  TeloCampaignOutcome outcome{
      kIncomplete, static_cast<unsigned int>(threshold), -1, -1, 0.0, 0.0, 0.0, 0.0};
  const std::size_t hits = static_cast<std::size_t>(nHits < 0 ? 0 : nHits);
  if (hits > sensorHit.size() || hits > xHit.size() || hits > yHit.size())
    throw TeloException(state.file + ": an entry holds fewer hits than its nHits");
  if (fourthSensor != 0 && fourthSensor != static_cast<int>(dut->id()))
    throw TeloException(state.file + " names more than one sensor under test (ids " +
                        std::to_string(dut->id()) + " and " + std::to_string(fourthSensor) + ")");
  TeloHitMap hitMap;
  for (std::size_t i = 0; i < hits; ++i) {
    const auto sensor = state.byId.find(sensorHit[i]);
    if (sensor == state.byId.end())
      throw TeloException(state.file + ": a hit on sensor " + std::to_string(sensorHit[i]) +
                          ", which the file does not describe");
    hitMap[sensor->second] = TeloPixelHit(xHit[i], yHit[i]);
  }
  for (const auto& sensor : state.sensors)
    if (sensor.get() != dut && !hitMap.count(sensor.get())) return outcome;

  const TeloTrack track(static_cast<unsigned int>(bx), hitMap, dut,
                        static_cast<unsigned int>(threshold));
  TeloTrack threeHitTrack;
  track.make3HitTrack(threeHitTrack);
  const TeloPoint predicted = threeHitTrack.findXYPrediction(dut->zPosition());
  outcome.x = predicted.first;
  outcome.y = predicted.second;
  TeloPixelHit pixel(0, 0);
  if (!isFiducial(*dut, predicted, registry.cuts.edgePixels, pixel)) {
    outcome.code = kOutsideFiducial;
    return outcome;
  }
  const auto dutHit = hitMap.find(dut);
  if (dutHit != hitMap.end()) {
    std::pair<double, double> residual(0.0, 0.0);
    track.getFourthHitResidual(threeHitTrack, residual);
    if (std::hypot(residual.first, residual.second) <= registry.cuts.matchRadius) {
      outcome.code = kConfirmedShaper + variantOf(dutHit->second.first);
      outcome.column = dutHit->second.first;
      outcome.row = dutHit->second.second;
      outcome.residualX = residual.first;
      outcome.residualY = residual.second;
      return outcome;
    }
  }
  outcome.code = kMissedShaper + variantOf(pixel.first);
  outcome.column = pixel.first;
  outcome.row = pixel.second;
  return outcome;
}
