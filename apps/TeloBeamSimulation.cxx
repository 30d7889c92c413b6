/*
 * Generates telescope tracks by shooting random straight particles through four sensors. Two sets
 * of sensors share ids, positions and angles: the true ones carry the misalignment and decide
 * which pixel is hit, the recorded ones have none and are what the tracks refer to. run() repeats
 * simulateParticle() until enough tracks exist, while myTruth counts what really happened in the
 * sensor under test. exportTo() writes the tracks, so it belongs after run().
 */
#include "TeloBeamSimulation.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

#include "TeloProgressBar.h"
#include "TeloRootQuiet.h"
#include "TeloTrackManager.h"

namespace {

constexpr std::size_t kSensors = 4;
// Beam particles tried before giving up: enough for a telescope that sees
// one particle in a hundred.
constexpr unsigned long kParticlesPerTrack = 100;
constexpr unsigned long kExtraParticles = 100000;

double radians(double degrees) { return degrees * M_PI / 180.0; }

}  // namespace

// The comma operator calls validate() before the settings are copied, so bad settings throw before
// mySettings exists.
TeloBeamSimulation::TeloBeamSimulation(const TeloSimulationSettings& settings)
    : mySettings((validate(settings), settings)), myTruth(settings), myRandom(settings.seed) {
  buildSensors();
}

TeloBeamSimulation::~TeloBeamSimulation() = default;

void TeloBeamSimulation::validate(const TeloSimulationSettings& g) {
  // The sizes are checked first because later code indexes these lists from 0 to 3 without further
  // tests.
  if (g.zPositions.size() != kSensors || g.anglesDeg.size() != kSensors ||
      g.misalignments.size() != kSensors)
    throw std::invalid_argument("the telescope needs z, angle and misalignment of 4 sensors");
  // A set drops duplicates, so two equal positions make it smaller than 4.
  if (std::set<double>(g.zPositions.begin(), g.zPositions.end()).size() != kSensors)
    throw std::invalid_argument("the 4 sensors need distinct z positions");
  // Ids count from 1. An id of 0 would wrap around where simulateParticle() subtracts 1 to get the
  // index.
  if (g.sensorUnderTest < 1 || g.sensorUnderTest > kSensors)
    throw std::invalid_argument("the sensor under test must be one of the ids 1-4, not " +
                                std::to_string(g.sensorUnderTest));
  if (g.thresholds.empty() || g.thresholds.size() > TeloSimulationTruth::kBunchCrossings)
    throw std::invalid_argument("the sensor under test needs 1 to 8192 thresholds");
  if (std::set<unsigned int>(g.thresholds.begin(), g.thresholds.end()).size() !=
      g.thresholds.size())
    throw std::invalid_argument("the thresholds must be distinct");
  // Written as a negated comparison so that NaN, which fails every comparison, is rejected too.
  if (!(g.beamSigma >= 0.0) || !(g.divergenceMrad >= 0.0))
    throw std::invalid_argument("beam spread and divergence must not be negative");
  if (!(g.telescopeEfficiency > 0.0 && g.telescopeEfficiency <= 1.0))
    throw std::invalid_argument("the telescope efficiency must lie above 0 and at most 1");
  if (g.tracks == 0) throw std::invalid_argument("the number of tracks must be at least 1");
}

// Index i is the same sensor in both lists, with id i + 1. Pixels found with the true sensor are
// stored under the recorded one, so the misalignment shows up in the data as residuals.
void TeloBeamSimulation::buildSensors() {
  for (std::size_t i = 0; i < kSensors; ++i) {
    const unsigned int id = static_cast<unsigned int>(i + 1);
    const double z = mySettings.zPositions[i];
    const double phi = radians(mySettings.anglesDeg[i]);
    myTrueSensors.push_back(std::make_unique<TeloSensor>(id, z, mySettings.misalignments[i], phi));
    myRecordedSensors.push_back(std::make_unique<TeloSensor>(id, z, TeloPoint(0.0, 0.0), phi));
  }
}

void TeloBeamSimulation::run() {
  const unsigned long wanted = mySettings.tracks;
  // Bounds the loop when the beam misses the sensors: 1000 tracks allow 1000 * 100 + 100000 =
  // 200000 particles, and even 1 track allows 100100.
  const unsigned long limit = wanted * kParticlesPerTrack + kExtraParticles;
  TeloProgressBar progress("simulating", wanted);
  unsigned long particles = 0;
  while (myTracks.size() < wanted && particles < limit) {
    ++particles;
    if (simulateParticle()) progress.update(myTracks.size());
  }
  progress.finish();
  // Set before the check below, so the truth holds the totals even when the run fails.
  myTruth.setTotals(particles, myTracks.size());
  if (myTracks.size() < wanted)
    throw std::runtime_error("the beam misses the telescope: " + std::to_string(myTracks.size()) +
                             " of " + std::to_string(wanted) + " tracks from " +
                             std::to_string(particles) +
                             " particles (check --beam-spot and the geometry)");
}

// Returns false, with no track and nothing counted in myTruth, as soon as one of the other three
// sensors lacks a hit. The order of the random draws matters: moving one changes the result for a
// given seed.
bool TeloBeamSimulation::simulateParticle() {
  // Integer(n) gives 0 to n - 1. The bunch crossing selects the block, and the block the threshold
  // in force.
  const unsigned int bx = myRandom.Integer(TeloSimulationTruth::kBunchCrossings);
  const std::size_t block = myTruth.blockOf(bx);
  const unsigned int threshold = myTruth.blocks()[block].threshold;
  const double x0 = myRandom.Gaus(mySettings.beamX, mySettings.beamSigma);
  const double y0 = myRandom.Gaus(mySettings.beamY, mySettings.beamSigma);
  const double slopeX = myRandom.Gaus(0.0, mySettings.divergenceMrad * 1e-3);
  const double slopeY = myRandom.Gaus(0.0, mySettings.divergenceMrad * 1e-3);
  // x0 and y0 hold at the sensor with the smallest z, so dz is never negative: a slope of 0.002
  // over dz = 50 moves the point by 0.1.
  const double zStart =
      *std::min_element(mySettings.zPositions.begin(), mySettings.zPositions.end());

  const std::size_t dut = mySettings.sensorUnderTest - 1;
  TeloHitMap hits;
  TeloPixelHit dutPixel;
  bool dutLive = false;
  for (std::size_t i = 0; i < kSensors; ++i) {
    const double dz = mySettings.zPositions[i] - zStart;
    const TeloPoint p(x0 + slopeX * dz, y0 + slopeY * dz);
    TeloPixelHit pixel;
    const bool live = crossing(i, p, pixel);
    // A miss in the sensor under test must not drop the particle, or the measured efficiency would
    // be biased. Its result is kept for after the loop, when the other three are known to have
    // hits.
    if (i == dut) {
      dutLive = live;
      dutPixel = pixel;
    } else if (!live || myRandom.Uniform() >= mySettings.telescopeEfficiency) {
      return false;
    } else {
      hits[myRecordedSensors[i].get()] = pixel;
    }
  }

  if (dutLive) {
    // The column of the pixel decides which of the two efficiency curves applies.
    const bool sampler = dutPixel.first >= TeloSensor::kFirstSamplerColumn;
    const TeloSCurve& curve = sampler ? mySettings.sampler : mySettings.shaper;
    // Uniform() lies between 0 and 1, so an efficiency of 0.95 fires for a draw of 0.94 and not
    // for 0.95.
    const bool fired = myRandom.Uniform() < curve.efficiency(threshold);
    myTruth.countCrossing(block, sampler, fired);
    if (fired) hits[myRecordedSensors[dut].get()] = dutPixel;
  } else {
    myTruth.countDeadCrossing(block);
  }
  // The track is kept whether or not the sensor under test fired; a miss shows only as its absence
  // from hits.
  myTracks.push_back(
      std::make_unique<TeloTrack>(bx, hits, myRecordedSensors[dut].get(), threshold));
  return true;
}

// pixel is left untouched when the point falls in a dead area, so callers must look at the result
// first.
bool TeloBeamSimulation::crossing(std::size_t i, const TeloPoint& p, TeloPixelHit& pixel) const {
  const TeloSensor& sensor = *myTrueSensors[i];
  if (sensor.isDeadArea(p)) return false;
  sensor.convertPhysicalToHit(p, pixel);
  return true;
}

// The manager is given raw pointers; sensors and tracks stay owned by this object.
void TeloBeamSimulation::exportTo(const std::string& trackFile) {
  std::vector<TeloSensor*> sensors;
  for (const auto& s : myRecordedSensors) sensors.push_back(s.get());
  TeloTrackManager manager(sensors);
  for (const auto& t : myTracks) manager.addTrack(t.get());
  TeloRootQuiet quiet;
  manager.exportToRootFile(trackFile.c_str());
}

const TeloSimulationTruth& TeloBeamSimulation::truth() const { return myTruth; }
