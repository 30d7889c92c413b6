/*
 * Simulates bunch crossings one after another and turns each into a sorted list of pixel hits. For
 * a crossing, simulateCrossing draws the particles, lets addParticle lay down their hits or charge
 * deposits, reads the deposits out, adds noise, merges hits on the same pixel and then counts the
 * truth from what is left. Deposits and forced pixels collect in per-sensor lists that readOut
 * empties again. The draws for lines, firing, charges and noise share one generator, so a changed
 * order or number of draws changes the later results for a seed. A set writer pointer sends the
 * hits to a file instead of the table.
 */
#include "simulation/TeloHitSimulation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "simulation/TeloBeamSimulation.h"
#include "support/TeloProgressBar.h"

namespace {

// Crossings whose crossing points are written out together.
constexpr unsigned long kPointsChunk = 10000;

// Bunch crossings beyond this would hold more hits than memory does.
constexpr unsigned long kMaxCrossings = 100000000;
// The error text in the constructor spells this bound out as a literal, so the two must change
// together.
constexpr double kMaxParticlesPerCrossing = 100;

}  // namespace

// A hit of one crossing before duplicates are merged.
struct TeloHitSimulation::Hit {
  std::size_t slot;  // sensor i + 1 of the settings
  TeloPixelHit pixel;
  int particle;   // -1 for noise
  double charge;  // electrons; 0 with singlePixel
};

// The comma expression validates the beam settings before the truth is built from them. The checks
// in the body run after the members exist.
TeloHitSimulation::TeloHitSimulation(const TeloHitSimulationSettings& settings)
    : mySettings(settings),
      myTruth((TeloBeamSimulation::validate(settings.beam), settings.beam)),
      myRandom(settings.beam.seed),
      myHits(true, true, !settings.beam.singlePixel),
      myParticles(0),
      myReconstructible(0),
      myBx(0) {
  if (settings.crossings == 0 || settings.crossings > kMaxCrossings)
    throw std::invalid_argument("the number of bunch crossings must lie in 1-" +
                                std::to_string(kMaxCrossings));
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(settings.particlesPerCrossing > 0.0 &&
        settings.particlesPerCrossing <= kMaxParticlesPerCrossing))
    throw std::invalid_argument(
        "the mean number of particles per bunch crossing must lie above 0 "
        "and at most 100");
  if (!(settings.noiseOccupancy >= 0.0 && settings.noiseOccupancy <= 0.01))
    throw std::invalid_argument("the noise occupancy per pixel and crossing must lie in 0-0.01");
  const TeloSimulationSettings& b = settings.beam;
  const TeloTelescope nominal = TeloBeamSimulation::nominalTelescope(b);
  // Particles cross the sensors where they really stand, while the response below takes its sensor
  // types from the nominal telescope.
  myTrueSensors = nominal.misalignedBy(TeloBeamSimulation::misalignmentsOf(b)).makeSensors();
  // Turns ids into indexes of the settings' arrays. The order of the ids is kept, because index k
  // here is also index k in ParticleTruth::underTest and in the truth's counters.
  for (unsigned int id : underTestIdsOf(b))
    myUnderTestSlots.push_back(static_cast<std::size_t>(
        std::find(b.sensorIds.begin(), b.sensorIds.end(), id) - b.sensorIds.begin()));
  // With singlePixel the response stays null, and the other methods test that pointer to choose
  // their mode.
  if (!b.singlePixel) {
    // The response draws its pixel properties from a generator of its own, so building it does not
    // advance myRandom.
    myResponse = std::make_unique<TeloSensorResponse>(b.response,
                                                      TeloBeamSimulation::typesOf(nominal), b.seed);
    std::vector<std::vector<TeloPixelHit>> noisy;
    for (std::size_t i = 0; i < myTrueSensors.size(); ++i)
      noisy.push_back(myResponse->noisyPixels(i));
    myTruth.setNoisyPixels(noisy);
    myDeposits.resize(myTrueSensors.size());
    myForced.resize(myTrueSensors.size());
  }
}

TeloHitSimulation::~TeloHitSimulation() = default;

void TeloHitSimulation::run() {
  TeloProgressBar progress("simulating", mySettings.crossings);
  for (unsigned long k = 0; k < mySettings.crossings; ++k) {
    simulateCrossing(k);
    progress.update(k + 1);
  }
  progress.finish();
  // The counts are final only after the last crossing.
  myTruth.setTotals(myParticles, myReconstructible);
}

// Runs the same loop as run, but with myWriter set, so simulateCrossing writes each hit out. Both
// outputs are committed only after the last crossing; an exception before that skips the commits.
void TeloHitSimulation::runInto(const std::string& hitsFile, const std::string& pointsFile) {
  TeloHitTableWriter writer(
      {hitsFile, myHits.hasThreshold(), myHits.hasParticle(), myHits.hasCharge()});
  TeloCrossingPointsFile points(pointsFile);
  myWriter = &writer;
  try {
    TeloProgressBar progress("simulating", mySettings.crossings);
    for (unsigned long k = 0; k < mySettings.crossings; ++k) {
      simulateCrossing(k);
      // Hands over the points after every full chunk and after the last crossing, so that a
      // partial chunk is not lost: 25000 crossings write at k = 9999, 19999 and 24999.
      if (k % kPointsChunk == kPointsChunk - 1 || k + 1 == mySettings.crossings)
        points.write(myTruth.takeCrossingPoints());
      progress.update(k + 1);
    }
    progress.finish();
    myTruth.setTotals(myParticles, myReconstructible);
    points.commit();
    writer.commit();
  } catch (...) {
    // The pointer refers to a local writer, so it must be cleared before that object goes out of
    // scope.
    myWriter = nullptr;
    throw;
  }
  myWriter = nullptr;
}

void TeloHitSimulation::simulateCrossing(unsigned long crossing) {
  const unsigned int bx =
      static_cast<unsigned int>(crossing % TeloSimulationTruth::kBunchCrossings);
  const std::size_t block = myTruth.blockOf(bx);
  const unsigned int threshold = myTruth.blocks()[block].threshold;
  myBx = bx;

  std::vector<ParticleTruth> particles;
  std::vector<Hit> hits;
  // A count of zero is normal; such a crossing still gets its noise.
  const int count = myRandom.Poisson(mySettings.particlesPerCrossing);
  for (int n = 0; n < count; ++n)
    particles.push_back(addParticle(static_cast<int>(myParticles++), threshold, hits));
  // Must wait for all particles of the crossing, since their charges on a shared pixel add up
  // before the threshold is applied.
  if (myResponse) readOut(hits);
  // Noise goes in last, so that the stable sort below leaves it behind a particle's hit on the
  // same pixel.
  addNoise(hits);

  // One hit per pixel: the first particle's, noise last.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.slot != b.slot ? a.slot < b.slot : a.pixel < b.pixel;
  });
  // Keeps the first hit of each run of equals and drops the others with their charge. If particle
  // 3 and a noise hit share a pixel, the hit of particle 3 stays unchanged.
  hits.erase(std::unique(
                 hits.begin(), hits.end(),
                 [](const Hit& a, const Hit& b) { return a.slot == b.slot && a.pixel == b.pixel; }),
             hits.end());
  for (const Hit& h : hits) {
    TeloHitRecord record{
        bx,        mySettings.beam.sensorIds[h.slot], h.pixel.first, h.pixel.second, threshold,
        h.particle};
    record.charge = h.charge;
    if (myWriter)
      myWriter->write(record);
    else
      myHits.add(record, myTrueSensors[h.slot]->type());
    ++myHitCount;
  }
  // Counted after the merge, so a particle whose pixel went to another one has no hit of its own
  // there.
  countTruth(particles, hits, block);
  if (!myResponse) return;
  // The size of each particle's cluster: its own pixels on each sensor.
  std::vector<std::pair<int, std::size_t>> own;
  for (const Hit& h : hits)
    if (h.particle >= 0) own.emplace_back(h.particle, h.slot);
  // Sorting brings equal pairs of particle and sensor together, and the length of a run is the
  // cluster size. The pairs (0,1), (0,1), (0,2) give a cluster of 2 on slot 1 and one of 1 on slot
  // 2.
  std::sort(own.begin(), own.end());
  for (std::size_t i = 0; i < own.size();) {
    std::size_t j = i;
    while (j < own.size() && own[j] == own[i]) ++j;
    myTruth.countCluster(own[i].second, j - i);
    i = j;
  }
}

// Called only with a response. The lists are cleared after use, or the charges would carry over
// into the next crossing.
void TeloHitSimulation::readOut(std::vector<Hit>& hits) {
  for (std::size_t slot = 0; slot < myTrueSensors.size(); ++slot) {
    for (const TeloSensorResponse::FiredPixel& f :
         myResponse->readOut(slot, myDeposits[slot], myForced[slot], myRandom))
      hits.push_back(Hit{slot, f.pixel, f.particle, f.charge});
    myDeposits[slot].clear();
    myForced[slot].clear();
  }
}

// A particle counts when every telescope plane kept a hit (or a cluster's
// pixel) of its own.
void TeloHitSimulation::countTruth(const std::vector<ParticleTruth>& particles,
                                   const std::vector<Hit>& hits, std::size_t block) {
  // Sensors under test do not decide whether a particle counts, so they are left out of the number
  // of planes required.
  const std::size_t planes = myTrueSensors.size() - myUnderTestSlots.size();
  for (const ParticleTruth& p : particles) {
    // One flag per sensor, so several pixels of a cluster on one plane count once.
    std::vector<bool> onPlane(myTrueSensors.size(), false);
    for (const Hit& h : hits)
      if (h.particle == p.id && !isUnderTestSlot(h.slot)) onPlane[h.slot] = true;
    if (static_cast<std::size_t>(std::count(onPlane.begin(), onPlane.end(), true)) != planes)
      continue;
    ++myReconstructible;
    for (std::size_t k = 0; k < myUnderTestSlots.size(); ++k) {
      // Uses the outcome drawn in addParticle and does not look for the hit in the merged list.
      const UnderTestTruth& t = p.underTest[k];
      if (t.live)
        myTruth.countCrossing(k, block, t.sampler, t.fired);
      else
        myTruth.countDeadCrossing(k, block);
    }
  }
}

bool TeloHitSimulation::isUnderTestSlot(std::size_t slot) const {
  return std::find(myUnderTestSlots.begin(), myUnderTestSlots.end(), slot) !=
         myUnderTestSlots.end();
}

// Draws one line and follows it through the sensors in settings order. With singlePixel it appends
// hits directly; otherwise it only fills myDeposits and myForced, and readOut makes the hits
// later.
TeloHitSimulation::ParticleTruth TeloHitSimulation::addParticle(int id, unsigned int threshold,
                                                                std::vector<Hit>& hits) {
  const TeloSimulationSettings& b = mySettings.beam;
  const double x0 = myRandom.Gaus(b.beamX, b.beamSigma);
  const double y0 = myRandom.Gaus(b.beamY, b.beamSigma);
  const double slopeX = myRandom.Gaus(0.0, b.divergenceMrad * 1e-3);
  const double slopeY = myRandom.Gaus(0.0, b.divergenceMrad * 1e-3);
  // The beam spot is defined at the lowest nominal z, and the slopes spread the tracks from there.
  const double zStart = *std::min_element(b.zPositions.begin(), b.zPositions.end());
  const double smearing = b.smearingUm * 1e-3;
  ParticleTruth truth{id, std::vector<UnderTestTruth>(myUnderTestSlots.size())};
  for (std::size_t i = 0; i < myTrueSensors.size(); ++i) {
    const TeloSensor& sensor = *myTrueSensors[i];
    TeloPoint p =
        TeloBeamSimulation::pointOn(sensor, b.zPositions[i], zStart, x0, y0, slopeX, slopeY);
    // Without smearing no numbers are drawn, so turning it on shifts the whole random sequence.
    if (smearing > 0.0) {
      p.first += myRandom.Gaus(0.0, smearing);
      p.second += myRandom.Gaus(0.0, smearing);
    }
    const bool live = !sensor.isDeadArea(p);
    TeloPixelHit pixel(0, 0);
    // At a dead point the pixel stays (0, 0) and means nothing; such a point cannot fire, and
    // countTruth tests live before it uses the pixel variant.
    if (live) sensor.convertPhysicalToHit(p, pixel);
    bool fired = false;
    // Equals the size of myUnderTestSlots when sensor i is a telescope plane.
    const std::size_t underTest = static_cast<std::size_t>(
        std::find(myUnderTestSlots.begin(), myUnderTestSlots.end(), i) - myUnderTestSlots.begin());
    if (underTest < myUnderTestSlots.size()) {
      UnderTestTruth& t = truth.underTest[underTest];
      t.live = live;
      t.sampler = pixel.first >= sensor.type().layout().firstSamplerColumn;
      const TeloSCurve& curve = t.sampler ? b.sampler : b.shaper;
      fired = live && myRandom.Uniform() < curve.efficiency(threshold);
      t.fired = fired;
    } else {
      fired = live && myRandom.Uniform() < b.telescopeEfficiency;
    }
    if (!myResponse) {
      if (fired) hits.push_back(Hit{i, pixel, id, 0.0});
      continue;
    }
    // Recorded before the firing test, so the points include crossings of dead areas and of
    // sensors that failed to fire.
    myTruth.addCrossingPoint(
        TeloSimulationTruth::CrossingPoint{static_cast<unsigned long>(id), myBx, sensor.id(),
                                           TeloSensorResponse::localPointOf(sensor, p), p});
    if (!fired) continue;
    // The result is an index into this sensor's deposit list, or the list's size when nothing was
    // deposited, which the next test excludes.
    const std::size_t most =
        myResponse->deposit(sensor, p, TeloPoint(slopeX, slopeY),
                            myResponse->drawCharge(myRandom, sensor), id, myDeposits[i]);
    if (underTest < myUnderTestSlots.size() && most < myDeposits[i].size())
      myForced[i].push_back(myDeposits[i][most].pixel);
  }
  return truth;
}

void TeloHitSimulation::addNoise(std::vector<Hit>& hits) {
  for (std::size_t slot = 0; slot < myTrueSensors.size(); ++slot) {
    const TeloSensorType::Layout& m = myTrueSensors[slot]->type().layout();
    // The cast makes the product a floating-point one, so a large matrix cannot overflow int. An
    // occupancy of 0.001 on 100 by 200 pixels gives a mean of 20.
    const double mean = mySettings.noiseOccupancy * (static_cast<double>(m.columns) * m.rows);
    const int count = mean > 0 ? myRandom.Poisson(mean) : 0;
    for (int n = 0; n < count; ++n) {
      const int column = static_cast<int>(myRandom.Integer(static_cast<unsigned int>(m.columns)));
      const int row = static_cast<int>(myRandom.Integer(static_cast<unsigned int>(m.rows)));
      double charge = 0.0;
      if (myResponse) {
        const double noise = myResponse->settings().noiseElectrons;
        // Starting from the pixel's own threshold keeps the charge of a noise hit from falling
        // below what the pixel needs to fire.
        charge = myResponse->threshold(slot, TeloPixelHit(column, row)) +
                 (noise > 0.0 ? std::fabs(myRandom.Gaus(0.0, noise)) : 0.0);
      }
      hits.push_back(Hit{slot, TeloPixelHit(column, row), -1, charge});
    }
    if (!myResponse) continue;
    // A noisy pixel may repeat a pixel drawn above or one hit by a particle; the merge in
    // simulateCrossing then keeps the earlier entry.
    std::vector<TeloSensorResponse::FiredPixel> noisy;
    myResponse->addNoisyHits(slot, myRandom, noisy);
    for (const TeloSensorResponse::FiredPixel& f : noisy)
      hits.push_back(Hit{slot, f.pixel, -1, f.charge});
  }
}

const TeloHitTable& TeloHitSimulation::hits() const { return myHits; }

unsigned long long TeloHitSimulation::hitsMade() const { return myHitCount; }

const TeloSimulationTruth& TeloHitSimulation::truth() const { return myTruth; }

unsigned long TeloHitSimulation::particles() const { return myParticles; }

unsigned long TeloHitSimulation::reconstructible() const { return myReconstructible; }
