// The check of a stored cluster against its hit's seed pixel, which needs
// no Telo type: the bounds of a cluster's shape and of its position, each at
// its edge and just past it.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "io/TeloTrackFileLayout.h"

namespace {

constexpr double kPitch = 0.05;

struct Case {
  const char* name;
  double dx, dy;  // of the position from the seed pixel's centre (1, 2), mm
  unsigned int size, columns, rows;
  std::string problem;  // empty: the cluster fits
};

}  // namespace

TEST(TeloTrackFileLayout, AClusterFitsItsSeedPixelOnlyWithinItsShape) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string beyond2x1 =
      " mm than 2 columns and 1 rows reach";  // after the position and the centre
  const Case cases[] = {
      {"one pixel at its centre", 0, 0, 1, 1, 1, ""},
      {"one pixel within rounding", 0.9e-9, -0.9e-9, 1, 1, 1, ""},
      {"one pixel just off its centre", 2e-9, 0, 1, 1, 1,
       "it is one pixel, but its position (1, 2) mm lies (2e-09, 0) mm off the pixel's centre (1, "
       "2) mm"},
      {"two columns at their reach", 0.075, 0.025, 2, 2, 1, ""},
      {"two columns at their reach on the other side", -0.075, -0.025, 2, 2, 1, ""},
      {"two columns just past their reach in x", 0.07501, 0, 2, 2, 1,
       "its position (1.07501, 2) mm lies farther from the seed pixel's centre (1, 2)" + beyond2x1},
      {"two columns just past their reach in y", 0, -0.02501, 2, 2, 1,
       "its position (1, 1.97499) mm lies farther from the seed pixel's centre (1, 2)" + beyond2x1},
      {"a full 2 x 2 square", 0.02, 0.02, 4, 2, 2, ""},
      {"an L of three", 0.02, 0.02, 3, 2, 2, ""},
      {"a region's width", 1.0, 0, 42, 42, 1, ""},
      {"wider than a region", 1.0, 0, 43, 43, 1, "43 pixels cannot span 43 columns and 1 rows"},
      {"a half's height", 0, 2.0, 84, 1, 84, ""},
      {"taller than a half", 0, 2.0, 85, 1, 85, "85 pixels cannot span 1 columns and 85 rows"},
      {"no pixels", 0, 0, 0, 1, 1, "0 pixels cannot span 1 columns and 1 rows"},
      {"no rows", 0, 0, 1, 1, 0, "1 pixels cannot span 1 columns and 0 rows"},
      {"fewer pixels than rows", 0, 0, 2, 1, 3, "2 pixels cannot span 1 columns and 3 rows"},
      {"more pixels than the span", 0, 0, 7, 2, 3, "7 pixels cannot span 2 columns and 3 rows"},
      {"x not a number", nan, 0, 2, 2, 1, "its position is not finite"},
      {"y infinite", 0, std::numeric_limits<double>::infinity(), 2, 1, 2,
       "its position is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(teloTrackFile::clusterProblem(1.0, 2.0, 1.0 + c.dx, 2.0 + c.dy, c.size, c.columns,
                                            c.rows, kPitch),
              c.problem);
  }
}
