// The sensor: pixel geometry and conversions, bookkeeping, histograms.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "TeloSensor.h"
#include "ToString.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TeloPoint globalOf(const TeloSensor& sensor, TeloPixelHit pixel) {
  TeloPoint xy(kNaN, kNaN);
  sensor.convertHitToPhysical(pixel, xy);
  return xy;
}

// Text of the TeloException that f throws; fails the test when none.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const TeloException& e) {
    return e.what();
  }
  ADD_FAILURE() << "no TeloException";
  return "";
}

std::string textOf(const TeloSensor& sensor) {
  std::ostringstream s;
  s << sensor;
  return s.str();
}

}  // namespace

// ---- Geometry and conversions ----

TEST(SensorGeometry, PixelCentresOfAnUnturnedSensor) {
  struct Case {
    TeloPixelHit pixel;
    TeloPoint xy;
  };
  const std::vector<Case> cases = {
      {{0, 0}, {-4.425, -4.2}},    {{41, 0}, {-2.375, -4.2}},  {{42, 83}, {-2.075, -0.05}},
      {{83, 83}, {-0.025, -0.05}}, {{84, 84}, {0.275, 0.05}},  {{125, 84}, {2.325, 0.05}},
      {{126, 167}, {2.625, 4.2}},  {{167, 167}, {4.675, 4.2}},
  };
  const TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0);
  for (const Case& c : cases) {
    const TeloPoint xy = globalOf(sensor, c.pixel);
    EXPECT_NEAR(c.xy.first, xy.first, 1e-12) << toString(c.pixel);
    EXPECT_NEAR(c.xy.second, xy.second, 1e-12) << toString(c.pixel);
  }
  const TeloSensor shifted(2, 0.0, {0.1, -0.2}, 0.0);
  const TeloPoint xy = globalOf(shifted, {84, 84});
  EXPECT_NEAR(0.375, xy.first, 1e-12);
  EXPECT_NEAR(-0.15, xy.second, 1e-12);
}

TEST(SensorGeometry, QuarterTurnTakesLocalXOntoGlobalMinusY) {
  const TeloSensor sensor(1, 0.0, {0.0, 0.0}, M_PI / 2);
  const TeloPoint xy = globalOf(sensor, {84, 84});  // local (0.275, 0.05)
  EXPECT_NEAR(0.05, xy.first, 1e-15);
  EXPECT_NEAR(-0.275, xy.second, 1e-15);
}

// Downstream code compares global points bit for bit (the track file keeps
// them), so the order of the operations is part of the result.
TEST(SensorGeometry, GlobalPointIsTheExactFormula) {
  const double phi = 0.3;
  const TeloSensor sensor(1, 0.0, {0.013, -0.021}, phi);
  for (const TeloPixelHit& pixel :
       {TeloPixelHit(0, 0), TeloPixelHit(57, 83), TeloPixelHit(99, 84), TeloPixelHit(167, 130)}) {
    const int region = pixel.first / 42;
    const int m = pixel.first % 42;
    const double x = (region - 2) * 2.35 + 0.25 + 0.025 + m * 0.05;
    const double y =
        pixel.second <= 83 ? (pixel.second - 84) * 0.05 : (pixel.second - 84) * 0.05 + 0.05;
    const TeloPoint xy = globalOf(sensor, pixel);
    EXPECT_EQ(x * std::cos(phi) + y * std::sin(phi) + 0.013, xy.first);
    EXPECT_EQ(-x * std::sin(phi) + y * std::cos(phi) + -0.021, xy.second);
  }
}

struct Placement {
  double phi;
  TeloPoint alignment;
};

class SensorRoundTrip : public testing::TestWithParam<Placement> {};

TEST_P(SensorRoundTrip, EveryPixelCentreComesBackToItsPixel) {
  const TeloSensor sensor(1, 5.0, GetParam().alignment, GetParam().phi);
  int failures = 0;
  for (int column = 0; column < 168; ++column)
    for (int row = 0; row < 168; ++row) {
      const TeloPixelHit pixel(column, row);
      const TeloPoint xy = globalOf(sensor, pixel);
      TeloPixelHit back(-1, -1);
      if (sensor.isDeadArea(xy)) {
        ++failures;
        continue;
      }
      sensor.convertPhysicalToHit(xy, back);
      if (back != pixel || sensor.decodeRegion(xy) != static_cast<unsigned>(column / 42))
        ++failures;
    }
  EXPECT_EQ(0, failures);
}

INSTANTIATE_TEST_SUITE_P(
    Placements, SensorRoundTrip,
    testing::Values(Placement{0.0, {0.0, 0.0}}, Placement{M_PI / 2, {0.0, 0.0}},
                    Placement{-M_PI / 2, {0.3, -0.1}}, Placement{M_PI, {-1.7, 2.2}},
                    Placement{0.0123, {0.025, 0.05}}, Placement{-2.5, {12.0, -7.5}},
                    Placement{7 * M_PI / 4, {-0.0125, 0.0375}}));

TEST(SensorGeometry, DeadAreaEdgesAreLive) {
  struct Case {
    TeloPoint xy;
    bool dead;
  };
  const std::vector<Case> cases = {
      {{0.1, 0.5}, true},      // central region gap
      {{1.0, 0.0}, true},      // central band
      {{1.0, -0.0249}, true},  //
      {{-2.35, 1.0}, false},   // edges are live
      {{1.0, 0.025}, false},  {{1.0, -0.025}, false},   {{1.0, 4.225}, false},
      {{1.0, -4.225}, false}, {{-4.45, 1.0}, false},    {{4.7, 1.0}, false},
      {{-2.1, 1.0}, false},   {{0.0, 1.0}, false},      {{0.25, 1.0}, false},
      {{2.35, 1.0}, false},   {{2.6, 1.0}, false},      {{4.7001, 1.0}, true},  // just outside
      {{1.0, 4.2251}, true},  {{-4.4501, 1.0}, true},   {{-2.2, 1.0}, true},
      {{2.5, -3.0}, true},    {{0.0001, 1.0}, true},    {{-2.3499, 1.0}, true},
      {{2.6001, 1.0}, false}, {{-0.0001, -1.0}, false},
  };
  const TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0);
  for (const Case& c : cases) EXPECT_EQ(c.dead, sensor.isDeadArea(c.xy)) << toString(c.xy);

  // The alignment is removed before the test.
  const TeloSensor shifted(2, 0.0, {0.5, 0.0}, 0.0);
  EXPECT_TRUE(shifted.isDeadArea({0.6, 1.0}));
  EXPECT_FALSE(shifted.isDeadArea({0.1, 1.0}));
}

TEST(SensorGeometry, DeadPointHasNoPixel) {
  const TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0);
  TeloPixelHit pixel(7, 9);
  EXPECT_EQ("Physical xy (0.1, 0.5) falls in dead area.", errorOf([&] {
              sensor.convertPhysicalToHit({0.1, 0.5}, pixel);
            }));
  EXPECT_EQ(TeloPixelHit(7, 9), pixel);
  EXPECT_EQ("Physical xy (1, 0) falls in dead area.",
            errorOf([&] { sensor.decodeRegion(TeloPoint(1.0, 0.0)); }));
}

TEST(SensorGeometry, LivePointsGoToThePixelContainingThem) {
  const TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0);
  struct Case {
    TeloPoint xy;
    TeloPixelHit pixel;
  };
  const std::vector<Case> cases = {
      {{-4.4001, -4.1751}, {0, 0}},
      {{-4.3999, -4.1749}, {1, 1}},
      {{0.2501, 0.0251}, {84, 84}},
      {{4.6999, 4.2249}, {167, 167}},
      {{-0.0001, -0.0251}, {83, 83}},
      {{-2.0999, 2.0001}, {42, 123}},
      // Corners and edges of the matrix and of the regions and halves: a
      // pixel owns its lower and left edges, and the outer edges belong to
      // the outermost pixels.
      {{-4.45, -4.225}, {0, 0}},
      {{4.7, 4.225}, {167, 167}},
      {{-2.35, 1.0}, {41, 103}},
      {{-2.1, 1.0}, {42, 103}},
      {{0.0, -1.0}, {83, 64}},
      {{0.25, 0.025}, {84, 84}},
      {{2.35, -0.025}, {125, 83}},
      {{2.6, 0.1}, {126, 85}},
  };
  for (const Case& c : cases) {
    TeloPixelHit pixel(-1, -1);
    sensor.convertPhysicalToHit(c.xy, pixel);
    EXPECT_EQ(c.pixel, pixel) << toString(c.xy);
  }
}

TEST(SensorGeometry, RegionOfAPixel) {
  const TeloSensor sensor(1, 0.0, 0.0);
  for (int column = 0; column < 168; ++column)
    EXPECT_EQ(static_cast<unsigned>(column < 42    ? 0
                                    : column < 84  ? 1
                                    : column < 126 ? 2
                                                   : 3),
              sensor.decodeRegion(TeloPixelHit(column, 5)))
        << column;
}

TEST(SensorGeometry, Accessors) {
  TeloSensor sensor(9, 12.5, {0.1, -0.2}, 0.7);
  EXPECT_EQ(9u, sensor.id());
  EXPECT_EQ(12.5, sensor.zPosition());
  EXPECT_EQ(0.7, sensor.phi());
  EXPECT_EQ(TeloPoint(0.1, -0.2), sensor.getAlignment());
  sensor.setZPosition(-3.0);
  sensor.setPhi(-1.25);
  sensor.setAlignment({2.0, 3.0});
  EXPECT_EQ(-3.0, sensor.zPosition());
  EXPECT_EQ(-1.25, sensor.phi());
  EXPECT_EQ(TeloPoint(2.0, 3.0), sensor.getAlignment());

  const TeloSensor plain(4, 30.0, 0.5);  // id, z, angle; no alignment
  EXPECT_EQ(30.0, plain.zPosition());
  EXPECT_EQ(0.5, plain.phi());
  EXPECT_EQ(TeloPoint(0.0, 0.0), plain.getAlignment());
}

// The turn uses sin and cos kept with the angle: a sensor turned later must
// convert exactly as one built at that angle.
TEST(SensorGeometry, ChangedPlacementConvertsAsANewSensor) {
  TeloSensor moved(1, 0.0, {0.0, 0.0}, 0.0);
  moved.setPhi(0.7);
  moved.setAlignment({0.2, -0.4});
  const TeloSensor built(2, 0.0, {0.2, -0.4}, 0.7);
  for (const TeloPixelHit& pixel :
       {TeloPixelHit(0, 0), TeloPixelHit(100, 50), TeloPixelHit(167, 167)})
    EXPECT_EQ(globalOf(built, pixel), globalOf(moved, pixel));
}

TEST(SensorText, WritesIdZAngleInDegreesAndAlignment) {
  const TeloSensor sensor(3, 120.5, {0.01, -0.02}, M_PI / 2);
  EXPECT_EQ("Sensor id 3 [z=120.5\tphi_d=90,\tal=(0.01, -0.02)]", textOf(sensor));

  std::ostringstream s;
  s.precision(2);
  s << TeloSensor(12, 1234.5, {0.125, 0.0}, -M_PI / 6);
  EXPECT_EQ("Sensor id 12 [z=1.2e+03\tphi_d=-30,\tal=(0.12, 0)]", s.str());
}

// ---- Refused input (each of these used to reach an internal check) ----

TEST(SensorGeometry, PixelOutsideTheMatrixIsRefused) {
  const TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0);
  for (const TeloPixelHit& pixel : {TeloPixelHit(-1, 0), TeloPixelHit(168, 0), TeloPixelHit(0, -1),
                                    TeloPixelHit(0, 168), TeloPixelHit(100000, -100000)}) {
    TeloPoint xy(1.5, 2.5);
    const std::string text = errorOf([&] { sensor.convertHitToPhysical(pixel, xy); });
    EXPECT_NE(std::string::npos, text.find("convertHitToPhysical")) << text;
    EXPECT_NE(std::string::npos, text.find(toString(pixel))) << text;
    EXPECT_EQ(TeloPoint(1.5, 2.5), xy);
  }
}

TEST(SensorGeometry, NonFiniteAndFarPointsAreDead) {
  const TeloSensor sensor(1, 0.0, {0.3, -0.1}, 0.4);
  for (const TeloPoint& xy : {TeloPoint(kNaN, 1.0), TeloPoint(1.0, kNaN), TeloPoint(kInf, 0.0),
                              TeloPoint(0.0, -kInf), TeloPoint(1e7, 1e7), TeloPoint(-3e300, 1.0),
                              TeloPoint(1e6 + 0.3, -0.1 + 1.0), TeloPoint(7e5, 7e5)}) {
    EXPECT_TRUE(sensor.isDeadArea(xy)) << toString(xy);
    TeloPixelHit pixel(5, 6);
    EXPECT_EQ("Physical xy " + toString(xy) + " falls in dead area.",
              errorOf([&] { sensor.convertPhysicalToHit(xy, pixel); }));
    EXPECT_EQ(TeloPixelHit(5, 6), pixel);
    EXPECT_THROW(sensor.decodeRegion(xy), TeloException);
  }
}

TEST(SensorGeometry, NonFinitePlacementIsRefused) {
  for (const double bad : {kNaN, kInf, -kInf}) {
    EXPECT_THROW(TeloSensor(1, bad, 0.0), TeloException);
    EXPECT_THROW(TeloSensor(1, 0.0, bad), TeloException);
    EXPECT_THROW(TeloSensor(1, bad, {0.0, 0.0}, 0.0), TeloException);
    EXPECT_THROW(TeloSensor(1, 0.0, {bad, 0.0}, 0.0), TeloException);
    EXPECT_THROW(TeloSensor(1, 0.0, {0.0, bad}, 0.0), TeloException);
    EXPECT_THROW(TeloSensor(1, 0.0, {0.0, 0.0}, bad), TeloException);

    TeloSensor sensor(2, 10.0, {0.1, 0.2}, 0.3);
    const TeloPoint before = globalOf(sensor, {100, 50});
    const std::vector<std::pair<std::string, std::function<void()>>> setters = {
        {"setPhi", [&] { sensor.setPhi(bad); }},
        {"setZPosition", [&] { sensor.setZPosition(bad); }},
        {"setAlignment",
         [&] {
           sensor.setAlignment({bad, 1.0});
         }},
        {"setAlignment",
         [&] {
           sensor.setAlignment({1.0, bad});
         }},
    };
    for (const auto& setter : setters) {
      const std::string text = errorOf(setter.second);
      EXPECT_NE(std::string::npos, text.find(setter.first)) << text;
      EXPECT_NE(std::string::npos, text.find(toString(bad))) << text;
    }
    EXPECT_EQ(10.0, sensor.zPosition());
    EXPECT_EQ(0.3, sensor.phi());
    EXPECT_EQ(TeloPoint(0.1, 0.2), sensor.getAlignment());
    EXPECT_EQ(before, globalOf(sensor, {100, 50}));
  }
}

// ---- Confirms, misses and efficiencies ----

namespace {

using Counts = std::pair<unsigned int, unsigned int>;

std::string summaryOf(const TeloSensor& sensor) {
  std::ostringstream s;
  sensor.printEfficiencies(s);
  return s.str();
}

// Text of a double written on a stream with default formatting.
std::string written(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

// Text of 0 / 0 as the summary writes it (the sign of the NaN is the
// platform's).
std::string zeroByZero() {
  volatile double zero = 0.0;
  return written(zero * 100 / zero);
}

}  // namespace

TEST(SensorEfficiency, FreshSensorHasNoData) {
  const TeloSensor sensor(1, 0.0, 0.0);
  EXPECT_EQ(-1.0, sensor.getEfficiency(7, true, true));
  EXPECT_EQ(-1.0, sensor.getEfficiency(7, false, false));  // no data beats no variant
  EXPECT_EQ(Counts(0, 0), sensor.getCounts(7, true, true));
  EXPECT_TRUE(sensor.knownThresholds().empty());

  // Only the overall line, with quotients 0 / 0; the stream keeps its
  // precision.
  const std::string nan = zeroByZero();
  std::ostringstream s;
  s.precision(5);
  sensor.printEfficiencies(s);
  EXPECT_EQ("\tOverall: \tShapers:\t0 / 0 = " + nan + "\tSamplers:\t0 / 0 = " + nan + "\n",
            s.str());
  EXPECT_EQ(5, s.precision());
}

TEST(SensorEfficiency, OneConfirmOnAShaperPixel) {
  TeloSensor sensor(1, 0.0, 0.0);
  sensor.registerTrackConfirm(5, {10, 3}, 77);
  EXPECT_EQ(1.0, sensor.getEfficiency(5, true, true));
  EXPECT_EQ(1.0, sensor.getEfficiency(5, true, false));
  EXPECT_TRUE(std::isnan(sensor.getEfficiency(5, false, true)));  // sampler pair (0, 0)
  EXPECT_EQ(-1.0, sensor.getEfficiency(6, true, true));
  try {
    sensor.getEfficiency(5, false, false);
    ADD_FAILURE() << "no exception";
  } catch (TeloException* e) {
    EXPECT_STREQ("Efficiency calculation called for no active area!", e->what());
    delete e;
  }
  EXPECT_THROW(sensor.getCounts(5, false, false), TeloException);
  EXPECT_THROW(sensor.getCounts(6, false, false), TeloException);
  EXPECT_EQ(Counts(1, 0), sensor.getCounts(5, true, true));
  EXPECT_EQ(std::vector<unsigned int>{5}, sensor.knownThresholds());
}

TEST(SensorEfficiency, PixelVariantsSplitAtColumn84) {
  struct Case {
    int column;
    Counts shaper;
    Counts sampler;
  };
  const std::vector<Case> cases = {
      {0, {1, 1}, {0, 0}}, {83, {1, 1}, {0, 0}}, {84, {0, 0}, {1, 1}}, {167, {0, 0}, {1, 1}}};
  for (const Case& c : cases) {
    TeloSensor sensor(1, 0.0, 0.0);
    sensor.registerTrackConfirm(5, {c.column, 20}, 1);
    sensor.registerTrackMiss(5, TeloPixelHit(c.column, 100), 2);
    EXPECT_EQ(Counts(1, 1), sensor.getCounts(5, true, true)) << c.column;
    EXPECT_EQ(c.shaper, sensor.getCounts(5, true, false)) << c.column;
    EXPECT_EQ(c.sampler, sensor.getCounts(5, false, true)) << c.column;
    EXPECT_EQ(0.5, sensor.getEfficiency(5, true, true));
    EXPECT_EQ(0.5, sensor.getEfficiency(5, c.column >= 84 ? false : true, c.column >= 84));
  }
}

TEST(SensorEfficiency, ThresholdsKeepTheirFirstOrder) {
  TeloSensor sensor(1, 0.0, 0.0);
  sensor.registerTrackConfirm(30, {1, 1}, 1);
  sensor.registerTrackMiss(10, TeloPixelHit(1, 1), 1);
  sensor.registerTrackMiss(20, TeloPoint(0.1, 0.5), 1);  // dead point
  sensor.registerTrackConfirm(10, {1, 1}, 1);
  sensor.registerTrackConfirm(30, {1, 1}, 1);
  EXPECT_EQ((std::vector<unsigned int>{30, 10, 20}), sensor.knownThresholds());
  const std::string text = summaryOf(sensor);
  const size_t t30 = text.find("Thresh: 30\t");
  const size_t t10 = text.find("Thresh: 10\t");
  const size_t t20 = text.find("Thresh: 20\t");
  ASSERT_NE(std::string::npos, t20);
  EXPECT_LT(t30, t10);
  EXPECT_LT(t10, t20);
}

TEST(SensorEfficiency, PointMissesCountByWhereThePointFalls) {
  // Turned and shifted, so that the point must be taken to the local frame
  // exactly once.
  TeloSensor sensor(1, 0.0, {0.3, -0.1}, M_PI / 2);
  const TeloPoint centre = globalOf(sensor, {100, 50});
  sensor.registerTrackMiss(5, centre, 1);
  EXPECT_EQ(Counts(0, 1), sensor.getCounts(5, true, true));
  EXPECT_EQ(Counts(0, 0), sensor.getCounts(5, true, false));
  EXPECT_EQ(Counts(0, 1), sensor.getCounts(5, false, true));

  // A point in a region gap, or nowhere at all, counts for all pixels only.
  const TeloPoint gap(0.3 + 0.5, -0.1 - 0.1);  // local (0.1, 0.5) turned by pi/2
  ASSERT_TRUE(sensor.isDeadArea(gap));
  sensor.registerTrackMiss(5, gap, 1);
  sensor.registerTrackMiss(5, TeloPoint(kNaN, 0.0), 1);
  EXPECT_EQ(Counts(0, 3), sensor.getCounts(5, true, true));
  EXPECT_EQ(Counts(0, 0), sensor.getCounts(5, true, false));
  EXPECT_EQ(Counts(0, 1), sensor.getCounts(5, false, true));
}

TEST(SensorEfficiency, SummaryOfOneThreshold) {
  TeloSensor sensor(1, 0.0, 0.0);
  for (int i = 0; i < 3; ++i) sensor.registerTrackConfirm(12, {10 + i, 5}, 100);
  sensor.registerTrackMiss(12, TeloPixelHit(40, 5), 101);
  sensor.registerTrackConfirm(12, {90, 5}, 102);
  sensor.registerTrackConfirm(12, {150, 5}, 102);
  std::ostringstream s;
  sensor.printEfficiencies(s);
  EXPECT_EQ(
      "\t Thresh: 12\t: 83.3,\t shap:\t75,\t samp:\t100\n"
      "\t\tShaper hits:\t 3 / 4\tSampler hits:\t 2 / 2\n"
      "\tOverall: \tShapers:\t3 / 4 = 75\tSamplers:\t2 / 2 = 100\n",
      s.str());
  EXPECT_EQ(3, s.precision());  // left on the caller's stream
}

TEST(SensorEfficiency, OverallTotalsUseThePrecisionLeftBehind) {
  TeloSensor sensor(1, 0.0, 0.0);
  for (int i = 0; i < 1234; ++i) sensor.registerTrackConfirm(7, {i % 84, 5}, i);
  for (int i = 0; i < 2; ++i) sensor.registerTrackMiss(9, TeloPixelHit(100, 5), i);
  EXPECT_EQ("\t Thresh: 7\t: 100,\t shap:\t100,\t samp:\t" + zeroByZero() +
                "\n"
                "\t\tShaper hits:\t 1234 / 1234\tSampler hits:\t 0 / 0\n"
                "\t Thresh: 9\t: 0,\t shap:\t" +
                zeroByZero() +
                ",\t samp:\t0\n"
                "\t\tShaper hits:\t 0 / 0\tSampler hits:\t 0 / 2\n"
                "\tOverall: \tShapers:\t1.23e+03 / 1.23e+03 = 100\tSamplers:\t0 / 2 = 0\n",
            summaryOf(sensor));
}

TEST(SensorEfficiency, GeneralHitsOnlyWarn) {
  TeloSensor sensor(1, 0.0, 0.0);
  const std::string line =
      "WARNING: void TeloSensor::registerGeneralHit(unsigned int, std::pair<int, int>, unsigned "
      "int) not yet fully implemented!!!\n";
  testing::internal::CaptureStdout();
  sensor.registerGeneralHit(5, {1, 2}, 3);
  sensor.registerGeneralHit(5, {1, 2}, 3);
  EXPECT_EQ(line + line, testing::internal::GetCapturedStdout());
  EXPECT_TRUE(sensor.knownThresholds().empty());
  EXPECT_EQ(-1.0, sensor.getEfficiency(5, true, true));
}

// The three threshold tables keep the same keys (the known thresholds), and
// the shaper and sampler tables split the all-pixel confirms; misses at a
// dead point count for all pixels only.
TEST(SensorEfficiency, TablesStayConsistentOverRandomCrossings) {
  TeloSensor sensor(1, 0.0, {0.05, -0.02}, 0.2);
  std::mt19937 random(12345);
  std::uniform_int_distribution<unsigned int> threshold(0, 7);
  std::uniform_int_distribution<int> pixel(0, 167);
  std::uniform_real_distribution<double> coordinate(-5.0, 5.0);
  std::map<unsigned int, Counts> expected;
  std::vector<unsigned int> firstSeen;
  for (int i = 0; i < 3000; ++i) {
    const unsigned int t = 10 * threshold(random);
    if (expected.count(t) == 0) firstSeen.push_back(t);
    Counts& counts = expected[t];
    switch (i % 3) {
      case 0:
        sensor.registerTrackConfirm(t, {pixel(random), pixel(random)}, i % 50);
        ++counts.first;
        break;
      case 1:
        sensor.registerTrackMiss(t, TeloPixelHit(pixel(random), pixel(random)), i % 50);
        ++counts.second;
        break;
      default:
        sensor.registerTrackMiss(t, TeloPoint(coordinate(random), coordinate(random)), i % 50);
        ++counts.second;
    }
  }
  EXPECT_EQ(firstSeen, sensor.knownThresholds());
  for (unsigned int t = 0; t <= 80; ++t) {
    const Counts all = sensor.getCounts(t, true, true);
    const Counts shaper = sensor.getCounts(t, true, false);
    const Counts sampler = sensor.getCounts(t, false, true);
    const auto known = expected.find(t);
    if (known == expected.end()) {
      EXPECT_EQ(Counts(0, 0), all);
      EXPECT_EQ(Counts(0, 0), shaper);
      EXPECT_EQ(Counts(0, 0), sampler);
      EXPECT_EQ(-1.0, sensor.getEfficiency(t, true, false));
      continue;
    }
    EXPECT_EQ(known->second, all) << t;
    EXPECT_EQ(all.first, shaper.first + sampler.first) << t;
    EXPECT_GE(all.second, shaper.second + sampler.second) << t;
    EXPECT_GT(shaper.first + shaper.second, 0u) << t;
    EXPECT_GT(sampler.first + sampler.second, 0u) << t;
    EXPECT_EQ(static_cast<double>(all.first) / (all.first + all.second),
              sensor.getEfficiency(t, true, true));
    EXPECT_EQ(static_cast<double>(shaper.first) / (shaper.first + shaper.second),
              sensor.getEfficiency(t, true, false));
  }
}

TEST(SensorEfficiency, PixelMissOutsideTheMatrixRecordsNothing) {
  TeloSensor sensor(1, 0.0, 0.0);
  sensor.registerTrackMiss(5, TeloPixelHit(10, 10), 3);
  const std::string before = summaryOf(sensor);
  for (const TeloPixelHit& pixel :
       {TeloPixelHit(168, 10), TeloPixelHit(-1, 10), TeloPixelHit(10, 168), TeloPixelHit(10, -1)}) {
    const std::string text = errorOf([&] { sensor.registerTrackMiss(6, pixel, 4); });
    EXPECT_NE(std::string::npos, text.find("registerTrackMiss")) << text;
    EXPECT_NE(std::string::npos, text.find(toString(pixel))) << text;
  }
  EXPECT_EQ(std::vector<unsigned int>{5}, sensor.knownThresholds());
  EXPECT_EQ(before, summaryOf(sensor));
}
