// Clusters: which fired pixels form one, what a cluster measures, and the
// track finding on them, against a charge-sharing model of the test's own.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TeloCluster.h"
#include "TeloClusterFinder.h"
#include "TeloFixture.h"
#include "TeloHitTable.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTrackFinder.h"

namespace {

constexpr double kPitch = TeloSensor::kPitchMm;
const double kBinary = kPitch / std::sqrt(12.0);  // a binary pixel's resolution, mm

TeloPoint centreOf(int column, int row) {
  static const TeloSensor sensor(1, 0.0, 0.0);
  TeloPoint centre;
  sensor.convertHitToLocal({column, row}, centre);
  return centre;
}

// The sizes of the clusters found, in their order.
std::vector<std::size_t> sizesOf(const std::vector<TeloCluster>& clusters) {
  std::vector<std::size_t> sizes;
  for (const TeloCluster& c : clusters) sizes.push_back(c.size());
  return sizes;
}

}  // namespace

// ---- Which pixels form a cluster ----

TEST(ClusterFinder, GroupsTouchingPixelsButNeverAcrossARegionBorderTheBandOrAMask) {
  struct Case {
    const char* what;
    std::vector<TeloPixelHit> pixels;
    TeloPixelAdjacency adjacency;
    std::vector<TeloPixelHit> masked;
    std::vector<std::size_t> sizes;  // of the clusters, ordered by first pixel (column, row)
  };
  const auto eight = TeloPixelAdjacency::kEightNeighbours;
  const auto four = TeloPixelAdjacency::kFourNeighbours;
  const std::vector<Case> cases{
      {"one pixel", {{10, 10}}, eight, {}, {1}},
      {"side by side in a row", {{10, 10}, {11, 10}}, four, {}, {2}},
      {"side by side in a column", {{10, 11}, {10, 10}}, four, {}, {2}},
      {"corner to corner, 8 neighbours", {{10, 10}, {11, 11}}, eight, {}, {2}},
      {"corner to corner, 4 neighbours", {{10, 10}, {11, 11}}, four, {}, {1, 1}},
      {"corner the other way, 8 neighbours", {{11, 10}, {10, 11}}, eight, {}, {2}},
      {"a chain of corners, 8", {{5, 5}, {6, 6}, {7, 5}, {8, 6}}, eight, {}, {4}},
      {"a chain of corners, 4", {{5, 5}, {6, 6}, {7, 5}, {8, 6}}, four, {}, {1, 1, 1, 1}},
      {"a U joined at its bottom", {{3, 9}, {3, 8}, {4, 7}, {5, 8}, {5, 9}}, eight, {}, {5}},
      {"two apart by a pixel", {{10, 10}, {12, 10}, {10, 12}}, eight, {}, {1, 1, 1}},
      {"region border 0|1", {{41, 20}, {42, 20}}, eight, {}, {1, 1}},
      {"region border 1|2, diagonal", {{83, 20}, {84, 21}}, eight, {}, {1, 1}},
      {"region border 2|3", {{125, 100}, {126, 100}}, eight, {}, {1, 1}},
      {"dead band", {{10, 83}, {10, 84}}, eight, {}, {1, 1}},
      {"dead band, diagonal", {{10, 83}, {11, 84}}, eight, {}, {1, 1}},
      {"matrix corner", {{167, 167}, {166, 166}, {0, 0}}, eight, {}, {1, 2}},
      {"masked pixel breaks the chain", {{10, 10}, {10, 11}, {10, 12}}, eight, {{10, 11}}, {1, 1}},
      {"masked pixel alone", {{10, 11}}, eight, {{10, 11}}, {}},
      {"mask elsewhere", {{10, 10}, {10, 11}}, eight, {{20, 20}}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TeloClusterFinderSettings settings;
    settings.adjacency = c.adjacency;
    TeloClusterFinder finder(settings);
    finder.mask(7, c.masked);
    std::vector<TeloClusterPixel> pixels;
    for (const TeloPixelHit& p : c.pixels) pixels.push_back({p.first, p.second, 0.0});
    std::vector<TeloCluster> clusters;
    EXPECT_EQ(finder.find(7, 12, pixels, clusters), c.sizes.size());
    EXPECT_EQ(sizesOf(clusters), c.sizes);
    // Each cluster's pixels in (column, row) order; the groups agree with the clusters.
    std::vector<std::size_t> clusterOf;
    ASSERT_EQ(finder.group(7, pixels, clusterOf), c.sizes.size());
    for (std::size_t k = 0; k < clusters.size(); ++k) {
      EXPECT_EQ(clusters[k].sensorId(), 7u);
      EXPECT_EQ(clusters[k].bx(), 12u);
      const std::vector<TeloClusterPixel>& in = clusters[k].pixels();
      for (std::size_t i = 1; i < in.size(); ++i)
        EXPECT_TRUE(TeloPixelHit(in[i - 1].column, in[i - 1].row) <
                    TeloPixelHit(in[i].column, in[i].row));
      for (const TeloClusterPixel& p : in) {
        std::size_t given = 0;
        while (pixels[given].column != p.column || pixels[given].row != p.row) ++given;
        EXPECT_EQ(clusterOf[given], k);
      }
    }
    for (std::size_t i = 0; i < pixels.size(); ++i)
      EXPECT_EQ(clusterOf[i] == TeloClusterFinder::kMasked,
                finder.isMasked(7, pixels[i].column, pixels[i].row));
  }
}

// A sensor of another type is clustered on its own matrix: its regions,
// its band, its range, its pixel centres.
TEST(ClusterFinder, ClustersASensorOfAnotherTypeOnItsOwnMatrix) {
  TeloSensorTypeDescription wide;
  wide.name = "wide";
  wide.columns = 512;  // two regions of 256 columns
  wide.rows = 256;     // a band between rows 127 and 128
  wide.pitchMm = {0.02, 0.03};
  wide.thicknessMm = 0.1;
  wide.regions = 2;
  wide.regionGapMm = 0.1;
  wide.bandMm = 0.04;
  const TeloSensorType type(wide);
  const TeloSensor sensor(7, 0.0, {0.0, 0.0}, 0.0, type);
  struct Case {
    const char* what;
    std::vector<TeloPixelHit> pixels;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases{
      {"across the built-in type's region border", {{41, 20}, {42, 20}}, {2}},
      {"beyond the built-in matrix", {{300, 200}, {301, 201}}, {2}},
      {"one key apart on the built-in matrix", {{0, 200}, {1, 32}}, {1, 1}},
      {"its own region border", {{255, 10}, {256, 10}}, {1, 1}},
      {"its own band", {{300, 127}, {300, 128}}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TeloClusterFinder finder;
    finder.setType(7, type);
    std::vector<TeloClusterPixel> pixels;
    for (const TeloPixelHit& p : c.pixels) pixels.push_back({p.first, p.second, 0.0});
    std::vector<TeloCluster> clusters;
    finder.find(7, 1, pixels, clusters);
    EXPECT_EQ(sizesOf(clusters), c.sizes);
    // Positions: the mean of the type's pixel centres.
    for (const TeloCluster& cluster : clusters) {
      TeloPoint sum(0, 0);
      for (const TeloClusterPixel& p : cluster.pixels()) {
        TeloPoint centre;
        sensor.convertHitToLocal({p.column, p.row}, centre);
        sum = TeloPoint(sum.first + centre.first, sum.second + centre.second);
      }
      const double n = static_cast<double>(cluster.size());
      EXPECT_NEAR(cluster.localPosition().first, sum.first / n, 1e-12);
      EXPECT_NEAR(cluster.localPosition().second, sum.second / n, 1e-12);
    }
  }
  TeloClusterFinder finder;
  finder.setType(7, type);
  finder.mask(7, {{500, 250}});
  EXPECT_TRUE(finder.isMasked(7, 500, 250));
  std::vector<TeloCluster> clusters;
  EXPECT_EQ(teloErrorOf([&] {
              finder.find(7, 1, {{512, 3, 0.0}}, clusters);
            }),
            "TeloClusterFinder::find: pixel (512, 3) is outside the 512 x 256 pixel matrix.");
  TeloClusterFinder builtInFirst;
  builtInFirst.mask(7, {{5, 5}});
  EXPECT_EQ(teloErrorOf([&] { builtInFirst.setType(7, type); }),
            "TeloClusterFinder::setType: sensor 7 has masked pixels on a matrix of another size; "
            "set its type first.");
}

TEST(ClusterFinder, RefusesBadPixelsAndBadSettings) {
  TeloClusterFinder finder;
  std::vector<TeloCluster> clusters{TeloCluster(1, 0, {{1, 1, 0.0}})};
  const auto errorOf = [&](std::vector<TeloClusterPixel> pixels) {
    return teloErrorOf([&] { finder.find(3, 0, pixels, clusters); });
  };
  EXPECT_EQ(errorOf({{10, 10, 0}, {168, 3, 0}}),
            "TeloClusterFinder::find: pixel (168, 3) is outside the 168 x 168 pixel matrix.");
  EXPECT_EQ(errorOf({{10, 10, 0}, {11, 10, 0}, {10, 10, 0}}),
            "TeloClusterFinder::find: pixel (10, 10) of sensor 3 is given twice.");
  EXPECT_EQ(errorOf({{10, 10, -1.0}}),
            "TeloClusterFinder::find: pixel (10, 10) has the charge -1, not a finite number of at "
            "least 0.");
  EXPECT_EQ(errorOf({{10, 10, NAN}}),
            "TeloClusterFinder::find: pixel (10, 10) has the charge nan, not a finite number of at "
            "least 0.");
  EXPECT_TRUE(clusters.empty());
  EXPECT_EQ(teloErrorOf([&] {
              finder.mask(2, {{3, 3}, {0, -1}});
            }),
            "TeloClusterFinder::mask: pixel (0, -1) of sensor 2 is outside the 168 x 168 pixel "
            "matrix.");
  EXPECT_FALSE(finder.isMasked(2, 3, 3));  // nothing masked by the refused call
  EXPECT_FALSE(finder.isMasked(2, 500, 3));
  TeloClusterFinderSettings settings;
  settings.positionErrorByWidthMm = {};
  EXPECT_EQ(teloErrorOf([&] { TeloClusterFinder{settings}; }),
            "TeloClusterFinder::TeloClusterFinder: the table of position errors is empty.");
  settings.positionErrorByWidthMm = {0.01, 0.0};
  EXPECT_EQ(teloErrorOf([&] { TeloClusterFinder{settings}; }),
            "TeloClusterFinder::TeloClusterFinder: the position error for 2 pixels, 0, is not a "
            "positive number of mm.");
}

TEST(ClusterFinder, ClustersATableCrossingByCrossingAndSensorBySensorWithTheTelescopesMasks) {
  TeloHitTable table(false, false, true);
  table.add({5, 2, 10, 10, 0, -1, 100.0});
  table.add({5, 1, 10, 11, 0, -1, 50.0});  // another sensor: its own cluster
  table.add({5, 2, 10, 11, 0, -1, 300.0});
  table.add({6, 2, 10, 12, 0, -1, 80.0});  // the next crossing: apart
  table.add({6, 2, 40, 40, 0, -1, 80.0});  // masked
  std::vector<TeloSensorDescription> sensors{
      {1, 0.0, 0.0, {0, 0}, TeloSensorRole::kTelescope, {0.01, 0.01}},
      {2, 10.0, 0.0, {0, 0}, TeloSensorRole::kUnderTest, {0.01, 0.01}}};
  const TeloTelescope telescope(sensors, {{2, {{40, 40}}, {}, {}}});
  TeloClusterFinder finder;
  finder.mask(telescope);
  const std::vector<TeloCluster> clusters = finder.find(table);
  ASSERT_EQ(clusters.size(), 3u);
  EXPECT_EQ(clusters[0].sensorId(), 1u);
  EXPECT_EQ(clusters[1].sensorId(), 2u);
  EXPECT_EQ(clusters[1].size(), 2u);
  EXPECT_EQ(clusters[1].totalCharge(), 400.0);
  EXPECT_EQ(clusters[1].seed(), TeloPixelHit(10, 11));
  EXPECT_EQ(clusters[2].bx(), 6u);
  EXPECT_EQ(clusters[2].seed(), TeloPixelHit(10, 12));
}

// ---- What a cluster measures ----

TEST(Cluster, SizesChargePositionAndSeed) {
  const TeloPoint a = centreOf(10, 10), b = centreOf(11, 10), c = centreOf(10, 11);
  struct Case {
    const char* what;
    std::vector<TeloClusterPixel> pixels;
    int columns, rows;
    double charge;
    bool hasCharge;
    TeloPoint position;
    TeloPixelHit seed;
  };
  const std::vector<Case> cases{
      {"one pixel: exactly its centre", {{10, 10, 0}}, 1, 1, 0, false, a, {10, 10}},
      {"one pixel with charge", {{10, 10, 7}}, 1, 1, 7, true, a, {10, 10}},
      {"two without charge: the mean, seed the first of equals",
       {{11, 10, 0}, {10, 10, 0}},
       2,
       1,
       0,
       false,
       {(b.first + a.first) / 2, (b.second + a.second) / 2},
       {11, 10}},
      {"two with charge: weighted, seed the larger",
       {{10, 10, 100}, {11, 10, 300}},
       2,
       1,
       400,
       true,
       {(100 * a.first + 300 * b.first) / 400, (100 * a.second + 300 * b.second) / 400},
       {11, 10}},
      {"a zero charge: the plain mean",
       {{10, 10, 100}, {11, 10, 0}},
       2,
       1,
       100,
       false,
       {(a.first + b.first) / 2, (a.second + b.second) / 2},
       {10, 10}},
      {"an L without charge: seed nearest the mean",
       {{11, 10, 0}, {10, 10, 0}, {10, 11, 0}},
       2,
       2,
       0,
       false,
       {(a.first + b.first + c.first) / 3, (a.second + b.second + c.second) / 3},
       {10, 10}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const TeloCluster cluster(3, 9, k.pixels);
    EXPECT_EQ(cluster.size(), k.pixels.size());
    EXPECT_EQ(cluster.columnSize(), k.columns);
    EXPECT_EQ(cluster.rowSize(), k.rows);
    EXPECT_EQ(cluster.totalCharge(), k.charge);
    EXPECT_EQ(cluster.hasCharge(), k.hasCharge);
    EXPECT_DOUBLE_EQ(cluster.localPosition().first, k.position.first);
    EXPECT_DOUBLE_EQ(cluster.localPosition().second, k.position.second);
    EXPECT_EQ(cluster.seed(), k.seed);
    EXPECT_EQ(cluster.pixels()[cluster.seedIndex()].column, k.seed.first);
  }
  EXPECT_EQ(TeloCluster(3, 9, {{10, 10, 0}}).localPosition(), a);  // bit for bit
}

TEST(Cluster, PositionErrorsFollowTheWidthTable) {
  struct Case {
    std::vector<double> table;
    std::vector<TeloClusterPixel> pixels;
    TeloPoint error;
  };
  const std::vector<double> defaults = TeloClusterFinderSettings().positionErrorByWidthMm;
  const std::vector<Case> cases{
      {defaults, {{10, 10, 0}}, {kBinary, kBinary}},
      {defaults, {{10, 10, 0}, {11, 10, 0}}, {kBinary / 2, kBinary}},
      {defaults, {{10, 10, 0}, {10, 11, 0}, {10, 12, 0}}, {kBinary, kBinary / 2}},
      {{0.02, 0.01, 0.005}, {{10, 10, 0}, {11, 11, 0}, {12, 12, 0}}, {0.005, 0.005}},
      {{0.02, 0.01, 0.005}, {{10, 10, 0}, {11, 10, 0}, {12, 10, 0}, {13, 10, 0}}, {0.005, 0.02}},
  };
  for (const Case& c : cases) {
    TeloClusterFinderSettings settings;
    settings.positionErrorByWidthMm = c.table;
    TeloClusterFinder finder(settings);
    std::vector<TeloCluster> clusters;
    ASSERT_EQ(finder.find(1, 0, c.pixels, clusters), 1u);
    EXPECT_DOUBLE_EQ(clusters[0].positionError().first, c.error.first);
    EXPECT_DOUBLE_EQ(clusters[0].positionError().second, c.error.second);
  }
}

TEST(Cluster, RefusesWhatNoClusterIs) {
  const std::string c = "TeloCluster::TeloCluster: ";
  EXPECT_EQ(teloErrorOf([] { TeloCluster(1, 0, {}); }), c + "a cluster needs at least one pixel.");
  EXPECT_EQ(teloErrorOf([] {
              TeloCluster(1, 0, {{1, 1, 0}, {-1, 1, 0}});
            }),
            c + "pixel (-1, 1) is outside the 168 x 168 pixel matrix.");
  EXPECT_EQ(teloErrorOf([] {
              TeloCluster(1, 0, {{1, 1, 0}, {1, 1, 0}});
            }),
            c + "pixel (1, 1) is given twice.");
  EXPECT_EQ(teloErrorOf([] {
              TeloCluster(1, 0, {{1, 1, INFINITY}});
            }),
            c + "pixel (1, 1) has the charge inf, not a finite number of at least 0.");
  TeloCluster cluster(1, 0, {{1, 1, 0}});
  EXPECT_EQ(teloErrorOf([&] {
              cluster.setPositionError({0.01, -1});
            }),
            "TeloCluster::setPositionError: the error (0.01, -1) must be positive finite numbers "
            "of mm.");
  EXPECT_EQ(teloErrorOf([&] {
              cluster.setLocalPosition({NAN, 0});
            }),
            "TeloCluster::setLocalPosition: the position (nan, 0) is not finite.");
}

// ---- Against a charge-sharing model of the test's own ----
//
// A particle's charge spreads as a uniform square cloud of side f x pitch
// around its crossing point; each pixel collects the part of the cloud over
// it and fires when that is above zero. A crossing then shares in x with
// probability f, and in y alike, so one, two and four pixels fire with the
// probabilities (1 - f)^2, 2 f (1 - f) and f^2 (mean (1 + f)^2). The errors
// of the positions follow too (in units of pitch / sqrt(12)):
//  - centres of the fired pixels: sqrt((1 - f)^3 + f^3),
//  - the charge-weighted centroid: 1 - f (it moves pitch / f times as fast
//    as the crossing inside the sharing band, so its error there runs from
//    (1 - f) pitch / 2 to 0),
//  - the eta correction, which maps the shares onto the band: sqrt((1 - f)^3)
//    (the one-pixel clusters alone keep an error).
// Charge that would fall on a region gap or the dead band is lost.

namespace {

constexpr double kCloud = 0.4;  // f
constexpr double kCharge = 16000.0;

// The fired pixels of a crossing at the local offset (mm) from the centre of
// pixel on a sensor, with their charges.
std::vector<TeloClusterPixel> firedPixels(TeloPixelHit pixel, TeloPoint offset) {
  const double half = kCloud * kPitch / 2;
  const auto shares = [half](double u) {  // overlaps with the pixels at -1, 0, +1
    const double low = std::max(0.0, -kPitch / 2 - (u - half));
    const double high = std::max(0.0, u + half - kPitch / 2);
    return std::vector<double>{low, 2 * half - low - high, high};
  };
  const std::vector<double> sx = shares(offset.first), sy = shares(offset.second);
  std::vector<TeloClusterPixel> fired;
  for (int dc = -1; dc <= 1; ++dc)
    for (int dr = -1; dr <= 1; ++dr) {
      const double q = kCharge * sx[dc + 1] * sy[dr + 1] / (4 * half * half);
      const int column = pixel.first + dc, row = pixel.second + dr;
      if (q <= 0 || column < 0 || column >= TeloSensor::kColumns || row < 0 ||
          row >= TeloSensor::kRows)
        continue;
      // Pixels of another region or across the band lie physically apart.
      if (column / TeloSensor::kColumnsPerRegion != pixel.first / TeloSensor::kColumnsPerRegion ||
          (row < TeloSensor::kFirstUpperRow) != (pixel.second < TeloSensor::kFirstUpperRow))
        continue;
      fired.push_back({column, row, q});
    }
  return fired;
}

struct LocalCrossing {
  TeloPoint truth;  // local, mm
  std::vector<TeloClusterPixel> fired;
};

// Crossings spread evenly over pixels inside the regions, away from their
// edges, so that no charge is lost.
std::vector<LocalCrossing> localCrossings(std::size_t count, unsigned int seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> region(0, TeloSensor::kRegions - 1);
  std::uniform_int_distribution<int> columnInRegion(1, TeloSensor::kColumnsPerRegion - 2);
  std::uniform_int_distribution<int> row(1, TeloSensor::kRows - 2);
  std::uniform_real_distribution<double> offset(-kPitch / 2, kPitch / 2);
  std::vector<LocalCrossing> crossings;
  while (crossings.size() < count) {
    const TeloPixelHit pixel(
        region(random) * TeloSensor::kColumnsPerRegion + columnInRegion(random), row(random));
    if (pixel.second == TeloSensor::kFirstUpperRow ||
        pixel.second == TeloSensor::kFirstUpperRow - 1)
      continue;
    const TeloPoint off(offset(random), offset(random));
    const TeloPoint centre = centreOf(pixel.first, pixel.second);
    crossings.push_back(
        {{centre.first + off.first, centre.second + off.second}, firedPixels(pixel, off)});
  }
  return crossings;
}

// Root mean square of the local x and y errors of the cluster positions, in
// units of pitch / sqrt(12).
double rmsError(const std::vector<LocalCrossing>& crossings,
                const std::vector<TeloCluster>& clusters) {
  double sum = 0;
  for (std::size_t i = 0; i < crossings.size(); ++i) {
    const double dx = clusters[i].localPosition().first - crossings[i].truth.first;
    const double dy = clusters[i].localPosition().second - crossings[i].truth.second;
    sum += dx * dx + dy * dy;
  }
  return std::sqrt(sum / (2.0 * crossings.size())) / kBinary;
}

}  // namespace

TEST(ClusterAgainstAModel, SizesAndResolutionsAreTheModels) {
  const std::size_t n = 20000;
  const std::vector<LocalCrossing> crossings = localCrossings(n, 20260102);
  TeloClusterFinder finder;
  std::vector<TeloCluster> one, clusters, binaryClusters;
  std::map<std::size_t, double> sizes;
  for (const LocalCrossing& c : crossings) {
    ASSERT_EQ(finder.find(5, 0, c.fired, one), 1u);
    clusters.push_back(one[0]);
    sizes[one[0].size()] += 1.0 / n;
    std::vector<TeloClusterPixel> binary = c.fired;
    for (TeloClusterPixel& p : binary) p.charge = 0;
    ASSERT_EQ(finder.find(5, 0, binary, one), 1u);
    binaryClusters.push_back(one[0]);
  }
  // Fractions by size within 0.015 of the model (their standard errors are
  // below 0.004 at 20000 crossings); no three-pixel clusters.
  const double f = kCloud;
  EXPECT_NEAR(sizes[1], (1 - f) * (1 - f), 0.015);
  EXPECT_NEAR(sizes[2], 2 * f * (1 - f), 0.015);
  EXPECT_EQ(sizes.count(3), 0u);
  EXPECT_NEAR(sizes[4], f * f, 0.015);
  double mean = 0;
  for (const auto& s : sizes) mean += s.first * s.second;
  EXPECT_NEAR(mean, (1 + f) * (1 + f), 0.03);

  // Resolutions within 0.02 of the model, in units of pitch / sqrt(12)
  // (standard errors below 0.005), and all within 0.7 of a binary pixel's.
  const double centres = rmsError(crossings, binaryClusters);
  const double centroid = rmsError(crossings, clusters);
  EXPECT_NEAR(centres, std::sqrt(std::pow(1 - f, 3) + std::pow(f, 3)), 0.02);
  EXPECT_NEAR(centroid, 1 - f, 0.02);
  ASSERT_TRUE(finder.measureEta(clusters));
  ASSERT_TRUE(finder.hasEta());
  std::vector<TeloCluster> corrected = clusters;
  for (TeloCluster& c : corrected) c.setLocalPosition(finder.etaCorrected(c));
  const double eta = rmsError(crossings, corrected);
  EXPECT_NEAR(eta, std::sqrt(std::pow(1 - f, 3)), 0.02);
  EXPECT_LE(std::max({centres, centroid, eta}), 0.7);

  // With the option set, the finder corrects the clusters it makes.
  TeloClusterFinderSettings settings;
  settings.etaCorrection = true;
  TeloClusterFinder correcting(settings);
  ASSERT_TRUE(correcting.measureEta(clusters));
  ASSERT_EQ(correcting.find(5, 0, crossings[0].fired, one), 1u);
  EXPECT_EQ(one[0].localPosition(), corrected[0].localPosition());
  // Without two-pixel clusters with charge there is nothing to measure.
  EXPECT_FALSE(TeloClusterFinder().measureEta(binaryClusters));
}

// The same model on a telescope of its own: planes at uneven distances and
// turned, one particle per crossing on straight lines.
TEST(ClusterAgainstAModel, TrackFindingGivesOneTrackPerParticleAtTheClusterPositions) {
  const std::vector<double> z{0.0, 37.0, 95.0, 160.0, 250.0};
  const std::vector<double> angleDeg{0.0, 30.0, 90.0, 200.0, 315.0};
  const unsigned int underTest = 3;
  std::vector<TeloSensorDescription> descriptions;
  for (unsigned int i = 0; i < z.size(); ++i)
    descriptions.push_back(
        {i + 1,
         z[i],
         angleDeg[i],
         {0.01 * i, -0.02 * i},
         i + 1 == underTest ? TeloSensorRole::kUnderTest : TeloSensorRole::kTelescope,
         {kBinary, kBinary}});
  const TeloTelescope telescope(descriptions);
  std::vector<std::unique_ptr<TeloSensor>> owned = telescope.makeSensors();
  std::vector<TeloSensor*> sensors;
  for (auto& s : owned) sensors.push_back(s.get());

  std::mt19937 random(4711);
  std::uniform_real_distribution<double> start(-3.5, 3.5);
  std::normal_distribution<double> slope(0.0, 0.001);
  TeloHitTable table(true, true, true);
  const unsigned int crossings = 5000;
  std::map<unsigned int, std::map<unsigned int, TeloPoint>> truth;  // bx, sensor: global point
  std::map<unsigned int, bool> reconstructible;  // a cluster on every telescope plane
  for (unsigned int bx = 0; bx < crossings; ++bx) {
    const double x0 = start(random), y0 = start(random), sx = slope(random), sy = slope(random);
    bool everyPlane = true;
    for (TeloSensor* s : sensors) {
      const TeloPoint at(x0 + sx * s->zPosition(), y0 + sy * s->zPosition());
      TeloPixelHit pixel;
      TeloPoint offset;
      const bool live = s->findPixel(at, pixel, offset);
      if (s->id() != underTest) everyPlane = everyPlane && live;
      if (!live) continue;
      truth[bx][s->id()] = at;
      for (const TeloClusterPixel& p : firedPixels(pixel, offset))
        table.add({bx, s->id(), p.column, p.row, 30, 0, p.charge});
    }
    reconstructible[bx] = everyPlane;
  }

  TeloTrackFinder finder(sensors, telescope);
  const std::vector<std::unique_ptr<TeloTrack>> tracks = finder.find(table);
  std::map<unsigned int, int> tracksOf;
  double sum = 0, sumUnderTest = 0;
  std::size_t points = 0, pointsUnderTest = 0;
  for (const auto& t : tracks) {
    ++tracksOf[t->timeStamp()];
    for (const auto& hit : t->getGlobalHits()) {
      const TeloPoint& expected = truth.at(t->timeStamp()).at(hit.first->id());
      const double d2 = std::pow(hit.second.first - expected.first, 2) +
                        std::pow(hit.second.second - expected.second, 2);
      if (hit.first->id() == underTest) {
        sumUnderTest += d2;
        ++pointsUnderTest;
      } else {
        sum += d2;
        ++points;
      }
    }
  }
  std::size_t found = 0, total = 0, duplicates = 0;
  for (const auto& r : reconstructible) {
    if (r.second) ++total;
    if (r.second && tracksOf.count(r.first)) ++found;
  }
  for (const auto& t : tracksOf) duplicates += t.second - 1;
  ASSERT_GT(total, 2500u);
  // Every particle found once: at least 99.5 % of those with a cluster on
  // every telescope plane, no more than 0.5 % of the tracks a second one.
  EXPECT_GE(static_cast<double>(found) / total, 0.995);
  EXPECT_LE(static_cast<double>(duplicates) / tracks.size(), 0.005);
  // The tracks' points are the clusters' positions: as close to the true
  // crossings as the centroid's error of the model, (1 - f) pitch / sqrt(12),
  // within 0.03 (charge lost at the region edges and the band widens it a
  // little), far below what pixel centres would give (1).
  const double rms = std::sqrt(sum / (2.0 * points)) / kBinary;
  EXPECT_NEAR(rms, 1 - kCloud, 0.03);
  EXPECT_GT(pointsUnderTest, 0.8 * total);  // its own dead areas lose some
  EXPECT_NEAR(std::sqrt(sumUnderTest / (2.0 * pointsUnderTest)) / kBinary, 1 - kCloud, 0.03);
  EXPECT_LE(rms, 0.7);
  // The pixel a track keeps is one of its cluster's, the seed: the highest charge.
  std::map<unsigned int, std::vector<TeloHitRecord>> hitsAt;
  for (const TeloHitRecord& h : table.hits()) hitsAt[h.bx].push_back(h);
  for (const auto& t : tracks)
    for (const auto& hit : t->getHits()) {
      double highest = 0, kept = -1;
      for (const TeloHitRecord& h : hitsAt[t->timeStamp()])
        if (h.sensorId == hit.first->id()) {
          highest = std::max(highest, h.charge);
          if (TeloPixelHit(h.column, h.row) == hit.second) kept = h.charge;
        }
      ASSERT_EQ(kept, highest);
    }
}
