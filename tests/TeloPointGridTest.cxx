#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tracking/TeloPointGrid.h"

namespace {

// The ids of the points within halfWidth of centre in x and in y, in order.
std::vector<std::size_t> within(const std::vector<TeloPoint>& points, const TeloPoint& centre,
                                double halfWidth) {
  std::vector<std::size_t> ids;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (std::fabs(points[i].first - centre.first) <= halfWidth &&
        std::fabs(points[i].second - centre.second) <= halfWidth)
      ids.push_back(i);
  return ids;
}

bool includes(const std::vector<std::size_t>& found, const std::vector<std::size_t>& expected) {
  return std::includes(found.begin(), found.end(), expected.begin(), expected.end());
}

}  // namespace

TEST(PointGridTest, FindsEveryPointWithinTheSquareInIncreasingOrder) {
  struct Case {
    const char* name;
    std::size_t points;
    double spreadMm;  // of the points around 0
    double cellMm;
    double halfWidthMm;
  };
  const std::vector<Case> cases{
      {"cells as wide as the window", 2000, 4.0, 0.2, 0.2},
      {"window wider than the cells", 500, 4.0, 0.05, 1.5},
      {"cells far wider than the points' extent", 50, 0.1, 10.0, 0.01},
      {"cells too narrow for the number of cells", 300, 100.0, 1e-6, 0.5},
      {"one point", 1, 1.0, 0.2, 0.2},
      {"no cell width", 100, 2.0, 0.0, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    std::normal_distribution<double> spread(0.0, c.spreadMm);
    std::vector<TeloPoint> points;
    TeloPointGrid grid;
    for (std::size_t i = 0; i < c.points; ++i) {
      // Points on a 50 um lattice, as pixel centres, so that some lie on cell edges.
      points.emplace_back(std::round(spread(random) / 0.05) * 0.05,
                          std::round(spread(random) / 0.05) * 0.05);
      grid.add(i, points.back());
    }
    grid.index(c.cellMm);
    std::vector<std::size_t> found;
    for (std::size_t q = 0; q < 200; ++q) {
      // Centres on points (distance exactly the half width) and off them.
      const TeloPoint centre =
          q % 2 ? TeloPoint(points[q % c.points].first + c.halfWidthMm, points[q % c.points].second)
                : TeloPoint(spread(random) * 1.5, spread(random) * 1.5);
      grid.near(centre, c.halfWidthMm, found);
      ASSERT_TRUE(std::is_sorted(found.begin(), found.end()));
      ASSERT_TRUE(includes(found, within(points, centre, c.halfWidthMm)));
    }
  }
}

TEST(PointGridTest, PointsThatAreNotNumbersAreAlwaysFound) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TeloPointGrid grid;
  grid.add(0, {0.0, 0.0});
  grid.add(1, {nan, 0.0});
  grid.add(2, {5.0, 5.0});
  grid.index(0.1);
  std::vector<std::size_t> found;
  grid.near({5.0, 5.0}, 0.1, found);
  EXPECT_EQ(found, (std::vector<std::size_t>{1, 2}));
  grid.near({nan, 0.0}, 0.1, found);  // a centre that is no number finds every point
  EXPECT_EQ(found, (std::vector<std::size_t>{0, 1, 2}));
  grid.clear();
  grid.index(0.1);
  grid.near({0.0, 0.0}, 0.1, found);
  EXPECT_TRUE(found.empty());
}
