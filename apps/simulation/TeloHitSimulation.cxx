#include "simulation/TeloHitSimulation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "simulation/TeloBeamSimulation.h"
#include "support/TeloProgressBar.h"

namespace {

constexpr double kPixels = TeloSensor::kColumns * TeloSensor::kRows;
// Bunch crossings beyond this would hold more hits than memory does.
constexpr unsigned long kMaxCrossings = 100000000;
constexpr double kMaxParticlesPerCrossing = 100;

}  // namespace

// A hit of one crossing before duplicates are merged.
struct TeloHitSimulation::Hit {
  std::size_t slot;  // sensor i + 1 of the settings
  TeloPixelHit pixel;
  int particle;  // -1 for noise
};

TeloHitSimulation::TeloHitSimulation(const TeloHitSimulationSettings& settings)
    : mySettings(settings),
      myTruth((TeloBeamSimulation::validate(settings.beam), settings.beam)),
      myRandom(settings.beam.seed),
      myHits(true, true),
      myParticles(0),
      myReconstructible(0),
      mySensorUnderTestSlot(0) {
  if (settings.crossings == 0 || settings.crossings > kMaxCrossings)
    throw std::invalid_argument("the number of bunch crossings must lie in 1-" +
                                std::to_string(kMaxCrossings));
  if (!(settings.particlesPerCrossing > 0.0 &&
        settings.particlesPerCrossing <= kMaxParticlesPerCrossing))
    throw std::invalid_argument(
        "the mean number of particles per bunch crossing must lie above 0 "
        "and at most 100");
  if (!(settings.noiseOccupancy >= 0.0 && settings.noiseOccupancy <= 0.01))
    throw std::invalid_argument("the noise occupancy per pixel and crossing must lie in 0-0.01");
  const TeloSimulationSettings& b = settings.beam;
  myTrueSensors = TeloBeamSimulation::nominalTelescope(b)
                      .misalignedBy(TeloBeamSimulation::misalignmentsOf(b))
                      .makeSensors();
  mySensorUnderTestSlot = static_cast<std::size_t>(
      std::find(b.sensorIds.begin(), b.sensorIds.end(), b.sensorUnderTest) - b.sensorIds.begin());
}

TeloHitSimulation::~TeloHitSimulation() = default;

void TeloHitSimulation::run() {
  TeloProgressBar progress("simulating", mySettings.crossings);
  for (unsigned long k = 0; k < mySettings.crossings; ++k) {
    simulateCrossing(k);
    progress.update(k + 1);
  }
  progress.finish();
  myTruth.setTotals(myParticles, myReconstructible);
}

void TeloHitSimulation::simulateCrossing(unsigned long crossing) {
  const unsigned int bx =
      static_cast<unsigned int>(crossing % TeloSimulationTruth::kBunchCrossings);
  const std::size_t block = myTruth.blockOf(bx);
  const unsigned int threshold = myTruth.blocks()[block].threshold;

  std::vector<ParticleTruth> particles;
  std::vector<Hit> hits;
  const int count = myRandom.Poisson(mySettings.particlesPerCrossing);
  for (int n = 0; n < count; ++n)
    particles.push_back(addParticle(static_cast<int>(myParticles++), threshold, hits));
  addNoise(hits);

  // One hit per pixel: the first particle's, noise last.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.slot != b.slot ? a.slot < b.slot : a.pixel < b.pixel;
  });
  hits.erase(std::unique(
                 hits.begin(), hits.end(),
                 [](const Hit& a, const Hit& b) { return a.slot == b.slot && a.pixel == b.pixel; }),
             hits.end());
  for (const Hit& h : hits)
    myHits.add(TeloHitRecord{bx, mySettings.beam.sensorIds[h.slot], h.pixel.first, h.pixel.second,
                             threshold, h.particle});
  countTruth(particles, hits, block);
}

// A particle counts when every telescope plane kept a hit of its own.
void TeloHitSimulation::countTruth(const std::vector<ParticleTruth>& particles,
                                   const std::vector<Hit>& hits, std::size_t block) {
  const std::size_t dut = mySensorUnderTestSlot;
  for (const ParticleTruth& p : particles) {
    std::size_t planes = 0;
    for (const Hit& h : hits)
      if (h.particle == p.id && h.slot != dut) ++planes;
    if (planes + 1 != myTrueSensors.size()) continue;
    ++myReconstructible;
    if (p.dutLive)
      myTruth.countCrossing(block, p.sampler, p.fired);
    else
      myTruth.countDeadCrossing(block);
  }
}

TeloHitSimulation::ParticleTruth TeloHitSimulation::addParticle(int id, unsigned int threshold,
                                                                std::vector<Hit>& hits) {
  const TeloSimulationSettings& b = mySettings.beam;
  const double x0 = myRandom.Gaus(b.beamX, b.beamSigma);
  const double y0 = myRandom.Gaus(b.beamY, b.beamSigma);
  const double slopeX = myRandom.Gaus(0.0, b.divergenceMrad * 1e-3);
  const double slopeY = myRandom.Gaus(0.0, b.divergenceMrad * 1e-3);
  const double zStart = *std::min_element(b.zPositions.begin(), b.zPositions.end());
  const std::size_t dut = mySensorUnderTestSlot;
  const double smearing = b.smearingUm * 1e-3;
  ParticleTruth truth{id, false, false, false};
  for (std::size_t i = 0; i < myTrueSensors.size(); ++i) {
    const double dz = b.zPositions[i] - zStart;
    TeloPoint p(x0 + slopeX * dz, y0 + slopeY * dz);
    if (smearing > 0.0) {
      p.first += myRandom.Gaus(0.0, smearing);
      p.second += myRandom.Gaus(0.0, smearing);
    }
    const TeloSensor& sensor = *myTrueSensors[i];
    const bool live = !sensor.isDeadArea(p);
    TeloPixelHit pixel(0, 0);
    if (live) sensor.convertPhysicalToHit(p, pixel);
    bool fired = false;
    if (i == dut) {
      truth.dutLive = live;
      truth.sampler = pixel.first >= TeloSensor::kFirstSamplerColumn;
      const TeloSCurve& curve = truth.sampler ? b.sampler : b.shaper;
      fired = live && myRandom.Uniform() < curve.efficiency(threshold);
      truth.fired = fired;
    } else {
      fired = live && myRandom.Uniform() < b.telescopeEfficiency;
    }
    if (fired) hits.push_back(Hit{i, pixel, id});
  }
  return truth;
}

void TeloHitSimulation::addNoise(std::vector<Hit>& hits) {
  const double mean = mySettings.noiseOccupancy * kPixels;
  for (std::size_t slot = 0; slot < myTrueSensors.size(); ++slot) {
    const int count = mean > 0 ? myRandom.Poisson(mean) : 0;
    for (int n = 0; n < count; ++n) {
      const int column = static_cast<int>(myRandom.Integer(TeloSensor::kColumns));
      const int row = static_cast<int>(myRandom.Integer(TeloSensor::kRows));
      hits.push_back(Hit{slot, TeloPixelHit(column, row), -1});
    }
  }
}

const TeloHitTable& TeloHitSimulation::hits() const { return myHits; }

const TeloSimulationTruth& TeloHitSimulation::truth() const { return myTruth; }

unsigned long TeloHitSimulation::particles() const { return myParticles; }

unsigned long TeloHitSimulation::reconstructible() const { return myReconstructible; }
