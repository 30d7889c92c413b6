// The S-curve fit: the curves the simulation draws from found again, with
// errors that cover the truth as often as they should.
#include <gtest/gtest.h>

#include <TRandom3.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/TeloSCurveFit.h"
#include "simulation/TeloSCurve.h"

namespace {

// The analysis' thresholds: 20 to 70 in steps of 5.
std::vector<unsigned int> thresholds() {
  std::vector<unsigned int> t;
  for (unsigned int v = 20; v <= 70; v += 5) t.push_back(v);
  return t;
}

// Binomial points of curve at the thresholds, crossings at each.
std::vector<TeloSCurvePoint> draw(const TeloSCurve& curve, unsigned long crossings,
                                  TRandom3& random) {
  std::vector<TeloSCurvePoint> points;
  for (unsigned int t : thresholds())
    points.push_back({double(t),
                      static_cast<std::uint64_t>(
                          random.Binomial(static_cast<int>(crossings), curve.efficiency(t))),
                      crossings});
  return points;
}

// The points exactly on the curve, in expectation.
TEST(SCurveFit, FindsACurveFromItsExactPoints) {
  const TeloSCurve curve(0.985, 44.3, 4.2);
  std::vector<TeloSCurvePoint> points;
  const std::uint64_t n = 1000000;
  for (unsigned int t : thresholds())
    points.push_back(
        {double(t), static_cast<std::uint64_t>(std::llround(curve.efficiency(t) * n)), n});
  const TeloSCurveFit fit = TeloSCurveFit::of(points);
  ASSERT_EQ(toString(fit.outcome), "converged");
  EXPECT_TRUE(fit.ok());
  EXPECT_NEAR(fit.plateau, 0.985, 1e-5);
  EXPECT_NEAR(fit.threshold50, 44.3, 1e-3);
  EXPECT_NEAR(fit.width, 4.2, 1e-3);
  // What remains is the rounding of the counts far down the curve.
  EXPECT_LT(fit.deviance, 2.0);
  EXPECT_EQ(fit.points, 11u);
  EXPECT_EQ(fit.degreesOfFreedom, 8u);
  // Errors shrink as the root of the crossings: at 10^6 per point T50 is
  // known to a few thousandths of a threshold unit.
  EXPECT_GT(fit.threshold50Error, 0.0);
  EXPECT_LT(fit.threshold50Error, 0.01);
}

struct ToyCase {
  const char* name;
  double plateau, threshold50, width;
  unsigned long crossings;  // per threshold
  unsigned int seed;
};

class SCurveFitToys : public ::testing::TestWithParam<ToyCase> {};

// Over 400 toys the pulls (fitted - true) / error of T50 and of the width
// have mean 0 within 0.15 (three times the 0.05 of 400 toys) and width 1
// within 0.12 (three and a half times the 0.035 of 400 toys); the plateau
// lies within five of its errors (at least 0.01) of the truth in every toy
// and within 0.005 on average, and every toy converges.
TEST_P(SCurveFitToys, PullsOfT50AndWidthAreStandardNormal) {
  const ToyCase& c = GetParam();
  const TeloSCurve curve(c.plateau, c.threshold50, c.width);
  TRandom3 random(c.seed);
  const int toys = 400;
  double sum50 = 0, sumSq50 = 0, sumW = 0, sumSqW = 0, sumPlateau = 0;
  for (int toy = 0; toy < toys; ++toy) {
    const TeloSCurveFit fit = TeloSCurveFit::of(draw(curve, c.crossings, random));
    ASSERT_TRUE(fit.ok()) << "toy " << toy << ": " << toString(fit.outcome);
    EXPECT_NEAR(fit.plateau, c.plateau, std::max(0.01, 5 * fit.plateauError)) << "toy " << toy;
    sumPlateau += fit.plateau;
    const double pull50 = (fit.threshold50 - c.threshold50) / fit.threshold50Error;
    const double pullW = (fit.width - c.width) / fit.widthError;
    sum50 += pull50;
    sumSq50 += pull50 * pull50;
    sumW += pullW;
    sumSqW += pullW * pullW;
  }
  const double mean50 = sum50 / toys, meanW = sumW / toys;
  EXPECT_NEAR(mean50, 0.0, 0.15);
  EXPECT_NEAR(std::sqrt(sumSq50 / toys - mean50 * mean50), 1.0, 0.12);
  EXPECT_NEAR(meanW, 0.0, 0.15);
  EXPECT_NEAR(sumPlateau / toys, c.plateau, 0.005);
  EXPECT_NEAR(std::sqrt(sumSqW / toys - meanW * meanW), 1.0, 0.12);
}

INSTANTIATE_TEST_SUITE_P(
    Curves, SCurveFitToys,
    ::testing::Values(ToyCase{"Typical", 0.99, 45.0, 5.0, 2000, 1},
                      ToyCase{"SteepWithFewCrossings", 0.97, 38.0, 3.0, 400, 2},
                      ToyCase{"WideWithManyCrossings", 0.995, 52.0, 8.0, 10000, 3},
                      ToyCase{"LowPlateauEarlyFall", 0.9, 31.0, 6.0, 800, 4}),
    [](const ::testing::TestParamInfo<ToyCase>& info) { return std::string(info.param.name); });

struct DegenerateCase {
  const char* name;
  std::vector<TeloSCurvePoint> points;
  const char* outcome;
  unsigned int counted;  // points with crossings
};

TEST(SCurveFit, ReportsWhatCannotBeFitted) {
  const DegenerateCase cases[] = {
      {"no points", {}, "too few points", 0},
      {"two points", {{20, 90, 100}, {70, 10, 100}}, "too few points", 2},
      {"points without crossings do not count",
       {{20, 90, 100}, {45, 0, 0}, {70, 10, 100}},
       "too few points",
       2},
      {"all at zero", {{20, 0, 100}, {45, 0, 100}, {70, 0, 100}}, "no point on the slope", 3},
      {"all at one", {{20, 100, 100}, {45, 50, 50}, {70, 80, 80}}, "no point on the slope", 3},
      {"a step between two thresholds",
       {{20, 100, 100}, {30, 100, 100}, {40, 0, 100}, {50, 0, 100}},
       "no point on the slope",
       4},
  };
  for (const DegenerateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TeloSCurveFit fit = TeloSCurveFit::of(c.points);
    EXPECT_EQ(toString(fit.outcome), c.outcome);
    EXPECT_FALSE(fit.ok());
    EXPECT_EQ(fit.points, c.counted);
    EXPECT_TRUE(std::isnan(fit.threshold50));
    EXPECT_TRUE(std::isnan(fit.width));
    EXPECT_TRUE(std::isnan(fit.plateau));
  }
  EXPECT_EQ(toString(TeloSCurveFitOutcome::kNotConverged), "not converged");
}

// A plateau of 1 (every low threshold fully efficient) sits on its bound
// and still gives T50 and the width with their errors.
TEST(SCurveFit, TakesAPlateauAtOne) {
  const TeloSCurve curve(1.0, 47.0, 4.0);
  TRandom3 random(7);
  const TeloSCurveFit fit = TeloSCurveFit::of(draw(curve, 3000, random));
  ASSERT_TRUE(fit.ok()) << toString(fit.outcome);
  EXPECT_NEAR(fit.plateau, 1.0, 0.002);
  EXPECT_NEAR(fit.threshold50, 47.0, 4 * fit.threshold50Error);
  EXPECT_NEAR(fit.width, 4.0, 4 * fit.widthError);
}

TEST(SCurveFit, RefusesImpossiblePoints) {
  try {
    TeloSCurveFit::of({{20, 5, 100}, {45, 120, 100}, {70, 0, 100}});
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "S-curve fit: 120 confirmed of 100 crossings at threshold 45.000000");
  }
  try {
    TeloSCurveFit::of({{20, 5, 100}, {std::nan(""), 50, 100}, {70, 0, 100}});
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "S-curve fit: a threshold is not a finite number");
  }
}

}  // namespace
