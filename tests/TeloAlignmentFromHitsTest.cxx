// The alignment of a telescope from a hits table alone: the setups it
// refuses, the line of each step, and how it tells a hits table from a
// track file; two sensors under test, one tilted, aligned on hits of a small
// generator of straight lines. The alignment is checked against Telo's own
// simulated truth in tests/python/test_alignment_from_hits.py and
// tests/python/test_six_plane_alignment.py.
#include <TFile.h>
#include <TNamed.h>
#include <TRandom3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TeloHitTable.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTestSupport.h"
#include "analysis/TeloAlignmentFromHits.h"

namespace {

TeloSensorDescription plane(unsigned int id, double z,
                            TeloSensorRole role = TeloSensorRole::kTelescope) {
  return {id, z, 0.0, {0.0, 0.0}, role, {0.0144, 0.0144}};
}

TeloSensorDescription tilted(TeloSensorDescription sensor, TeloPoint tiltDeg) {
  sensor.tiltDeg = tiltDeg;
  return sensor;
}

// Telescope planes 1, 2 and 4 at z 0, 50 and 150 mm, the sensor under test
// 3 at 100 mm.
TeloTelescope telescope() {
  return TeloTelescope({plane(1, 0.0), plane(2, 50.0), plane(3, 100.0, TeloSensorRole::kUnderTest),
                        plane(4, 150.0)});
}

TEST(AlignmentFromHits, RefusesSetupsThatPinNoFrameOrLeaveNothingToAlign) {
  const TeloHitTable hits;
  struct Case {
    const char* name;
    TeloTelescope description;
    std::vector<unsigned int> fixed;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"sensor under test fixed",
       telescope(),
       {1, 3},
       "the fixed sensor 3 is not a telescope plane of the description"},
      {"unknown fixed id",
       telescope(),
       {1, 9},
       "the fixed sensor 9 is not a telescope plane of the description"},
      {"fixed twice", telescope(), {1, 4, 1}, "the fixed sensor 1 is given twice"},
      {"one fixed plane", telescope(), {4}, "two fixed telescope planes pin the frame; 1 given"},
      {"every plane fixed", telescope(), {1, 2, 4}, "every telescope plane is fixed"},
      {"two telescope planes",
       TeloTelescope({plane(1, 0.0), plane(3, 100.0, TeloSensorRole::kUnderTest), plane(4, 150.0)}),
       {},
       "the description has 2 telescope planes; finding tracks takes at least three"},
      {"tilted telescope plane",
       TeloTelescope({plane(1, 0.0), tilted(plane(2, 50.0), {0.0, 10.0}),
                      plane(3, 100.0, TeloSensorRole::kUnderTest), plane(4, 150.0)}),
       {},
       "the telescope plane 2 is tilted; the tracks' lines run through the telescope planes at "
       "their z, so only a sensor under test may be tilted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeloAlignmentFromHitsSettings settings;
    settings.fixedIds = c.fixed;
    const std::string error =
        errorOf([&] { TeloAlignmentFromHits alignment(c.description, hits, settings); });
    EXPECT_TRUE(contains(error, c.error)) << error;
  }
}

TEST(AlignmentFromHits, RefusesToleranceOrStepsOfZero) {
  const TeloHitTable hits;
  TeloAlignmentFromHitsSettings noTolerance;
  noTolerance.shiftTolerance = 0;
  TeloAlignmentFromHitsSettings noSteps;
  noSteps.maxSteps = 0;
  EXPECT_EQ(errorOf([&] { TeloAlignmentFromHits a(telescope(), hits, noTolerance); }),
            "TeloAlignmentFromHits: every tolerance must be above zero.");
  EXPECT_EQ(errorOf([&] { TeloAlignmentFromHits a(telescope(), hits, noSteps); }),
            "TeloAlignmentFromHits: at least one round of each stage is needed.");
}

TEST(AlignmentFromHits, FixesTheOutermostTelescopePlanesByDefault) {
  // The sensor under test lies outermost here; the frame is the telescope's.
  const TeloTelescope description({plane(1, 0.0), plane(2, 50.0), plane(4, 150.0),
                                   plane(3, 200.0, TeloSensorRole::kUnderTest)});
  const TeloHitTable hits;
  EXPECT_EQ(TeloAlignmentFromHits(description, hits).fixedIds(), (std::vector<unsigned int>{1, 4}));
  TeloAlignmentFromHitsSettings settings;
  settings.fixedIds = {4, 2};
  EXPECT_EQ(TeloAlignmentFromHits(description, hits, settings).fixedIds(),
            (std::vector<unsigned int>{2, 4}));
}

TEST(AlignmentFromHits, AFailedRunLeavesTheGeometryAsDescribed) {
  // 400 tracks through planes 1, 2 and 4, plane 2 truly 0.1 mm off, so that
  // the prealignment and the telescope planes' alignment move it; the sensor
  // under test fires on 40 of them, too few for its alignment.
  const TeloTelescope nominal = telescope();
  const TeloTelescope truth = nominal.misalignedBy({{2, {0.1, 0.0}, 0.0}});
  const std::vector<std::unique_ptr<TeloSensor>> sensors = truth.makeSensors();
  TeloHitTable hits;
  for (unsigned int k = 0; k < 400; ++k) {
    const double x = -3.0 + 6.0 * ((k * 37) % 400) / 400.0,
                 y = -3.0 + 6.0 * ((k * 91) % 400) / 400.0;
    for (const auto& s : sensors) {
      if (s->id() == 3 && k % 10 != 0) continue;
      TeloPixelHit pixel;
      TeloPoint offset;
      if (s->findPixel(TeloPoint(x, y), pixel, offset))
        hits.add({k, s->id(), pixel.first, pixel.second, 0, -1});
    }
  }
  TeloAlignmentFromHits alignment(nominal, hits);
  const std::string error = errorOf([&] { alignment.run(); });
  EXPECT_TRUE(contains(error, "sensor 3")) << error;
  for (const TeloSensorDescription& d : nominal.sensors()) {
    EXPECT_EQ(alignment.geometry().sensor(d.id).shift, d.shift) << d.id;
    EXPECT_EQ(alignment.geometry().sensor(d.id).angleDeg, d.angleDeg) << d.id;
  }
  EXPECT_FALSE(alignment.converged());
}

// Straight lines from a Gaussian beam (2 mm, 0.3 mrad), one particle per
// crossing, each firing (98 % of the time) the pixel that holds its
// crossing with the sensor's plane: hits that Telo's simulation did not make.
TeloHitTable straightLineHits(const TeloTelescope& truth, unsigned int crossings,
                              unsigned int seed) {
  const std::vector<std::unique_ptr<TeloSensor>> sensors = truth.makeSensors();
  TRandom3 random(seed);
  TeloHitTable hits;
  for (unsigned int bx = 0; bx < crossings; ++bx) {
    const double x0 = random.Gaus(0.3, 2.0), y0 = random.Gaus(0.4, 2.0);
    const double sx = random.Gaus(0.0, 3e-4), sy = random.Gaus(0.0, 3e-4);
    for (const auto& s : sensors) {
      if (random.Uniform() > 0.98) continue;
      const TeloPoint3 crossing = s->crossing(x0, sx, y0, sy);
      TeloPixelHit pixel;
      TeloPoint offset;
      if (s->findPixel(TeloPoint(crossing.x, crossing.y), pixel, offset))
        hits.add({bx, s->id(), pixel.first, pixel.second, 0, -1});
    }
  }
  return hits;
}

// The truth of a sensor carried into the frame of the fixed planes a and b
// as found: tracks see no turn, shift, shear or twist of the whole
// telescope, so each fixed plane's found turn and shift against its truth
// are taken over, linearly in z between the two.
TeloSensorDescription inFoundFrame(const TeloTelescope& truth, const TeloTelescope& found,
                                   unsigned int a, unsigned int b, unsigned int id) {
  const auto turned = [](const TeloPoint& p, double angle) {
    return TeloPoint(p.first * std::cos(angle) + p.second * std::sin(angle),
                     -p.first * std::sin(angle) + p.second * std::cos(angle));
  };
  const double radPerDeg = M_PI / 180.0;
  const auto turnOf = [&](unsigned int f) {
    return (found.sensor(f).angleDeg - truth.sensor(f).angleDeg) * radPerDeg;
  };
  const auto offsetOf = [&](unsigned int f) {
    const TeloPoint t = turned(truth.sensor(f).shift, turnOf(f));
    return TeloPoint(found.sensor(f).shift.first - t.first,
                     found.sensor(f).shift.second - t.second);
  };
  const double za = truth.sensor(a).z, zb = truth.sensor(b).z;
  TeloSensorDescription d = truth.sensor(id);
  const double w = (d.z - za) / (zb - za);
  const double angle = turnOf(a) + (turnOf(b) - turnOf(a)) * w;
  const TeloPoint oa = offsetOf(a), ob = offsetOf(b);
  const TeloPoint t = turned(d.shift, angle);
  d.shift = TeloPoint(t.first + oa.first + (ob.first - oa.first) * w,
                      t.second + oa.second + (ob.second - oa.second) * w);
  d.angleDeg += angle / radPerDeg;
  return d;
}

// Four telescope planes and two sensors under test between them, the second
// tilted by 30 degrees about y, every one but the fixed outermost planes
// misaligned by up to 0.3 mm and 4 mrad: each found within 2 um and 0.2
// mrad of the truth in the fixed planes' frame, tilts and z as described.
TEST(AlignmentFromHits, FindsTwoSensorsUnderTestOneTiltedOnIndependentHits) {
  const TeloTelescope nominal({plane(1, 0.0), plane(2, 50.0),
                               plane(3, 90.0, TeloSensorRole::kUnderTest),
                               tilted(plane(6, 110.0, TeloSensorRole::kUnderTest), {0.0, 30.0}),
                               plane(4, 150.0), plane(5, 200.0)});
  const double mrad = 0.18 / M_PI;  // degrees
  const TeloTelescope truth = nominal.misalignedBy({{2, {0.15, -0.1}, 3 * mrad},
                                                    {4, {-0.2, 0.25}, -2 * mrad},
                                                    {3, {0.3, 0.2}, 4 * mrad},
                                                    {6, {-0.25, -0.3}, -3 * mrad}});
  const TeloHitTable hits = straightLineHits(truth, 12000, 3);
  TeloAlignmentFromHits alignment(nominal, hits);
  EXPECT_EQ(alignment.fixedIds(), (std::vector<unsigned int>{1, 5}));
  alignment.run();
  EXPECT_TRUE(alignment.converged());
  const TeloTelescope& found = alignment.geometry();
  for (unsigned int id : {2u, 3u, 4u, 6u}) {
    SCOPED_TRACE("sensor " + std::to_string(id));
    const TeloSensorDescription expected = inFoundFrame(truth, found, 1, 5, id);
    EXPECT_NEAR(found.sensor(id).shift.first, expected.shift.first, 0.002);
    EXPECT_NEAR(found.sensor(id).shift.second, expected.shift.second, 0.002);
    EXPECT_NEAR(found.sensor(id).angleDeg, expected.angleDeg, 0.2 * mrad);
    EXPECT_EQ(found.sensor(id).tiltDeg, nominal.sensor(id).tiltDeg);
    EXPECT_EQ(found.sensor(id).z, nominal.sensor(id).z);
  }
  const TeloAlignmentFromHitsStep& last = alignment.steps().back();
  ASSERT_EQ(last.underTestTracks.size(), 2u);
  EXPECT_EQ(last.underTestTracks[0].first, 3u);
  EXPECT_EQ(last.underTestTracks[0].second, last.underTest);
  EXPECT_EQ(last.underTestTracks[1].first, 6u);
  EXPECT_GT(last.underTestTracks[1].second, 5000u);
}

TEST(AlignmentFromHits, StepLines) {
  using Kind = TeloAlignmentFromHitsStep::Kind;
  struct Case {
    TeloAlignmentFromHitsStep step;
    std::size_t crossings;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{0, Kind::kPrealignment, 5000, 3, 0, 0, 1.66343, 3, 0.080064, 2, 0.0, false},
       12000,
       "Step 0, prealignment: 5000 crossings, 3 sensors moved, largest shift 1663.43 um "
       "(sensor 3), largest turn 80.064 mrad (sensor 2)"},
      {{1, Kind::kWideCuts, 5000, 12325, 12325, 6315, 0.00719, 2, 0.000218, 3, 0.0, false},
       12000,
       "Step 1, wide cuts on 5000 of 12000 crossings: 12325 tracks found, 12325 kept, 6315 with "
       "the sensor under test, largest shift 7.19 um (sensor 2), largest turn 0.218 mrad (sensor "
       "3)"},
      {{5, Kind::kTightCuts, 12000, 19732, 19674, 11911, 0.0, 1, 1e-6, 3, 0.0123, true},
       12000,
       "Step 5, tight cuts: 19732 tracks found, 19674 kept, 11911 with the sensor under test, "
       "largest shift 0.00 um (sensor 1), largest turn 0.001 mrad (sensor 3), largest z change "
       "12.3 um"},
      {{3,
        Kind::kTightCuts,
        5000,
        4351,
        3864,
        2919,
        0.00002,
        8,
        1.1e-5,
        3,
        0.0,
        false,
        {{7, 2919}, {8, 2726}}},
       12000,
       "Step 3, tight cuts on 5000 of 12000 crossings: 4351 tracks found, 3864 kept, 2919 with "
       "sensor under test 7, 2726 with sensor under test 8, largest shift 0.02 um (sensor 8), "
       "largest turn 0.011 mrad (sensor 3)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TeloAlignmentFromHits::stepLine(c.step, c.crossings), c.line);
}

TEST(AlignmentFromHits, TellsAHitsTableByItsContent) {
  const std::string dir = teloTempDir();
  const std::string hitsFile = dir + "/hits.root";
  TeloHitTable hits;
  hits.add({0, 1, 10, 10, 0, -1});
  hits.writeFile(hitsFile);
  const std::string otherRoot = dir + "/other.root";
  {
    TFile file(otherRoot.c_str(), "RECREATE");
    TNamed("teloTracks", "not hits").Write();
  }
  const std::string text = dir + "/text.root";
  writeBytes(text, "bx,sensor,column,row\n");
  struct Case {
    std::string path;
    bool hitsTable;
  };
  for (const Case& c : std::vector<Case>{{hitsFile, true},
                                         {dir + "/any-name.csv", true},
                                         {otherRoot, false},
                                         {text, false},
                                         {dir + "/missing.root", false},
                                         {dir, false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TeloAlignmentFromHits::holdsHitsTable(c.path), c.hitsTable);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
