// The alignment: known misalignments found again from straight tracks.
#include <gtest/gtest.h>

#include <TRandom3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "TeloAlignment.h"
#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloTelescope.h"
#include "TeloTestSupport.h"
#include "TeloTrack.h"

namespace {

// One mrad is 0.001 * 180 / pi, about 0.0573 degrees, so 10 * kMrad is about 0.573 degrees. Angles
// in the descriptions are in degrees.
constexpr double kMrad = 0.18 / 3.141592653589793;  // degrees per mrad

// The simulated telescope: z = 0, 50, 100, 150 mm, the second turned by 90
// degrees and the third, under test, by 180.
TeloTelescope nominalTelescope() {
  std::vector<TeloSensorDescription> s;
  const double z[4] = {0, 50, 100, 150}, angle[4] = {0, 90, 180, 0};
  const double r = TeloTelescope::defaultResolution();
  // Ids count from 1 while the positions in the list count from 0: s[2] below is sensor 3.
  for (unsigned int i = 0; i < 4; ++i)
    s.push_back({i + 1, z[i], angle[i], {0.0, 0.0}, TeloSensorRole::kTelescope, {r, r}});
  s[2].role = TeloSensorRole::kUnderTest;
  return TeloTelescope(s);
}

// Straight tracks from a Gaussian beam (2 mm, 1 mrad) through the sensors
// placed as truth says, recorded as pixel hits on sensors placed as the
// nominal description says; tracks that cross a dead area are not kept.
struct SimulatedRun {
  std::vector<std::unique_ptr<TeloSensor>> recorded;
  std::vector<std::unique_ptr<TeloTrack>> tracks;

  SimulatedRun(const TeloTelescope& nominal, const TeloTelescope& truth, std::size_t count,
               unsigned int seed)
      : recorded(nominal.makeSensors()) {
    const std::vector<std::unique_ptr<TeloSensor>> real = truth.makeSensors();
    TRandom3 random(seed);
    while (tracks.size() < count) {
      const double x0 = random.Gaus(0.0, 2.0), y0 = random.Gaus(0.0, 2.0);
      const double sx = random.Gaus(0.0, 1e-3), sy = random.Gaus(0.0, 1e-3);
      TeloHitMap hits;
      for (std::size_t i = 0; i < real.size(); ++i) {
        // Where the line meets the sensor's plane, tilted or not.
        const TeloPoint3 crossing = real[i]->crossing(x0, sx, y0, sy);
        const TeloPoint p(crossing.x, crossing.y);
        if (real[i]->isDeadArea(p)) break;
        TeloPixelHit pixel;
        real[i]->convertPhysicalToHit(p, pixel);
        hits[recorded[i].get()] = pixel;
      }
      if (hits.size() == real.size())
        tracks.push_back(std::make_unique<TeloTrack>(0, hits, recorded[2].get(), 0));
    }
  }

  std::vector<TeloTrack*> trackList() const {
    std::vector<TeloTrack*> list;
    for (const auto& t : tracks) list.push_back(t.get());
    return list;
  }
};

// The root mean square is taken about zero, not about the mean, so an offset widens it as well.
// The list must not be empty, since its size is the divisor.
double rmsOf(const std::vector<TeloPoint>& residuals, bool y) {
  double sum = 0;
  for (const TeloPoint& r : residuals) sum += y ? r.second * r.second : r.first * r.first;
  return std::sqrt(sum / static_cast<double>(residuals.size()));
}

double meanOf(const std::vector<TeloPoint>& residuals, bool y) {
  double sum = 0;
  for (const TeloPoint& r : residuals) sum += y ? r.second : r.first;
  return sum / static_cast<double>(residuals.size());
}

}  // namespace

// Shifts up to 0.5 mm and rotations up to 10 mrad on the two inner sensors
// (one turned by 90 degrees), and a shift of the outer fixed sensor 4: the
// alignment finds the truth relative to the frame of sensors 1 and 4.
TEST(Alignment, FindsKnownMisalignmentsRelativeToTheFixedSensors) {
  const TeloTelescope nominal = nominalTelescope();
  const std::vector<TeloSensorMisalignment> misalignments{
      {2, {0.5, -0.3}, 10 * kMrad}, {3, {-0.2, 0.45}, -7 * kMrad}, {4, {0.02, 0.01}, 0.0}};
  const TeloTelescope truth = nominal.misalignedBy(misalignments);
  const SimulatedRun run(nominal, truth, 20000, 11);

  TeloAlignment alignment(nominal, run.trackList(), TeloAlignmentSettings());
  EXPECT_EQ(alignment.fixedIds(), (std::vector<unsigned int>{1, 4}));
  EXPECT_EQ(alignment.alignedIds(), (std::vector<unsigned int>{2, 3}));
  alignment.run();
  EXPECT_TRUE(alignment.converged());
  const TeloTelescope& found = alignment.geometry();

  for (unsigned int id : {2u, 3u}) {
    SCOPED_TRACE("sensor " + std::to_string(id));
    const TeloSensorDescription& t = truth.sensor(id);
    // Fixed sensor 4 is shifted by (0.02, 0.01): the frame tilts with it.
    const double frame = t.z / 150.0;
    // The frame correction at z = 50 is a third of sensor 4's shift: 0.02 / 3, about 0.0067 mm in
    // x. At z = 100 it is about 0.0133 mm. Both exceed the 0.005 mm tolerance, so a result without
    // this tilt would fail in x.
    EXPECT_NEAR(found.sensor(id).shift.first, t.shift.first - 0.02 * frame, 0.005);
    EXPECT_NEAR(found.sensor(id).shift.second, t.shift.second - 0.01 * frame, 0.005);
    EXPECT_NEAR(found.sensor(id).angleDeg, t.angleDeg, 0.5 * kMrad);
  }
  // Fixed sensors must keep their nominal values exactly, hence the comparison without a
  // tolerance, although the true sensor 4 is shifted.
  EXPECT_EQ(found.sensor(1).shift, nominal.sensor(1).shift);
  EXPECT_EQ(found.sensor(4).angleDeg, nominal.sensor(4).angleDeg);

  // Residuals as narrow as those of a perfectly aligned run, and centred.
  const SimulatedRun perfect(nominal, nominal, 20000, 11);
  // This alignment is never run: residuals() takes the geometry as an argument, so the nominal one
  // can be evaluated directly. The shared seed makes both samples come from the same sequence of
  // lines, which keeps the comparison of widths close.
  const TeloAlignment aligned(nominal, perfect.trackList(), TeloAlignmentSettings());
  for (unsigned int id : {2u, 3u}) {
    SCOPED_TRACE("sensor " + std::to_string(id));
    const std::vector<TeloPoint> after = alignment.residuals(found, id, 0.0);
    const std::vector<TeloPoint> ideal = aligned.residuals(nominal, id, 0.0);
    for (bool y : {false, true}) {
      EXPECT_NEAR(rmsOf(after, y) / rmsOf(ideal, y), 1.0, 0.1);
      EXPECT_NEAR(meanOf(after, y), 0.0, 0.002);
    }
  }
  // Shows that the misalignment was visible at the start: with sensor 2 off by 0.5 mm in x, its
  // mean residual in the nominal geometry must be far from zero. Otherwise the centred residuals
  // above would prove little.
  const std::vector<TeloPoint> before = alignment.residuals(nominal, 2, 0.0);
  EXPECT_GT(std::fabs(meanOf(before, false)), 0.3);
}

// Every residual is the track's own unbiased residual in that geometry.
TEST(Alignment, ResidualsAreTheTracksUnbiasedResiduals) {
  const TeloTelescope nominal = nominalTelescope();
  const TeloTelescope moved = nominal.misalignedBy({{2, {0.1, 0.2}, 1.0}});
  const SimulatedRun run(nominal, nominal, 50, 3);
  const TeloAlignment alignment(nominal, run.trackList(),
                                TeloAlignmentSettings{{}, 10, 0.01, 1e-4, 1e-5, 1});
  // A track computes from its sensors' present geometry, so moving the recorded sensors puts its
  // own residuals into the geometry that residuals() is given below.
  moved.applyTo(
      {run.recorded[0].get(), run.recorded[1].get(), run.recorded[2].get(), run.recorded[3].get()});
  const std::vector<TeloPoint> residuals = alignment.residuals(moved, 2, 0.0);
  ASSERT_EQ(residuals.size(), 50u);
  // Comparing by index also requires one residual for each track, in the order of the track list.
  // The tolerance leaves room for rounding only.
  for (std::size_t k = 0; k < 50; ++k) {
    const TeloPoint own = run.tracks[k]->unbiasedResidual(run.recorded[1].get());
    EXPECT_NEAR(residuals[k].first, own.first, 1e-12);
    EXPECT_NEAR(residuals[k].second, own.second, 1e-12);
  }
}

TEST(Alignment, StepsReportEachSensorAndStopAtTheLimit) {
  const TeloTelescope nominal = nominalTelescope();
  const TeloTelescope truth = nominal.misalignedBy({{2, {0.2, 0.1}, 5 * kMrad}});
  const SimulatedRun run(nominal, truth, 2000, 5);
  TeloAlignmentSettings settings;
  // With three sensors fixed, each iteration reports a single step, which makes the number of
  // steps below predictable.
  settings.fixedIds = {1, 3, 4};
  settings.maxIterations = 1;
  TeloAlignment alignment(nominal, run.trackList(), settings);
  alignment.run();
  EXPECT_FALSE(alignment.converged());  // one fine step cannot reach 0.1 um
  const std::vector<TeloAlignmentStep>& steps = alignment.steps();
  ASSERT_EQ(steps.size(), 2u);  // the coarse step and one fine step, sensor 2 only
  EXPECT_EQ(steps[0].iteration, 0u);
  EXPECT_EQ(steps[0].sensorId, 2u);
  EXPECT_NEAR(steps[0].shiftChange.first, 0.2, 0.01);
  EXPECT_NEAR(steps[0].meanResidual.second, 0.1, 0.01);
  // The coarse step changes the shift alone; the rotation is left to the fine step.
  EXPECT_EQ(steps[0].angleChange, 0.0);
  EXPECT_EQ(steps[1].iteration, 1u);
  // Step angles are in radians: the 5 * kMrad degrees given above are 5e-3 here.
  EXPECT_NEAR(steps[1].angleChange, 5e-3, 0.5e-3);
  EXPECT_LE(steps[1].tracks, steps[0].tracks);
  EXPECT_NEAR(alignment.geometry().sensor(2).shift.first, 0.2, 0.005);
}

TEST(Alignment, RefusesInputThatLeavesNothingToAlign) {
  const TeloTelescope nominal = nominalTelescope();
  const SimulatedRun run(nominal, nominal, 150, 7);
  TeloSensor stranger(9, 75.0, 0.0);
  TeloTrack strangers(
      0, {{&stranger, {5, 5}}, {run.recorded[0].get(), {5, 5}}, {run.recorded[1].get(), {5, 5}}},
      nullptr, 0);
  struct Case {
    TeloAlignmentSettings settings;
    bool withStranger;
    std::string error;
  };
  const auto fixing = [](std::vector<unsigned int> ids) {
    TeloAlignmentSettings s;
    s.fixedIds = ids;
    return s;
  };
  TeloAlignmentSettings fewTracks;
  fewTracks.minTracks = 151;
  TeloAlignmentSettings badProb;
  badProb.minProb = 1.0;
  TeloAlignmentSettings badError;
  badError.clusterErrors = {{0.01, 0.01}, {0.005, 0.0}};
  const std::vector<Case> cases{
      {fixing({1, 7}), false, "alignment: fixed sensor 7 is not in the telescope description"},
      {fixing({1, 1}), false, "alignment: fixed sensor 1 is named twice"},
      {fixing({2}), false, "alignment: two fixed sensors at different z pin the frame; 1 fixed"},
      {fixing({1, 2, 3, 4}), false, "alignment: all 4 sensors are fixed: none is left to align"},
      {fewTracks, false,
       "alignment: sensor 2 has 150 tracks of three hits or more in the track file, fewer than "
       "the 151 needed"},
      {badProb, false,
       "alignment: the least chi-square probability must lie in [0, 1), not 1.000000"},
      {badError, false, "alignment: the cluster errors of sensor 1 must be positive and finite"},
      {TeloAlignmentSettings(), true,
       "alignment: a track has a hit on sensor 9, which is not in the telescope description"},
  };
  for (const Case& c : cases) {
    std::vector<TeloTrack*> tracks = run.trackList();
    if (c.withStranger) tracks.push_back(&strangers);
    EXPECT_EQ(teloErrorOf([&] { TeloAlignment(nominal, tracks, c.settings); }), c.error);
  }
}

// A sensor of the fine type tilted by 30 degrees about y (its local x seen
// shortened by cos 30 along the beam, its hits at z that vary across it)
// and a telescope plane of the fine type: both found in shift and angle,
// the tilt and the type kept.
TEST(Alignment, FindsTiltedSensorsOfAnyType) {
  std::vector<TeloSensorDescription> sensors = nominalTelescope().sensors();
  sensors[1].type = "fine";
  sensors[2].type = "fine";
  sensors[2].tiltDeg = {0.0, 30.0};
  const TeloTelescope nominal(sensors, {}, {fineSensorType()});
  const TeloTelescope truth =
      nominal.misalignedBy({{2, {0.05, -0.08}, 2 * kMrad}, {3, {-0.3, 0.2}, -4 * kMrad}});
  const SimulatedRun run(nominal, truth, 20000, 17);
  TeloAlignment alignment(nominal, run.trackList(), TeloAlignmentSettings());
  alignment.run();
  EXPECT_TRUE(alignment.converged());
  const TeloTelescope& found = alignment.geometry();
  for (unsigned int id : {2u, 3u}) {
    SCOPED_TRACE("sensor " + std::to_string(id));
    const TeloSensorDescription& t = truth.sensor(id);
    EXPECT_NEAR(found.sensor(id).shift.first, t.shift.first, 0.001);
    EXPECT_NEAR(found.sensor(id).shift.second, t.shift.second, 0.001);
    EXPECT_NEAR(found.sensor(id).angleDeg, t.angleDeg, 0.1 * kMrad);
    EXPECT_EQ(found.sensor(id).type, "fine");
    EXPECT_EQ(found.sensor(id).tiltDeg, t.tiltDeg);
  }
  EXPECT_EQ(found.types().size(), 1u);
}

TEST(Alignment, AFailedRunLeavesTheGeometryAsItWas) {
  const TeloTelescope nominal = nominalTelescope();
  const TeloTelescope truth = nominal.misalignedBy({{2, {0.2, 0.1}, 0.0}});
  const SimulatedRun run(nominal, truth, 300, 9);
  TeloAlignmentSettings settings;
  settings.minProb = 0.999;  // hardly a track passes the cut
  // The 300 tracks satisfy this minimum when the alignment is constructed, so the refusal comes
  // only in run(), once the probability cut has reduced them.
  settings.minTracks = 200;
  TeloAlignment alignment(nominal, run.trackList(), settings);
  // rfind with position 0 matches only at the start of the text, so a result of 0 means that the
  // message begins this way. The number of tracks left after the cut is not pinned down.
  EXPECT_EQ(teloErrorOf([&] { alignment.run(); }).rfind("alignment: sensor 2 has ", 0), 0u);
  // After the failure the geometry still has sensor 2 at its nominal zero shift, and no step is
  // reported for the abandoned run.
  EXPECT_EQ(alignment.geometry().sensor(2).shift, TeloPoint(0.0, 0.0));
  EXPECT_TRUE(alignment.steps().empty());
}

// The chi-square cut takes each track's own degrees of freedom, its hits
// less two: of tracks with four hits and with three (the hit on sensor 3
// taken away), those whose residuals are given are exactly those whose own
// fit, with the track error of their sensors, passes in x and in y.
TEST(Alignment, TheChiSquareCutTakesEachTracksOwnDegreesOfFreedom) {
  const TeloTelescope nominal = nominalTelescope();
  SimulatedRun run(nominal, nominal, 400, 13);
  TeloSensor* const third = run.recorded[2].get();
  for (std::size_t k = 1; k < run.tracks.size(); k += 2) {
    TeloHitMap hits = run.tracks[k]->getHits();
    hits.erase(third);
    run.tracks[k] = std::make_unique<TeloTrack>(0, hits, third, 0);
  }
  constexpr double kMinProb = 0.2;
  std::vector<TeloPoint> expected;
  std::size_t kept[2] = {0, 0};  // of three hits, of four
  for (const auto& track : run.tracks) {
    std::vector<unsigned int> ids;
    for (const auto& hit : track->getHits()) ids.push_back(hit.first->id());
    track->setTrackError(nominal.trackError(ids));
    const TeloTrackFit fit = track->fit();
    if (fit.chiSqProbX < kMinProb || fit.chiSqProbY < kMinProb) continue;
    ++kept[track->getHits().size() - 3];
    expected.push_back(track->unbiasedResidual(run.recorded[1].get()));
  }
  // Both kinds are cut, and both kept.
  for (std::size_t fourHits : {0, 1}) {
    EXPECT_GT(kept[fourHits], 40u) << fourHits;
    EXPECT_LT(kept[fourHits], 160u) << fourHits;
  }
  const TeloAlignment alignment(nominal, run.trackList(),
                                TeloAlignmentSettings{{}, 10, kMinProb, 1e-4, 1e-5, 1});
  const std::vector<TeloPoint> residuals = alignment.residuals(nominal, 2, kMinProb);
  ASSERT_EQ(residuals.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(residuals[k].first, expected[k].first, 1e-12) << k;
    EXPECT_NEAR(residuals[k].second, expected[k].second, 1e-12) << k;
  }
}

// The alignment ends only when a step moves no sensor beyond any
// tolerance: with the first fine step moving the sensor beyond the
// tolerance in one of angle, x or y only, the alignment waits for that one
// to settle.
TEST(Alignment, ConvergenceWaitsForTheAngleAndForEachShift) {
  const TeloTelescope nominal = nominalTelescope();
  enum Beyond { kAngle, kX, kY };
  struct Case {
    const char* name;
    double angleMrad;  // of sensor 2, shifted by (0.2, 0.1) mm
    double shiftTolerance, angleTolerance;
    Beyond beyond;
  };
  // After the coarse step, the first fine step moves sensor 2 by
  // (-2.8, -3.1) um and 4.7 mrad when it is turned by 5 mrad, and by
  // (-3.0, 2.1) um when it is turned by -5 mrad.
  const Case cases[] = {
      {"angle", 5, 10.0, 1e-5, kAngle}, {"y", 5, 3e-3, 10.0, kY}, {"x", -5, 2.5e-3, 10.0, kX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TeloTelescope truth = nominal.misalignedBy({{2, {0.2, 0.1}, c.angleMrad * kMrad}});
    const SimulatedRun run(nominal, truth, 2000, 5);
    TeloAlignmentSettings settings;
    settings.fixedIds = {1, 3, 4};
    settings.shiftTolerance = c.shiftTolerance;
    settings.angleTolerance = c.angleTolerance;
    TeloAlignment alignment(nominal, run.trackList(), settings);
    alignment.run();
    const std::vector<TeloAlignmentStep>& steps = alignment.steps();
    ASSERT_GE(steps.size(), 2u);
    const auto beyond = [&](const TeloAlignmentStep& step) {
      return std::vector<bool>{std::fabs(step.angleChange) > c.angleTolerance,
                               std::fabs(step.shiftChange.first) > c.shiftTolerance,
                               std::fabs(step.shiftChange.second) > c.shiftTolerance};
    };
    std::vector<bool> onlyThisOne(3, false);
    onlyThisOne[c.beyond] = true;
    EXPECT_EQ(beyond(steps[1]), onlyThisOne);
    ASSERT_GE(steps.size(), 3u);  // the coarse step and at least two fine steps
    EXPECT_EQ(beyond(steps.back()), std::vector<bool>(3, false));
    EXPECT_TRUE(alignment.converged());
  }
}

// Tracks of single pixels are fitted unweighted: the alignment of such a
// run (sensors turned by 90 and 180 degrees, a chi-square cut) keeps the
// bits it had before hits were weighted by their clusters.
TEST(Alignment, SinglePixelTracksKeepTheUnweightedResultsBitForBit) {
  const TeloTelescope nominal = nominalTelescope();
  const TeloTelescope truth =
      nominal.misalignedBy({{2, {0.05, -0.03}, 3 * kMrad}, {3, {-0.02, 0.04}, -2 * kMrad}});
  const SimulatedRun run(nominal, truth, 3000, 21);
  TeloAlignmentSettings settings;
  settings.minProb = 0.01;
  TeloAlignment alignment(nominal, run.trackList(), settings);
  alignment.run();
  const TeloTelescope& found = alignment.geometry();
  EXPECT_EQ(found.sensor(2).shift, TeloPoint(0x1.990ab7e2c8077p-5, -0x1.eec053f2ad47ep-6));
  EXPECT_EQ(found.sensor(2).angleDeg, 0x1.68b9c449a222fp+6);
  EXPECT_EQ(found.sensor(3).shift, TeloPoint(-0x1.4d3ef5e83a1cbp-6, 0x1.49ea99e4432a2p-5));
  EXPECT_EQ(found.sensor(3).angleDeg, 0x1.67cede423edf6p+7);
}

namespace {

// A run of clusters: straight tracks through sensors placed as truth says,
// each crossing making a uniform square charge cloud cloudMm wide, centred
// on it, that fires every pixel it overlaps. A cluster two pixels wide is
// measured at the border of its pixels, a single pixel at its centre, so
// that the true errors are cloud / sqrt(12) for two pixels and (pitch -
// cloud) / sqrt(12) for one. Crossings on the outermost pixels of a region
// or of the central band are left out with their tracks.
struct ClusterRun {
  std::vector<std::unique_ptr<TeloSensor>> recorded;
  std::vector<std::unique_ptr<TeloTrack>> tracks;

  ClusterRun(const TeloTelescope& nominal, const TeloTelescope& truth, double cloudMm,
             std::size_t count, unsigned int seed)
      : recorded(nominal.makeSensors()) {
    const std::vector<std::unique_ptr<TeloSensor>> real = truth.makeSensors();
    constexpr double kPitch = TeloSensor::kPitchMm;
    const double inner = (kPitch - cloudMm) / 2;
    TRandom3 random(seed);
    while (tracks.size() < count) {
      const double x0 = random.Gaus(0.0, 1.5), y0 = random.Gaus(0.0, 1.5);
      const double sx = random.Gaus(0.0, 1e-3), sy = random.Gaus(0.0, 1e-3);
      auto track = std::make_unique<TeloTrack>(0, TeloHitMap(), nullptr, 0);
      TeloHitMap hits;
      std::vector<std::pair<TeloPoint, TeloClusterShape>> measured;
      for (std::size_t i = 0; i < real.size(); ++i) {
        const double z = real[i]->zPosition();
        TeloPixelHit pixel;
        TeloPoint offset;
        if (!real[i]->findPixel(TeloPoint(x0 + sx * z, y0 + sy * z), pixel, offset)) break;
        const int column = pixel.first % TeloSensor::kColumnsPerRegion, row = pixel.second;
        if (column == 0 || column == TeloSensor::kColumnsPerRegion - 1 || row == 0 ||
            row == TeloSensor::kRows - 1 || row == TeloSensor::kFirstUpperRow - 1 ||
            row == TeloSensor::kFirstUpperRow)
          break;
        TeloPoint centre;
        real[i]->convertHitToLocal(pixel, centre);
        TeloClusterShape shape;
        TeloPoint position = centre;
        if (std::fabs(offset.first) > inner) {
          shape.columns = 2;
          position.first += std::copysign(kPitch / 2, offset.first);
        }
        if (std::fabs(offset.second) > inner) {
          shape.rows = 2;
          position.second += std::copysign(kPitch / 2, offset.second);
        }
        shape.size = shape.columns * shape.rows;
        hits[recorded[i].get()] = pixel;
        measured.emplace_back(position, shape);
      }
      if (hits.size() != real.size()) continue;
      track->setHits(hits);
      for (std::size_t i = 0; i < real.size(); ++i) {
        track->setLocalPosition(recorded[i].get(), measured[i].first);
        if (measured[i].second.size > 1)
          track->setClusterShape(recorded[i].get(), measured[i].second);
      }
      tracks.push_back(std::move(track));
    }
  }

  std::vector<TeloTrack*> trackList() const {
    std::vector<TeloTrack*> list;
    for (const auto& t : tracks) list.push_back(t.get());
    return list;
  }
};

// Five planes, the second turned by 90 degrees and the fourth by 180, the
// outer two fixed.
TeloTelescope fivePlanes(const std::vector<TeloPoint>& clusterErrors) {
  std::vector<TeloSensorDescription> s;
  const double z[5] = {0, 30, 70, 120, 160}, angle[5] = {0, 90, 0, 180, 0};
  const double r = TeloTelescope::defaultResolution();
  for (unsigned int i = 0; i < 5; ++i)
    s.push_back({i + 1, z[i], angle[i], {0.0, 0.0}, TeloSensorRole::kTelescope, {r, r}});
  s[2].role = TeloSensorRole::kUnderTest;
  for (TeloSensorDescription& d : s) d.clusterErrors = clusterErrors;
  return TeloTelescope(s);
}

const std::vector<TeloSensorMisalignment> kInnerMisalignments{{2, {0.03, -0.02}, 2 * kMrad},
                                                              {3, {-0.04, 0.025}, -3 * kMrad},
                                                              {4, {0.02, 0.035}, 1.5 * kMrad}};

// Largest distance of the found shifts (mm) and angles (rad) from the
// truth, over the inner planes.
std::pair<double, double> worstOf(const TeloTelescope& found, const TeloTelescope& truth) {
  double shift = 0, angle = 0;
  for (unsigned int id : {2u, 3u, 4u}) {
    shift = std::max({shift, std::fabs(found.sensor(id).shift.first - truth.sensor(id).shift.first),
                      std::fabs(found.sensor(id).shift.second - truth.sensor(id).shift.second)});
    angle = std::max(angle, std::fabs(found.sensor(id).angleDeg - truth.sensor(id).angleDeg) *
                                3.141592653589793 / 180);
  }
  return {shift, angle};
}

}  // namespace

// With a cloud of 0.3 pitch, 30 % of the crossings share in each direction
// and are measured more than twice as well as the singles. Weighted by
// their clusters' true errors, the hits give the truth within 1 um and 0.1
// mrad; and over 24 smaller runs the alignment lies nearer the truth than
// with every hit at pitch / sqrt(12) (measured: the root mean square of the
// shift errors 0.90 of the unweighted one, of the angle errors 0.85, the
// same over 40 runs).
TEST(Alignment, ClusterErrorsWeighTheHitsOfClusters) {
  constexpr double kPitch = TeloSensor::kPitchMm, kCloud = 0.3 * kPitch;
  const double single = (kPitch - kCloud) / std::sqrt(12.0), shared = kCloud / std::sqrt(12.0);
  const std::vector<TeloPoint> trueErrors{{single, single}, {shared, shared}};
  const TeloTelescope nominal = fivePlanes(trueErrors);
  const TeloTelescope truth = nominal.misalignedBy(kInnerMisalignments);
  {
    const ClusterRun run(nominal, truth, kCloud, 40000, 17);
    TeloAlignment alignment(nominal, run.trackList(), TeloAlignmentSettings());
    alignment.run();
    EXPECT_TRUE(alignment.converged());
    const std::pair<double, double> worst = worstOf(alignment.geometry(), truth);
    EXPECT_LT(worst.first, 1e-3);
    EXPECT_LT(worst.second, 0.1e-3);
  }
  const std::vector<TeloPoint> onePitch{{kPitch / std::sqrt(12.0), kPitch / std::sqrt(12.0)}};
  // Steps end far below the statistical errors.
  TeloAlignmentSettings fine;
  fine.shiftTolerance = 1e-6;
  fine.angleTolerance = 1e-7;
  fine.maxIterations = 100;
  double weighted[2] = {0, 0}, unweighted[2] = {0, 0};
  for (unsigned int seed = 1; seed <= 24; ++seed) {
    const ClusterRun run(nominal, truth, kCloud, 3000, 100 + seed);
    for (bool weigh : {true, false}) {
      TeloAlignment alignment(weigh ? nominal : fivePlanes(onePitch), run.trackList(), fine);
      alignment.run();
      double* sums = weigh ? weighted : unweighted;
      for (unsigned int id : {2u, 3u, 4u}) {
        const TeloSensorDescription& f = alignment.geometry().sensor(id);
        const TeloSensorDescription& t = truth.sensor(id);
        sums[0] += std::pow(f.shift.first - t.shift.first, 2) +
                   std::pow(f.shift.second - t.shift.second, 2);
        sums[1] += std::pow(f.angleDeg - t.angleDeg, 2);
      }
    }
  }
  EXPECT_LT(std::sqrt(weighted[0] / unweighted[0]), 0.95);
  EXPECT_LT(std::sqrt(weighted[1] / unweighted[1]), 0.92);
}

// The errors measured from the residuals of an aligned run, by width, lie
// within 10 % of the generator's: for clouds of 0.3 and 0.6 pitch, starting
// from the defaults.
TEST(Alignment, MeasuresTheClusterErrorsByWidth) {
  constexpr double kPitch = TeloSensor::kPitchMm;
  for (double cloud : {0.3 * kPitch, 0.6 * kPitch}) {
    SCOPED_TRACE(cloud);
    const TeloTelescope nominal = fivePlanes({});
    const TeloTelescope truth = nominal.misalignedBy(kInnerMisalignments);
    const ClusterRun run(nominal, truth, cloud, 20000, 29);
    TeloAlignment alignment(nominal, run.trackList(), TeloAlignmentSettings());
    alignment.run();
    const TeloClusterErrorMeasurement m =
        alignment.measureClusterErrors(alignment.geometry(), {1, 2, 4, 5});
    const double single = (kPitch - cloud) / std::sqrt(12.0), shared = cloud / std::sqrt(12.0);
    for (bool y : {false, true}) {
      const auto of = [y](const TeloPoint& p) { return y ? p.second : p.first; };
      EXPECT_NEAR(of(m.errors[0]) / single, 1.0, 0.1) << y;
      EXPECT_NEAR(of(m.errors[1]) / shared, 1.0, 0.1) << y;
    }
    EXPECT_EQ(m.hits[2], std::make_pair(0ul, 0ul));  // no cluster is three wide
    EXPECT_EQ(m.measured[2], std::make_pair(false, false));
    EXPECT_EQ(m.measured[1], std::make_pair(true, true));

    // Into the description of the measured planes: widths 1 and 2 as
    // measured, three and more as the default for two; a description file
    // keeps them bit for bit.
    const TeloTelescope measured =
        TeloAlignment::withClusterErrors(alignment.geometry(), {1, 2, 4, 5}, m);
    const double two = kPitch / (2 * std::sqrt(12.0));
    const std::vector<TeloPoint> table{m.errors[0], m.errors[1], {two, two}};
    for (unsigned int id : {1u, 2u, 4u, 5u}) EXPECT_EQ(measured.sensor(id).clusterErrors, table);
    EXPECT_TRUE(measured.sensor(3).clusterErrors.empty());
    EXPECT_EQ(measured.sensor(2).shift, alignment.geometry().sensor(2).shift);
    const std::string file = teloTempDir() + "/measured.toml";
    measured.writeFile(file);
    EXPECT_EQ(TeloTelescope::readFile(file).sensor(4).clusterErrors, table);
  }
  EXPECT_EQ(teloErrorOf([] {
              TeloAlignment::withClusterErrors(fivePlanes({}), {6}, TeloClusterErrorMeasurement());
            }),
            "alignment: sensor 6 is not in the telescope description");
}

// The aligned geometry keeps the description's masks and cluster errors.
TEST(Alignment, TheAlignedGeometryKeepsTheMasksAndTheClusterErrors) {
  std::vector<TeloSensorDescription> sensors = nominalTelescope().sensors();
  sensors[1].clusterErrors = {{0.012, 0.011}, {0.005, 0.004}};
  const TeloTelescope nominal(sensors, {TeloPixelMask{3, {{10, 20}}, {100}, {}}});
  const SimulatedRun run(nominal, nominal.misalignedBy({{2, {0.02, 0.01}, 0.0}}), 500, 3);
  TeloAlignmentSettings settings;
  settings.minTracks = 50;
  TeloAlignment alignment(nominal, run.trackList(), settings);
  alignment.run();
  const TeloTelescope& found = alignment.geometry();
  ASSERT_EQ(found.masks().size(), 1u);
  EXPECT_EQ(found.masks()[0].sensorId, 3u);
  EXPECT_TRUE(found.isMasked(3, 10, 20));
  EXPECT_TRUE(found.isMasked(3, 100, 7));
  EXPECT_EQ(found.sensor(2).clusterErrors, sensors[1].clusterErrors);
  EXPECT_TRUE(found.sensor(1).clusterErrors.empty());
}
