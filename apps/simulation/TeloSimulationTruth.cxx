/*
 * Keeps the settings of a simulated run next to what happened in it, and writes both out as text,
 * JSON and CSV. The constructor splits the bunch crossings into one block per threshold, with a
 * separate set of counters for each sensor under test. During the run blockOf turns a bunch
 * crossing into the block index that the counting methods take, while clusters are counted by
 * sensor slot. The print and save methods then read these tallies, so they show only what has been
 * counted or set before the call. TeloCrossingPointsFile writes the same CSV piece by piece, for
 * points handed over in batches.
 */
#include "simulation/TeloSimulationTruth.h"

#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/TeloOutputFiles.h"
#include "support/TeloReportNumbers.h"
#include "support/TeloTextTable.h"

namespace {

// Each inner pair starts with a string, so the JSON library builds an object from the list;
// ordered_json keeps the keys in this order.
nlohmann::ordered_json curveJson(const TeloSCurve& curve) {
  return {
      {"plateau", curve.plateau()}, {"threshold50", curve.threshold50()}, {"width", curve.width()}};
}

}  // namespace

TeloSimulationTruth::TeloSimulationTruth(const TeloSimulationSettings& settings)
    : mySettings(settings),
      myParticles(0),
      myWritten(0),
      myClusters(settings.sensorIds.size(), 0),
      myClusterPixels(settings.sensorIds.size(), 0) {
  const std::size_t n = settings.thresholds.size();
  std::vector<Block> blocks;
  for (std::size_t k = 0; k < n; ++k) {
    // Both bounds are k * kBunchCrossings / n rounded up, so the blocks follow each other without
    // gap or overlap even when n does not divide the range. With 10 crossings and 3 thresholds the
    // blocks would be 0-3, 4-6 and 7-9. blockOf relies on this rounding.
    const unsigned int first = (k * kBunchCrossings + n - 1) / n;
    const unsigned int next = ((k + 1) * kBunchCrossings + n - 1) / n;
    const unsigned int t = settings.thresholds[k];
    // The values are positional: threshold, first and last crossing, the two expected
    // efficiencies, then five counters starting at zero.
    blocks.push_back(Block{t, first, next - 1, settings.shaper.efficiency(t),
                           settings.sampler.efficiency(t), 0, 0, 0, 0, 0});
  }
  // Each sensor under test starts from its own copy of the blocks, in the order of underTestIdsOf.
  // That list holds at least one id, which is why front() can be used on myBlocks elsewhere.
  myBlocks.assign(underTestIdsOf(settings).size(), blocks);
}

const TeloSimulationSettings& TeloSimulationTruth::settings() const { return mySettings; }

// The inverse of the constructor's split: rounding down here matches rounding up there. With 10
// crossings and 3 thresholds, crossing 3 gives 9 / 10 = 0 and crossing 4 gives 12 / 10 = 1. The
// cast comes first so that the product is formed in size_t. A bx of kBunchCrossings or more gives
// an index past the last block, which the counting methods reject by throwing std::out_of_range.
std::size_t TeloSimulationTruth::blockOf(unsigned int bx) const {
  return static_cast<std::size_t>(bx) * myBlocks.front().size() / kBunchCrossings;
}

const std::vector<TeloSimulationTruth::Block>& TeloSimulationTruth::blocks() const {
  return myBlocks.front();
}

// underTest is the position among the sensors under test, 0 or 1, not a sensor id; a position
// beyond them throws std::out_of_range.
const std::vector<TeloSimulationTruth::Block>& TeloSimulationTruth::blocks(
    std::size_t underTest) const {
  return myBlocks.at(underTest);
}

// Searches the blocks of the first sensor under test. If a threshold occurs twice, the earlier
// block is returned; if it does not occur, the result is null. The pointer refers to this object's
// own storage and must not outlive it.
const TeloSimulationTruth::Block* TeloSimulationTruth::blockAt(unsigned int threshold) const {
  for (const Block& b : myBlocks.front())
    if (b.threshold == threshold) return &b;
  return nullptr;
}

// Without a sensor position, the crossing counts for the first sensor under test.
void TeloSimulationTruth::countCrossing(std::size_t block, bool sampler, bool fired) {
  countCrossing(0, block, sampler, fired);
}

void TeloSimulationTruth::countDeadCrossing(std::size_t block) { countDeadCrossing(0, block); }

// Every call adds a crossing to the sampler's or the shaper's tally, and a fired one also to the
// matching fired count, so fired never exceeds crossings. Dividing the two gives the efficiency
// reached, to compare with the block's expected one.
void TeloSimulationTruth::countCrossing(std::size_t underTest, std::size_t block, bool sampler,
                                        bool fired) {
  Block& b = myBlocks.at(underTest).at(block);
  (sampler ? b.samplerCrossings : b.shaperCrossings) += 1;
  if (fired) (sampler ? b.samplerFired : b.shaperFired) += 1;
}

// Dead crossings have their own counter and enter neither the shaper's nor the sampler's tally, so
// they do not lower the efficiency of either.
void TeloSimulationTruth::countDeadCrossing(std::size_t underTest, std::size_t block) {
  myBlocks.at(underTest).at(block).deadCrossings += 1;
}

// Replaces both totals rather than adding to them, unlike the counting methods.
void TeloSimulationTruth::setTotals(unsigned long particles, unsigned long written) {
  myParticles = particles;
  myWritten = written;
}

void TeloSimulationTruth::addCrossingPoint(const CrossingPoint& point) {
  myPoints.push_back(point);
}

const std::vector<TeloSimulationTruth::CrossingPoint>& TeloSimulationTruth::crossingPoints() const {
  return myPoints;
}

// Hands the collected points to the caller and leaves the list empty, ready for the next batch.
// Points taken here no longer appear in crossingPoints() or savePoints().
std::vector<TeloSimulationTruth::CrossingPoint> TeloSimulationTruth::takeCrossingPoints() {
  std::vector<CrossingPoint> points;
  points.swap(myPoints);
  return points;
}

// slot is the sensor's index in settings.sensorIds, not its id.
void TeloSimulationTruth::countCluster(std::size_t slot, std::size_t pixels) {
  myClusters.at(slot) += 1;
  myClusterPixels.at(slot) += pixels;
}

// Gives 0 for a sensor without clusters instead of dividing by zero. The cast keeps the fraction:
// 7 pixels in 4 clusters give 1.75. The checked access to myClusters also covers myClusterPixels,
// which has the same length.
double TeloSimulationTruth::meanClusterSize(std::size_t slot) const {
  return myClusters.at(slot) ? static_cast<double>(myClusterPixels[slot]) / myClusters[slot] : 0.0;
}

// Entry i must belong to sensorIds[i], since writeJson pairs them by index.
void TeloSimulationTruth::setNoisyPixels(std::vector<std::vector<TeloPixelHit>> pixels) {
  myNoisyPixels = std::move(pixels);
}

void TeloSimulationTruth::print(std::ostream& s, const std::string& savedAs) const {
  const TeloSimulationSettings& g = mySettings;
  s << "Simulated truth (saved in " << savedAs << "):\n";
  s << "  " << myWritten << " tracks written from " << myParticles << " beam particles, seed "
    << g.seed << "\n";
  // The per-sensor vectors are read without a bounds check, so each must be at least as long as
  // zPositions. Optional properties are printed only where they differ from empty or exactly zero.
  for (std::size_t i = 0; i < g.zPositions.size(); ++i) {
    s << "  sensor " << g.sensorIds[i] << (isUnderTest(g, g.sensorIds[i]) ? " (under test)" : "")
      << ": z " << g.zPositions[i] << " mm, angle " << g.anglesDeg[i] << " deg, misalignment ("
      << g.misalignments[i].first << ", " << g.misalignments[i].second << ") mm";
    if (g.misalignmentAnglesDeg[i] != 0.0)
      s << ", turned by " << g.misalignmentAnglesDeg[i] << " deg";
    if (!g.sensorTypes[i].empty()) s << ", type " << g.sensorTypes[i];
    if (g.tiltsDeg[i] != TeloPoint(0.0, 0.0))
      s << ", tilted by (" << g.tiltsDeg[i].first << ", " << g.tiltsDeg[i].second << ") deg";
    if (g.misalignmentTiltsDeg[i] != TeloPoint(0.0, 0.0))
      s << ", misaligned tilt (" << g.misalignmentTiltsDeg[i].first << ", "
        << g.misalignmentTiltsDeg[i].second << ") deg";
    if (g.misalignmentZ[i] != 0.0) s << ", moved in z by " << g.misalignmentZ[i] << " mm";
    s << "\n";
  }
  const std::vector<unsigned int> underTest = underTestIdsOf(g);
  for (std::size_t k = 0; k < underTest.size(); ++k) {
    if (underTest.size() > 1) s << "  sensor under test " << underTest[k] << ":\n";
    printBlocks(s, myBlocks[k]);
  }
  // With single pixels the response settings play no part, so the summary ends here; writeJson
  // leaves out its response section under the same condition.
  if (g.singlePixel) return;
  const TeloSensorResponseSettings& r = g.response;
  s << "Sensor response: most probable charge " << r.mpvElectrons << " e (Landau width "
    << r.landauWidthElectrons << " e), diffusion " << r.diffusionUm << " um, threshold "
    << r.thresholdElectrons << " +- " << r.thresholdDispersionElectrons << " e, noise "
    << r.noiseElectrons << " e, " << r.noisyPixels << " noisy pixels per sensor at rate "
    << r.noisyRate << "\n";
  s << "  mean cluster size:";
  for (std::size_t i = 0; i < g.sensorIds.size(); ++i)
    s << (i ? ", " : " ") << "sensor " << g.sensorIds[i] << " "
      << teloReportNumbers::fixed(meanClusterSize(i), 3);
  s << "\n";
}

void TeloSimulationTruth::printBlocks(std::ostream& s, const std::vector<Block>& blocks) const {
  const TeloTextTable table({11, 17, 13, 14});
  table.printRow(s, {"threshold", "bunch crossings", "shaper eff.", "sampler eff.",
                     "crossings shaper/sampler/dead"});
  for (const Block& b : blocks)
    table.printRow(
        s, {std::to_string(b.threshold), std::to_string(b.firstBx) + "-" + std::to_string(b.lastBx),
            teloReportNumbers::fixed(b.shaperEfficiency, 4),
            teloReportNumbers::fixed(b.samplerEfficiency, 4),
            std::to_string(b.shaperCrossings) + "/" + std::to_string(b.samplerCrossings) + "/" +
                std::to_string(b.deadCrossings)});
}

// A std::runtime_error from the writing is replaced by one naming the truth file, and its own
// message is dropped. Exceptions of other types pass through unchanged.
void TeloSimulationTruth::save(const std::string& path, const std::string& trackFile) const {
  try {
    teloOutputFiles::writeWhole(path, [&](std::ostream& out) { writeJson(out, trackFile); });
  } catch (const std::runtime_error&) {
    throw std::runtime_error("cannot write the truth file " + path);
  }
}

std::string TeloSimulationTruth::pathFor(const std::string& trackFile) {
  return trackFile + ".truth.json";
}

// Writes only the points still held here, not those already handed out by takeCrossingPoints.
void TeloSimulationTruth::savePoints(const std::string& path) const {
  try {
    teloOutputFiles::writeWhole(path, [&](std::ostream& out) {
      writePointsHeader(out);
      writePoints(out, myPoints);
    });
  } catch (const std::runtime_error&) {
    throw std::runtime_error("cannot write the crossing points file " + path);
  }
}

void TeloSimulationTruth::writePointsHeader(std::ostream& out) {
  out << "particle,bx,sensor,localX,localY,globalX,globalY\n";
}

void TeloSimulationTruth::writePoints(std::ostream& out, const std::vector<CrossingPoint>& points) {
  // Ample for a line: three integers of at most 20 digits and four numbers of at most 16
  // characters, plus separators. Nine significant digits are kept, so 1234.56789012 is written as
  // 1234.56789.
  char line[256];
  for (const CrossingPoint& p : points) {
    std::snprintf(line, sizeof line, "%lu,%u,%u,%.9g,%.9g,%.9g,%.9g\n", p.particle, p.bx,
                  p.sensorId, p.local.first, p.local.second, p.global.first, p.global.second);
    out << line;
  }
}

std::string TeloSimulationTruth::pointsPathFor(const std::string& file) {
  return file + ".truth-points.csv";
}

void TeloSimulationTruth::writeJson(std::ostream& s, const std::string& trackFile) const {
  const TeloSimulationSettings& g = mySettings;
  nlohmann::ordered_json sensors = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < g.zPositions.size(); ++i) {
    nlohmann::ordered_json sensor = {
        {"id", g.sensorIds[i]},
        {"z", g.zPositions[i]},
        {"angleDeg", g.anglesDeg[i]},
        {"nominalShift", {g.nominalShifts[i].first, g.nominalShifts[i].second}},
        {"misalignment", {g.misalignments[i].first, g.misalignments[i].second}},
        {"misalignmentAngleDeg", g.misalignmentAnglesDeg[i]}};
    // What today's telescope never has is written only where it is.
    if (!g.sensorTypes[i].empty()) sensor["type"] = g.sensorTypes[i];
    if (g.tiltsDeg[i] != TeloPoint(0.0, 0.0))
      sensor["tiltDeg"] = {g.tiltsDeg[i].first, g.tiltsDeg[i].second};
    if (g.misalignmentTiltsDeg[i] != TeloPoint(0.0, 0.0))
      sensor["misalignmentTiltDeg"] = {g.misalignmentTiltsDeg[i].first,
                                       g.misalignmentTiltsDeg[i].second};
    if (g.misalignmentZ[i] != 0.0) sensor["misalignmentZ"] = g.misalignmentZ[i];
    sensors.push_back(sensor);
  }
  // Starting from an explicit array makes an empty list appear as [] rather than null.
  const auto thresholdsOf = [](const std::vector<Block>& blocks) {
    nlohmann::ordered_json thresholds = nlohmann::ordered_json::array();
    for (const Block& b : blocks)
      thresholds.push_back({{"threshold", b.threshold},
                            {"firstBx", b.firstBx},
                            {"lastBx", b.lastBx},
                            {"shaper", b.shaperEfficiency},
                            {"sampler", b.samplerEfficiency},
                            {"shaperCrossings", b.shaperCrossings},
                            {"shaperFired", b.shaperFired},
                            {"samplerCrossings", b.samplerCrossings},
                            {"samplerFired", b.samplerFired},
                            {"deadCrossings", b.deadCrossings}});
    return thresholds;
  };
  // This key holds the first sensor under test whether there are one or two; with two,
  // sensorsUnderTest below repeats it beside the second.
  const nlohmann::ordered_json thresholds = thresholdsOf(myBlocks.front());
  nlohmann::ordered_json truth = {{"trackFile", trackFile},
                                  {"seed", g.seed},
                                  {"particles", myParticles},
                                  {"tracksWritten", myWritten},
                                  {"sensorUnderTest", g.sensorUnderTest},
                                  {"telescopeEfficiency", g.telescopeEfficiency},
                                  {"beam",
                                   {{"x", g.beamX},
                                    {"y", g.beamY},
                                    {"sigma", g.beamSigma},
                                    {"divergenceMrad", g.divergenceMrad}}},
                                  {"shaperCurve", curveJson(g.shaper)},
                                  {"samplerCurve", curveJson(g.sampler)},
                                  {"sensors", sensors},
                                  {"thresholds", thresholds}};
  const std::vector<unsigned int> underTest = underTestIdsOf(g);
  if (underTest.size() > 1) {
    nlohmann::ordered_json each = nlohmann::ordered_json::array();
    for (std::size_t k = 0; k < underTest.size(); ++k)
      each.push_back({{"id", underTest[k]}, {"thresholds", thresholdsOf(myBlocks[k])}});
    truth["sensorsUnderTest"] = each;
  }
  if (!g.singlePixel) {
    const TeloSensorResponseSettings& r = g.response;
    nlohmann::ordered_json perSensor = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < g.sensorIds.size(); ++i) {
      nlohmann::ordered_json noisy = nlohmann::ordered_json::array();
      // The noisy pixels may not have been set, or for fewer sensors; those sensors get an empty
      // list.
      if (i < myNoisyPixels.size())
        for (const TeloPixelHit& p : myNoisyPixels[i]) noisy.push_back({p.first, p.second});
      perSensor.push_back({{"id", g.sensorIds[i]},
                           {"clusters", myClusters[i]},
                           {"meanClusterSize", meanClusterSize(i)},
                           {"noisyPixels", noisy}});
    }
    truth["sensorResponse"] = {{"mpvElectrons", r.mpvElectrons},
                               {"landauWidthElectrons", r.landauWidthElectrons},
                               {"diffusionUm", r.diffusionUm},
                               {"thresholdElectrons", r.thresholdElectrons},
                               {"thresholdDispersionElectrons", r.thresholdDispersionElectrons},
                               {"noiseElectrons", r.noiseElectrons},
                               {"noisyRate", r.noisyRate},
                               {"sensors", perSensor}};
    // Only the file's name is recorded here; the points themselves are written separately.
    truth["crossingPoints"] = pointsPathFor(trackFile);
  }
  // Invalid UTF-8 in a file name is replaced rather than refused.
  s << truth.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// An empty path turns the object into one that does nothing: no stream is opened, and write and
// commit return at once. myPartial is built from myPath because path has already been moved from,
// which needs myPath to be declared first.
TeloCrossingPointsFile::TeloCrossingPointsFile(std::string path)
    : myPath(std::move(path)), myPartial(myPath + ".partial") {
  if (myPath.empty()) return;
  myOut = std::make_unique<std::ofstream>(myPartial, std::ios::binary | std::ios::trunc);
  if (*myOut) TeloSimulationTruth::writePointsHeader(*myOut);
  // The destructor does not run when a constructor throws, so fail() has to remove the partial
  // file itself.
  if (!*myOut) fail();
}

// An open stream here means that commit was not reached, so the unfinished file is discarded and
// nothing appears under the final name.
TeloCrossingPointsFile::~TeloCrossingPointsFile() {
  if (!myOut) return;
  myOut->close();
  std::remove(myPartial.c_str());
}

void TeloCrossingPointsFile::write(const std::vector<TeloSimulationTruth::CrossingPoint>& points) {
  if (!myOut) return;
  TeloSimulationTruth::writePoints(*myOut, points);
  if (!*myOut) fail();
}

void TeloCrossingPointsFile::commit() {
  if (!myOut) return;
  // Closing flushes the buffered output, so a late write error shows up before the rename; if
  // there is one, the rename is not tried.
  myOut->close();
  if (!*myOut || std::rename(myPartial.c_str(), myPath.c_str()) != 0) fail();
  // Without a stream the destructor has nothing left to remove, and later calls to write or commit
  // do nothing.
  myOut.reset();
}

// Closes the stream before removing the file, as some platforms refuse to delete an open one, and
// drops it so that the destructor does not clean up again. It does not return normally.
void TeloCrossingPointsFile::fail() {
  if (myOut) myOut->close();
  std::remove(myPartial.c_str());
  myOut.reset();
  throw std::runtime_error("cannot write the crossing points file " + myPath);
}
