/*
 * Aligns a telescope from its nominal description, using either a table of hits or tracks found
 * elsewhere. On hits, a prealignment gives a first geometry, and each following round builds
 * sensors from the current geometry, finds tracks with them and fits again, with wide cuts until
 * the changes are small and with tight cuts after that. Given tracks get a single pass instead.
 * myGeometry carries the result from one fit to the next, completed passes are recorded as steps,
 * and an exception puts the nominal geometry back.
 */
#include "analysis/TeloAlignmentFromHits.h"

#include <TFile.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>

#include "TeloAlignment.h"
#include "TeloException.h"
#include "TeloHitTable.h"
#include "TeloRootFileSniff.h"
#include "TeloSensor.h"
#include "TeloTrack.h"
#include "support/TeloReportNumbers.h"
#include "support/TeloRootQuiet.h"

namespace {

constexpr double kUm = 1000.0;  // um per mm
constexpr double kMrad = 1000.0;
constexpr double kRadPerDeg = M_PI / 180.0;

// The pointers are borrowed: the vector of owners must outlive every use of them.
std::vector<TeloSensor*> pointersOf(const std::vector<std::unique_ptr<TeloSensor>>& owned) {
  std::vector<TeloSensor*> pointers;
  for (const auto& s : owned) pointers.push_back(s.get());
  return pointers;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The line of least squares through points (z, v): intercept at z = 0 and slope.
std::pair<double, double> lineThrough(const std::vector<std::pair<double, double>>& points) {
  // The points (0, 1) and (100, 3) give sums 100, 4, 10000 and 300, so the slope is (600 - 400) /
  // (20000 - 10000) = 0.02 and the intercept (4 - 2) / 2 = 1. Points that all share one z make the
  // denominator zero and the slope not finite, which the caller has to check.
  double sz = 0, sv = 0, szz = 0, szv = 0;
  for (const auto& p : points) {
    sz += p.first;
    sv += p.second;
    szz += p.first * p.first;
    szv += p.first * p.second;
  }
  const double n = static_cast<double>(points.size());
  const double slope = (n * szv - sz * sv) / (n * szz - sz * sz);
  return {(sv - slope * sz) / n, slope};
}

bool isAmong(unsigned int id, const std::vector<unsigned int>& ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool isTilted(const TeloSensorDescription& d) {
  return d.tiltDeg.first != 0.0 || d.tiltDeg.second != 0.0;
}

// A copy of track without the hits of the sensors dropped: its other hits
// with their measured points and cluster shapes.
std::unique_ptr<TeloTrack> withoutSensors(const TeloTrack& track,
                                          const std::vector<unsigned int>& dropped) {
  TeloHitMap hits;
  for (const auto& hit : track.getHits())
    if (!isAmong(hit.first->id(), dropped)) hits.insert(hit);
  auto copy = std::make_unique<TeloTrack>(track.timeStamp(), hits, nullptr, 0);
  // The constructor takes only the hits, so error, measured points and cluster shapes are carried
  // over one by one. Entries of dropped sensors are left out to match the reduced hit map.
  copy->setTrackError(track.trackError());
  for (const auto& [sensor, point] : track.localPositions())
    if (hits.count(sensor)) copy->setLocalPosition(sensor, point);
  for (const auto& [sensor, shape] : track.clusterShapes())
    if (hits.count(sensor)) copy->setClusterShape(sensor, shape);
  return copy;
}

}  // namespace

TeloTrackFinderSettings TeloAlignmentFromHitsSettings::wideFinderCuts() {
  TeloTrackFinderSettings cuts;
  cuts.roadMm = 1.0;
  cuts.maxSlopeMrad = 50.0;
  // No probability lies below zero, so this floor turns no track away for a poor fit, which is to
  // be expected while the planes are still misplaced.
  cuts.minChiSqProb = 0.0;
  cuts.searchWindowMm = 0.5;
  return cuts;
}

TeloPrealignmentSettings TeloAlignmentFromHitsSettings::widePrealignment() {
  TeloPrealignmentSettings settings;
  settings.searchRange = 3.0;
  return settings;
}

TeloAlignmentFromHits::TeloAlignmentFromHits(const TeloTelescope& nominal, const TeloHitTable& hits,
                                             TeloAlignmentFromHitsSettings settings)
    : myNominal(nominal),
      myGeometry(nominal),
      myHits(hits),
      mySettings(std::move(settings)),
      myUnderTestIds(nominal.underTestIds()) {
  const std::vector<unsigned int> planes = nominal.telescopePlaneIds();
  if (planes.size() < 3)
    throw TeloException("TeloAlignmentFromHits: the description has " +
                        std::to_string(planes.size()) +
                        " telescope planes; finding tracks takes at least three.");
  for (unsigned int id : planes) {
    const TeloSensorDescription& d = nominal.sensor(id);
    if (d.tiltDeg.first != 0.0 || d.tiltDeg.second != 0.0)
      throw TeloException("TeloAlignmentFromHits: the telescope plane " + std::to_string(id) +
                          " is tilted; the tracks' lines run through the telescope planes at "
                          "their z, so only a sensor under test may be tilted.");
  }
  const auto zOf = [&nominal](unsigned int id) { return nominal.sensor(id).z; };
  std::vector<unsigned int> fixed = mySettings.fixedIds;
  // Without a choice by the caller, the planes with the lowest and the highest z are held. For
  // planes at z = 0, 100, 200 and 300 these are the ones at 0 and 300, and the two between them
  // are aligned.
  if (fixed.empty()) {
    const auto [low, high] =
        std::minmax_element(planes.begin(), planes.end(),
                            [&](unsigned int a, unsigned int b) { return zOf(a) < zOf(b); });
    fixed = {*low, *high};
  }
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    if (std::find(planes.begin(), planes.end(), fixed[i]) == planes.end())
      throw TeloException("TeloAlignmentFromHits: the fixed sensor " + std::to_string(fixed[i]) +
                          " is not a telescope plane of the description.");
    // Only the entries before i are searched, so {1, 4, 1} is refused at its third entry. Without
    // this check {1, 1} would pass the count below with just one plane held.
    if (std::find(fixed.begin(), fixed.begin() + static_cast<long>(i), fixed[i]) !=
        fixed.begin() + static_cast<long>(i))
      throw TeloException("TeloAlignmentFromHits: the fixed sensor " + std::to_string(fixed[i]) +
                          " is given twice.");
  }
  if (fixed.size() < 2)
    throw TeloException("TeloAlignmentFromHits: two fixed telescope planes pin the frame; " +
                        std::to_string(fixed.size()) + " given.");
  // Sorted by z, so that front() is the fixed plane with the lowest z. The prealignment takes it
  // as reference, and fillChanges names it when nothing moved.
  std::stable_sort(fixed.begin(), fixed.end(),
                   [&](unsigned int a, unsigned int b) { return zOf(a) < zOf(b); });
  myFixedIds = fixed;
  for (unsigned int id : planes)
    if (std::find(fixed.begin(), fixed.end(), id) == fixed.end()) myAlignedIds.push_back(id);
  if (myAlignedIds.empty())
    throw TeloException(
        "TeloAlignmentFromHits: every telescope plane is fixed; none is left to align.");
  // Written as !(x > 0) rather than x <= 0 so that a NaN is refused too.
  if (!(mySettings.shiftTolerance > 0) || !(mySettings.angleTolerance > 0) ||
      !(mySettings.zTolerance > 0) || !(mySettings.maxZError > 0) ||
      !(mySettings.wideAngleFound > 0) || !(mySettings.wideShiftFound > 0))
    throw TeloException("TeloAlignmentFromHits: every tolerance must be above zero.");
  if (mySettings.maxSteps == 0)
    throw TeloException("TeloAlignmentFromHits: at least one round of each stage is needed.");
}

TeloAlignmentFromHits::~TeloAlignmentFromHits() = default;

// Compares the current geometry with an earlier one, sensor by sensor by id. A shift counts by its
// larger component, so a move of (0.002, -0.005) mm counts as 0.005 mm, and turns are converted
// from degrees to radians to be comparable with the angle tolerance. When nothing moved, both
// sensor ids stay at the first fixed plane.
void TeloAlignmentFromHits::fillChanges(const TeloTelescope& before,
                                        TeloAlignmentFromHitsStep& step) const {
  step.largestShift = 0;
  step.largestTurn = 0;
  step.largestZ = 0;
  step.shiftSensor = myFixedIds.front();
  step.turnSensor = myFixedIds.front();
  for (const TeloSensorDescription& b : before.sensors()) {
    const TeloSensorDescription& a = myGeometry.sensor(b.id);
    const double shift = std::max(std::fabs(a.shift.first - b.shift.first),
                                  std::fabs(a.shift.second - b.shift.second));
    const double turn = std::fabs(a.angleDeg - b.angleDeg) * kRadPerDeg;
    if (shift > step.largestShift) {
      step.largestShift = shift;
      step.shiftSensor = b.id;
    }
    if (turn > step.largestTurn) {
      step.largestTurn = turn;
      step.turnSensor = b.id;
    }
    step.largestZ = std::max(step.largestZ, std::fabs(a.z - b.z));
  }
}

// Estimates for each given sensor how far its true z lies from the described one, without changing
// the geometry. The tracks' sensors must already carry the current geometry, because both the z
// positions and the global points are read through them.
std::vector<TeloZMeasurement> TeloAlignmentFromHits::measureZ(const std::vector<TeloTrack*>& tracks,
                                                              const std::vector<unsigned int>& ids,
                                                              double minProb) const {
  std::vector<TeloZMeasurement> measured;
  std::vector<std::pair<double, double>> xs, ys;
  for (unsigned int id : ids) {
    // Residual r = predicted - measured against the line through the other
    // hits, and that line's slope s, in x and y: a plane truly dz beyond its
    // described z sees r = -s dz (plus its shift's constant).
    std::vector<double> rx, sx, ry, sy;
    for (const TeloTrack* t : tracks) {
      // A minProb of zero skips this cut altogether; otherwise a track must pass in both
      // projections.
      if (minProb > 0 && (t->chiSqProb(0) < minProb || t->chiSqProb(1) < minProb)) continue;
      const TeloGlobalHitMap& global = t->getGlobalHits();
      const TeloSensor* plane = nullptr;
      xs.clear();
      ys.clear();
      for (const auto& [sensor, point] : t->getHits()) {
        // The plane's own hit stays out of the line, since it would pull the line towards itself
        // and shrink the residual being measured.
        if (sensor->id() == id) {
          plane = sensor;
          continue;
        }
        const TeloPoint& g = global.at(sensor);
        xs.emplace_back(sensor->zPosition(), g.first);
        ys.emplace_back(sensor->zPosition(), g.second);
      }
      // The track needs a hit on the plane itself and at least two others to define a line.
      if (!plane || xs.size() < 2) continue;
      const auto lx = lineThrough(xs), ly = lineThrough(ys);
      if (!std::isfinite(lx.second) || !std::isfinite(ly.second)) continue;
      const double z = plane->zPosition();
      // The map's key type is a pointer to non-const; the cast serves the lookup only and the
      // sensor is not modified.
      const TeloPoint& g = global.at(const_cast<TeloSensor*>(plane));
      rx.push_back(lx.first + lx.second * z - g.first);
      ry.push_back(ly.first + ly.second * z - g.second);
      sx.push_back(lx.second);
      sy.push_back(ly.second);
    }
    TeloZMeasurement m{id, 0.0, 0.0, 0.0, static_cast<unsigned long>(rx.size()), false};
    // The fit has three unknowns, a constant offset in x, one in y, and dz. Three tracks give six
    // residuals and so three degrees of freedom.
    if (rx.size() >= 3) {
      // Subtracting the means removes the constant offsets that a remaining shift leaves in the
      // residuals, so only their dependence on the slope is left for dz.
      const auto centred = [](std::vector<double>& v) {
        double mean = 0;
        for (double x : v) mean += x;
        mean /= static_cast<double>(v.size());
        for (double& x : v) x -= mean;
      };
      centred(rx);
      centred(ry);
      centred(sx);
      centred(sy);
      double ss = 0, rs = 0;
      for (std::size_t i = 0; i < rx.size(); ++i) {
        ss += sx[i] * sx[i] + sy[i] * sy[i];
        rs += rx[i] * sx[i] + ry[i] * sy[i];
      }
      if (ss > 0) {
        // Least squares for r = -s dz. Taking x alone, centred slopes of -0.001, 0 and 0.001 with
        // residuals of 0.0002, 0 and -0.0002 mm give rs = -4e-7 and ss = 2e-6, hence dz = 0.2 mm.
        m.dz = -rs / ss;
        double rr = 0;
        // What remains of the residuals after the correction sets the error, so no hit resolution
        // has to be supplied. A wider spread of slopes raises ss and lowers the error.
        for (std::size_t i = 0; i < rx.size(); ++i)
          rr += std::pow(rx[i] + m.dz * sx[i], 2) + std::pow(ry[i] + m.dz * sy[i], 2);
        const double dof = 2.0 * static_cast<double>(rx.size()) - 3.0;
        m.error = std::sqrt(rr / dof / ss);
        m.slopeSpread = std::sqrt(ss / (2.0 * static_cast<double>(rx.size())));
      } else {
        // Tracks that all run parallel say nothing about z: dz stays 0 and the infinite error
        // exceeds any finite maxZError.
        m.error = std::numeric_limits<double>::infinity();
      }
    } else {
      m.error = std::numeric_limits<double>::infinity();
    }
    m.applied = m.error <= mySettings.maxZError;
    measured.push_back(m);
  }
  return measured;
}

// Fits the sensors that are not in fixed, starting from myGeometry, and stores the outcome there
// even when the fit did not converge, so that the next fit continues from it. The return value
// tells whether it converged.
bool TeloAlignmentFromHits::align(const std::vector<TeloTrack*>& tracks,
                                  std::vector<unsigned int> fixed, double minProb,
                                  unsigned long long& kept) {
  TeloAlignmentSettings settings;
  settings.fixedIds = std::move(fixed);
  settings.maxIterations = mySettings.alignmentIterations;
  settings.minProb = minProb;
  settings.shiftTolerance = mySettings.shiftTolerance;
  settings.angleTolerance = mySettings.angleTolerance;
  TeloAlignment alignment(myGeometry, tracks, settings);
  alignment.run();
  unsigned int last = 0;
  for (const TeloAlignmentStep& s : alignment.steps()) last = std::max(last, s.iteration);
  // kept becomes the smallest track count among the steps of the last iteration: of 1000 tracks,
  // steps with 900, 870 and 910 give 870. Without any step it stays at the number of tracks passed
  // in.
  kept = tracks.size();
  for (const TeloAlignmentStep& s : alignment.steps())
    if (s.iteration == last) kept = std::min<unsigned long long>(kept, s.tracks);
  myGeometry = alignment.geometry();
  return alignment.converged();
}

bool TeloAlignmentFromHits::alignZ(const std::vector<TeloTrack*>& tracks,
                                   const std::vector<TeloSensor*>& sensors,
                                   const std::vector<unsigned int>& ids, double minProb) {
  // The preceding fit changed myGeometry but not the sensors that the tracks point to; measureZ
  // would otherwise work with the old positions.
  myGeometry.applyTo(sensors);
  bool settled = true;
  std::vector<TeloSensorDescription> descriptions = myGeometry.sensors();
  // All sensors are measured against the same geometry before any z is changed; the corrections
  // gather in descriptions and take effect together at the end.
  for (const TeloZMeasurement& m : measureZ(tracks, ids, minProb)) {
    // myZ keeps one entry per sensor, the latest, so a later round replaces the earlier
    // measurement.
    auto old = std::find_if(myZ.begin(), myZ.end(),
                            [&m](const TeloZMeasurement& z) { return z.sensorId == m.sensorId; });
    if (old != myZ.end())
      *old = m;
    else
      myZ.push_back(m);
    // A measurement that is too uncertain is still recorded in myZ, but it neither moves the plane
    // nor keeps the rounds going.
    if (!m.applied) continue;
    // A fifth of the error is allowed even above the tolerance, because changes that small are
    // noise. With a tolerance of 0.01 mm and an error of 0.2 mm the limit is 0.04 mm, so a dz of
    // 0.03 mm counts as settled, though it is still applied below.
    if (std::fabs(m.dz) > std::max(mySettings.zTolerance, 0.2 * m.error)) settled = false;
    for (TeloSensorDescription& d : descriptions)
      if (d.id == m.sensorId) d.z += m.dz;
  }
  myGeometry = TeloTelescope(descriptions, myGeometry.masks(), myGeometry.types());
  return settled;
}

TeloAlignmentFromHitsStep TeloAlignmentFromHits::round(TeloAlignmentFromHitsStep::Kind kind,
                                                       const TeloHitTable& hits,
                                                       const TeloTrackFinderSettings& cuts,
                                                       double minProb) {
  // Kept to measure how far the whole round moves the sensors, over all of its fits together.
  const TeloTelescope before = myGeometry;
  // The tracks found below refer to these sensors, so both live until the end of the round. Each
  // round builds new ones to take up the geometry reached so far.
  const std::vector<std::unique_ptr<TeloSensor>> sensors = myGeometry.makeSensors();
  TeloTrackFinderSettings finding = cuts;
  // Tight cuts never narrow the search window below that of the wide cuts: with 0.5 mm wide and
  // 0.1 mm tight, the tight rounds still search 0.5 mm.
  finding.searchWindowMm = std::max(cuts.searchWindowMm, mySettings.wideCuts.searchWindowMm);
  TeloTrackFinder finder(pointersOf(sensors), myGeometry, finding);
  const std::vector<std::unique_ptr<TeloTrack>> found = finder.find(hits);
  std::vector<TeloTrack*> tracks;
  for (const auto& t : found) tracks.push_back(t.get());
  TeloAlignmentFromHitsStep step{};
  step.kind = kind;
  step.crossings = finder.summary().crossings;
  // z is left alone while the cuts are wide; it is measured only on the tracks of tight rounds.
  const bool withZ = mySettings.alignZ && kind == TeloAlignmentFromHitsStep::Kind::kTightCuts;
  const bool settled = alignOn(tracks, withZ, pointersOf(sensors), minProb, step);
  fillChanges(before, step);
  // Converged fits alone are not enough. If they moved a sensor beyond the tolerances, the tracks
  // were found with a geometry that no longer holds, and another round has to find them again.
  step.settled = settled && step.largestShift <= mySettings.shiftTolerance &&
                 step.largestTurn <= mySettings.angleTolerance;
  return step;
}

// Splits the tracks into one set for the telescope planes and one for each sensor under test, then
// aligns the planes first and each sensor under test against them. Returns true only when every
// fit converged and every z measurement made was settled.
bool TeloAlignmentFromHits::alignOn(const std::vector<TeloTrack*>& found, bool withZ,
                                    const std::vector<TeloSensor*>& sensors, double minProb,
                                    TeloAlignmentFromHitsStep& step) {
  // The telescope planes are aligned on tracks of their own hits: the
  // sensors under test, not yet aligned, must pull on none of them. Each
  // sensor under test is aligned on the tracks through the telescope planes
  // and itself alone.
  const bool single = myUnderTestIds.size() == 1;
  // Owns the reduced tracks; the pointer lists below mix these with tracks owned by the caller, so
  // copies must last until the final fit.
  std::vector<std::unique_ptr<TeloTrack>> copies;
  std::vector<TeloTrack*> tracks;
  std::vector<std::vector<TeloTrack*>> underTestTracks(myUnderTestIds.size());
  for (TeloTrack* t : found) {
    std::vector<unsigned int> hitUnderTest;
    for (const auto& hit : t->getHits())
      if (isAmong(hit.first->id(), myUnderTestIds)) hitUnderTest.push_back(hit.first->id());
    if (hitUnderTest.empty()) {
      tracks.push_back(t);
    } else if (single) {
      copies.push_back(std::make_unique<TeloTrack>());
      t->make3HitTrack(*copies.back());
      tracks.push_back(copies.back().get());
    } else {
      copies.push_back(withoutSensors(*t, myUnderTestIds));
      tracks.push_back(copies.back().get());
    }
    for (std::size_t k = 0; k < myUnderTestIds.size(); ++k) {
      // A copy is needed only when the track also hits another sensor under test. With sensors 5
      // and 6 under test, a track hitting both goes to 5 without its hit on 6 and to 6 without its
      // hit on 5, while a track hitting 5 alone is used as it is.
      if (hitUnderTest.size() <= 1 || !isAmong(myUnderTestIds[k], hitUnderTest)) {
        underTestTracks[k].push_back(t);
        continue;
      }
      std::vector<unsigned int> others = myUnderTestIds;
      others.erase(others.begin() + static_cast<long>(k));
      copies.push_back(withoutSensors(*t, others));
      underTestTracks[k].push_back(copies.back().get());
    }
  }
  step.found = found.size();
  // The sensors under test are held during the planes' fit, as its tracks carry no hits on them.
  std::vector<unsigned int> fixed = myFixedIds;
  fixed.insert(fixed.end(), myUnderTestIds.begin(), myUnderTestIds.end());
  bool settled = align(tracks, fixed, minProb, step.kept);
  // The call stands to the left of && so that it runs even when the fit before it did not settle.
  // The same order is kept in the loop below.
  if (withZ) settled = alignZ(tracks, sensors, myAlignedIds, minProb) && settled;
  for (std::size_t k = 0; k < myUnderTestIds.size(); ++k) {
    const unsigned int id = myUnderTestIds[k];
    // Every other sensor is held, the telescope planes included, so this fit can move only the
    // sensor id.
    std::vector<unsigned int> others;
    for (const TeloSensorDescription& d : myNominal.sensors())
      if (d.id != id) others.push_back(d.id);
    unsigned long long used = 0;
    settled = align(underTestTracks[k], others, minProb, used) && settled;
    if (k == 0) step.underTest = used;
    // The list is filled only for several sensors under test; stepLine relies on its being empty
    // to choose the wording for a single one.
    if (!single) step.underTestTracks.emplace_back(id, used);
    // A tilted plane's hits lie at z that vary across it, which the z
    // measurement does not model: its z stays as described.
    if (withZ && !isTilted(myNominal.sensor(id)))
      settled = alignZ(underTestTracks[k], sensors, {id}, minProb) && settled;
  }
  return settled;
}

// The number is the position in mySteps, so in run() the prealignment is step 0 and the first
// round step 1. Each line is flushed to show progress during a long run.
void TeloAlignmentFromHits::report(std::ostream* out, const TeloAlignmentFromHitsStep& step) {
  mySteps.push_back(step);
  mySteps.back().number = static_cast<unsigned int>(mySteps.size() - 1);
  if (out) *out << stepLine(mySteps.back(), myCrossings) << "\n" << std::flush;
}

// Repeats rounds until a tight one settles, and returns false when maxSteps rounds are used up.
// Wide and tight rounds share that one budget, and a wide round never ends the stage by itself.
bool TeloAlignmentFromHits::stage(std::ostream* out, const TeloHitTable& hits, bool wide) {
  using Kind = TeloAlignmentFromHitsStep::Kind;
  for (unsigned int rounds = 0; rounds < mySettings.maxSteps; ++rounds) {
    const TeloAlignmentFromHitsStep step =
        wide ? round(Kind::kWideCuts, hits, mySettings.wideCuts, 0.0)
             : round(Kind::kTightCuts, hits, mySettings.tightCuts, mySettings.minProb);
    report(out, step);
    if (!wide && step.settled) return true;
    // Once a wide round changes little enough, all later rounds of this stage are tight; there is
    // no way back to the wide cuts.
    if (wide)
      wide = !(step.largestTurn <= mySettings.wideAngleFound &&
               step.largestShift <= mySettings.wideShiftFound);
  }
  return false;
}

void TeloAlignmentFromHits::run(std::ostream* out) {
  try {
    runSteps(out);
  } catch (...) {
    // A failed run must not leave a half-aligned geometry behind. The steps reported so far are
    // kept.
    myGeometry = myNominal;
    myConverged = false;
    throw;
  }
}

void TeloAlignmentFromHits::runSteps(std::ostream* out) {
  using Kind = TeloAlignmentFromHitsStep::Kind;
  mySteps.clear();
  myZ.clear();
  myGeometry = myNominal;
  const std::vector<TeloHitRecord>& records = myHits.hits();
  // The sample: the records of the first sampleCrossings crossings.
  myCrossings = 0;
  std::size_t sampleEnd = records.size();
  // A crossing starts wherever bx differs from the record before, so the hits of one crossing must
  // be adjacent. With sampleCrossings = 2 and bx values 5, 5, 7, 9, 9 the third crossing starts at
  // index 3, which becomes sampleEnd, and counting goes on to a total of 3.
  for (std::size_t i = 0; i < records.size(); ++i)
    if (i == 0 || records[i].bx != records[i - 1].bx) {
      if (myCrossings == mySettings.sampleCrossings) sampleEnd = i;
      ++myCrossings;
    }
  const bool sampled = sampleEnd < records.size();
  TeloHitTable sample(myHits.hasThreshold(), myHits.hasParticle(), myHits.hasCharge());
  if (sampled)
    for (std::size_t i = 0; i < sampleEnd; ++i)
      sample.add(records[i], myNominal.typeOf(records[i].sensorId));
  const TeloHitTable& first = sampled ? sample : myHits;
  TeloPrealignmentSettings pre = mySettings.prealignment;
  pre.referenceId = myFixedIds.front();
  TeloPrealignment prealignment(myNominal, first, pre);
  prealignment.run();
  myGeometry = prealignment.geometry();
  myUnmeasuredTurns.clear();
  // The later fits hold the fixed planes, so a turn that the prealignment could not measure on one
  // of them stays uncorrected. Such planes are collected for the caller; the reference is left out
  // because the others are measured against it.
  for (const TeloPrealignmentResult& r : prealignment.results())
    if (r.sensorId != myFixedIds.front() &&
        std::find(myFixedIds.begin(), myFixedIds.end(), r.sensorId) != myFixedIds.end() &&
        (r.quality != TeloPrealignmentQuality::kGood || !r.rotationMeasured))
      myUnmeasuredTurns.push_back(r);
  TeloAlignmentFromHitsStep step{};
  step.kind = Kind::kPrealignment;
  step.crossings = prealignment.crossings();
  // For this step, found counts the sensors with a good prealignment, not tracks; stepLine words
  // it accordingly.
  for (const TeloPrealignmentResult& r : prealignment.results())
    if (r.quality == TeloPrealignmentQuality::kGood) ++step.found;
  fillChanges(myNominal, step);
  report(out, step);
  if (out)
    for (const TeloPrealignmentResult& r : prealignment.results())
      if (r.quality != TeloPrealignmentQuality::kGood &&
          r.quality != TeloPrealignmentQuality::kReference)
        *out << "  sensor " << r.sensorId << " left as described: " << toString(r.quality) << "\n";

  // Wide and tight rounds run on the sample first. If there was one, tight rounds on the full
  // table follow whatever the outcome, and they alone decide convergence; otherwise the first
  // stage has already used every hit.
  myConverged = stage(out, first, true);
  if (sampled) myConverged = stage(out, myHits, false);
}

void TeloAlignmentFromHits::runOnTracks(const std::vector<TeloTrack*>& tracks) {
  mySteps.clear();
  myZ.clear();
  myUnmeasuredTurns.clear();
  myGeometry = myNominal;
  myCrossings = 0;
  try {
    TeloAlignmentFromHitsStep step{};
    step.kind = TeloAlignmentFromHitsStep::Kind::kTightCuts;
    // The tracks are not searched again here, so there is one pass without z. That is why an empty
    // sensor list will do: only alignZ reads it.
    const bool settled = alignOn(tracks, false, {}, mySettings.minProb, step);
    fillChanges(myNominal, step);
    // Unlike in round(), only the fits' convergence counts. The change from the nominal geometry
    // is the wanted result and may exceed the tolerances.
    step.settled = settled;
    report(nullptr, step);
    myConverged = settled;
  } catch (...) {
    myGeometry = myNominal;
    myConverged = false;
    throw;
  }
}

const TeloTelescope& TeloAlignmentFromHits::geometry() const { return myGeometry; }

bool TeloAlignmentFromHits::converged() const { return myConverged; }

const std::vector<TeloAlignmentFromHitsStep>& TeloAlignmentFromHits::steps() const {
  return mySteps;
}

const std::vector<unsigned int>& TeloAlignmentFromHits::fixedIds() const { return myFixedIds; }

const std::vector<TeloZMeasurement>& TeloAlignmentFromHits::zMeasurements() const { return myZ; }

const std::vector<TeloPrealignmentResult>& TeloAlignmentFromHits::unmeasuredFixedTurns() const {
  return myUnmeasuredTurns;
}

std::string TeloAlignmentFromHits::stepLine(const TeloAlignmentFromHitsStep& step,
                                            std::size_t crossings) {
  using teloReportNumbers::fixed;
  using Kind = TeloAlignmentFromHitsStep::Kind;
  std::ostringstream line;
  line << "Step " << step.number << ", ";
  if (step.kind == Kind::kPrealignment) {
    line << "prealignment: " << step.crossings << " crossings, " << step.found << " sensors moved";
  } else {
    line << (step.kind == Kind::kWideCuts ? "wide cuts" : "tight cuts");
    // Mentioned only when the round ran on a sample, which has fewer crossings than the whole
    // table.
    if (step.crossings < crossings)
      line << " on " << step.crossings << " of " << crossings << " crossings";
    line << ": " << step.found << " tracks found, " << step.kept << " kept, ";
    if (step.underTestTracks.empty()) {
      line << step.underTest << " with the sensor under test";
    } else {
      for (std::size_t k = 0; k < step.underTestTracks.size(); ++k)
        line << (k > 0 ? ", " : "") << step.underTestTracks[k].second << " with sensor under test "
             << step.underTestTracks[k].first;
    }
  }
  // Shifts are held in mm and turns in radians; a shift of 0.0123 mm is printed as 12.30 um and a
  // turn of 0.002 as 2.000 mrad.
  line << ", largest shift " << fixed(step.largestShift * kUm, 2) << " um (sensor "
       << step.shiftSensor << "), largest turn " << fixed(step.largestTurn * kMrad, 3)
       << " mrad (sensor " << step.turnSensor << ")";
  if (step.largestZ > 0) line << ", largest z change " << fixed(step.largestZ * kUm, 1) << " um";
  return line.str();
}

bool TeloAlignmentFromHits::holdsHitsTable(const std::string& fileName) {
  // A name ending in .csv is accepted without opening the file, and the comparison is
  // case-sensitive.
  if (endsWith(fileName, ".csv")) return true;
  // The file's start is checked before ROOT opens it, so a file of another kind yields a plain
  // false here.
  const TeloRootFileSniff sniff = teloSniffRootFile(fileName);
  if (!sniff.startsAsRootFile || !sniff.problem.empty()) return false;
  TeloRootQuiet quiet;
  std::unique_ptr<TFile> file(TFile::Open(fileName.c_str(), "READ"));
  if (!file || file->IsZombie()) return false;
  // Only the presence of a key with this name is tested, not the type or content of the object
  // stored under it.
  return file->GetListOfKeys()->FindObject("teloHits") != nullptr;
}
