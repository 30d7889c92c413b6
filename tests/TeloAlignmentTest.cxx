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
#include "TeloTrack.h"

namespace {

constexpr double kMrad = 0.18 / 3.141592653589793;  // degrees per mrad

// The simulated telescope: z = 0, 50, 100, 150 mm, the second turned by 90
// degrees and the third, under test, by 180.
TeloTelescope nominalTelescope() {
  std::vector<TeloSensorDescription> s;
  const double z[4] = {0, 50, 100, 150}, angle[4] = {0, 90, 180, 0};
  const double r = TeloTelescope::defaultResolution();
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
        const double z = real[i]->zPosition();
        const TeloPoint p(x0 + sx * z, y0 + sy * z);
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
    EXPECT_NEAR(found.sensor(id).shift.first, t.shift.first - 0.02 * frame, 0.005);
    EXPECT_NEAR(found.sensor(id).shift.second, t.shift.second - 0.01 * frame, 0.005);
    EXPECT_NEAR(found.sensor(id).angleDeg, t.angleDeg, 0.5 * kMrad);
  }
  EXPECT_EQ(found.sensor(1).shift, nominal.sensor(1).shift);
  EXPECT_EQ(found.sensor(4).angleDeg, nominal.sensor(4).angleDeg);

  // Residuals as narrow as those of a perfectly aligned run, and centred.
  const SimulatedRun perfect(nominal, nominal, 20000, 11);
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
  moved.applyTo(
      {run.recorded[0].get(), run.recorded[1].get(), run.recorded[2].get(), run.recorded[3].get()});
  const std::vector<TeloPoint> residuals = alignment.residuals(moved, 2, 0.0);
  ASSERT_EQ(residuals.size(), 50u);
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
  EXPECT_EQ(steps[0].angleChange, 0.0);
  EXPECT_EQ(steps[1].iteration, 1u);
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
      {TeloAlignmentSettings(), true,
       "alignment: a track has a hit on sensor 9, which is not in the telescope description"},
  };
  for (const Case& c : cases) {
    std::vector<TeloTrack*> tracks = run.trackList();
    if (c.withStranger) tracks.push_back(&strangers);
    EXPECT_EQ(teloErrorOf([&] { TeloAlignment(nominal, tracks, c.settings); }), c.error);
  }
}

// The fit places hits at their sensors' z on the built-in matrix.
TEST(Alignment, RefusesTiltedAndTypedSensors) {
  const TeloTelescope nominal = nominalTelescope();
  const SimulatedRun run(nominal, nominal, 150, 7);
  std::vector<TeloSensorDescription> tilted = nominal.sensors();
  tilted[1].tiltDeg = {0.0, 10.0};
  EXPECT_EQ(teloErrorOf([&] { TeloAlignment(TeloTelescope(tilted), run.trackList(), {}); }),
            "alignment: sensor " + std::to_string(tilted[1].id) +
                " is tilted; untilted sensors only can be aligned");
  TeloSensorTypeDescription fine;
  fine.name = "fine";
  fine.columns = 1024;
  fine.rows = 512;
  fine.pitchMm = {0.02, 0.02};
  fine.thicknessMm = 0.05;
  std::vector<TeloSensorDescription> typed = nominal.sensors();
  typed[2].type = "fine";
  EXPECT_EQ(
      teloErrorOf([&] { TeloAlignment(TeloTelescope(typed, {}, {fine}), run.trackList(), {}); }),
      "alignment: sensor " + std::to_string(typed[2].id) +
          " is of type \"fine\"; sensors of the built-in type only can be aligned");
}

TEST(Alignment, AFailedRunLeavesTheGeometryAsItWas) {
  const TeloTelescope nominal = nominalTelescope();
  const TeloTelescope truth = nominal.misalignedBy({{2, {0.2, 0.1}, 0.0}});
  const SimulatedRun run(nominal, truth, 300, 9);
  TeloAlignmentSettings settings;
  settings.minProb = 0.999;  // hardly a track passes the cut
  settings.minTracks = 200;
  TeloAlignment alignment(nominal, run.trackList(), settings);
  EXPECT_EQ(teloErrorOf([&] { alignment.run(); }).rfind("alignment: sensor 2 has ", 0), 0u);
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
