/*
 * Shoots random straight beam particles through a telescope and makes a track of each one that all
 * telescope planes record. It keeps two sets of sensors in the same order: the misaligned true
 * sensors decide where a particle crosses and which pixels fire, while the nominal recorded
 * sensors carry the hits, so the misalignment shows up in the residuals. The constructor checks
 * the settings and builds both sets; run() then calls simulateParticle() until enough tracks exist
 * and hands them on in chunks. Static helpers translate between a telescope description and the
 * parallel vectors of the settings. All particles share one random generator, so adding, dropping
 * or reordering draws changes the result for a given seed.
 */
#include "simulation/TeloBeamSimulation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>

#include "TeloTrackFileStreamWriter.h"
#include "TeloTrackManager.h"
#include "support/TeloProgressBar.h"
#include "support/TeloRootQuiet.h"

namespace {

constexpr std::size_t kTrackFileSensors = 4;
constexpr std::size_t kMinPlanes = 3;
constexpr std::size_t kMaxPlanes = 10;
// Beam particles tried before giving up: enough for a telescope that sees
// one particle in a hundred.
constexpr unsigned long kParticlesPerTrack = 100;
constexpr unsigned long kExtraParticles = 100000;

// The ids 1, 2 and 3 give "1, 2, 3". The parentheses matter, because + binds more tightly than the
// conditional operator.
std::string idList(const std::vector<unsigned int>& ids) {
  std::string list;
  for (unsigned int id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
  return list;
}

}  // namespace

// Goes the opposite way to takeGeometry(): entry i of each parallel vector describes sensor i. A
// vector shorter than sensorIds makes at() throw std::out_of_range, which is why validate()
// compares the lengths before it calls this.
TeloTelescope TeloBeamSimulation::nominalTelescope(const TeloSimulationSettings& g) {
  std::vector<TeloSensorDescription> sensors;
  for (std::size_t i = 0; i < g.sensorIds.size(); ++i) {
    TeloSensorDescription d{
        g.sensorIds[i],
        g.zPositions.at(i),
        g.anglesDeg.at(i),
        g.nominalShifts.at(i),
        isUnderTest(g, g.sensorIds[i]) ? TeloSensorRole::kUnderTest : TeloSensorRole::kTelescope,
        g.resolutions.at(i)};
    d.type = g.sensorTypes.at(i);
    d.tiltDeg = g.tiltsDeg.at(i);
    sensors.push_back(d);
  }
  return TeloTelescope(sensors, {}, g.types);
}

// Gives one entry per sensor, also for those whose shifts and angles are all zero, so the result
// has the length and order of sensorIds.
std::vector<TeloSensorMisalignment> TeloBeamSimulation::misalignmentsOf(
    const TeloSimulationSettings& g) {
  std::vector<TeloSensorMisalignment> misalignments;
  for (std::size_t i = 0; i < g.sensorIds.size(); ++i)
    misalignments.push_back(
        TeloSensorMisalignment{g.sensorIds[i], g.misalignments.at(i), g.misalignmentAnglesDeg.at(i),
                               g.misalignmentTiltsDeg.at(i), g.misalignmentZ.at(i)});
  return misalignments;
}

// Both checks run before g is touched, so when they throw the caller's settings are unchanged. The
// telescope returned by misalignedBy() is dropped; the call is made for its check alone.
void TeloBeamSimulation::takeGeometry(TeloSimulationSettings& g, const TeloTelescope& nominal,
                                      const std::vector<TeloSensorMisalignment>& misalignments) {
  nominal.misalignedBy(misalignments);  // every misalignment names a described sensor once
  const std::size_t planes = nominal.telescopePlaneIds().size();
  if (planes < kMinPlanes || planes > kMaxPlanes)
    throw std::invalid_argument(
        "the simulated telescope has 3 to 10 telescope planes, the "
        "description " +
        std::to_string(planes));
  const std::size_t n = nominal.sensors().size();
  g.sensorIds.clear();
  g.zPositions.clear();
  g.anglesDeg.clear();
  g.nominalShifts.clear();
  g.resolutions.clear();
  g.sensorTypes.clear();
  g.tiltsDeg.clear();
  g.types = nominal.types();
  // Starts every sensor at its nominal place; the loop at the end overwrites only those that have
  // an entry in misalignments.
  g.misalignments.assign(n, TeloPoint(0.0, 0.0));
  g.misalignmentAnglesDeg.assign(n, 0.0);
  g.misalignmentTiltsDeg.assign(n, TeloPoint(0.0, 0.0));
  g.misalignmentZ.assign(n, 0.0);
  for (const TeloSensorDescription& d : nominal.sensors()) {
    g.sensorIds.push_back(d.id);
    g.zPositions.push_back(d.z);
    g.anglesDeg.push_back(d.angleDeg);
    g.nominalShifts.push_back(d.shift);
    g.resolutions.push_back(d.resolution);
    // A built-in type is stored as an empty name, which is what trackFileProblem() tests for.
    g.sensorTypes.push_back(nominal.typeOf(d.id).isBuiltIn() ? std::string() : d.type);
    g.tiltsDeg.push_back(d.tiltDeg);
  }
  // There must be at least one sensor under test, because front() is taken without a test. The ids
  // 4 and 5 give sensorUnderTest 4 and secondSensorUnderTest {5}; a single id leaves the second
  // list empty.
  const std::vector<unsigned int> underTest = nominal.underTestIds();
  g.sensorUnderTest = underTest.front();
  g.secondSensorUnderTest.assign(underTest.begin() + 1, underTest.end());
  // Matched by id and not by position, since the misalignments may come in another order than the
  // sensors and may leave some out.
  for (const TeloSensorMisalignment& m : misalignments)
    for (std::size_t i = 0; i < n; ++i)
      if (g.sensorIds[i] == m.id) {
        g.misalignments[i] = m.shift;
        g.misalignmentAnglesDeg[i] = m.angleDeg;
        g.misalignmentTiltsDeg[i] = m.tiltDeg;
        g.misalignmentZ[i] = m.z;
      }
}

// Returns the first reason found why the telescope does not fit a track file, or an empty string
// when it fits. The index tests on types and tilts let it work on settings that have not passed
// validate(), where these vectors may be shorter than sensorIds.
std::string TeloBeamSimulation::trackFileProblem(const TeloSimulationSettings& g) {
  const std::size_t n = g.sensorIds.size();
  if (n != kTrackFileSensors)
    return "the telescope has " + std::to_string(n) +
           " sensors and a track file of telo simulate holds 4";
  if (!g.secondSensorUnderTest.empty())
    return "the telescope has two sensors under test (" + std::to_string(g.sensorUnderTest) +
           " and " + std::to_string(g.secondSensorUnderTest.front()) +
           ") and a track file of telo simulate holds one";
  for (std::size_t i = 0; i < n; ++i) {
    if (i < g.sensorTypes.size() && !g.sensorTypes[i].empty())
      return "sensor " + std::to_string(g.sensorIds[i]) + " is of type \"" + g.sensorTypes[i] +
             "\" and a track file stores sensors of the built-in type only";
    if (i < g.tiltsDeg.size() && (g.tiltsDeg[i].first != 0.0 || g.tiltsDeg[i].second != 0.0))
      return "sensor " + std::to_string(g.sensorIds[i]) +
             " is tilted and a track file stores untilted sensors only";
  }
  return std::string();
}

std::string TeloBeamSimulation::trackFileRefusal(const TeloSimulationSettings& g) {
  const std::string problem = trackFileProblem(g);
  // An empty text has to stay empty, because requireTrackFile() takes any other text as a refusal.
  if (problem.empty()) return problem;
  return problem +
         "; a track file of this telescope is made by telo reconstruct from its hits "
         "(telo simulate --hits)";
}

// The comma expression runs both checks before the settings are copied, so bad settings throw
// while mySettings is being initialized. myDut is an index into the sensor vectors, not an id:
// with the ids 1,2,3,4 and sensor 3 under test it is 2. validate() has made sure that the search
// finds the id.
TeloBeamSimulation::TeloBeamSimulation(const TeloSimulationSettings& settings)
    : mySettings((validate(settings), requireTrackFile(settings), settings)),
      myNominal(nominalTelescope(settings)),
      myTruth(settings),
      myRandom(settings.seed),
      myDut(static_cast<std::size_t>(std::find(settings.sensorIds.begin(), settings.sensorIds.end(),
                                               settings.sensorUnderTest) -
                                     settings.sensorIds.begin())) {
  // In single-pixel mode myResponse stays null, and simulateParticle() picks the model by that.
  if (!settings.singlePixel) {
    myResponse =
        std::make_unique<TeloSensorResponse>(settings.response, typesOf(myNominal), settings.seed);
    std::vector<std::vector<TeloPixelHit>> noisy;
    for (std::size_t i = 0; i < settings.sensorIds.size(); ++i)
      noisy.push_back(myResponse->noisyPixels(i));
    myTruth.setNoisyPixels(noisy);
  }
  std::vector<unsigned int> telescope;
  for (unsigned int id : mySettings.sensorIds)
    if (id != mySettings.sensorUnderTest) telescope.push_back(id);
  // The geometry is fixed for the run, so the two possible track errors are computed once: first
  // from the telescope planes alone, then with the sensor under test added to the same list.
  myErrorWithoutFourthHit = withSmearing(myNominal.trackError(telescope));
  telescope.push_back(mySettings.sensorUnderTest);
  myErrorWithFourthHit = withSmearing(myNominal.trackError(telescope));
  buildSensors();
}

// Adds the smearing in quadrature after turning um into mm: an error of 0.012 mm and a smearing of
// 5 um give 0.013 mm. Without smearing the error keeps its value.
TeloPoint TeloBeamSimulation::withSmearing(const TeloPoint& error) const {
  const double smearing = mySettings.smearingUm * 1e-3;
  return TeloPoint(std::hypot(error.first, smearing), std::hypot(error.second, smearing));
}

TeloBeamSimulation::~TeloBeamSimulation() = default;

// The order of the checks matters. The lengths come first because later steps index all vectors
// alike, and the ids under test are checked before they are subtracted from n, which is unsigned
// and would wrap. The last statement builds the whole telescope only for the exceptions this may
// throw.
void TeloBeamSimulation::validate(const TeloSimulationSettings& g) {
  const std::size_t n = g.sensorIds.size();
  if (g.zPositions.size() != n || g.anglesDeg.size() != n || g.misalignments.size() != n ||
      g.nominalShifts.size() != n || g.misalignmentAnglesDeg.size() != n ||
      g.resolutions.size() != n || g.sensorTypes.size() != n || g.tiltsDeg.size() != n ||
      g.misalignmentTiltsDeg.size() != n || g.misalignmentZ.size() != n)
    throw std::invalid_argument("the telescope needs z, angle and misalignment of every sensor");
  if (std::set<double>(g.zPositions.begin(), g.zPositions.end()).size() != n)
    throw std::invalid_argument("the " + std::to_string(n) + " sensors need distinct z positions");
  for (unsigned int id : underTestIdsOf(g))
    if (std::find(g.sensorIds.begin(), g.sensorIds.end(), id) == g.sensorIds.end())
      throw std::invalid_argument("the sensor under test must be one of the ids " +
                                  idList(g.sensorIds) + ", not " + std::to_string(id));
  if (g.secondSensorUnderTest.size() > 1 ||
      (!g.secondSensorUnderTest.empty() && g.secondSensorUnderTest[0] == g.sensorUnderTest))
    throw std::invalid_argument("the telescope has one or two sensors under test");
  const std::size_t planes = n - underTestIdsOf(g).size();
  if (planes < kMinPlanes || planes > kMaxPlanes)
    throw std::invalid_argument("the simulated telescope has 3 to 10 telescope planes, not " +
                                std::to_string(planes));
  // Written as a negated condition so that a NaN, for which every comparison is false, is refused
  // too. The checks of beam spread, divergence and efficiency below work the same way.
  if (!(g.smearingUm >= 0.0 && g.smearingUm <= 1000.0))
    throw std::invalid_argument("the smearing must lie in 0-1000 um");
  // Each threshold gets its own block of the 8192 bunch crossings, so with more thresholds than
  // crossings some blocks would be empty.
  if (g.thresholds.empty() || g.thresholds.size() > TeloSimulationTruth::kBunchCrossings)
    throw std::invalid_argument("the sensor under test needs 1 to 8192 thresholds");
  if (std::set<unsigned int>(g.thresholds.begin(), g.thresholds.end()).size() !=
      g.thresholds.size())
    throw std::invalid_argument("the thresholds must be distinct");
  if (!(g.beamSigma >= 0.0) || !(g.divergenceMrad >= 0.0))
    throw std::invalid_argument("beam spread and divergence must not be negative");
  if (!(g.telescopeEfficiency > 0.0 && g.telescopeEfficiency <= 1.0))
    throw std::invalid_argument("the telescope efficiency must lie above 0 and at most 1");
  if (g.tracks == 0) throw std::invalid_argument("the number of tracks must be at least 1");
  if (!g.singlePixel) TeloSensorResponse::validate(g.response);
  // The described telescope and its true geometry (tilts within bounds).
  nominalTelescope(g).misalignedBy(misalignmentsOf(g));
}

void TeloBeamSimulation::requireTrackFile(const TeloSimulationSettings& g) {
  const std::string refusal = trackFileRefusal(g);
  if (!refusal.empty()) throw std::invalid_argument(refusal);
}

// The pointers refer to what typeOf() returns by reference and own nothing, so they must not be
// used longer than that object lives. Their order is that of the telescope's sensors.
std::vector<const TeloSensorType*> TeloBeamSimulation::typesOf(const TeloTelescope& telescope) {
  std::vector<const TeloSensorType*> types;
  for (const TeloSensorDescription& d : telescope.sensors())
    types.push_back(&telescope.typeOf(d.id));
  return types;
}

// x0 and y0 are the line's position at zStart. An untilted sensor at its nominal z needs only the
// distance: a slope of 0.001 over 100 mm adds 0.1 mm. The z values are compared exactly, so even a
// tiny shift along the beam takes the general way below.
TeloPoint TeloBeamSimulation::pointOn(const TeloSensor& sensor, double nominalZ, double zStart,
                                      double x0, double y0, double slopeX, double slopeY) {
  if (!sensor.isTilted() && sensor.zPosition() == nominalZ) {
    const double dz = nominalZ - zStart;
    return TeloPoint(x0 + slopeX * dz, y0 + slopeY * dz);
  }
  // crossing() is given the line by its position at z = 0, so the start point is carried back
  // first: x0 = 0.2 at zStart = 50 with slope 0.001 becomes 0.15.
  const TeloPoint3 p = sensor.crossing(x0 - slopeX * zStart, slopeX, y0 - slopeY * zStart, slopeY);
  return TeloPoint(p.x, p.y);
}

// Index i must mean the same sensor in both vectors, since a pixel found on myTrueSensors[i] is
// stored under myRecordedSensors[i].
void TeloBeamSimulation::buildSensors() {
  myRecordedSensors = myNominal.makeSensors();
  myTrueSensors = myNominal.misalignedBy(misalignmentsOf(mySettings)).makeSensors();
}

// Keeps all tracks in memory. The callback moves them out of myTracks before the chunked run
// clears it, and they are put back at the end for exportTo().
void TeloBeamSimulation::run() {
  std::vector<std::unique_ptr<TeloTrack>> kept;
  run([&](const std::vector<TeloTrack*>&) {
    for (auto& t : myTracks) kept.push_back(std::move(t));
  });
  myTracks = std::move(kept);
}

// The pointers given to perChunk are valid only during that call, because the tracks are destroyed
// right after it. A caller that wants to keep them has to take them from myTracks, as run()
// without arguments does.
void TeloBeamSimulation::run(const std::function<void(const std::vector<TeloTrack*>&)>& perChunk,
                             std::size_t chunkTracks) {
  const unsigned long wanted = mySettings.tracks;
  // 10000 tracks allow 1100000 particles. The fixed extra part matters for short runs, where
  // chance could use up a small limit. Without a limit, a beam that misses the telescope would
  // loop forever.
  const unsigned long limit = wanted * kParticlesPerTrack + kExtraParticles;
  const std::size_t chunk = std::max<std::size_t>(chunkTracks, 1);
  myTracks.clear();
  myTracksMade = 0;
  std::vector<TeloTrack*> handed;
  const auto handOver = [&]() {
    handed.clear();
    for (const auto& t : myTracks) handed.push_back(t.get());
    perChunk(handed);
    myTracks.clear();
  };
  TeloProgressBar progress("simulating", wanted);
  unsigned long particles = 0;
  while (myTracksMade < wanted && particles < limit) {
    ++particles;
    if (!simulateParticle()) continue;
    ++myTracksMade;
    progress.update(myTracksMade);
    if (myTracks.size() >= chunk) handOver();
  }
  // Hands over the last, partly filled chunk: 2500 tracks in chunks of 1000 arrive as 1000, 1000
  // and 500.
  if (!myTracks.empty()) handOver();
  progress.finish();
  // Set before the exception below, so the truth has the totals of a failed run as well. The
  // tracks made until then have already been handed over.
  myTruth.setTotals(particles, myTracksMade);
  if (myTracksMade < wanted)
    throw std::runtime_error("the beam misses the telescope: " + std::to_string(myTracksMade) +
                             " of " + std::to_string(wanted) + " tracks from " +
                             std::to_string(particles) +
                             " particles (check --beam-spot and the geometry)");
}

// Writes the tracks and crossing points chunk by chunk, so the tracks are never all in memory. The
// file describes the recorded sensors at their nominal places. Cluster branches are left out in
// single-pixel mode, where no clusters are formed.
void TeloBeamSimulation::runInto(const std::string& trackFile, const std::string& pointsFile) {
  TeloTrackFileStreamWriterSettings writing;
  writing.path = trackFile;
  for (const auto& s : myRecordedSensors) writing.sensors.push_back(s.get());
  writing.threads = 1;
  writing.clusterBranches = !mySettings.singlePixel;
  writing.description = myNominal.text();  // the nominal telescope, not the misaligned truth
  TeloRootQuiet quiet;
  TeloTrackFileStreamWriter writer(writing);
  TeloCrossingPointsFile points(pointsFile);
  run([&](const std::vector<TeloTrack*>& tracks) {
    writer.write(tracks);
    points.write(myTruth.takeCrossingPoints());
  });
  // Both commits wait until the run has returned, so when it throws neither output is committed.
  points.commit();
  std::cout << "Writing tracks: " << writer.written() << "\n";
  writer.commit();
}

// The bunch crossing is uniform in 0-8191, the start point and slopes are Gaussian. The five draws
// are separate statements because their order fixes the random sequence of a seed.
TeloBeamSimulation::Line TeloBeamSimulation::drawLine() {
  Line line;
  line.bx = myRandom.Integer(TeloSimulationTruth::kBunchCrossings);
  line.x0 = myRandom.Gaus(mySettings.beamX, mySettings.beamSigma);
  line.y0 = myRandom.Gaus(mySettings.beamY, mySettings.beamSigma);
  line.slopeX = myRandom.Gaus(0.0, mySettings.divergenceMrad * 1e-3);
  line.slopeY = myRandom.Gaus(0.0, mySettings.divergenceMrad * 1e-3);
  return line;
}

// The line starts at the smallest nominal z, whatever the order of the sensors: for z = 50,0,100
// the beam spot lies at 0. Smearing is drawn anew for each sensor, and nothing is drawn when it is
// 0, so the random sequence then stays as it is without it.
TeloPoint TeloBeamSimulation::pointOn(const Line& line, std::size_t i) {
  const double zStart =
      *std::min_element(mySettings.zPositions.begin(), mySettings.zPositions.end());
  TeloPoint p = pointOn(*myTrueSensors[i], mySettings.zPositions[i], zStart, line.x0, line.y0,
                        line.slopeX, line.slopeY);
  if (mySettings.smearingUm > 0.0) {
    p.first += myRandom.Gaus(0.0, mySettings.smearingUm * 1e-3);
    p.second += myRandom.Gaus(0.0, mySettings.smearingUm * 1e-3);
  }
  return p;
}

// Returns false when a telescope plane misses the particle. The truth is counted only after all
// planes have passed, so its efficiencies refer to the particles that become tracks.
bool TeloBeamSimulation::simulateParticle() {
  if (myResponse) return simulateResponseParticle();
  const Line line = drawLine();
  const unsigned int bx = line.bx;
  const std::size_t block = myTruth.blockOf(bx);
  const unsigned int threshold = myTruth.blocks()[block].threshold;
  const std::size_t dut = myDut;
  TeloHitMap hits;
  TeloPixelHit dutPixel;
  bool dutLive = false;
  const std::size_t sensors = mySettings.sensorIds.size();
  for (std::size_t i = 0; i < sensors; ++i) {
    const TeloPoint p = pointOn(line, i);
    TeloPixelHit pixel;
    const bool live = crossing(i, p, pixel);
    // The sensor under test must not reject the particle, or its inefficiency could not be seen.
    // Its pixel is kept and judged after the loop.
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
    // The column decides the curve: with a first sampler column of 84, column 83 is a shaper pixel
    // and column 84 a sampler pixel.
    const bool sampler = dutPixel.first >= myTrueSensors[dut]->type().layout().firstSamplerColumn;
    const TeloSCurve& curve = sampler ? mySettings.sampler : mySettings.shaper;
    const bool fired = myRandom.Uniform() < curve.efficiency(threshold);
    myTruth.countCrossing(block, sampler, fired);
    // The pixel was found on the true sensor but is stored under the nominal one; this is where
    // the misalignment enters the data.
    if (fired) hits[myRecordedSensors[dut].get()] = dutPixel;
  } else {
    // A crossing in a dead area is counted apart from those that reached a pixel and did not fire.
    // The track is kept without a hit on this sensor.
    myTruth.countDeadCrossing(block);
  }
  myTracks.push_back(
      std::make_unique<TeloTrack>(bx, hits, myRecordedSensors[dut].get(), threshold));
  myTracks.back()->setTrackError(
      hits.size() == mySettings.sensorIds.size() ? myErrorWithFourthHit : myErrorWithoutFourthHit);
  return true;
}

// The same selection as in single-pixel mode, but each hit comes from a charge cluster. Crossing
// points and cluster sizes are held in local variables until the particle is accepted, so a
// rejected one leaves nothing in the truth.
bool TeloBeamSimulation::simulateResponseParticle() {
  const Line line = drawLine();
  const unsigned int bx = line.bx;
  const std::size_t block = myTruth.blockOf(bx);
  const unsigned int threshold = myTruth.blocks()[block].threshold;
  const std::size_t dut = myDut;
  // The index, from 0, of the track being made. run() raises the count only after success, so a
  // rejected particle's number is used again and the crossing points stay in step with the tracks.
  const unsigned long particle = myTracksMade;
  std::vector<TeloSimulationTruth::CrossingPoint> points;
  const std::size_t sensors = mySettings.sensorIds.size();
  std::vector<std::size_t> clusterSizes(sensors, 0);
  TeloHitMap hits;
  // The hits measured with clusters of several pixels: position and shape.
  std::vector<std::pair<TeloSensor*, TeloCluster>> measured;
  TeloPoint dutPoint;
  for (std::size_t i = 0; i < sensors; ++i) {
    const TeloPoint p = pointOn(line, i);
    const TeloSensor& sensor = *myTrueSensors[i];
    points.push_back(TeloSimulationTruth::CrossingPoint{
        particle, bx, sensor.id(), TeloSensorResponse::localPointOf(sensor, p), p});
    // Read out after the loop, once all telescope planes have accepted the particle.
    if (i == dut) {
      dutPoint = p;
      continue;
    }
    if (sensor.isDeadArea(p) || myRandom.Uniform() >= mySettings.telescopeEfficiency) return false;
    TeloCluster cluster(sensor.id(), bx, {TeloClusterPixel{0, 0, 0.0}});
    // A plane that passed the efficiency draw can still lose the particle here when no pixel
    // fires, so the planes' real efficiency can lie below telescopeEfficiency. The pixel (0,0)
    // given above is overwritten on success and not used otherwise.
    if (!clusterOf(i, line, p, false, cluster)) return false;
    TeloSensor* recorded = myRecordedSensors[i].get();
    hits[recorded] = cluster.seed();
    // Only clusters of two or more pixels get a measured position and a shape on the track; a
    // single pixel is described by its hit alone.
    if (cluster.size() > 1) measured.emplace_back(recorded, cluster);
    clusterSizes[i] = cluster.size();
  }

  TeloPixelHit dutPixel;
  if (crossing(dut, dutPoint, dutPixel)) {
    const bool sampler = dutPixel.first >= myTrueSensors[dut]->type().layout().firstSamplerColumn;
    const TeloSCurve& curve = sampler ? mySettings.sampler : mySettings.shaper;
    const bool fired = myRandom.Uniform() < curve.efficiency(threshold);
    // The truth records the decision of the efficiency curve. The cluster is then made with forced
    // set, so that the charge thresholds do not lower this efficiency a second time.
    myTruth.countCrossing(block, sampler, fired);
    TeloCluster cluster(myTrueSensors[dut]->id(), bx, {TeloClusterPixel{0, 0, 0.0}});
    if (fired && clusterOf(dut, line, dutPoint, true, cluster)) {
      TeloSensor* recorded = myRecordedSensors[dut].get();
      hits[recorded] = cluster.seed();
      if (cluster.size() > 1) measured.emplace_back(recorded, cluster);
      clusterSizes[dut] = cluster.size();
    }
  } else {
    myTruth.countDeadCrossing(block);
  }
  for (const TeloSimulationTruth::CrossingPoint& p : points) myTruth.addCrossingPoint(p);
  // A size of 0 marks the sensor under test without a cluster, which must not enter the mean
  // cluster size.
  for (std::size_t i = 0; i < sensors; ++i)
    if (clusterSizes[i]) myTruth.countCluster(i, clusterSizes[i]);
  myTracks.push_back(
      std::make_unique<TeloTrack>(bx, hits, myRecordedSensors[dut].get(), threshold));
  for (const auto& m : measured) {
    const TeloCluster& c = m.second;
    myTracks.back()->setLocalPosition(m.first, c.localPosition());
    myTracks.back()->setClusterShape(
        m.first, {static_cast<unsigned int>(c.size()), static_cast<unsigned int>(c.columnSize()),
                  static_cast<unsigned int>(c.rowSize())});
  }
  myTracks.back()->setTrackError(
      hits.size() == mySettings.sensorIds.size() ? myErrorWithFourthHit : myErrorWithoutFourthHit);
  return true;
}

// Draws a charge, spreads it over pixels, reads them out and returns in cluster the one that
// belongs to the particle. It returns false, with cluster unchanged, when nothing was deposited,
// no pixel fired or no cluster holds the strongest pixel. The member buffers are reused from call
// to call, so their content lasts only until the next one.
bool TeloBeamSimulation::clusterOf(std::size_t i, const Line& line, const TeloPoint& p, bool forced,
                                   TeloCluster& cluster) {
  const unsigned int bx = line.bx;
  const TeloSensor& sensor = *myTrueSensors[i];
  myDeposits.clear();
  const std::size_t most =
      myResponse->deposit(sensor, p, TeloPoint(line.slopeX, line.slopeY),
                          myResponse->drawCharge(myRandom, sensor), 0, myDeposits);
  if (myDeposits.empty()) return false;
  std::vector<TeloPixelHit> forcedPixels;
  // The index most is used only after the test for empty deposits, as it points at no entry then.
  // Forcing the pixel of the most charge makes a sensor that has been decided to fire give at
  // least one hit.
  if (forced) forcedPixels.push_back(myDeposits[most].pixel);
  const std::vector<TeloSensorResponse::FiredPixel> fired =
      myResponse->readOut(i, myDeposits, forcedPixels, myRandom);
  if (fired.empty()) return false;
  myPixels.clear();
  std::size_t strongest = 0;
  for (std::size_t k = 0; k < fired.size(); ++k) {
    myPixels.push_back(
        TeloClusterPixel{fired[k].pixel.first, fired[k].pixel.second, fired[k].charge});
    // The strict comparison keeps the first of equal charges: 900, 2100, 2100 gives index 1.
    if (fired[k].charge > fired[strongest].charge) strongest = k;
  }
  // The particle's cluster is the one holding its pixel of the most charge.
  const TeloPixelHit seed = fired[strongest].pixel;
  // The fired pixels may fall into several clusters, for instance when a pixel between them stayed
  // below its threshold, so the one with the seed has to be looked up.
  myClusterFinder.find(sensor.id(), bx, myPixels, myClusters);
  for (const TeloCluster& c : myClusters)
    for (const TeloClusterPixel& q : c.pixels())
      if (q.column == seed.first && q.row == seed.second) {
        cluster = c;
        return true;
      }
  return false;
}

// Works on the true sensor. On a dead area it returns false and leaves pixel as it was, so callers
// must test the result before using it.
bool TeloBeamSimulation::crossing(std::size_t i, const TeloPoint& p, TeloPixelHit& pixel) const {
  const TeloSensor& sensor = *myTrueSensors[i];
  if (sensor.isDeadArea(p)) return false;
  sensor.convertPhysicalToHit(p, pixel);
  return true;
}

// Needs the tracks that run() without arguments leaves in myTracks; after a chunked run that
// vector is empty. The manager gets plain pointers while myTracks keeps the owning ones. As in
// runInto(), the nominal telescope is what gets stored.
void TeloBeamSimulation::exportTo(const std::string& trackFile) {
  std::vector<TeloSensor*> sensors;
  for (const auto& s : myRecordedSensors) sensors.push_back(s.get());
  TeloTrackManager manager(sensors);
  for (const auto& t : myTracks) manager.addTrack(t.get());
  TeloRootQuiet quiet;
  manager.exportToRootFile(trackFile.c_str(), myNominal.text());
}

const TeloSimulationTruth& TeloBeamSimulation::truth() const { return myTruth; }
