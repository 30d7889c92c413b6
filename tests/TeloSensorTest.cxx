// The sensor: pixel geometry and conversions, bookkeeping, histograms.
#include <gtest/gtest.h>

#include <TAxis.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TMemFile.h>
#include <TRandom2.h>
#include <TRandom3.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTestSupport.h"
#include "ToString.h"

namespace {

// Checks a sensor of 168 x 168 pixels from three sides: conversions between pixels and points,
// counts of confirms and misses, and the histograms drawn from those counts. Geometry tests go
// from a pixel to its global point and back, and compare with figures worked out by hand or with
// the formula written again here. Counting tests register confirms and misses and read them back
// as pairs, efficiencies and summary text. Histogram tests feed the same registering calls and
// then inspect bins, axes and entry counts. Output arguments start with odd values, so a refused
// call that still wrote to them would show.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Starts from NaN so that a conversion that failed to write its result could not pass a
// comparison: NaN is unequal to everything, itself included.
TeloPoint globalOf(const TeloSensor& sensor, TeloPixelHit pixel) {
  TeloPoint xy(kNaN, kNaN);
  sensor.convertHitToPhysical(pixel, xy);
  return xy;
}

}  // namespace

// ---- Geometry and conversions ----

TEST(SensorGeometry, PixelCentresOfAnUnturnedSensor) {
  struct Case {
    TeloPixelHit pixel;
    TeloPoint xy;
  };
  // The corners of the matrix and the columns and rows on either side of its gaps. Columns come in
  // four regions of 42, each 2.35 mm after the last: column 42 is the first of region 1, so x = (1
  // - 2) * 2.35 + 0.275 = -2.075. From row 83 to row 84 y goes from -0.05 to 0.05, two pitches
  // instead of one, because of the central band.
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
  // The alignment is added after the conversion: pixel (84, 84) at (0.275, 0.05) moves by (0.1,
  // -0.2) to (0.375, -0.15).
  const TeloSensor shifted(2, 0.0, {0.1, -0.2}, 0.0);
  const TeloPoint xy = globalOf(shifted, {84, 84});
  EXPECT_NEAR(0.375, xy.first, 1e-12);
  EXPECT_NEAR(-0.15, xy.second, 1e-12);
}

TEST(SensorGeometry, QuarterTurnTakesLocalXOntoGlobalMinusY) {
  // Fixes the sense of the turn. Global x is x cos + y sin and global y is -x sin + y cos, so at a
  // quarter turn (0.275, 0.05) becomes (0.05, -0.275); a turn the other way would give (-0.05,
  // 0.275).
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
  // Three of the four regions and both halves of the rows are covered. Column 99 is region 2 with
  // m = 15, so x = 0 + 0.25 + 0.025 + 0.75 = 1.025.
  for (const TeloPixelHit& pixel :
       {TeloPixelHit(0, 0), TeloPixelHit(57, 83), TeloPixelHit(99, 84), TeloPixelHit(167, 130)}) {
    const int region = pixel.first / 42;
    const int m = pixel.first % 42;
    const double x = (region - 2) * 2.35 + 0.25 + 0.025 + m * 0.05;
    const double y =
        pixel.second <= 83 ? (pixel.second - 84) * 0.05 : (pixel.second - 84) * 0.05 + 0.05;
    const TeloPoint xy = globalOf(sensor, pixel);
    // EXPECT_EQ rather than EXPECT_NEAR: a regrouped sum that is equal on paper can differ in the
    // last bit and fails here. The terms must stay in this order, with the alignment added last.
    EXPECT_EQ(x * std::cos(phi) + y * std::sin(phi) + 0.013, xy.first);
    EXPECT_EQ(-x * std::sin(phi) + y * std::cos(phi) + -0.021, xy.second);
  }
}

TEST(SensorGeometry, LocalPointIsTheGlobalOneBeforeTurnAndShift) {
  const TeloSensor turned(1, 0.0, {0.013, -0.021}, 0.3);
  // With angle and alignment zero the global frame is the local one, so this sensor's global
  // points serve as the expected local points of the turned sensor.
  const TeloSensor plain(2, 0.0, {0.0, 0.0}, 0.0);
  for (const TeloPixelHit& pixel :
       {TeloPixelHit(0, 0), TeloPixelHit(57, 83), TeloPixelHit(99, 84), TeloPixelHit(167, 167)}) {
    TeloPoint local(kNaN, kNaN);
    turned.convertHitToLocal(pixel, local);
    EXPECT_EQ(globalOf(plain, pixel), local);
  }
  // Column 168 is one past the last, so the call must fail with the pixel named in its text and
  // leave the output point as it was.
  TeloPoint untouched(1.5, 2.5);
  EXPECT_NE(std::string::npos, errorOf([&] {
                                 turned.convertHitToLocal({168, 0}, untouched);
                               }).find("(168, 0)"));
  EXPECT_EQ(TeloPoint(1.5, 2.5), untouched);
}

// Where a sensor sits: its angle in radians and its shift in mm, the parameter of the round-trip
// tests.
struct Placement {
  double phi;
  TeloPoint alignment;
};

// Readable names of the cases in test reports: "angle 1.5708, shift (0.3, -0.1)".
void PrintTo(const Placement& p, std::ostream* out) {
  *out << "angle " << p.phi << ", shift (" << p.alignment.first << ", " << p.alignment.second
       << ")";
}

// Runs its tests once for each placement listed at the instantiation below, so a mistake in
// undoing the turn or the shift shows up at more than one angle.
class SensorRoundTrip : public testing::TestWithParam<Placement> {};

TEST_P(SensorRoundTrip, EveryPixelCentreComesBackToItsPixel) {
  const TeloSensor sensor(1, 5.0, GetParam().alignment, GetParam().phi);
  // Failures are counted over the 28224 pixels and reported once, instead of one message per
  // pixel.
  int failures = 0;
  for (int column = 0; column < 168; ++column)
    for (int row = 0; row < 168; ++row) {
      const TeloPixelHit pixel(column, row);
      const TeloPoint xy = globalOf(sensor, pixel);
      TeloPixelHit back(-1, -1);
      // A pixel centre must never be dead. The check comes before the conversion because
      // convertPhysicalToHit throws for a dead point, which would end the test instead of adding
      // to the count.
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

// The pixel of a point and the point's place in it: the pixel that
// convertPhysicalToHit gives, and the offset from its centre turned into
// the local frame, to the bit as the efficiency measurement has always
// computed it; a dead point leaves both alone.
TEST_P(SensorRoundTrip, FindsThePixelOfAPointAndThePointsPlaceInIt) {
  const TeloSensor sensor(1, 5.0, GetParam().alignment, GetParam().phi);
  const double phi = GetParam().phi;
  // A fixed seed, so that a failure comes back with the same points on the next run.
  TRandom3 random(11);
  int live = 0;
  for (int i = 0; i < 20000; ++i) {
    // The range reaches a little beyond the matrix, which spans -4.45 to 4.7 in x and -4.225 to
    // 4.225 in y, so points outside it are tried as well as points in the gaps.
    const TeloPoint local(random.Uniform(-4.6, 4.9), random.Uniform(-4.4, 4.4));
    // Turns and shifts the local point by the same formula as the sensor, so the points cover the
    // matrix evenly at whatever placement is being tested.
    const TeloPoint xy(
        local.first * std::cos(phi) + local.second * std::sin(phi) + GetParam().alignment.first,
        -local.first * std::sin(phi) + local.second * std::cos(phi) + GetParam().alignment.second);
    TeloPixelHit pixel(-7, -7);
    TeloPoint offset(9.0, 9.0);
    // isDeadArea decides which contract applies: for a dead point findPixel returns false and
    // writes neither output, where convertPhysicalToHit would throw.
    if (sensor.isDeadArea(xy)) {
      EXPECT_FALSE(sensor.findPixel(xy, pixel, offset)) << toString(xy);
      EXPECT_EQ(TeloPixelHit(-7, -7), pixel);
      EXPECT_EQ(TeloPoint(9.0, 9.0), offset);
      continue;
    }
    ++live;
    // ASSERT, because after a false return the pixel would still be (-7, -7) and the checks below
    // would mean nothing.
    ASSERT_TRUE(sensor.findPixel(xy, pixel, offset)) << toString(xy);
    TeloPixelHit expected(-1, -1);
    sensor.convertPhysicalToHit(xy, expected);
    EXPECT_EQ(expected, pixel) << toString(xy);
    // The expected offset is the global difference from the pixel centre turned back by the
    // opposite angle: dx cos - dy sin, then dx sin + dy cos. The alignment drops out, since it is
    // in both points.
    const TeloPoint centre = globalOf(sensor, pixel);
    const double dx = xy.first - centre.first;
    const double dy = xy.second - centre.second;
    EXPECT_EQ(dx * std::cos(phi) - dy * std::sin(phi), offset.first) << toString(xy);
    EXPECT_EQ(dx * std::sin(phi) + dy * std::cos(phi), offset.second) << toString(xy);
    // A point inside a pixel is at most half a pitch from the centre; the extra 1e-9 allows for
    // rounding in points that lie near a pixel edge.
    EXPECT_LE(std::fabs(offset.first), TeloSensor::kPitchMm / 2 + 1e-9);
    EXPECT_LE(std::fabs(offset.second), TeloSensor::kPitchMm / 2 + 1e-9);
  }
  // Guards against a run in which nearly every point is dead and little is tested. The live area
  // is 4 * 2.1 * 8.4 = 70.56 of the 9.5 * 8.8 = 83.6 square mm sampled, so about 16900 of the
  // 20000 points should be live.
  EXPECT_GT(live, 10000);
}

// Quarter and half turns, a small angle, and angles in other quadrants, with shifts from fractions
// of a pixel up to more than the sensor's own size. The name function must give a different name
// for each placement, as googletest requires unique parameter names.
INSTANTIATE_TEST_SUITE_P(
    Placements, SensorRoundTrip,
    testing::Values(Placement{0.0, {0.0, 0.0}}, Placement{M_PI / 2, {0.0, 0.0}},
                    Placement{-M_PI / 2, {0.3, -0.1}}, Placement{M_PI, {-1.7, 2.2}},
                    Placement{0.0123, {0.025, 0.05}}, Placement{-2.5, {12.0, -7.5}},
                    Placement{7 * M_PI / 4, {-0.0125, 0.0375}}),
    [](const testing::TestParamInfo<Placement>& info) {
      // angle in milliradians and shift in micrometres, as identifier characters
      auto part = [](double v) {
        const long long n = std::llround(v * 1000);
        // The sign is spelled out because a test name may hold only letters, digits and
        // underscores. The third placement becomes angleminus1571mrad_shift300um_minus100um.
        return (n < 0 ? "minus" : "") + std::to_string(n < 0 ? -n : n);
      };
      const Placement& p = info.param;
      return "angle" + part(p.phi) + "mrad_shift" + part(p.alignment.first) + "um_" +
             part(p.alignment.second) + "um";
    });

TEST(SensorGeometry, DeadAreaEdgesAreLive) {
  struct Case {
    TeloPoint xy;
    bool dead;
  };
  // Live x runs from -4.45 to -2.35, -2.1 to 0, 0.25 to 2.35 and 2.6 to 4.7, and live y from 0.025
  // to 4.225 on either side of zero, ends included. Most cases sit on such an end or just beyond
  // it: 2.35 is live, while -2.3499 is already in the gap after region 0.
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
  // 0.6 less the shift of 0.5 is 0.1, in the gap between 0 and 0.25. The next point goes the other
  // way: 0.1 would be dead as it stands but becomes -0.4, inside region 1.
  EXPECT_TRUE(shifted.isDeadArea({0.6, 1.0}));
  EXPECT_FALSE(shifted.isDeadArea({0.1, 1.0}));
}

TEST(SensorGeometry, DeadPointHasNoPixel) {
  const TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0);
  TeloPixelHit pixel(7, 9);
  // The message is compared whole, so the wording and the number format are part of what callers
  // may rely on.
  EXPECT_EQ("Physical xy (0.1, 0.5) falls in dead area.", errorOf([&] {
              sensor.convertPhysicalToHit({0.1, 0.5}, pixel);
            }));
  EXPECT_EQ(TeloPixelHit(7, 9), pixel);
  // TeloPoint is named here because decodeRegion also takes a pixel; the braces alone would not
  // say which is meant.
  EXPECT_EQ("Physical xy (1, 0) falls in dead area.",
            errorOf([&] { sensor.decodeRegion(TeloPoint(1.0, 0.0)); }));
}

TEST(SensorGeometry, LivePointsGoToThePixelContainingThem) {
  const TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0);
  struct Case {
    TeloPoint xy;
    TeloPixelHit pixel;
  };
  // The first two cases lie either side of the corner shared by pixels (0, 0) and (1, 1), at
  // (-4.4, -4.175). For the rows, y = 2.0001 is (2.0001 - 0.025) / 0.05 = 39.5 pitches above the
  // band, which gives row 84 + 39 = 123. At a region's right edge there is no next pixel to own
  // the point, so x = 2.35 goes to column 125.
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
  // The region of a pixel follows from its column alone, so a single row is enough. Unlike the
  // region of a point, it is found without a dead-area check.
  for (int column = 0; column < 168; ++column)
    EXPECT_EQ(static_cast<unsigned>(column < 42    ? 0
                                    : column < 84  ? 1
                                    : column < 126 ? 2
                                                   : 3),
              sensor.decodeRegion(TeloPixelHit(column, 5)))
        << column;
}

TEST(SensorGeometry, Accessors) {
  // Four different values, so that a getter returning the wrong member cannot pass by chance.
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

  // The shorter constructor takes the angle as its third argument, where the longer one has the
  // alignment.
  const TeloSensor plain(4, 30.0, 0.5);  // id, z, angle; no alignment
  EXPECT_EQ(30.0, plain.zPosition());
  EXPECT_EQ(0.5, plain.phi());
  EXPECT_EQ(TeloPoint(0.0, 0.0), plain.getAlignment());
}

// The turn uses sin and cos kept with the angle: a sensor turned later must
// convert exactly as one built at that angle.
TEST(SensorGeometry, ChangedPlacementConvertsAsANewSensor) {
  // Setting the angle has to refresh the kept sine and cosine. With stale ones this sensor would
  // still convert as if at angle 0, and the exact comparison with the sensor built at 0.7 would
  // fail.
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
  // The angle is held in radians but written in degrees, so pi/2 appears as 90.
  EXPECT_EQ("Sensor id 3 [z=120.5\tphi_d=90,\tal=(0.01, -0.02)]", textOf(sensor));

  std::ostringstream s;
  // The sensor is written with the caller's precision: at two significant digits 1234.5 becomes
  // 1.2e+03 and 0.125 becomes 0.12.
  s.precision(2);
  s << TeloSensor(12, 1234.5, {0.125, 0.0}, -M_PI / 6);
  EXPECT_EQ("Sensor id 12 [z=1.2e+03\tphi_d=-30,\tal=(0.12, 0)]", s.str());
}

// ---- Refused input (each of these used to reach an internal check) ----

TEST(SensorGeometry, PixelOutsideTheMatrixIsRefused) {
  const TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0);
  // One step outside each of the four sides, then a pixel far outside in both coordinates. The
  // negative ones matter because integer division rounds towards zero: -1 / 42 is 0, which would
  // look like region 0.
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
  // Comparisons with NaN are false, so a range test written the wrong way round would let such a
  // point through as live. The large finite points guard the step from a distance to a whole pixel
  // number, which may not fit in an int. The seventh point is (1e6, 1) once the alignment is
  // removed.
  for (const TeloPoint& xy : {TeloPoint(kNaN, 1.0), TeloPoint(1.0, kNaN), TeloPoint(kInf, 0.0),
                              TeloPoint(0.0, -kInf), TeloPoint(1e7, 1e7), TeloPoint(-3e300, 1.0),
                              TeloPoint(1e6 + 0.3, -0.1 + 1.0), TeloPoint(7e5, 7e5)}) {
    // The three calls must agree: what isDeadArea reports as dead has no pixel and no region.
    EXPECT_TRUE(sensor.isDeadArea(xy)) << toString(xy);
    TeloPixelHit pixel(5, 6);
    EXPECT_EQ("Physical xy " + toString(xy) + " falls in dead area.",
              errorOf([&] { sensor.convertPhysicalToHit(xy, pixel); }));
    EXPECT_EQ(TeloPixelHit(5, 6), pixel);
    EXPECT_THROW(sensor.decodeRegion(xy), TeloException);
  }
}

TEST(SensorGeometry, NonFinitePlacementIsRefused) {
  // Each constructor argument that places the sensor is made bad in turn, in both constructors and
  // in either coordinate of the alignment, so that no single check can stand in for another.
  for (const double bad : {kNaN, kInf, -kInf}) {
    EXPECT_THROW(TeloSensor(1, bad, 0.0), TeloException);
    EXPECT_THROW(TeloSensor(1, 0.0, bad), TeloException);
    EXPECT_THROW(TeloSensor(1, bad, {0.0, 0.0}, 0.0), TeloException);
    EXPECT_THROW(TeloSensor(1, 0.0, {bad, 0.0}, 0.0), TeloException);
    EXPECT_THROW(TeloSensor(1, 0.0, {0.0, bad}, 0.0), TeloException);
    EXPECT_THROW(TeloSensor(1, 0.0, {0.0, 0.0}, bad), TeloException);

    TeloSensor sensor(2, 10.0, {0.1, 0.2}, 0.3);
    // A converted point stands for the state the getters do not show, such as the kept sine and
    // cosine.
    const TeloPoint before = globalOf(sensor, {100, 50});
    // Each setter is paired with its name, which the error text must contain along with the
    // refused value. setAlignment appears twice, for a bad x and a bad y.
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
    // A refused setter must leave the sensor as it was, so the value has to be checked before it
    // is stored. The last comparison would catch an angle that was kept while its sine and cosine
    // were overwritten with NaN.
    EXPECT_EQ(10.0, sensor.zPosition());
    EXPECT_EQ(0.3, sensor.phi());
    EXPECT_EQ(TeloPoint(0.1, 0.2), sensor.getAlignment());
    EXPECT_EQ(before, globalOf(sensor, {100, 50}));
  }
}

// ---- Confirms, misses and efficiencies ----

namespace {

using Counts = std::pair<unsigned int, unsigned int>;

// Uses a new stream on each call, because printEfficiencies can change the stream's precision and
// a reused one would carry that into the next text.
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
  // Volatile makes the program do the division at run time. A quotient worked out by the compiler
  // could be a NaN of the other sign and would then be written differently.
  volatile double zero = 0.0;
  return written(zero * 100 / zero);
}

}  // namespace

TEST(SensorEfficiency, FreshSensorHasNoData) {
  const TeloSensor sensor(1, 0.0, 0.0);
  // -1 stands for a threshold the sensor has not met, which sets it apart from a true efficiency
  // of 0.
  EXPECT_EQ(-1.0, sensor.getEfficiency(7, true, true));
  EXPECT_EQ(-1.0, sensor.getEfficiency(7, false, false));  // no data beats no variant
  EXPECT_EQ(Counts(0, 0), sensor.getCounts(7, true, true));
  EXPECT_TRUE(sensor.knownThresholds().empty());

  // Only the overall line, with quotients 0 / 0; the stream keeps its
  // precision.
  const std::string nan = zeroByZero();
  // A precision other than the default of 6, so that the check at the end can tell an untouched
  // stream from a reset one.
  std::ostringstream s;
  s.precision(5);
  sensor.printEfficiencies(s);
  EXPECT_EQ("\tOverall: \tShapers:\t0 / 0 = " + nan + "\tSamplers:\t0 / 0 = " + nan + "\n",
            s.str());
  EXPECT_EQ(5, s.precision());
}

TEST(SensorEfficiency, OneConfirmOnAShaperPixel) {
  TeloSensor sensor(1, 0.0, 0.0);
  // Column 10 is a shaper column, so the shaper pair becomes (1, 0) and the sampler pair stays (0,
  // 0).
  sensor.registerTrackConfirm(5, {10, 3}, 77);
  EXPECT_EQ(1.0, sensor.getEfficiency(5, true, true));
  EXPECT_EQ(1.0, sensor.getEfficiency(5, true, false));
  // The threshold is known, so the answer is the quotient 0 / 0 and not -1. Callers have to tell
  // apart no such threshold (-1) and no crossings in this half (NaN).
  EXPECT_TRUE(std::isnan(sensor.getEfficiency(5, false, true)));  // sampler pair (0, 0)
  EXPECT_EQ(-1.0, sensor.getEfficiency(6, true, true));
  try {
    sensor.getEfficiency(5, false, false);
    ADD_FAILURE() << "no exception";
  } catch (TeloException* e) {
    EXPECT_STREQ("Efficiency calculation called for no active area!", e->what());
    delete e;
  }
  // getCounts throws the exception as an object, and it looks at the two flags before the
  // threshold: unknown threshold 6 is refused as well, where getEfficiency would answer -1.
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
  // Columns 83 and 84 are the two sides of the split, 0 and 167 the outer ends. One confirm and
  // one miss in each case give the pair (1, 1) and an efficiency of 0.5.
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
  // A miss in a dead area belongs to no pixel, yet it still makes its threshold known.
  sensor.registerTrackMiss(20, TeloPoint(0.1, 0.5), 1);  // dead point
  sensor.registerTrackConfirm(10, {1, 1}, 1);
  sensor.registerTrackConfirm(30, {1, 1}, 1);
  // The order is that of first registration and not numeric; the later calls for 10 and 30 must
  // neither move nor repeat them.
  EXPECT_EQ((std::vector<unsigned int>{30, 10, 20}), sensor.knownThresholds());
  const std::string text = summaryOf(sensor);
  const size_t t30 = text.find("Thresh: 30\t");
  const size_t t10 = text.find("Thresh: 10\t");
  const size_t t20 = text.find("Thresh: 20\t");
  // Checking the last position is enough: npos is the largest size_t, so if t20 is not npos and
  // t30 < t10 < t20, the other two were found as well.
  ASSERT_NE(std::string::npos, t20);
  EXPECT_LT(t30, t10);
  EXPECT_LT(t10, t20);
}

TEST(SensorEfficiency, PointMissesCountByWhereThePointFalls) {
  // Turned and shifted, so that the point must be taken to the local frame
  // exactly once.
  TeloSensor sensor(1, 0.0, {0.3, -0.1}, M_PI / 2);
  // Pixel (100, 50) is in the sampler half, so the miss must appear there and in the count for all
  // pixels. Skipping or repeating the step to the local frame would move the point elsewhere.
  const TeloPoint centre = globalOf(sensor, {100, 50});
  sensor.registerTrackMiss(5, centre, 1);
  EXPECT_EQ(Counts(0, 1), sensor.getCounts(5, true, true));
  EXPECT_EQ(Counts(0, 0), sensor.getCounts(5, true, false));
  EXPECT_EQ(Counts(0, 1), sensor.getCounts(5, false, true));

  // A point in a region gap, or nowhere at all, counts for all pixels only.
  const TeloPoint gap(0.3 + 0.5, -0.1 - 0.1);  // local (0.1, 0.5) turned by pi/2
  // Makes sure the hand-made point really is dead before it is used as one; otherwise the counts
  // below would test something else.
  ASSERT_TRUE(sensor.isDeadArea(gap));
  sensor.registerTrackMiss(5, gap, 1);
  sensor.registerTrackMiss(5, TeloPoint(kNaN, 0.0), 1);
  EXPECT_EQ(Counts(0, 3), sensor.getCounts(5, true, true));
  EXPECT_EQ(Counts(0, 0), sensor.getCounts(5, true, false));
  EXPECT_EQ(Counts(0, 1), sensor.getCounts(5, false, true));
}

TEST(SensorEfficiency, SummaryOfOneThreshold) {
  TeloSensor sensor(1, 0.0, 0.0);
  // Columns 10 to 12 and the miss at 40 give shapers 3 of 4; columns 90 and 150 give samplers 2 of
  // 2. Together that is 5 of 6, written as 83.3 with three significant digits.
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
  // Unlike a sensor without thresholds, one with data changes the precision of the stream it is
  // given, so a caller who needs the old value has to restore it.
  EXPECT_EQ(3, s.precision());  // left on the caller's stream
}

TEST(SensorEfficiency, OverallTotalsUseThePrecisionLeftBehind) {
  TeloSensor sensor(1, 0.0, 0.0);
  // The remainder keeps the columns below 84, so threshold 7 has shaper crossings only; threshold
  // 9 gets sampler misses only. Each therefore has one half with 0 / 0.
  for (int i = 0; i < 1234; ++i) sensor.registerTrackConfirm(7, {i % 84, 5}, i);
  for (int i = 0; i < 2; ++i) sensor.registerTrackMiss(9, TeloPixelHit(100, 5), i);
  // The same total is written in two ways: 1234 on the threshold's own line, but 1.23e+03 on the
  // overall line, where three significant digits apply.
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
  // Placed off centre and turned, so that the random points go through the full conversion before
  // they are assigned to a half.
  TeloSensor sensor(1, 0.0, {0.05, -0.02}, 0.2);
  std::mt19937 random(12345);
  std::uniform_int_distribution<unsigned int> threshold(0, 7);
  std::uniform_int_distribution<int> pixel(0, 167);
  std::uniform_real_distribution<double> coordinate(-5.0, 5.0);
  std::map<unsigned int, Counts> expected;
  std::vector<unsigned int> firstSeen;
  for (int i = 0; i < 3000; ++i) {
    // Thresholds are 0, 10, up to 70, which leaves values between them that stay unknown for the
    // checks below.
    const unsigned int t = 10 * threshold(random);
    // Has to come before the next line, since operator[] inserts the threshold and it would then
    // no longer look new.
    if (expected.count(t) == 0) firstSeen.push_back(t);
    Counts& counts = expected[t];
    // A third each of confirms, pixel misses and point misses. The expected table needs only the
    // totals, so it does not depend on where the random pixels and points fall.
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
  // Goes through the unused values too, such as 5 and 80, so that a query that created an entry or
  // answered from a neighbouring threshold would be noticed.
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
    // A confirm has a pixel and so falls in exactly one half, which makes this an equality. The
    // misses below can only be compared with >=, because a point miss may lie in a dead area.
    EXPECT_EQ(all.first, shaper.first + sampler.first) << t;
    EXPECT_GE(all.second, shaper.second + sampler.second) << t;
    // Rules out 0 / 0 before the quotients are compared, as two NaN values would never be equal.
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
  // One valid miss first, so that the summary compared at the end is not that of a fresh sensor.
  sensor.registerTrackMiss(5, TeloPixelHit(10, 10), 3);
  const std::string before = summaryOf(sensor);
  for (const TeloPixelHit& pixel :
       {TeloPixelHit(168, 10), TeloPixelHit(-1, 10), TeloPixelHit(10, 168), TeloPixelHit(10, -1)}) {
    // Uses threshold 6, not seen before: the pixel must be checked before the threshold is
    // entered, or 6 would show up among the known ones.
    const std::string text = errorOf([&] { sensor.registerTrackMiss(6, pixel, 4); });
    EXPECT_NE(std::string::npos, text.find("registerTrackMiss")) << text;
    EXPECT_NE(std::string::npos, text.find(toString(pixel))) << text;
  }
  EXPECT_EQ(std::vector<unsigned int>{5}, sensor.knownThresholds());
  EXPECT_EQ(before, summaryOf(sensor));
}

// ---- Histograms ----

namespace {

// What an axis should look like: its title, the number of bins and its two ends.
struct ExpectedAxis {
  std::string title;
  int bins;
  double low;
  double high;
};

void expectAxis(const TAxis& axis, const ExpectedAxis& expected) {
  EXPECT_EQ(expected.title, axis.GetTitle());
  EXPECT_EQ(expected.bins, axis.GetNbins());
  EXPECT_DOUBLE_EQ(expected.low, axis.GetXmin());
  EXPECT_DOUBLE_EQ(expected.high, axis.GetXmax());
  // The low edge of bin 2 is one bin width above the start, which checks that the bins are evenly
  // spaced. For 100 bins from -1 to 1 it is -0.98.
  EXPECT_DOUBLE_EQ(expected.low + (expected.high - expected.low) / expected.bins,
                   axis.GetBinLowEdge(2));
}

// Content of the bins around (x, y); for points that may lie on a bin edge
// after a round trip through the frames.
double contentNear(const TH2F& plot, double x, double y) {
  // A set, so that a bin reached by several of the four probes is added once. Well inside a bin
  // all four find the same one; on a corner they find four.
  std::set<int> bins;
  for (const double dx : {-1e-9, 1e-9})
    for (const double dy : {-1e-9, 1e-9}) bins.insert(plot.FindFixBin(x + dx, y + dy));
  double sum = 0;
  for (const int bin : bins) sum += plot.GetBinContent(bin);
  return sum;
}

// Reads the one bin that holds the point. Meant for values given exactly as they were filled,
// where no rounding can carry them over an edge.
double contentAt(const TH2F& plot, double x, double y) {
  return plot.GetBinContent(plot.FindFixBin(x, y));
}

// Common base of the histogram tests. AddDirectory is a switch for the whole process, so it stays
// off for tests that run after this suite too.
class SensorPlots : public testing::Test {
 protected:
  // The test's histograms live on the stack, outside any directory.
  static void SetUpTestSuite() { TH1::AddDirectory(false); }
};

// A turned and shifted sensor with confirms, misses and residuals.
struct RecordedSensor {
  TeloSensor sensor{3, 0.0, {0.3, -0.1}, M_PI / 2};
  TeloPoint missedPoint;  // global point of a miss, centre of pixel (20, 120)

  RecordedSensor() {
    // Pixel (50, 3) is confirmed at two thresholds, and only the second time with a residual. The
    // pixel plot therefore gets two fills there, the fourth-hit residual plot one.
    sensor.registerTrackConfirm(5, {50, 3}, 1);
    sensor.registerTrackConfirm(6, {50, 3}, 1, {0.25, -0.5});
    sensor.registerTrackConfirm(5, {167, 0}, 2);
    sensor.registerTrackMiss(5, TeloPixelHit(100, 50), 3);  // local centre (1.075, -1.7)
    // Local (-3.425, 1.85) turned by a quarter and shifted, which is (2.15, 3.325) in the global
    // frame.
    missedPoint = globalOf(sensor, {20, 120});
    sensor.registerTrackMiss(5, missedPoint, 4);
    sensor.registerTrackMiss(5, TeloPoint(0.8, -0.2), 4);  // local (0.1, 0.5): gap
    sensor.setResidual({0.1, 0.2});
    // In the first bin of x, -1 to -0.98, and in the last of y, 0.98 to 1, so both ends of the
    // residual axes are used.
    sensor.setResidual({-0.995, 0.995});
  }
};

}  // namespace

TEST_F(SensorPlots, PositionAndResidualPlots) {
  const RecordedSensor recorded;
  const TeloSensor& sensor = recorded.sensor;
  struct Case {
    std::function<void(TH2F&)> draw;
    std::string name;
    std::string title;
    ExpectedAxis x;
    ExpectedAxis y;
    double entries;
  };
  const ExpectedAxis pixelX{"x pixel", 168, 0, 168};
  const ExpectedAxis pixelY{"y pixel", 168, 0, 168};
  // The number at the end of each case is the expected number of fills. The inefficiency plot
  // differs by mode: by pixel it holds the two misses that have a pixel, by place all three,
  // including the one in the gap.
  const std::vector<Case> cases = {
      {[&](TH2F& p) { sensor.getResidualXYPlot(p); }, "hResidualsSensor3", "Residuals for sensor 3",
       ExpectedAxis{"x residual (mm)", 100, -1, 1}, ExpectedAxis{"y residual (mm)", 100, -1, 1}, 2},
      {[&](TH2F& p) { sensor.getFourthHitResidualPlot(p); }, "hXYfourthHitResidSensor3",
       "R_{4} for 3 hit track w/alignment, sensor 3", ExpectedAxis{"x pixel residual", 100, -1, 1},
       ExpectedAxis{"y pixel residual", 100, -1, 1}, 1},
      {[&](TH2F& p) { sensor.getEfficiencyXYPlot(p); }, "hXYefficiencySensor3",
       "XY efficiency for sensor 3", pixelX, pixelY, 3},
      {[&](TH2F& p) { sensor.getInefficiencyXYPlot(p, false); }, "hXYinefficiencySensor3",
       "XY inefficiency for sensor 3", pixelX, pixelY, 2},
      {[&](TH2F& p) { sensor.getInefficiencyXYPlot(p, true); }, "hXYinefficiencySensor3",
       "XY inefficiency for sensor 3", ExpectedAxis{"x (mm)", 1000, -5, 5},
       ExpectedAxis{"y (mm)", 1000, -5, 5}, 3},
  };
  for (const Case& c : cases) {
    // Starts with another name, title and binning, to show that the call replaces all of them.
    TH2F plot("before", "before", 1, 0, 1, 1, 0, 1);
    c.draw(plot);
    EXPECT_EQ(c.name, plot.GetName());
    EXPECT_EQ(c.title, plot.GetTitle());
    expectAxis(*plot.GetXaxis(), c.x);
    expectAxis(*plot.GetYaxis(), c.y);
    EXPECT_EQ(c.entries, plot.GetEntries()) << c.name;
    EXPECT_EQ(c.entries, plot.Integral()) << c.name;  // no under- or overflow here
  }

  TH2F residuals, fourth, efficient, inefficient, places;
  sensor.getResidualXYPlot(residuals);
  // 0.1 and 0.2 lie on edges of bins 0.02 wide, so the neighbouring bins are read together.
  EXPECT_EQ(1, contentNear(residuals, 0.1, 0.2));
  EXPECT_EQ(1, contentAt(residuals, -0.995, 0.995));
  sensor.getFourthHitResidualPlot(fourth);
  EXPECT_EQ(1, contentAt(fourth, 0.25, -0.5));

  // Every pixel falls in a bin of its own.
  sensor.getEfficiencyXYPlot(efficient);
  // Bins count from 1 because 0 is the underflow, so pixel (50, 3) is bin (51, 4). It holds 2, one
  // for each threshold.
  EXPECT_EQ(2, efficient.GetBinContent(51, 4));
  EXPECT_EQ(1, efficient.GetBinContent(168, 1));

  // The point miss on a live pixel is recorded as that pixel; the one in
  // the gap is not.
  sensor.getInefficiencyXYPlot(inefficient, false);
  EXPECT_EQ(1, inefficient.GetBinContent(101, 51));
  EXPECT_EQ(1, inefficient.GetBinContent(21, 121));

  // A pixel miss keeps the local pixel centre, a point miss the global
  // point as passed.
  sensor.getInefficiencyXYPlot(places, true);
  EXPECT_EQ(1, contentNear(places, 1.075, -1.7));
  EXPECT_EQ(0, contentNear(places, -1.7 + 0.3, -1.075 - 0.1));  // its global centre
  EXPECT_EQ(1, contentAt(places, recorded.missedPoint.first, recorded.missedPoint.second));
  EXPECT_EQ(1, contentNear(places, 0.8, -0.2));
}

TEST_F(SensorPlots, PixelMissOutsideTheMatrixLeavesThePlotsAlone) {
  TeloSensor sensor(1, 0.0, 0.0);
  // The refusal has to come before anything is stored; a miss entered in one list but not in
  // another would leave the three plots disagreeing.
  EXPECT_THROW(sensor.registerTrackMiss(5, TeloPixelHit(168, 3), 9), TeloException);
  TH2F pixels, places;
  TH1F times;
  sensor.getInefficiencyXYPlot(pixels, false);
  sensor.getInefficiencyXYPlot(places, true);
  sensor.getInefficiencyTimestamps(times);
  EXPECT_EQ(0, pixels.GetEntries());
  EXPECT_EQ(0, places.GetEntries());
  EXPECT_EQ(0, times.GetEntries());
}

TEST_F(SensorPlots, TimestampsSumTheCountersOf64Crossings) {
  TeloSensor sensor(2, 0.0, 0.0);
  // Three thresholds in the same crossing: the time plots add over thresholds, so crossing 10
  // counts 3.
  for (const unsigned int t : {5u, 6u, 7u}) sensor.registerTrackConfirm(t, {1, 1}, 10);
  sensor.registerTrackConfirm(5, {1, 1}, 20);
  sensor.registerTrackConfirm(5, {1, 1}, 20);
  sensor.registerTrackMiss(5, TeloPixelHit(1, 1), 20);
  sensor.registerTrackMiss(5, TeloPixelHit(1, 1), 63);
  sensor.registerTrackConfirm(5, {1, 1}, 64);
  // The last crossing on the time axis and the first one beyond it.
  for (const unsigned int bx : {8191u, 8192u}) {
    sensor.registerTrackConfirm(5, {1, 1}, bx);
    sensor.registerTrackMiss(5, TeloPixelHit(1, 1), bx);
  }
  sensor.registerTrackConfirm(5, {1, 1}, 100000);

  struct Case {
    std::function<void(TH1F&)> draw;
    std::string name;
    std::string title;
    std::vector<double> firstTwoBins;
  };
  // The axis has 8192 / 128 = 64 crossings to a bin. Confirms in crossings 0 to 63 are 3 at 10 and
  // 2 at 20, together 5, and the one at 64 opens bin 2. Misses in bin 1 are those at 20 and 63.
  const std::vector<Case> cases = {
      {[&](TH1F& p) { sensor.getEfficiencyTimestamps(p); },
       "hTimestampsEfficiencySensor2",
       "Efficiency timestamps for sensor 2",
       {5, 1}},
      {[&](TH1F& p) { sensor.getInefficiencyTimestamps(p); },
       "hTimestampsInefficiencySensor2",
       "Inefficiency timestamps for sensor 2",
       {2, 0}},
  };
  for (const Case& c : cases) {
    TH1F plot;
    c.draw(plot);
    EXPECT_EQ(c.name, plot.GetName());
    EXPECT_EQ(c.title, plot.GetTitle());
    expectAxis(*plot.GetXaxis(), {"Time", 128, 0, 8192});
    EXPECT_STREQ("Entries/64", plot.GetYaxis()->GetTitle());
    EXPECT_EQ(c.firstTwoBins[0], plot.GetBinContent(1)) << c.name;
    EXPECT_EQ(c.firstTwoBins[1], plot.GetBinContent(2)) << c.name;
    EXPECT_EQ(1, plot.GetBinContent(128)) << c.name;  // bunch crossing 8191
    EXPECT_EQ(0, plot.GetBinContent(129)) << c.name;  // 8192 and later: not filled
    // One fill per bunch crossing below 8192, zero counters included.
    EXPECT_EQ(5, plot.GetEntries()) << c.name;
  }
}

TEST_F(SensorPlots, EfficiencyCurveByPixelVariant) {
  TeloSensor sensor(3, 0.0, 0.0);
  sensor.registerTrackConfirm(10, {10, 5}, 1);
  sensor.registerTrackConfirm(10, {10, 5}, 1);
  sensor.registerTrackMiss(10, TeloPixelHit(10, 5), 1);
  sensor.registerTrackConfirm(11, {100, 5}, 1);
  sensor.registerTrackMiss(11, TeloPixelHit(100, 5), 1);
  struct Case {
    bool shapers;
    bool samplers;
    int bins;
    std::string name;
    std::string title;
    std::vector<double> contents;  // of bins 1, 2, ...
    double entries;
  };
  // Threshold 10 has two confirms and one miss, all in the shaper half; threshold 11 has one of
  // each in the sampler half.
  const double twoThirds = 100 * (2.0 / 3.0);
  const std::vector<Case> cases = {
      {true, true, 2, "hEfficiencySensor3", "Efficiency for sensor 3", {twoThirds, 50}, 2},
      // Thresholds that share a bin add their percentages.
      {true, true, 1, "hEfficiencySensor3", "Efficiency for sensor 3", {twoThirds + 50}, 2},
      // Threshold 11 has no shaper crossing, threshold 10 no sampler one.
      {true,
       false,
       2,
       "hShaperEfficiencySensor3",
       "Shaper efficiency for sensor 3",
       {twoThirds, 0},
       1},
      {false, true, 2, "hSamplerEfficiencySensor3", "Sampler efficiency for sensor 3", {0, 50}, 1},
  };
  for (const Case& c : cases) {
    TH1F plot;
    // The range 10 to 12 with two bins gives each threshold a bin of its own. With one bin both
    // fall together and it holds 66.7 + 50 = 116.7.
    sensor.getEfficiencyCurve(plot, c.bins, 10, 12, c.shapers, c.samplers);
    EXPECT_EQ(c.name, plot.GetName());
    EXPECT_EQ(c.title, plot.GetTitle());
    expectAxis(*plot.GetXaxis(), {"Threshold", c.bins, 10, 12});
    EXPECT_STREQ("Efficiency (%)", plot.GetYaxis()->GetTitle());
    for (size_t bin = 0; bin < c.contents.size(); ++bin)
      EXPECT_NEAR(c.contents[bin], plot.GetBinContent(bin + 1), 1e-4) << c.name << " " << bin;
    // A threshold without crossings in the chosen half is left out and not filled with 0. The bin
    // reads 0 either way, so only the number of entries shows the difference.
    EXPECT_EQ(c.entries, plot.GetEntries()) << c.name;
  }
}

TEST_F(SensorPlots, EfficiencyCurveWithoutPixelVariant) {
  TeloSensor sensor(3, 0.0, 0.0);
  TH1F empty("kept", "Kept", 1, 0, 1);
  // Neither half is asked for, which is an error only once an efficiency is looked up; without
  // thresholds that never happens.
  sensor.getEfficiencyCurve(empty, 4, 0, 40, false, false);  // no threshold: no query
  EXPECT_EQ(0, empty.GetEntries());

  sensor.registerTrackConfirm(10, {10, 5}, 1);
  TH1F plot("kept", "Kept", 1, 0, 1);
  try {
    sensor.getEfficiencyCurve(plot, 4, 0, 40, false, false);
    ADD_FAILURE() << "no exception";
  } catch (TeloException* e) {
    EXPECT_STREQ("Efficiency calculation called for no active area!", e->what());
    delete e;
  }
  // Records how far the call gets before it throws: the axis is already set up, while the name and
  // title are still the old ones and nothing is filled.
  EXPECT_STREQ("kept", plot.GetName());
  EXPECT_STREQ("Kept", plot.GetTitle());
  expectAxis(*plot.GetXaxis(), {"Threshold", 4, 0, 40});
  EXPECT_EQ(0, plot.GetEntries());
}

TEST_F(SensorPlots, EfficiencyCurveRefusesABinningWithoutBins) {
  TeloSensor sensor(3, 0.0, 0.0);
  sensor.registerTrackConfirm(10, {10, 5}, 1);
  // No bins, a negative number of bins, an empty range and a reversed one.
  for (const std::vector<int>& binning :
       {std::vector<int>{0, 10, 12}, std::vector<int>{-3, 10, 12}, std::vector<int>{2, 12, 12},
        std::vector<int>{2, 12, 10}}) {
    TH1F plot("kept", "Kept", 7, 0, 1);
    const std::string text = errorOf(
        [&] { sensor.getEfficiencyCurve(plot, binning[0], binning[1], binning[2], true, true); });
    EXPECT_NE(std::string::npos, text.find("getEfficiencyCurve")) << text;
    // In contrast to the error for a missing pixel variant, this one comes before the plot is
    // touched, so the 7 bins and the empty axis title remain.
    EXPECT_STREQ("kept", plot.GetName());
    EXPECT_EQ(7, plot.GetNbinsX());
    EXPECT_STREQ("", plot.GetXaxis()->GetTitle());
  }
}

TEST_F(SensorPlots, GroupEfficiencyOfOnePixel) {
  TeloSensor sensor(4, 0.0, 0.0);
  sensor.registerTrackConfirm(5, {50, 3}, 1);
  sensor.registerTrackMiss(9, TeloPixelHit(50, 3), 2);  // thresholds are pooled
  TH2F plot;
  sensor.getEfficiencyByGroup(plot, 0);
  EXPECT_STREQ("hGroupEfficiencySensor4", plot.GetName());
  EXPECT_STREQ("Group efficiency for sensor 4", plot.GetTitle());
  EXPECT_STRNE("", plot.GetXaxis()->GetTitle());
  // The title is only required not to be empty, so it is passed back as its own expected value and
  // the check covers the binning.
  expectAxis(*plot.GetXaxis(), {plot.GetXaxis()->GetTitle(), 28, 0, 28});
  expectAxis(*plot.GetYaxis(), {"Row", 168, 0, 168});
  EXPECT_EQ(1, plot.GetEntries());
  // Column 50 is m = 8 of region 1, and 8 / 6 gives group 1, so the cell is 1 * 7 + 1 = 8. One
  // confirm and one miss, at different thresholds, give 0.5.
  EXPECT_EQ(0.5, contentAt(plot, 8, 3));  // region 1, group 1
  EXPECT_EQ(0.5, plot.Integral());
}

TEST_F(SensorPlots, GroupsAreSixColumnsAndSevenToARegion) {
  struct Case {
    int column;
    int pseudoGroup;
  };
  // First and last columns of groups and regions. A region of 42 columns holds seven groups of
  // six, so column 125 ends group 20 and column 126 starts group 21.
  const std::vector<Case> cases = {{0, 0},   {5, 0},    {6, 1},    {41, 6},   {42, 7},   {83, 13},
                                   {84, 14}, {125, 20}, {126, 21}, {161, 26}, {162, 27}, {167, 27}};
  TeloSensor sensor(4, 0.0, 0.0);
  // Each column is given a row of its own, so two columns of the same group cannot hide behind
  // each other in one cell.
  for (size_t i = 0; i < cases.size(); ++i)
    sensor.registerTrackConfirm(0, {cases[i].column, static_cast<int>(i)}, 1);
  sensor.registerTrackMiss(0, TeloPixelHit(167, 167), 1);
  TH2F plot;
  sensor.getEfficiencyByGroup(plot, 0);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(1, contentAt(plot, cases[i].pseudoGroup, i)) << cases[i].column;
  EXPECT_EQ(0, contentAt(plot, 27, 167));  // filled, with efficiency 0
  // An efficiency of 0 looks like an empty cell, so the extra entry is what proves that the miss
  // at (167, 167) was filled.
  EXPECT_EQ(cases.size() + 1, plot.GetEntries());
  // With 28 groups, bin 29 is the overflow in x. Rows 0 and 169 are the underflow and overflow in
  // y.
  for (int row = 0; row <= 169; ++row) EXPECT_EQ(0, plot.GetBinContent(29, row));  // overflow
}

TEST_F(SensorPlots, GroupEfficiencyForOneThresholdIsRefused) {
  TeloSensor sensor(4, 0.0, 0.0);
  sensor.registerTrackConfirm(5, {50, 3}, 1);
  TH2F plot("p", "p", 1, 0, 1, 1, 0, 1);
  EXPECT_EQ("Specifying a threshold isn't yet supported. Sorry.",
            errorOf([&] { sensor.getEfficiencyByGroup(plot, 5); }));
  // The plot has its new name and binning by the time the call throws, but no contents.
  EXPECT_STREQ("hGroupEfficiencySensor4", plot.GetName());
  EXPECT_EQ(28, plot.GetNbinsX());
  EXPECT_EQ(168, plot.GetNbinsY());
  EXPECT_EQ(0, plot.GetEntries());
}

// Confirmed pixels are taken as given, so pixels outside the matrix can be
// recorded; the group table has no cell for them.
TEST_F(SensorPlots, GroupEfficiencySkipsPixelsOutsideTheMatrix) {
  TeloSensor sensor(4, 0.0, 0.0);
  // Past the last column, far past it, below the first, and the same for rows; only (10, 3) is
  // inside, in group 10 / 6 = 1.
  for (const TeloPixelHit& pixel :
       {TeloPixelHit(168, 3), TeloPixelHit(10000, 3), TeloPixelHit(-1, 3), TeloPixelHit(10, 168),
        TeloPixelHit(10, -1), TeloPixelHit(10, 3)})
    sensor.registerTrackConfirm(0, pixel, 1);
  TH2F plot;
  sensor.getEfficiencyByGroup(plot, 0);
  EXPECT_EQ(1, plot.GetEntries());
  EXPECT_EQ(1, contentAt(plot, 1, 3));
}

TEST_F(SensorPlots, MutualMaskSamplesTheSameDeadPointsEveryTime) {
  TeloSensor straight(1, 0.0, {0.0, 0.0}, 0.0);
  TeloSensor turned(2, 10.0, {0.4, -0.3}, 0.5);
  const std::string line =
      "static void TeloSensor::mutualSensorMask(const std::vector<TeloSensor*, "
      "std::allocator<TeloSensor*> >&, TH2F&)\n";

  // The same seeded points, drawn x first, then y.
  TRandom2 random(1);
  int deadInEither = 0;
  int deadInStraight = 0;
  for (int i = 0; i < 100000; ++i) {
    // Two separate statements fix the order of the two draws; as arguments of one call they could
    // be drawn in either order.
    const double x = random.Uniform(-5, 5);
    const double y = random.Uniform(-5, 5);
    deadInStraight += straight.isDeadArea({x, y});
    // A point dead in both sensors counts once, so the result is the union of the dead areas and
    // not their sum.
    deadInEither += straight.isDeadArea({x, y}) || turned.isDeadArea({x, y});
  }

  TH2F first, second, once, twice, none;
  testing::internal::CaptureStdout();
  TeloSensor::mutualSensorMask({&straight, &turned}, first);
  TeloSensor::mutualSensorMask({&straight, &turned}, second);
  TeloSensor::mutualSensorMask({&straight}, once);
  TeloSensor::mutualSensorMask({&straight, &straight}, twice);
  // Without sensors the mask is still named and binned but stays empty, and the line on standard
  // output is written as for any other call.
  TeloSensor::mutualSensorMask({}, none);
  EXPECT_EQ(line + line + line + line + line, testing::internal::GetCapturedStdout());

  EXPECT_STREQ("hExclusionArea", first.GetName());
  EXPECT_STREQ("Mutual exclusion area", first.GetTitle());
  expectAxis(*first.GetXaxis(), {"", 1000, -5, 5});
  expectAxis(*first.GetYaxis(), {"", 1000, -5, 5});
  EXPECT_EQ(deadInEither, first.GetEntries());
  EXPECT_EQ(deadInStraight, once.GetEntries());
  // The turned sensor has to add dead points of its own, or the comparison would not show that the
  // second sensor is looked at.
  EXPECT_GT(deadInEither, deadInStraight);
  EXPECT_EQ(0, none.GetEntries());
  EXPECT_EQ(1000, none.GetNbinsX());
  int differing = 0;
  int differingTwice = 0;
  // Goes over every cell, including the underflow and overflow, because equal entry counts alone
  // could hide points in different places.
  for (int bin = 0; bin < first.GetNcells(); ++bin) {
    differing += first.GetBinContent(bin) != second.GetBinContent(bin);
    differingTwice += once.GetBinContent(bin) != twice.GetBinContent(bin);  // filled once
  }
  EXPECT_EQ(0, differing);
  EXPECT_EQ(0, differingTwice);
}

TEST_F(SensorPlots, MutualMaskRefusesANullSensor) {
  TeloSensor sensor(1, 0.0, 0.0);
  TH2F plot("p", "p", 1, 0, 1, 1, 0, 1);
  // Captured only to keep it out of the test report; the text is not checked.
  testing::internal::CaptureStdout();
  const std::string text = errorOf([&] { TeloSensor::mutualSensorMask({&sensor, nullptr}, plot); });
  testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, text.find("mutualSensorMask")) << text;
  // The sensor before the null one is valid, so an unchanged plot shows that the list is checked
  // before any work on the plot begins.
  EXPECT_STREQ("p", plot.GetName());
  EXPECT_EQ(0, plot.GetEntries());
}

// A plot stays in the caller's directory, is not written there and is not
// reset: a second call adds to it.
TEST_F(SensorPlots, PlotsStayInTheCallersDirectory) {
  const RecordedSensor recorded;
  // A file held in memory, so nothing is left on disk after the test.
  TMemFile file("sensorPlots.root", "RECREATE");
  auto* plot = new TH2F("p", "p", 1, 0, 1, 1, 0, 1);  // owned by the file
  // The fixture has switched off automatic attachment, so the histogram has to be given to the
  // file by hand. From then on the file deletes it.
  plot->SetDirectory(&file);
  TH1F* times = new TH1F("t", "t", 1, 0, 1);
  times->SetDirectory(&file);
  recorded.sensor.getEfficiencyXYPlot(*plot);
  recorded.sensor.getEfficiencyTimestamps(*times);
  recorded.sensor.getEfficiencyXYPlot(*plot);
  EXPECT_EQ(&file, plot->GetDirectory());
  EXPECT_EQ(&file, times->GetDirectory());
  // The file finds the histogram under the name the call gave it and no longer under p, so the
  // rename also reached the directory's own list.
  EXPECT_EQ(plot, file.Get("hXYefficiencySensor3"));
  EXPECT_EQ(times, file.Get("hTimestampsEfficiencySensor3"));
  EXPECT_EQ(nullptr, file.Get("p"));
  // Keys are objects written to the file; none means that the calls only filled the histograms in
  // memory.
  EXPECT_EQ(0, file.GetNkeys());
  // Three confirms drawn twice are 6 entries, and the 2 at pixel (50, 3) become 4.
  EXPECT_EQ(6, plot->GetEntries());
  EXPECT_EQ(4, plot->GetBinContent(51, 4));
  // Closing the file deletes both histograms, so neither pointer may be used after this.
  file.Close();
}

// Sensors that counted two parts of a run, merged, hold what one sensor that
// counted the whole run in order holds.
TEST(SensorMerge, TwoPartsMergedEqualTheWholeRunCountedInOrder) {
  const auto registerPart = [](TeloSensor& s, int part) {
    const unsigned int thresholds[] = {30, 10, 20};
    for (int k = 0; k < 20; ++k) {
      const int i = part * 20 + k;
      // The threshold changes every seven crossings: 30 for 0 to 6, 10 for 7 to 13, 20 from 14.
      // The second part starts at crossing 20 and meets 20, 30, 10 in that order, so a merge that
      // put its thresholds first would be seen.
      const unsigned int t = thresholds[(i / 7) % 3];
      const TeloPixelHit pixel(i * 4 % 168, i * 7 % 168);
      // Numbers not divisible by 3 are confirms with a residual, odd multiples of 3 are pixel
      // misses and multiples of 6 are point misses. Thus 1 and 2 confirm, 3 misses a pixel and 6
      // misses a point.
      if (i % 3)
        s.registerTrackConfirm(t, pixel, 100 + i % 5, {0.001 * i, -0.002 * i});
      else if (i % 2)
        s.registerTrackMiss(t, pixel, 100 + i % 5);
      else
        s.registerTrackMiss(t, TeloPoint(0.1 * (k - 10), 0.3), 100 + i % 5);
      s.setResidual({0.01 * i, 0.0});
    }
  };
  TeloSensor whole(4, 30.0, {0.01, -0.02}, 0.3), first(4, 30.0, {0.01, -0.02}, 0.3),
      second(4, 30.0, {0.01, -0.02}, 0.3);
  registerPart(whole, 0);
  registerPart(whole, 1);
  registerPart(first, 0);
  registerPart(second, 1);
  // The receiver holds the earlier part. The other way round the thresholds and points would come
  // in a different order than in the whole run.
  first.mergeCrossings(second);

  EXPECT_EQ(first.knownThresholds(), whole.knownThresholds());
  for (unsigned int t : whole.knownThresholds())
    for (const auto& flags :
         {std::make_pair(true, true), std::make_pair(true, false), std::make_pair(false, true)})
      EXPECT_EQ(first.getCounts(t, flags.first, flags.second),
                whole.getCounts(t, flags.first, flags.second));
  std::ostringstream merged, counted;
  first.printEfficiencies(merged);
  whole.printEfficiencies(counted);
  EXPECT_EQ(merged.str(), counted.str());
  const std::function<void(const TeloSensor&, TH2F&)> plots[] = {
      [](const TeloSensor& s, TH2F& h) { s.getEfficiencyXYPlot(h); },
      [](const TeloSensor& s, TH2F& h) { s.getInefficiencyXYPlot(h, true); },
      [](const TeloSensor& s, TH2F& h) { s.getFourthHitResidualPlot(h); },
      [](const TeloSensor& s, TH2F& h) { s.getResidualXYPlot(h); },
  };
  for (const auto& plot : plots) {
    TH2F a, b;
    // Both histograms get the same name from the plot call, so they are kept out of any directory,
    // where equal names would collide.
    a.SetDirectory(nullptr);
    b.SetDirectory(nullptr);
    plot(first, a);
    plot(whole, b);
    // Keeps the comparison from passing merely because both plots are empty.
    EXPECT_GT(b.GetEntries(), 0);
    EXPECT_EQ(a.GetEntries(), b.GetEntries());
    // The mean comes from sums built up during filling, so exact equality also depends on the
    // points being filled in the same order.
    EXPECT_EQ(a.GetMean(1), b.GetMean(1));
  }
  TH1F a, b;
  first.getEfficiencyTimestamps(a);
  whole.getEfficiencyTimestamps(b);
  // The crossings used are 100 to 104, which fall in bin 2, covering 64 to 127.
  EXPECT_EQ(a.GetBinContent(2), b.GetBinContent(2));
}

// A long run keeps its plots' earlier points as histograms: the plots are
// those of every point filled in order, bin for bin and to the last bit of
// their sums, and a merge adds them up bin for bin.
TEST(SensorKeptPoints, PlotsOfALongRunAreThoseOfEveryPointFilledInOrder) {
  TH1::AddDirectory(false);
  const int n = 150000;  // beyond the points a sensor keeps as points, twice
  // At most 0.9 and 0.7 in size, so the residuals stay inside the axes from -1 to 1.
  const auto residual = [](int i) { return std::make_pair(0.9 * std::sin(i), 0.7 * std::cos(i)); };
  // Repeats after 168 steps, so the run returns to the same pixels about 893 times each and the
  // bins hold sizeable counts.
  const auto pixel = [](int i) { return TeloPixelHit(i * 7 % 168, i * 13 % 168); };
  TeloSensor whole(4, 30.0, {0.0, 0.0}, 0.0), first(4, 30.0, {0.0, 0.0}, 0.0),
      second(4, 30.0, {0.0, 0.0}, 0.0);
  TH2F expectedResiduals, expectedPixels;
  // A sensor without data gives an empty plot with the right binning. It is then filled by hand
  // below, so this has to happen before anything is registered.
  whole.getResidualXYPlot(expectedResiduals);
  whole.getEfficiencyXYPlot(expectedPixels);
  for (int i = 0; i < n; ++i) {
    // Each step goes to the whole sensor and to one of the two parts: the first 50000 to first,
    // the other 100000 to second.
    for (TeloSensor* s : {&whole, i < n / 3 ? &first : &second}) {
      s->setResidual(residual(i));
      s->registerTrackConfirm(0, pixel(i), static_cast<unsigned int>(i));
      s->registerTrackMiss(0, pixel(i + 1), static_cast<unsigned int>(i));
    }
    expectedResiduals.Fill(residual(i).first, residual(i).second);
    expectedPixels.Fill(pixel(i).first, pixel(i).second);
  }
  first.mergeCrossings(second);
  TH2F residuals, pixels, mergedResiduals, mergedPixels;
  whole.getResidualXYPlot(residuals);
  whole.getEfficiencyXYPlot(pixels);
  first.getResidualXYPlot(mergedResiduals);
  first.getEfficiencyXYPlot(mergedPixels);
  for (TH2F* plot : {&residuals, &mergedResiduals, &pixels, &mergedPixels}) {
    const TH2F& expected =
        plot == &residuals || plot == &mergedResiduals ? expectedResiduals : expectedPixels;
    EXPECT_EQ(plot->GetEntries(), n);
    // Includes the underflow and overflow cells. ASSERT stops at the first difference instead of
    // reporting thousands of cells.
    for (int bin = 0; bin < expected.GetNcells(); ++bin)
      ASSERT_EQ(plot->GetBinContent(bin), expected.GetBinContent(bin)) << plot->GetName();
    // A merged plot adds up partial sums, which may round differently from adding point by point,
    // so its mean is compared with a small tolerance.
    EXPECT_NEAR(plot->GetMean(1), expected.GetMean(1), 1e-12);
  }
  EXPECT_EQ(residuals.GetMean(1), expectedResiduals.GetMean(1));  // in order: every bit
  EXPECT_EQ(residuals.GetRMS(2), expectedResiduals.GetRMS(2));
  TH2F groups, mergedGroups;
  whole.getEfficiencyByGroup(groups, 0);
  first.getEfficiencyByGroup(mergedGroups, 0);
  for (int bin = 0; bin < groups.GetNcells(); ++bin)
    ASSERT_EQ(mergedGroups.GetBinContent(bin), groups.GetBinContent(bin));
  // Equal tables could also be empty ones; a positive maximum shows that the group efficiencies
  // were really filled.
  EXPECT_GT(groups.GetMaximum(), 0.0);
  // The counts must stay exact over the long run, whatever form the earlier points are kept in.
  EXPECT_EQ(whole.getCounts(0, true, true), std::make_pair(unsigned(n), unsigned(n)));
}
