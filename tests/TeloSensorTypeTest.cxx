// Sensor types and the placement of a sensor in three dimensions: the
// conversions of a described type, its dead areas and plots, the built-in
// type unchanged, and tilted planes against an independent computation.
#include <gtest/gtest.h>

#include <TEfficiency.h>
#include <TH1.h>
#include <TH2F.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TeloEfficiencyResults.h"
#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloSensorType.h"
#include "TeloTestSupport.h"
#include "ToString.h"

namespace {

// cos(kPi / 2) comes out near 6e-17 and not 0, so the refusal of a quarter-turn tilt further down
// cannot rest on an exact zero.
const double kPi = 3.141592653589793;

double radians(double degrees) { return degrees * kPi / 180.0; }

// A matrix of 1024 x 0.02 = 20.48 mm by 512 x 0.02 = 10.24 mm, so its edges lie at x = +-10.24 and
// y = +-5.12. Regions, gap, band, sampler column and group width stay at their defaults, and
// several expectations below depend on that.
TeloSensorTypeDescription fineDescription() {
  TeloSensorTypeDescription d;
  d.name = "fine";
  d.columns = 1024;
  d.rows = 512;
  d.pitchMm = {0.02, 0.02};
  d.thicknessMm = 0.05;
  return d;
}

// 8 x 4 pixels of 0.1 x 0.2 mm in two regions 0.1 mm apart, a band 0.04 mm
// wide: region 0 spans x = -0.45 to -0.05, region 1 x = 0.05 to 0.45; rows
// 0-1 y = -0.42 to -0.02, rows 2-3 y = 0.02 to 0.42.
TeloSensorTypeDescription splitDescription() {
  // The edges follow from the sums: 8 x 0.1 + 0.1 = 0.9 mm wide gives +-0.45, and 4 x 0.2 + 0.04 =
  // 0.84 mm high gives +-0.42. The sampler column is left to its default.
  TeloSensorTypeDescription d;
  d.name = "split";
  d.columns = 8;
  d.rows = 4;
  d.pitchMm = {0.1, 0.2};
  d.thicknessMm = 0.3;
  d.regions = 2;
  d.regionGapMm = 0.1;
  d.bandMm = 0.04;
  return d;
}

// Returns the out-parameter by value so that expectations fit on one line. A pixel outside the
// matrix throws from here.
TeloPoint localOf(const TeloSensor& s, TeloPixelHit pixel) {
  TeloPoint xy;
  s.convertHitToLocal(pixel, xy);
  return xy;
}

// R = Ry(ty) Rx(tx) Rz(-phi) applied to v, written out component by
// component: the turn about the beam axis, then about global x, then y.
TeloPoint3 rotated(double phi, double tx, double ty, TeloPoint3 v) {
  // The turn is by -phi: at phi = 90 degrees the point (1, 0, 0) goes to (0, -1, 0).
  const TeloPoint3 a{v.x * std::cos(phi) + v.y * std::sin(phi),
                     -v.x * std::sin(phi) + v.y * std::cos(phi), v.z};
  // A positive tx leans the normal (0, 0, 1) towards negative y, giving (0, -sin tx, cos tx).
  const TeloPoint3 b{a.x, a.y * std::cos(tx) - a.z * std::sin(tx),
                     a.y * std::sin(tx) + a.z * std::cos(tx)};
  // A positive ty takes (1, 0, 0) to (cos ty, 0, -sin ty), so the positive x side moves to smaller
  // z. The three turns do not commute; swapping any two changes the expected planes.
  return TeloPoint3{b.x * std::cos(ty) + b.z * std::sin(ty), b.y,
                    -b.x * std::sin(ty) + b.z * std::cos(ty)};
}

// Checks each component with a non-fatal expectation, so one failure still shows the other two.
void expectNear(const TeloPoint3& expected, const TeloPoint3& actual, double tolerance) {
  EXPECT_NEAR(expected.x, actual.x, tolerance);
  EXPECT_NEAR(expected.y, actual.y, tolerance);
  EXPECT_NEAR(expected.z, actual.z, tolerance);
}

}  // namespace

// ---- Types ----

TEST(SensorType, FineTypeConvertsCornersAndCentre) {
  const TeloSensorType fine(fineDescription());
  // Without shift, turn or tilt, local and physical coordinates coincide, which lets the loop hand
  // local points straight to convertPhysicalToHit.
  const TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0, fine);
  struct Case {
    TeloPixelHit pixel;
    TeloPoint local;
  };
  // A centre is (column + 0.5 - 512) x 0.02: column 0 gives -10.23, while columns 511 and 512 give
  // -0.01 and 0.01 on either side of the middle. Rows work the same with 256.
  const std::vector<Case> cases = {
      {{0, 0}, {-10.23, -5.11}},    {{1023, 0}, {10.23, -5.11}},  {{0, 511}, {-10.23, 5.11}},
      {{1023, 511}, {10.23, 5.11}}, {{511, 255}, {-0.01, -0.01}}, {{512, 256}, {0.01, 0.01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.pixel));
    const TeloPoint xy = localOf(sensor, c.pixel);
    EXPECT_NEAR(c.local.first, xy.first, 1e-12);
    EXPECT_NEAR(c.local.second, xy.second, 1e-12);
    // Starts outside the matrix, so a conversion that left it unwritten would fail the comparison.
    TeloPixelHit back(-1, -1);
    sensor.convertPhysicalToHit(xy, back);
    EXPECT_EQ(c.pixel, back);
    // The pixel's corners belong to it (lower and left edges) or, at the
    // matrix's upper and right edges, to it too.
    const TeloPoint lowerLeft(xy.first - 0.01, xy.second - 0.01);
    // Subtracting half a pitch meets the edge only to within rounding, so this also asks that a
    // point a last digit off the edge still counts as the same pixel.
    EXPECT_FALSE(sensor.isDeadArea(lowerLeft));
    sensor.convertPhysicalToHit(lowerLeft, back);
    EXPECT_EQ(c.pixel, back);
  }
  // The outermost corner still belongs to the matrix; 0.1 um further out, in the next two lines,
  // is dead.
  EXPECT_FALSE(sensor.isDeadArea({10.24, 5.12}));
  EXPECT_TRUE(sensor.isDeadArea({10.2401, 0.0}));
  EXPECT_TRUE(sensor.isDeadArea({0.0, -5.1201}));
  EXPECT_FALSE(sensor.isDeadArea({0.0, 0.0}));  // no band
  // With one region by default, even the last column is in region 0.
  EXPECT_EQ(0u, sensor.decodeRegion(TeloPixelHit(1023, 0)));
}

TEST(SensorType, PixelsOutsideTheTypesMatrixAreRefusedWithItsSize) {
  const TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0, TeloSensorType(fineDescription()));
  // The messages are compared whole, signature included, so changed parameter types or wording in
  // these methods show up here.
  const std::string local =
      "void TeloSensor::convertHitToLocal(const std::pair<int, int>&, std::pair<double, "
      "double>&) const: pixel ";
  const std::string physical =
      "void TeloSensor::convertHitToPhysical(const std::pair<int, int>&, std::pair<double, "
      "double>&) const: pixel ";
  const std::string miss =
      "void TeloSensor::registerTrackMiss(unsigned int, std::pair<int, int>, unsigned int): "
      "pixel ";
  // Registering a miss changes the sensor's counts, so it needs an object that is not const; the
  // conversions do not.
  TeloSensor mutableSensor(2, 0.0, {0.0, 0.0}, 0.0, TeloSensorType(fineDescription()));
  // Each pixel breaks one limit only: 1024 and 512 are one past the last column and row, and the
  // other two are negative in one coordinate.
  for (const TeloPixelHit& pixel :
       {TeloPixelHit(1024, 0), TeloPixelHit(0, 512), TeloPixelHit(-1, 3), TeloPixelHit(5, -1)}) {
    // A recognisable value: after both refused conversions it must be unchanged, so the output is
    // written only once the pixel has been accepted.
    TeloPoint xy(1.5, 2.5);
    const std::string end = toString(pixel) + " is outside the 1024 x 512 pixel matrix.";
    EXPECT_EQ(local + end, errorOf([&] { sensor.convertHitToLocal(pixel, xy); }));
    EXPECT_EQ(physical + end, errorOf([&] { sensor.convertHitToPhysical(pixel, xy); }));
    EXPECT_EQ(miss + end, errorOf([&] { mutableSensor.registerTrackMiss(0, pixel, 1); }));
    EXPECT_EQ(TeloPoint(1.5, 2.5), xy);
  }
  // The four refused misses left no trace, so the pixel is checked before anything is counted.
  EXPECT_EQ(std::make_pair(0u, 0u), mutableSensor.getCounts(0, true, true));
  // Pixels of the built-in matrix beyond 168 are pixels of this one.
  TeloPoint xy;
  // (500 + 0.5 - 512) x 0.02 = -0.23.
  sensor.convertHitToLocal({500, 300}, xy);
  EXPECT_NEAR(-0.23, xy.first, 1e-12);
}

TEST(SensorType, DeadAreasRegionsAndVariantsFollowTheType) {
  TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0, TeloSensorType(splitDescription()));
  // The pixel of a dead case is a placeholder; the loop moves on before comparing it.
  struct Case {
    TeloPoint local;
    bool dead;
    TeloPixelHit pixel;
  };
  // Edges of live areas count as live on both sides of the gap and the band. For x = 0.2 the
  // column is 4 + floor((0.2 - 0.05) / 0.1) = 5; for y = 0.1, between 0.02 and 0.22, the row is 2.
  const std::vector<Case> cases = {
      {{0.0, 0.1}, true, {}},         // gap between the regions
      {{-0.05, 0.1}, false, {3, 2}},  // right edge of region 0
      {{0.05, 0.1}, false, {4, 2}},   // left edge of region 1
      {{0.2, 0.0}, true, {}},         // band
      {{0.2, 0.019}, true, {}},       // band
      {{0.2, 0.02}, false, {5, 2}},   // band's upper edge
      {{0.2, -0.02}, false, {5, 1}},  // band's lower edge
      {{-0.45, -0.42}, false, {0, 0}}, {{0.45, 0.42}, false, {7, 3}},
      {{0.4501, 0.1}, true, {}},       {{0.1, 0.4201}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.local));
    EXPECT_EQ(c.dead, sensor.isDeadArea(c.local));
    if (c.dead) continue;
    TeloPixelHit pixel(-1, -1);
    sensor.convertPhysicalToHit(c.local, pixel);
    EXPECT_EQ(c.pixel, pixel);
  }
  // Eight columns in two regions make four each, so the region changes between columns 3 and 4.
  EXPECT_EQ(0u, sensor.decodeRegion(TeloPixelHit(3, 0)));
  EXPECT_EQ(1u, sensor.decodeRegion(TeloPixelHit(4, 0)));
  // Pixel centres: half a pitch inside the pixel, the band between halves.
  EXPECT_NEAR(-0.4, localOf(sensor, {0, 0}).first, 1e-12);
  // -0.42 + 0.1 = -0.32 for row 0; row 2 starts above the band, so it is 0.02 + 0.1 = 0.12.
  EXPECT_NEAR(-0.32, localOf(sensor, {0, 0}).second, 1e-12);
  EXPECT_NEAR(0.12, localOf(sensor, {0, 2}).second, 1e-12);
  EXPECT_NEAR(0.1, localOf(sensor, {4, 2}).first, 1e-12);
  // Shaper pixels left of half the columns, sampler pixels from there.
  sensor.registerTrackConfirm(0, {3, 0}, 1);
  // The default sampler column is 8 / 2 = 4, so this is the first sampler pixel and column 3
  // before it the last shaper one.
  sensor.registerTrackConfirm(0, {4, 0}, 1);
  sensor.registerTrackMiss(0, TeloPixelHit(5, 1), 1);
  // The pair holds confirms, then misses. The flags pick shaper and sampler pixels: column 3 gives
  // (1, 0), columns 4 and 5 together give (1, 1).
  EXPECT_EQ(std::make_pair(1u, 0u), sensor.getCounts(0, true, false));
  EXPECT_EQ(std::make_pair(1u, 1u), sensor.getCounts(0, false, true));
}

TEST(SensorType, PlotsAndEfficiencyResultsHaveTheTypesBinning) {
  const TeloSensorType fine(fineDescription());
  TeloSensor sensor(7, 0.0, {0.0, 0.0}, 0.0, fine);
  // One confirm and one miss on the same pixel tell a plot of counts from a plot of ratios below.
  sensor.registerTrackConfirm(0, {1000, 500}, 1);
  sensor.registerTrackMiss(0, TeloPixelHit(1000, 500), 1);
  TH2F pixels, places, groups;
  sensor.getEfficiencyXYPlot(pixels);
  sensor.getInefficiencyXYPlot(places, true);
  sensor.getEfficiencyByGroup(groups, 0);
  EXPECT_EQ(1024, pixels.GetNbinsX());
  EXPECT_EQ(512, pixels.GetNbinsY());
  // ROOT numbers bins from 1, so pixel (1000, 500) is bin (1001, 501). The content is the number
  // of confirms; a ratio would be 0.5.
  EXPECT_EQ(1.0, pixels.GetBinContent(1001, 501));
  EXPECT_EQ(2200, places.GetNbinsX());  // -11 to 11 mm in 0.01 mm bins
  EXPECT_EQ(-11.0, places.GetXaxis()->GetXmin());
  EXPECT_EQ(1, groups.GetNbinsX());  // one group of a whole region
  EXPECT_EQ(512, groups.GetNbinsY());
  // Here the content is a ratio: 1 confirm out of 1 + 1 tracks. The only group spans all 1024
  // columns, and row 500 is bin 501.
  EXPECT_EQ(0.5, groups.GetBinContent(1, 501));
  EXPECT_EQ(std::string("Pseudo-group = group + 1 #times region"), groups.GetXaxis()->GetTitle());

  TeloEfficiencyResults results(7, 0.68, fine);
  const std::unique_ptr<TEfficiency> map = results.efficiencyMap();
  EXPECT_EQ(1024, map->GetTotalHistogram()->GetNbinsX());
  EXPECT_EQ(512, map->GetTotalHistogram()->GetNbinsY());
  const std::unique_ptr<TEfficiency> inPixel = results.inPixelMap(false);
  // The in-pixel axis ends half a pitch from the centre: 0.02 mm / 2 = 10 um.
  EXPECT_NEAR(10.0, inPixel->GetTotalHistogram()->GetXaxis()->GetXmax(), 1e-12);  // um
  const std::unique_ptr<TEfficiency> mm = results.efficiencyMapMm();
  EXPECT_EQ(12.0, mm->GetTotalHistogram()->GetXaxis()->GetXmax());
  EXPECT_EQ(480, mm->GetTotalHistogram()->GetNbinsX());
  // Same sensor id and second argument as the other results, so the type is the only difference.
  // Counts binned for 168 x 168 pixels have no matching bins in a 1024 x 512 map.
  TeloEfficiencyResults builtIn(7, 0.68);
  EXPECT_EQ(
      "TeloEfficiencyResults: results of a sensor of type \"built-in\" cannot be added to those "
      "of type \"fine\".",
      errorOf([&] { results.merge(builtIn); }));
}

TEST(SensorType, BuiltInTypeIsTodaysSensor) {
  const TeloSensorType& builtIn = TeloSensorType::builtIn();
  EXPECT_TRUE(builtIn.isBuiltIn());
  EXPECT_EQ("built-in", builtIn.name());
  const TeloSensorTypeDescription& d = builtIn.description();
  EXPECT_EQ(168, d.columns);
  EXPECT_EQ(168, d.rows);
  EXPECT_EQ(std::make_pair(0.05, 0.05), d.pitchMm);
  EXPECT_EQ(4, d.regions);
  EXPECT_EQ(84, d.firstSamplerColumn);
  EXPECT_EQ(6, d.columnsPerGroup);
  // 168 / 4 = 42 columns per region, 42 / 6 = 7 groups in each, and 7 x 4 = 28.
  EXPECT_EQ(28, builtIn.layout().pseudoGroups());
  const TeloSensor plain(1, 0.0, {0.0, 0.0}, 0.0);
  EXPECT_TRUE(plain.type().isBuiltIn());
  EXPECT_FALSE(plain.isTilted());
  // Every pixel centre of today's formulas, bit for bit, at a few turns and
  // shifts: region r starts at (r - 2) 2.35 + 0.25, rows lie a whole pitch
  // from y = 0 below the band and one more above it.
  for (const double phi : {0.0, 0.3, kPi / 2, -2.0}) {
    // Shift, turn and z all differ from zero in some round, so a term dropped from the global
    // formulas shows.
    const TeloSensor sensor(2, 5.0, {0.03, -0.02}, phi);
    for (int column = 0; column < 168; ++column)
      for (int row = 0; row < 168; ++row) {
        const int region = column / 42;
        // Column 41 ends region 0 at -2.375 and column 42 opens region 1 at -2.075. The comparison
        // is exact, so the order of the operations matters: regrouping the terms can change the
        // last bit.
        const double x = (region - 2) * 2.35 + 0.25 + 0.05 / 2 + (column % 42) * 0.05;
        double y = (row - 84) * 0.05;
        // Row 83 lies at -0.05 and row 84 at 0.05, leaving the centres two pitches apart across
        // the band.
        if (row >= 84) y += 0.05;
        const double gx = x * std::cos(phi) + y * std::sin(phi) + 0.03;
        const double gy = -x * std::sin(phi) + y * std::cos(phi) + -0.02;
        TeloPoint local, global;
        sensor.convertHitToLocal({column, row}, local);
        sensor.convertHitToPhysical({column, row}, global);
        // ASSERT ends the test at the first mismatch; a wrong formula would otherwise report up to
        // 4 x 168 x 168 = 112896 pixels several times over.
        ASSERT_EQ(x, local.first) << column << " " << row;
        ASSERT_EQ(y, local.second) << column << " " << row;
        ASSERT_EQ(gx, global.first) << column << " " << row;
        ASSERT_EQ(gy, global.second) << column << " " << row;
        TeloPixelHit back(-1, -1);
        sensor.convertPhysicalToHit(global, back);
        ASSERT_EQ(TeloPixelHit(column, row), back);
        const TeloPoint3 inSpace = sensor.convertHitToGlobal({column, row});
        ASSERT_EQ(gx, inSpace.x);
        ASSERT_EQ(gy, inSpace.y);
        // Without tilt every pixel has exactly the sensor's z, with no rounding from a rotation.
        ASSERT_EQ(5.0, inSpace.z);
      }
  }
  const std::string error = errorOf([&] {
    TeloPoint xy;
    plain.convertHitToLocal({168, 0}, xy);
  });
  EXPECT_EQ(
      "void TeloSensor::convertHitToLocal(const std::pair<int, int>&, std::pair<double, "
      "double>&) const: pixel (168, 0) is outside the 168 x 168 pixel matrix.",
      error);
}

TEST(SensorType, BadDescriptionsAreRefusedWithTheirKey) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*spoil)(TeloSensorTypeDescription&);
    const char* key;
    const char* problem;
  };
  // Each case spoils an otherwise valid description, so the key reported can only be the one
  // meant. NaN needs its own case: every comparison with it is false, so a check that only looks
  // for values too small or too large would let it pass.
  const std::vector<Case> cases = {
      {"no name", [](TeloSensorTypeDescription& d) { d.name = ""; }, "name", "is empty"},
      {"built-in's name", [](TeloSensorTypeDescription& d) { d.name = "Built_In"; }, "name",
       "\"Built_In\" is taken for the built-in type; a described type is named otherwise"},
      {"odd character", [](TeloSensorTypeDescription& d) { d.name = "a b"; }, "name",
       "\"a b\" holds a character other than letters, digits, '-', '_' and '.'"},
      {"no columns", [](TeloSensorTypeDescription& d) { d.columns = 0; }, "columns",
       "must lie in 1-16384, not 0"},
      {"too many rows", [](TeloSensorTypeDescription& d) { d.rows = 16385; }, "rows",
       "must lie in 1-16384, not 16385"},
      {"too many pixels",
       [](TeloSensorTypeDescription& d) {
         // Both sizes are allowed on their own; only their product, twice the limit, is refused,
         // and it is reported under rows.
         d.columns = 16384;
         d.rows = 2048;
       },
       "rows", "16384 x 2048 = 33554432 pixels; a type holds at most 16777216"},
      {"zero pitch", [](TeloSensorTypeDescription& d) { d.pitchMm.second = 0.0; }, "pitch",
       "must lie above 0 and at most 10 mm, not 0"},
      {"negative pitch", [](TeloSensorTypeDescription& d) { d.pitchMm.first = -0.02; }, "pitch",
       "must lie above 0 and at most 10 mm, not -0.02"},
      {"NaN pitch", [](TeloSensorTypeDescription& d) { d.pitchMm.first = std::nan(""); }, "pitch",
       "must lie above 0 and at most 10 mm, not nan"},
      {"no thickness", [](TeloSensorTypeDescription& d) { d.thicknessMm = 0.0; }, "thickness",
       "must lie above 0 and at most 10 mm, not 0"},
      {"uneven regions", [](TeloSensorTypeDescription& d) { d.regions = 3; }, "regions",
       "must divide the 1024 columns into equal regions, not 3"},
      {"negative gap", [](TeloSensorTypeDescription& d) { d.regionGapMm = -0.1; }, "gap",
       "must lie in 0-100 mm, not -0.1"},
      {"band of one row",
       [](TeloSensorTypeDescription& d) {
         // One row is valid in itself, as the "too wide" case relies on; only together with a band
         // is it refused.
         d.rows = 1;
         d.bandMm = 0.1;
       },
       "band", "lies between two halves of the rows, and 1 row has no two"},
      {"sampler beyond", [](TeloSensorTypeDescription& d) { d.firstSamplerColumn = 1025; },
       "sampler-column", "must lie in 0-1024, not 1025"},
      {"uneven groups", [](TeloSensorTypeDescription& d) { d.columnsPerGroup = 3; },
       "group-columns", "must divide the 1024 columns of a region into equal groups, not 3"},
      {"too wide",
       [](TeloSensorTypeDescription& d) {
         d.columns = 16384;
         // Keeps the matrix at 16384 pixels, far below the pixel limit, so that the width of 16384
         // x 0.1 = 1638.4 mm is what fails.
         d.rows = 1;
         d.pitchMm.first = 0.1;
       },
       "columns", "the matrix is 1638.4 mm wide; at most 1000 mm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeloSensorTypeDescription d = fineDescription();
    c.spoil(d);
    // problemOf reports without throwing; the constructor throws the same key and problem behind
    // the type's name, so the two must stay in step.
    EXPECT_EQ(std::make_pair(std::string(c.key), std::string(c.problem)),
              TeloSensorType::problemOf(d));
    EXPECT_EQ("TeloSensorType \"" + d.name + "\": " + c.key + " " + c.problem + ".",
              errorOf([&] { TeloSensorType{d}; }));
  }
  // A pair of empty strings means the description is good.
  EXPECT_EQ(std::make_pair(std::string(), std::string()),
            TeloSensorType::problemOf(fineDescription()));
  for (const char* name : {"built-in", "BUILTIN", "built in", "Built-In"})
    EXPECT_TRUE(TeloSensorType::clashesWithBuiltIn(name)) << name;
  // Case and the separator between the words are ignored, but the name must match as a whole, so a
  // longer one is free.
  EXPECT_FALSE(TeloSensorType::clashesWithBuiltIn("built-in-2"));
}

TEST(SensorType, DefaultsResolveInTheDescription) {
  const TeloSensorType fine(fineDescription());
  // description() returns the values in force: half the columns for the sampler start, and the
  // region's full width for a group.
  EXPECT_EQ(512, fine.description().firstSamplerColumn);
  EXPECT_EQ(1024, fine.description().columnsPerGroup);
  EXPECT_FALSE(fine.isBuiltIn());
  EXPECT_TRUE(fine == TeloSensorType(fineDescription()));
  EXPECT_TRUE(fine != TeloSensorType::builtIn());
}

// ---- Placement in three dimensions ----

TEST(SensorPlacement, UntiltedCrossingIsTheLineAtTheSensorsZ) {
  const TeloSensor sensor(1, 37.5, {0.1, 0.2}, 0.4);
  // The arguments are a, b, c, d of x = a + b z, y = c + d z, so x = 0.3 + 0.01 x 37.5 = 0.675.
  // The sensor's shift and turn must not enter, as they leave an untilted plane where it is.
  const TeloPoint3 p = sensor.crossing(0.3, 0.01, -0.2, -0.002);
  EXPECT_EQ(0.3 + 0.01 * 37.5, p.x);
  EXPECT_EQ(-0.2 + -0.002 * 37.5, p.y);
  EXPECT_EQ(37.5, p.z);
  const TeloPoint3 n = sensor.normal();
  EXPECT_EQ(0.0, n.x);
  EXPECT_EQ(0.0, n.y);
  EXPECT_EQ(1.0, n.z);
}

TEST(SensorPlacement, TiltedCrossingMeetsThePlaneWhereTheLineDoes) {
  struct Case {
    double phi, tx, ty;  // degrees
    double z;
    TeloPoint shift;
    double a, b, c, d;
  };
  const std::vector<Case> cases = {
      {0.0, 0.0, 30.0, 0.0, {0.0, 0.0}, 1.0, 0.0, 0.5, 0.0},
      {0.0, 20.0, 0.0, 50.0, {0.1, -0.2}, -0.3, 0.01, 0.4, -0.02},
      {90.0, 10.0, -40.0, 120.0, {1.0, 2.0}, 0.5, -0.003, -1.5, 0.004},
      {-35.0, -60.0, 45.0, -10.0, {-0.5, 0.3}, 2.0, 0.2, -3.0, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.tx) + " " + toString(c.ty));
    // The turn about the beam is given at construction, the tilts only afterwards through setTilt;
    // all are in radians, hence the conversion from the table's degrees.
    TeloSensor sensor(1, c.z, c.shift, radians(c.phi));
    sensor.setTilt({radians(c.tx), radians(c.ty)});
    // The plane through o = (ax, ay, z) with normal n; the line (a, c, 0)
    // + t (b, d, 1) meets it at t = (o - p0) . n / (direction . n).
    const TeloPoint3 n = rotated(radians(c.phi), radians(c.tx), radians(c.ty), {0.0, 0.0, 1.0});
    expectNear(n, sensor.normal(), 1e-15);
    // In the first case n = (0.5, 0, 0.866) and the line runs along the beam at x = 1, so t = -0.5
    // / 0.866 = -0.577.
    const double t = ((c.shift.first - c.a) * n.x + (c.shift.second - c.c) * n.y + c.z * n.z) /
                     (c.b * n.x + c.d * n.y + n.z);
    const TeloPoint3 expected{c.a + c.b * t, c.c + c.d * t, t};
    const TeloPoint3 p = sensor.crossing(c.a, c.b, c.c, c.d);
    expectNear(expected, p, 1e-12);
    // The local z is the distance from the plane, so a true crossing has none.
    EXPECT_NEAR(0.0, sensor.globalToLocal(p).z, 1e-12);
  }
}

TEST(SensorPlacement, LocalPointsOfATiltedPlaneGoAroundAndBack) {
  TeloSensor sensor(3, 100.0, {0.2, -0.1}, radians(30.0));
  sensor.setTilt({radians(15.0), radians(-25.0)});
  EXPECT_TRUE(sensor.isTilted());
  for (const TeloPoint& local : {TeloPoint(0.0, 0.0), TeloPoint(4.0, -3.0), TeloPoint(-2.5, 1.0)}) {
    const TeloPoint3 global = sensor.localToGlobal(local);
    const TeloPoint3 expected = [&] {
      const TeloPoint3 r =
          rotated(radians(30.0), radians(15.0), radians(-25.0), {local.first, local.second, 0.0});
      // The rotation acts about the sensor's own origin, so shift and z are added after it; adding
      // them first would swing the origin around as well.
      return TeloPoint3{r.x + 0.2, r.y - 0.1, r.z + 100.0};
    }();
    expectNear(expected, global, 1e-12);
    const TeloPoint3 back = sensor.globalToLocal(global);
    EXPECT_NEAR(local.first, back.x, 1e-12);
    EXPECT_NEAR(local.second, back.y, 1e-12);
    EXPECT_NEAR(0.0, back.z, 1e-12);
    // The two-dimensional operations see the plane along the beam.
    TeloPoint xy;
    sensor.convertLocalToPhysical(local, xy);
    EXPECT_NEAR(global.x, xy.first, 1e-12);
    EXPECT_NEAR(global.y, xy.second, 1e-12);
  }
  // Tilted by 30 degrees about y: a point 1 mm along local x lies
  // sin(30 degrees) = 0.5 mm upstream of the sensor's z.
  TeloSensor turned(4, 10.0, {0.0, 0.0}, 0.0);
  turned.setTilt({0.0, radians(30.0)});
  const TeloPoint3 p = turned.localToGlobal({1.0, 0.0});
  EXPECT_NEAR(std::cos(radians(30.0)), p.x, 1e-15);
  EXPECT_NEAR(0.0, p.y, 1e-15);
  EXPECT_NEAR(9.5, p.z, 1e-14);
}

TEST(SensorPlacement, PixelsOfATiltedSensorComeBackFromTheirGlobalPoints) {
  TeloSensor sensor(5, 20.0, {0.05, 0.1}, radians(90.0), TeloSensorType(fineDescription()));
  sensor.setTilt({radians(-20.0), radians(35.0)});
  for (const TeloPixelHit& pixel :
       {TeloPixelHit(0, 0), TeloPixelHit(1023, 511), TeloPixelHit(300, 100)}) {
    SCOPED_TRACE(toString(pixel));
    const TeloPoint3 global = sensor.convertHitToGlobal(pixel);
    TeloPoint xy;
    sensor.convertHitToPhysical(pixel, xy);
    // Exact equality: both methods must give the same x and y for a pixel, tilted or not.
    EXPECT_EQ(global.x, xy.first);
    EXPECT_EQ(global.y, xy.second);
    TeloPixelHit back(-1, -1);
    // A tilted sensor has to undo the foreshortening here: x and y alone fix the point of the
    // plane, and from it the pixel.
    sensor.convertPhysicalToHit(xy, back);
    EXPECT_EQ(pixel, back);
    // An impossible offset for a pixel of half pitch 0.01 mm, so zero afterwards proves that
    // findPixel wrote it.
    TeloPoint offset(9.0, 9.0);
    ASSERT_TRUE(sensor.findPixel({xy.first, xy.second}, back, offset));
    EXPECT_NEAR(0.0, offset.first, 1e-12);
    EXPECT_NEAR(0.0, offset.second, 1e-12);
    // A straight line through the pixel's centre crosses the plane there.
    const TeloPoint3 p =
        sensor.crossing(global.x - 0.01 * global.z, 0.01, global.y + 0.02 * global.z, -0.02);
    // Each intercept is set back by slope times global.z, so at that z the line is at x - 0.01 z +
    // 0.01 z = x. The tolerance is wider than for a single conversion because the point passes
    // through several roundings.
    expectNear(global, p, 1e-10);
  }
}

TEST(SensorPlacement, AShiftInZMovesThePlaneAlongTheBeam) {
  TeloSensor sensor(1, 10.0, {0.0, 0.0}, 0.0);
  sensor.setTilt({radians(10.0), radians(20.0)});
  // Both slopes are zero, so moving the plane by 2.5 mm moves the crossing by just that and leaves
  // its local coordinates alone; a sloped line would hit another spot.
  const TeloPoint3 before = sensor.crossing(0.5, 0.0, -0.4, 0.0);
  const TeloPoint3 localBefore = sensor.globalToLocal(before);
  sensor.setZPosition(12.5);
  const TeloPoint3 after = sensor.crossing(0.5, 0.0, -0.4, 0.0);
  EXPECT_NEAR(before.z + 2.5, after.z, 1e-12);
  const TeloPoint3 localAfter = sensor.globalToLocal(after);
  EXPECT_NEAR(localBefore.x, localAfter.x, 1e-12);
  EXPECT_NEAR(localBefore.y, localAfter.y, 1e-12);
  // Untilting gives back the untilted numbers exactly.
  sensor.setTilt({0.0, 0.0});
  // Zero tilts bring back the exact untilted path, which is why the comparisons below need no
  // tolerance.
  EXPECT_FALSE(sensor.isTilted());
  const TeloPoint3 flat = sensor.crossing(0.5, 0.0, -0.4, 0.0);
  EXPECT_EQ(0.5, flat.x);
  EXPECT_EQ(12.5, flat.z);
}

TEST(SensorPlacement, BadTiltsAndLinesAreRefused) {
  TeloSensor sensor(1, 0.0, {0.0, 0.0}, 0.0);
  EXPECT_EQ(
      "void TeloSensor::setTilt(std::pair<double, double>): tilts (1.5708, 0) lay the plane "
      "along the beam.",
      errorOf([&] {
        sensor.setTilt({kPi / 2, 0.0});
      }));
  EXPECT_EQ("void TeloSensor::setTilt(std::pair<double, double>): x tilt nan is not finite.",
            errorOf([&] {
              sensor.setTilt({std::nan(""), 0.0});
            }));
  // Both refused calls left the sensor as it was; a tilt is checked before it is stored.
  EXPECT_FALSE(sensor.isTilted());
  sensor.setTilt({0.0, radians(60.0)});
  // A line along the tilted plane: x = z tan(60 degrees)... taken as
  // direction (b, 0, 1) with b = -cot of the plane's angle to the beam.
  const double b = -1.0 / std::tan(radians(60.0));
  // The normal is (0.866, 0, 0.5) and b = -0.577, so direction . n = -0.5 + 0.5 = 0 up to
  // rounding, and dividing by it would give no usable crossing.
  EXPECT_NE(std::string::npos,
            errorOf([&] { sensor.crossing(1.0, b, 0.0, 0.0); }).find("runs along the plane"));
  // A slope that is not finite is refused by name, before it can spread into the result.
  EXPECT_EQ("TeloSensor::crossing: b inf is not finite.",
            errorOf([&] { sensor.crossing(0.0, INFINITY, 0.0, 0.0); }));
}

TEST(SensorPlacement, TextFormNamesTiltAndType) {
  TeloSensor sensor(3, 1.0, {0.0, 0.0}, 0.0, TeloSensorType(fineDescription()));
  sensor.setTilt({0.0, radians(30.0)});
  std::ostringstream s;
  s << sensor;
  // Angles are set in radians but printed in degrees, and the fields are separated by a comma and
  // a tab.
  EXPECT_EQ("Sensor id 3 [z=1\tphi_d=0,\tal=(0, 0),\ttilt_d=(0, 30),\ttype=fine]", s.str());
}
