/*
 * Turns a campaign's runs and cuts into a text description, builds the runs' measurements from
 * such a text, and decides the outcome of a track entry with them. The two describe overloads
 * write the text; setUp parses it into a registry and makes that current for the whole process.
 * runOf then maps a sample to its run's index, and decide or decideTelescope uses the index to
 * find the run and convert its measurement's decision into codes, pixel and residuals. setUp must
 * therefore come first, and an index means something only with the registry that gave it. runIn
 * joins both steps for a caller that carries the description along as hexadecimal text. Set-up is
 * serialised by a lock, while deciding threads read the current registry through an atomic
 * pointer.
 */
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
#include "TeloSensorType.h"
#include "TeloTelescope.h"
#include "TeloTrack.h"

namespace teloCampaignKernel {

// parse compares the whole first line with the two headers, and the one that matches selects how
// the run lines are read.
const char* const kHeader = "telo-campaign 2";
// The header of a description of telescope runs.
const char* const kTelescopeHeader = "telo-campaign telescope 1";
// Indexed by the registry's telescope flag: 0 for four-slot files, 1 for telescope files.
const char* const kTreeSuffixes[] = {"/teloTracks", "/teloTelescopeTracks"};

// One run of a campaign. Which of measurement and measurements is filled tells decide and
// decideTelescope whether the entry belongs to their kind of file. The measurements are built from
// raw pointers to the sensors, so sensors is declared before them and is destroyed after them.
struct RunState {
  // The name as the description spells it, which is also the lookup key in runByFile and the start
  // of the run's error messages.
  std::string file;
  // Held by pointer so that the sensors keep their addresses when the RunState is moved into the
  // registry.
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  // A run of a four-slot file: its one sensor under test's measurement.
  std::unique_ptr<TeloEfficiencyMeasurement> measurement;
  // A telescope run: the measurement of each sensor under test, in the
  // description's order, and the sensor of each id.
  std::vector<std::unique_ptr<TeloEfficiencyMeasurement>> measurements;
  // Borrowed pointers into sensors above.
  std::map<unsigned int, TeloSensor*> sensorById;
};

// The runs and cuts of one description. Never changed once made current,
// and kept until the process ends, so that a thread deciding an entry never
// sees it go.
struct Registry {
  // The full text serves as the registry's identity: setUp compares it to recognise a description
  // it has already parsed.
  std::string description;
  bool telescope = false;  // runs of telescope track files
  // Shared by the runs except for trackError, which the cuts line does not carry; each run's
  // measurement gets a copy with its own value.
  TeloEfficiencyCuts cuts;
  // The position here is the run index that runOf returns and the decide methods take.
  std::vector<RunState> runs;
  std::map<std::string, int> runByFile;
};

// Guards theRegistries and the changes of theCurrent; readers of theCurrent do not take it.
std::mutex theSetUpLock;
// Held by pointer because theCurrent refers to one of them, and growing the vector must not move
// it.
std::vector<std::unique_ptr<Registry>> theRegistries;
std::atomic<const Registry*> theCurrent{nullptr};

// Seventeen significant digits bring a double back unchanged: 0.1 is written as
// 0.10000000000000001. The longest finite result, such as -1.7976931348623157e+308, has 24
// characters and fits the buffer.
std::string exact(double value) {
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A number written by exact (strtod reads "inf" back).
bool readExact(std::istream& in, double& value) {
  // Reads a whole word first, since extracting a double from a stream does not accept "inf".
  std::string word;
  if (!(in >> word)) return false;
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  // The number must take up the whole word: "1.5x" stops at the x and is refused.
  return end != word.c_str() && *end == '\0';
}

[[noreturn]] void malformed(const std::string& why) {
  throw TeloException("campaign description: " + why);
}

// The order of the fields must stay that of readCuts. The track error is left out because it is
// given or derived per run.
std::string cutsLine(const TeloEfficiencyCuts& cuts) {
  return "cuts " + exact(cuts.matchRadius) + " " + std::to_string(cuts.edgePixels) + " " +
         exact(cuts.minProb) + " " + exact(cuts.maxSlopeMrad) + " " + exact(cuts.confidenceLevel) +
         "\n";
}

// Takes one line out of the stream before splitting it, so that a missing field is an error and is
// not filled from the run line that follows.
void readCuts(std::istream& lines, TeloEfficiencyCuts& c) {
  std::string line, word;
  if (!std::getline(lines, line)) malformed("no cuts");
  std::istringstream cuts(line);
  if (!(cuts >> word) || word != "cuts" || !readExact(cuts, c.matchRadius) ||
      !(cuts >> c.edgePixels) || !readExact(cuts, c.minProb) || !readExact(cuts, c.maxSlopeMrad) ||
      !readExact(cuts, c.confidenceLevel))
    malformed("bad cuts line \"" + line + "\"");
}

// The description is read line by line with the file name last on its line, so spaces in a name
// survive but a line break would cut it in two.
void requireUsableFile(const std::string& file) {
  if (file.empty() || file.find_first_of("\n\r") != std::string::npos)
    throw TeloException("the track file name \"" + file + "\" cannot be used in a campaign");
}

// The runs of telescope track files: each run line "run BYTES FILE" is
// followed by its telescope's description of BYTES bytes and a newline.
// Every sensor under test is measured by the telescope planes alone, with
// their per-hit error, as telo analyse measures each file.
void parseTelescopeRuns(std::istream& lines, Registry& registry) {
  std::string line;
  // An outcome column stands for one index of sensor under test across the campaign, so every run
  // must list the same ids in the same order.
  std::vector<unsigned int> firstUnderTest;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string word;
    std::size_t bytes = 0;
    RunState run;
    if (!(fields >> word >> bytes) || word != "run") malformed("bad run line \"" + line + "\"");
    // Drops the one space after the byte count; the rest of the line, further spaces included, is
    // the file name.
    fields.get();
    std::getline(fields, run.file);
    if (run.file.empty()) malformed("a run without a file");
    // The telescope's text may span several lines, so its length decides where it ends. After "run
    // 120 a.root", 120 bytes are taken and the next one must be the newline.
    std::string text(bytes, '\0');
    if (!lines.read(&text[0], static_cast<std::streamsize>(bytes)) || lines.get() != '\n')
      malformed("the telescope of " + run.file + " is cut short");
    try {
      const TeloTelescope telescope = TeloTelescope::fromText(text, "the telescope of " + run.file);
      const std::vector<unsigned int> underTest = telescope.underTestIds();
      if (registry.runs.empty())
        firstUnderTest = underTest;
      else if (underTest != firstUnderTest)
        throw TeloException("its sensors under test are not those of the first run");
      // The run takes over the sensors, and the map by id lets planes and hits find these same
      // objects.
      run.sensors = telescope.makeSensors();
      for (const auto& sensor : run.sensors) run.sensorById[sensor->id()] = sensor.get();
      const std::vector<unsigned int> planes = telescope.telescopePlaneIds();
      // A copy, because the track error follows from this run's own telescope planes while the
      // registry's cuts stay common to the runs.
      TeloEfficiencyCuts cuts = registry.cuts;
      cuts.trackError = telescope.trackError(planes);
      for (unsigned int id : underTest) {
        // The planes and this one sensor under test; the run's other sensors under test stay out
        // of its measurement.
        std::vector<TeloSensor*> list;
        for (unsigned int plane : planes) list.push_back(run.sensorById.at(plane));
        list.push_back(run.sensorById.at(id));
        run.measurements.push_back(std::make_unique<TeloEfficiencyMeasurement>(list, id, cuts));
        for (const TeloPixelMask& mask : telescope.masks())
          if (mask.sensorId == id)
            run.measurements.back()->maskPixels(maskedPixels(mask, telescope.typeOf(id)));
      }
    } catch (const TeloException& e) {
      throw TeloException(run.file + ": " + e.what());
    }
    // Must come before the push: the size is still this run's index, and run.file has not yet been
    // moved away. A file listed twice resolves to its later run.
    registry.runByFile[run.file] = static_cast<int>(registry.runs.size());
    registry.runs.push_back(std::move(run));
  }
}

// Builds a complete registry or throws. Nothing shared is touched here, so a bad description
// leaves the current campaign as it was.
std::unique_ptr<Registry> parse(const std::string& description) {
  auto registry = std::make_unique<Registry>();
  registry->description = description;
  std::istringstream lines(description);
  std::string line;
  if (!std::getline(lines, line) || (line != kHeader && line != kTelescopeHeader))
    malformed("no header line");
  std::string word;
  readCuts(lines, registry->cuts);
  // readCuts reads into a line of its own, so line still holds the header here.
  if (line == kTelescopeHeader) {
    registry->telescope = true;
    parseTelescopeRuns(lines, *registry);
    return registry;
  }
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    unsigned int sensorUnderTest = 0;
    std::size_t sensors = 0;
    // Each run measures with the track error of its own telescope planes.
    TeloEfficiencyCuts runCuts = registry->cuts;
    // For example, "run 7 4 0.02 0.03 a b.root" has sensor 7 under test, four sensor lines to
    // follow, a track error of 0.02 and 0.03, and the file "a b.root".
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
    // The masked line is optional, and its first letter tells it from the next "run" line. At the
    // end of the text peek gives end-of-file, which is no 'm' either.
    if (lines.peek() == 'm') {
      std::getline(lines, line);
      std::istringstream values(line);
      std::size_t count = 0;
      if (!(values >> word >> count) || word != "masked")
        malformed("bad masked line \"" + line + "\"");
      // Reads as many column and row pairs as the line announces; running out of numbers earlier
      // is an error.
      for (std::size_t i = 0; i < count; ++i) {
        TeloPixelHit p;
        if (!(values >> p.first >> p.second)) malformed("bad masked line \"" + line + "\"");
        masked.push_back(p);
      }
    }
    // In the order of the description's sensor lines; run.sensors keeps the ownership.
    std::vector<TeloSensor*> sensorList;
    for (const auto& sensor : run.sensors) sensorList.push_back(sensor.get());
    try {
      run.measurement =
          std::make_unique<TeloEfficiencyMeasurement>(sensorList, sensorUnderTest, runCuts);
      run.measurement->maskPixels(masked);
    } catch (const TeloException& e) {
      throw TeloException(run.file + ": " + e.what());
    }
    // As for telescope runs, the index and the name are taken before run is moved from.
    registry->runByFile[run.file] = static_cast<int>(registry->runs.size());
    registry->runs.push_back(std::move(run));
  }
  return registry;
}

// The acquiring load pairs with the releasing store in setUp, so a thread that sees the pointer
// also sees the registry fully built. Throws when nothing was set up, so callers need no null
// check.
const Registry& current() {
  const Registry* registry = theCurrent.load(std::memory_order_acquire);
  if (!registry) throw TeloException("the campaign's runs were not set up");
  return *registry;
}

// The pixel variant of a pixel of a sensor whose sampler pixels begin at
// firstSamplerColumn: 0 shaper, 1 sampler.
int variantOf(const TeloPixelHit& pixel, int firstSamplerColumn) {
  return pixel.first >= firstSamplerColumn ? 1 : 0;
}

// Checks the index before it is cast to an unsigned type: with three runs, 0 to 2 are accepted,
// and -1 or 3 throws.
const RunState& runState(const Registry& registry, int run) {
  if (run < 0 || static_cast<std::size_t>(run) >= registry.runs.size())
    throw TeloException("no run " + std::to_string(run) + " in the campaign");
  return registry.runs[static_cast<std::size_t>(run)];
}

// The outcome of a decision on a sensor under test whose sampler pixels
// begin at firstSamplerColumn: its code, the pixel it counts for, the
// prediction and the residual of a confirming hit.
TeloCampaignOutcome outcomeOf(const TeloTrackDecision& d, int firstSamplerColumn) {
  // Starts as for a track that does not count: the code comes from the decision's reason and the
  // pixel is the predicted one. A counted crossing replaces both further down.
  TeloCampaignOutcome outcome{TeloCampaignKernel::codeOf(d.reason),
                              d.threshold,
                              d.predictedPixel.first,
                              d.predictedPixel.second,
                              d.predicted.first,
                              d.predicted.second,
                              d.hasHit ? 1 : 0,
                              0.0,
                              0.0};
  // Both components must be finite to be copied; otherwise the residual keeps its 0.0 in x and y.
  if (d.hasHit && std::isfinite(d.residual.first) && std::isfinite(d.residual.second)) {
    outcome.residualX = d.residual.first;
    outcome.residualY = d.residual.second;
  }
  if (d.crossing == TeloCrossing::kNotCounted) return outcome;
  // The pixel becomes the one the crossing counts for, while x and y keep the predicted point.
  const TeloPixelHit counted = d.countedPixel();
  outcome.column = counted.first;
  outcome.row = counted.second;
  // The variant is added to the shaper's code, so a sampler code must directly follow its shaper
  // code. With codes 0-1 for confirmed and 2-3 for missed, a missed crossing in a sampler pixel
  // gives 2 + 1 = 3.
  outcome.code = (d.crossing == TeloCrossing::kConfirmed ? TeloCampaignKernel::kConfirmedShaper
                                                         : TeloCampaignKernel::kMissedShaper) +
                 variantOf(counted, firstSamplerColumn);
  return outcome;
}

}  // namespace teloCampaignKernel

using namespace teloCampaignKernel;

// Writes the lines in the order in which parse reads them: header, cuts, then per run its run
// line, its sensors and, if it has masked pixels, one masked line.
std::string TeloCampaignKernel::describe(const std::vector<Run>& runs,
                                         const TeloEfficiencyCuts& cuts) {
  std::string text = std::string(kHeader) + "\n" + cutsLine(cuts);
  for (const Run& run : runs) {
    requireUsableFile(run.file);
    // The run's own track error if it has one, otherwise that of the cuts. It is written out in
    // either case, so parse needs no fallback.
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

std::string TeloCampaignKernel::describe(const std::vector<TelescopeRun>& runs,
                                         const TeloEfficiencyCuts& cuts) {
  std::string text = std::string(kTelescopeHeader) + "\n" + cutsLine(cuts);
  for (const TelescopeRun& run : runs) {
    requireUsableFile(run.file);
    // The byte count lets parseTelescopeRuns take the telescope's text verbatim, whatever lines it
    // contains.
    text += "run " + std::to_string(run.telescope.size()) + " " + run.file + "\n" + run.telescope +
            "\n";
  }
  return text;
}

// Repeating the current description changes nothing, and returning to an earlier one reuses its
// registry, so references that other threads hold stay valid.
void TeloCampaignKernel::setUp(const std::string& description) {
  // Held while parsing too: of two threads that bring the same new text, the second waits and then
  // finds it already current.
  const std::lock_guard<std::mutex> lock(theSetUpLock);
  const Registry* now = theCurrent.load(std::memory_order_acquire);
  if (now && now->description == description) return;
  for (const auto& known : theRegistries)
    if (known->description == description) {
      theCurrent.store(known.get(), std::memory_order_release);
      return;
    }
  // parse runs before the vector changes, so an exception from it leaves both the list and
  // theCurrent untouched.
  theRegistries.push_back(parse(description));
  theCurrent.store(theRegistries.back().get(), std::memory_order_release);
}

// Cuts the tree's name off the sample's id: "data/a.root/teloTracks" becomes "data/a.root" in a
// four-slot campaign. An id without the suffix is looked up as it stands.
int TeloCampaignKernel::runOf(const std::string& sampleId) {
  const Registry& registry = current();
  std::string file = sampleId;
  const std::string suffix = kTreeSuffixes[registry.telescope ? 1 : 0];
  // Requiring a longer id keeps the subtraction from wrapping below zero and leaves at least one
  // character of file name.
  if (file.size() > suffix.size() &&
      file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
    file.resize(file.size() - suffix.size());
  // The match is by exact text, so a file must be opened under the same path as the description
  // gives.
  const auto found = registry.runByFile.find(file);
  if (found == registry.runByFile.end())
    throw TeloException("the track file " + file + " is not a run of the campaign");
  return found->second;
}

std::string TeloCampaignKernel::toHex(const std::string& description) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * description.size());
  // The unsigned type matters: a byte above 127 held in a signed char would be negative and give
  // an index outside digits. The high half goes first, so 'r' (0x72) becomes "72".
  for (unsigned char c : description) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Sets the campaign up on first use, or when the text differs from the current one, and then finds
// the run. The text must have toHex's lower-case digits; capitals are refused when it is decoded.
int TeloCampaignKernel::runIn(const std::string& descriptionHex, const std::string& sampleId) {
  const Registry* now = theCurrent.load(std::memory_order_acquire);
  if (!now || toHex(now->description) != descriptionHex) {
    // With an even length, each substr below yields two full digits.
    if (descriptionHex.size() % 2 != 0) malformed("an odd number of hexadecimal digits");
    std::string description;
    for (std::size_t i = 0; i < descriptionHex.size(); i += 2) {
      const std::string pair = descriptionHex.substr(i, 2);
      // Checked before std::stoi, which would take "7g" as 7 and would also accept a sign or a
      // leading space.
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
  const RunState& state = runState(registry, run);
  // Telescope runs leave this pointer null.
  if (!state.measurement)
    throw TeloException(state.file + " is a telescope track file, not a four-slot one");
  // A negative count is treated as no hits, since the cast would otherwise turn it into a huge
  // number.
  const unsigned int hits = static_cast<unsigned int>(nHits < 0 ? 0 : nHits);
  // The entry built below passes bare pointers and one count, so the lengths have to be checked
  // here.
  if (hits > sensorHit.size() || hits > xHit.size() || hits > yHit.size())
    throw TeloException(state.file + ": an entry holds fewer hits than its nHits");
  // One filled array is enough to expect both: with four hits, four x positions and no y
  // positions, the entry is refused. When both are empty the entry gets null pointers.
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
  // Borrows the arrays of the arguments, so it must not outlive this call.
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
  return outcomeOf(d, TeloSensor::kFirstSamplerColumn);
}

TeloCampaignOutcome TeloCampaignKernel::decideTelescope(
    int run, int sensorUnderTest, unsigned int bx, unsigned int threshold, unsigned int nHits,
    const ROOT::RVec<unsigned int>& hitSensor, const ROOT::RVec<int>& hitColumn,
    const ROOT::RVec<int>& hitRow, const ROOT::RVec<double>& hitX, const ROOT::RVec<double>& hitY,
    const ROOT::RVec<unsigned int>& hitSize, const ROOT::RVec<unsigned int>& hitColumns,
    const ROOT::RVec<unsigned int>& hitRows) {
  const Registry& registry = current();
  const RunState& state = runState(registry, run);
  if (state.measurements.empty())
    throw TeloException(state.file + " is a four-slot track file, not a telescope one");
  // The index counts in the order of the description's sensors under test; it is not a sensor id.
  if (sensorUnderTest < 0 || static_cast<std::size_t>(sensorUnderTest) >= state.measurements.size())
    throw TeloException(state.file + ": no sensor under test of index " +
                        std::to_string(sensorUnderTest));
  const std::size_t hits = nHits;
  // The loops below index these arrays without further checks.
  for (std::size_t size : {hitSensor.size(), hitColumn.size(), hitRow.size(), hitX.size(),
                           hitY.size(), hitSize.size(), hitColumns.size(), hitRows.size()})
    if (size < hits) throw TeloException(state.file + ": an entry holds fewer hits than its nHits");
  const TeloEfficiencyMeasurement& measurement =
      *state.measurements[static_cast<std::size_t>(sensorUnderTest)];
  // Returns the run's own sensor objects, the ones its measurements were built from; the hit map
  // is keyed by these pointers, so a copy of a sensor would not be the same key.
  const auto sensorOf = [&state](unsigned int id) {
    const auto found = state.sensorById.find(id);
    if (found == state.sensorById.end())
      throw TeloException(state.file + ": a track has a hit on sensor " + std::to_string(id) +
                          ", which its description does not name");
    return found->second;
  };
  TeloTrackDecision d;
  try {
    // Each hit at its seed pixel and its measured point, with its
    // cluster's shape; of two hits on one sensor the later counts.
    TeloHitMap map;
    for (std::size_t k = 0; k < hits; ++k)
      map[sensorOf(hitSensor[k])] = TeloPixelHit(hitColumn[k], hitRow[k]);
    // The map is moved into the track, so it has to be complete by now; positions and shapes are
    // then set on the track itself.
    TeloTrack track(bx, std::move(map), &measurement.sensorUnderTest(), threshold);
    for (std::size_t k = 0; k < hits; ++k) {
      TeloSensor* s = sensorOf(hitSensor[k]);
      track.setLocalPosition(s, TeloPoint(hitX[k], hitY[k]));
      if (hitSize[k] > 1)
        track.setClusterShape(s, TeloClusterShape{hitSize[k], hitColumns[k], hitRows[k]});
    }
    d = measurement.decide(track, TeloDecisionFields::kForCounting);
  } catch (const TeloException& e) {
    const std::string what = e.what();
    // Messages from sensorOf already begin with the file name and pass on unchanged; the others
    // get it put in front.
    if (what.compare(0, state.file.size(), state.file) == 0) throw;
    throw TeloException(state.file + ": " + what);
  }
  // The variants of the sensor under test's own type.
  return outcomeOf(d, measurement.sensorUnderTest().type().layout().firstSamplerColumn);
}
