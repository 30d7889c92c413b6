// The sensor response of the simulation: the pixels a particle fires, their
// charges, thresholds and noise, against the test's own integration of the
// charge sharing.
#include <Math/ProbFuncMathCore.h>
#include <Math/QuantFuncMathCore.h>
#include <TRandom3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TeloCluster.h"
#include "TeloClusterFinder.h"
#include "TeloSensor.h"
#include "simulation/TeloSensorResponse.h"

namespace {

using Deposits = std::vector<TeloSensorResponse::Deposit>;
using Fired = std::vector<TeloSensorResponse::FiredPixel>;

constexpr double kPitch = TeloSensor::kPitchMm;

// The sensor of the tests: local and global frames alike.
const TeloSensor& plainSensor() {
  // Built once, on the first call, and shared by the tests that need no particular placement.
  static const TeloSensor sensor(1, 0.0, 0.0);
  return sensor;
}

TeloPoint centreOf(const TeloPixelHit& pixel) {
  TeloPoint centre;
  plainSensor().convertHitToLocal(pixel, centre);
  return centre;
}

double sumOf(const Fired& fired) {
  double sum = 0;
  for (const auto& f : fired) sum += f.charge;
  return sum;
}

double sumOf(const Deposits& deposits) {
  double sum = 0;
  for (const auto& d : deposits) sum += d.charge;
  return sum;
}

// With threshold, dispersion and noise at zero, the recorded charge can be compared directly with
// the deposited charge. The other settings keep their defaults, so a test that depends on the
// diffusion sets it itself.
TeloSensorResponseSettings quiet() {
  TeloSensorResponseSettings s;
  s.thresholdElectrons = 0;
  s.thresholdDispersionElectrons = 0;
  s.noiseElectrons = 0;
  return s;
}

// Returns the message of validate, or "accepted". An exception other than std::invalid_argument
// passes through and fails the test.
std::string refusalOf(const TeloSensorResponseSettings& s) {
  try {
    TeloSensorResponse::validate(s);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

// Probability that k of independent pixels fire, given each one's
// probability (a Poisson-binomial distribution), for k = 0..p.size().
std::vector<double> countDistribution(const std::vector<double>& p) {
  // Before any pixel is considered, zero firings are certain. Each pixel then splits every entry
  // into "did not fire", which keeps k, and "fired", which moves to k + 1. For p = {0.5, 0.2} the
  // steps are {1}, {0.5, 0.5} and {0.4, 0.5, 0.1}.
  std::vector<double> d{1.0};
  for (double q : p) {
    std::vector<double> next(d.size() + 1, 0.0);
    for (std::size_t k = 0; k < d.size(); ++k) {
      next[k] += d[k] * (1 - q);
      next[k + 1] += d[k] * q;
    }
    d = next;
  }
  return d;
}

// Share of a Gaussian cloud of sigma (mm) at offset u from a pixel's centre
// that the pixel collects in one direction.
double share1d(double u, double sigma) {
  // The integral of the Gaussian between the two pixel edges. For a narrow cloud it is close to 1
  // at u = 0 and 0.5 at u = half, where the neighbour gets the rest. Sigma must be above zero,
  // since it divides. Both directions are independent, so a pixel's share is the product of two
  // such values.
  const double half = kPitch / 2;
  return 0.5 * (std::erf((half - u) / (std::sqrt(2.0) * sigma)) +
                std::erf((half + u) / (std::sqrt(2.0) * sigma)));
}

}  // namespace

TEST(TeloSensorResponse, DefaultsMakeTheClusterSizesThatTheChargeSharingGives) {
  const TeloSensorResponseSettings defaults;
  // The expected fractions: the crossing point over a grid of the pixel,
  // the deposit over quantiles of the Landau distribution, and each of the
  // 3 x 3 pixels firing with the probability that its share plus noise
  // passes a threshold spread over the pixels.
  const int grid = 40;
  // The quantiles are taken at the middle of 200 equal slices, from 0.0025 to 0.9975, which avoids
  // 0 and 1, where the Landau quantile is infinite.
  const int quantiles = 200;
  const double sigma = defaults.diffusionUm * 1e-3;
  // Threshold dispersion and noise are independent Gaussians, so their sum is again a Gaussian
  // whose sigma is the root of the summed squares.
  const double spread = std::hypot(defaults.thresholdDispersionElectrons, defaults.noiseElectrons);
  // Ten entries, for 0 to 9 firing pixels out of the 3 x 3.
  std::vector<double> expected(10, 0.0);
  double weight = 0;
  for (int q = 0; q < quantiles; ++q) {
    // The standard Landau density peaks at -0.22278298, not at 0. Adding that many widths moves
    // the peak onto mpvElectrons.
    const double charge =
        defaults.mpvElectrons + 0.22278298 * defaults.landauWidthElectrons +
        defaults.landauWidthElectrons * ROOT::Math::landau_quantile((q + 0.5) / quantiles);
    for (int i = 0; i < grid; ++i)
      for (int j = 0; j < grid; ++j) {
        // Cell centres of the grid, from -0.4875 to 0.4875 of a pitch around the middle pixel, so
        // no sample falls on a pixel edge.
        const double x = ((i + 0.5) / grid - 0.5) * kPitch;
        const double y = ((j + 0.5) / grid - 0.5) * kPitch;
        std::vector<double> p;
        for (int a = -1; a <= 1; ++a)
          for (int b = -1; b <= 1; ++b) {
            // The Landau tail is cut at 50 times the most probable charge, the same ceiling that
            // the test of drawCharge checks. Shifting x by a pitches gives the offset from the
            // centre of neighbour a.
            const double collected = std::min(charge, 50 * defaults.mpvElectrons) *
                                     share1d(x - a * kPitch, sigma) *
                                     share1d(y - b * kPitch, sigma);
            // The chance that the collected charge exceeds a threshold smeared by spread: 0.5 when
            // both are equal, and about 0.84 one spread above.
            p.push_back(ROOT::Math::normal_cdf(collected - defaults.thresholdElectrons, spread));
          }
        const std::vector<double> d = countDistribution(p);
        for (std::size_t k = 0; k < d.size(); ++k) expected[k] += d[k];
        weight += 1;
      }
  }
  // Each combination of charge and crossing point added a distribution that sums to 1. Dividing by
  // their number, 200 x 40 x 40 = 320000, turns the sums into mean fractions.
  for (double& e : expected) e /= weight;

  // The model: crossings spread over the pixels of a region (so that the
  // pixels' thresholds vary as the expectation assumes), away from its
  // borders, each cluster formed as the track finder forms them.
  const int crossings = 40000;
  TeloSensorResponse response(defaults, 1, 3);
  TRandom3 random(11);
  TeloClusterFinder finder;
  std::vector<TeloCluster> clusters;
  std::vector<double> measured(10, 0.0);
  double pixels = 0;
  for (int n = 0; n < crossings; ++n) {
    // Columns 2 to 39 and rows 2 to 81. The second region starts at column 42, so the 3 x 3
    // neighbourhood stays inside the first one.
    const TeloPixelHit pixel(2 + static_cast<int>(random.Integer(38)),
                             2 + static_cast<int>(random.Integer(80)));
    const TeloPoint c = centreOf(pixel);
    const TeloPoint p(c.first + (random.Uniform() - 0.5) * kPitch,
                      c.second + (random.Uniform() - 0.5) * kPitch);
    // The vector has to be new for every crossing because deposit appends to it; charge kept from
    // an earlier particle would be read out again.
    Deposits deposits;
    response.deposit(plainSensor(), p, response.drawCharge(random), n, deposits);
    const Fired fired = response.readOut(0, deposits, {}, random);
    std::vector<TeloClusterPixel> hits;
    for (const auto& f : fired) hits.push_back({f.pixel.first, f.pixel.second, f.charge});
    // The finder is asked only when something fired. Crossings without a pixel still count below,
    // in measured[0].
    if (!hits.empty()) {
      ASSERT_EQ(finder.find(1, 0, hits, clusters), 1u) << "one cluster a particle";
    }
    // Nine or more pixels share the last entry, which keeps the index inside the ten. The mean
    // below uses the true size.
    measured[std::min<std::size_t>(fired.size(), 9)] += 1.0 / crossings;
    pixels += fired.size();
  }
  const double mean = pixels / crossings;
  double expectedMean = 0;
  for (std::size_t k = 0; k < expected.size(); ++k) expectedMean += k * expected[k];
  // Statistical spread of a fraction: at most 0.0025 here.
  for (std::size_t k = 0; k <= 5; ++k)
    EXPECT_NEAR(measured[k], expected[k], 0.01) << k << " pixels";
  EXPECT_NEAR(mean, expectedMean, 0.02);
  // These bounds do not depend on the calculation above: they hold the default settings to a mean
  // cluster size between 1.5 and 2.5 even if model and expectation shift together.
  EXPECT_GE(mean, 1.5);
  EXPECT_LE(mean, 2.5);
  EXPECT_LT(measured[0], 1e-3);  // a particle of a live pixel always fires one
}

TEST(TeloSensorResponse, WithoutThresholdThePixelsRecordTheWholeCharge) {
  for (double diffusion : {0.0, 3.0, 6.4, 20.0, 50.0}) {
    SCOPED_TRACE("diffusion " + std::to_string(diffusion));
    TeloSensorResponseSettings s = quiet();
    s.diffusionUm = diffusion;
    TeloSensorResponse response(s, 1, 1);
    TRandom3 random(2);
    // The columns run from 50 to 75 and the rows from 10 to 69, at least 8 columns past the start
    // of the region at 42.
    for (int n = 0; n < 200; ++n) {
      // Anywhere in the middle of the second region, clear of its borders.
      const TeloPixelHit pixel(42 + 8 + static_cast<int>(random.Integer(26)),
                               10 + static_cast<int>(random.Integer(60)));
      const TeloPoint c = centreOf(pixel);
      const TeloPoint p(c.first + (random.Uniform() - 0.5) * kPitch,
                        c.second + (random.Uniform() - 0.5) * kPitch);
      Deposits deposits;
      // deposit returns the index, within deposits, of the pixel with the largest share. The check
      // comes first because the next line indexes with it.
      const std::size_t most = response.deposit(plainSensor(), p, 12345.0, 7, deposits);
      ASSERT_LT(most, deposits.size());
      EXPECT_EQ(deposits[most].pixel, pixel);  // the crossing's pixel collects the most
      EXPECT_NEAR(sumOf(deposits), 12345.0, 1e-6 * 12345.0);
      const Fired fired = response.readOut(0, deposits, {}, random);
      EXPECT_NEAR(sumOf(fired), 12345.0, 1e-6 * 12345.0);
      for (const auto& f : fired) EXPECT_EQ(f.particle, 7);
      // Without diffusion the cloud is a point, so one pixel takes everything.
      if (diffusion == 0.0) {
        EXPECT_EQ(fired.size(), 1u);
      }
    }
  }
}

TEST(TeloSensorResponse, ChargesOfOnePixelAddUpAndTheLargerShareNamesTheParticle) {
  TeloSensorResponseSettings s = quiet();
  s.diffusionUm = 0;
  TeloSensorResponse response(s, 1, 1);
  TRandom3 random(2);
  const TeloPoint c = centreOf({60, 30});
  // Both particles go into one vector before a single readOut, which merges the entries of the
  // same pixel: 400 + 900 = 1300. The 900 electrons of particle 2 are the larger share, so the
  // pixel carries its number.
  Deposits deposits;
  response.deposit(plainSensor(), c, 400.0, 1, deposits);
  response.deposit(plainSensor(), c, 900.0, 2, deposits);
  const Fired fired = response.readOut(0, deposits, {}, random);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].pixel, TeloPixelHit(60, 30));
  EXPECT_DOUBLE_EQ(fired[0].charge, 1300.0);
  EXPECT_EQ(fired[0].particle, 2);
}

TEST(TeloSensorResponse, DeadAreaCollectsNothing) {
  const TeloSensorResponse response(TeloSensorResponseSettings(), 1, 1);
  Deposits deposits;
  // The dead band around y = 0 and the gap between the first two regions.
  for (const TeloPoint& p : {TeloPoint(0.3, 0.0), TeloPoint(-2.2, 1.0)}) {
    // The 0 returned here is also a valid index, so the return value alone does not tell a caller
    // that nothing was collected. The vector that stayed empty does.
    EXPECT_EQ(response.deposit(plainSensor(), p, 10000.0, 0, deposits), 0u);
    EXPECT_TRUE(deposits.empty());
  }
}

TEST(TeloSensorResponse, TheLandauPeaksAtTheMostProbableCharge) {
  const TeloSensorResponse response(TeloSensorResponseSettings(), 1, 1);
  TRandom3 random(5);
  const int draws = 100000;
  // Counts the draws below the peak; the comparison in the loop adds 0 or 1. With 100000 draws the
  // fraction has a statistical spread of at most 0.0016, about a third of the tolerance.
  int below = 0;
  std::vector<double> charges;
  for (int n = 0; n < draws; ++n) {
    const double q = response.drawCharge(random);
    ASSERT_GE(q, 0.0);
    // 14000 electrons is the default most probable charge, so the ceiling is 700000.
    ASSERT_LE(q, 50 * 14000.0);
    below += q < 14000.0;
  }
  // A Landau's share below its most probable value.
  EXPECT_NEAR(static_cast<double>(below) / draws, ROOT::Math::landau_cdf(-0.22278298), 0.005);
}

TEST(TeloSensorResponse, ThresholdsAreFixedPerPixelFromTheSeedWithTheirDispersion) {
  TeloSensorResponseSettings s;
  s.thresholdDispersionElectrons = 200;
  // Same settings and seed for the first two, another seed for the third. Thresholds must be equal
  // between the first two and differ between slots and between seeds.
  const TeloSensorResponse a(s, 2, 9), again(s, 2, 9), other(s, 2, 10);
  double sum = 0, squares = 0;
  int differ = 0, differOtherSeed = 0;
  const int pixels = TeloSensor::kColumns * TeloSensor::kRows;
  for (int column = 0; column < TeloSensor::kColumns; ++column)
    for (int row = 0; row < TeloSensor::kRows; ++row) {
      const TeloPixelHit p(column, row);
      const double t = a.threshold(0, p);
      sum += t;
      squares += t * t;
      EXPECT_EQ(t, again.threshold(0, p));
      // Thresholds are compared exactly, as doubles, and the count must reach the number of
      // pixels. One threshold shared by two slots would already fail the test.
      differ += t != a.threshold(1, p);
      differOtherSeed += t != other.threshold(0, p);
    }
  const double mean = sum / pixels;
  EXPECT_NEAR(mean, 1000.0, 4.0);                                      // 200 / sqrt(28224) = 1.2
  EXPECT_NEAR(std::sqrt(squares / pixels - mean * mean), 200.0, 4.0);  // 200 / sqrt(2 n) = 0.8
  EXPECT_EQ(differ, pixels);
  EXPECT_EQ(differOtherSeed, pixels);

  // Without noise a pixel fires exactly above its own threshold.
  s.noiseElectrons = 0;
  s.diffusionUm = 0;
  const TeloSensorResponse noiseless(s, 1, 9);
  TRandom3 random(1);
  for (const TeloPixelHit& p : {TeloPixelHit(10, 10), TeloPixelHit(100, 150)}) {
    // The threshold is asked from the response itself, since the dispersion is still 200 and a
    // pixel's value can lie far from 1000. One electron to either side then decides, because
    // without diffusion the whole charge stays in the pixel.
    const double t = noiseless.threshold(0, p);
    for (double offset : {-1.0, 1.0}) {
      Deposits deposits;
      noiseless.deposit(plainSensor(), centreOf(p), t + offset, 0, deposits);
      EXPECT_EQ(noiseless.readOut(0, deposits, {}, random).size(), offset > 0 ? 1u : 0u);
    }
  }
}

TEST(TeloSensorResponse, NoiseSpreadsTheFiringAroundTheThreshold) {
  TeloSensorResponseSettings s;
  s.thresholdDispersionElectrons = 0;
  s.noiseElectrons = 150;
  s.diffusionUm = 0;
  const TeloSensorResponse response(s, 1, 4);
  TRandom3 random(8);
  const TeloPoint c = centreOf({30, 120});
  struct Case {
    double aboveThreshold;  // in units of the noise
    double firing;
  };
  // Charges are 1000 electrons plus a multiple of the noise of 150: 850, 1000, 1150 and 1900. The
  // firing probability is the normal distribution function of that multiple; at 6 it differs from
  // 1 by about 1e-9.
  for (const Case& k : {Case{-1.0, ROOT::Math::normal_cdf(-1.0)}, Case{0.0, 0.5},
                        Case{1.0, ROOT::Math::normal_cdf(1.0)}, Case{6.0, 1.0}}) {
    const int crossings = 20000;
    int fired = 0;
    double sum = 0, squares = 0;
    for (int n = 0; n < crossings; ++n) {
      Deposits deposits;
      response.deposit(plainSensor(), c, 1000.0 + k.aboveThreshold * 150, 0, deposits);
      const Fired f = response.readOut(0, deposits, {}, random);
      if (f.empty()) continue;
      ++fired;
      sum += f[0].charge;
      squares += f[0].charge * f[0].charge;
    }
    // With 20000 crossings the spread of the fraction is at most 0.0035, so 0.012 allows more than
    // three of them.
    EXPECT_NEAR(static_cast<double>(fired) / crossings, k.firing, 0.012) << k.aboveThreshold;
    // At the lower charges the crossings that fire are those with favourable noise, so their mean
    // and spread would be biased and are not compared. Here the mean is known to 150 /
    // sqrt(20000), about 1.1 electrons.
    if (k.aboveThreshold == 6.0) {  // every crossing fires: the recorded charge carries the noise
      EXPECT_NEAR(sum / fired, 1900.0, 3.0);
      EXPECT_NEAR(std::sqrt(squares / fired - (sum / fired) * (sum / fired)), 150.0, 4.0);
    }
  }
}

TEST(TeloSensorResponse, AForcedPixelFiresBelowItsThresholdRecordingAtLeastIt) {
  TeloSensorResponseSettings s;
  s.noiseElectrons = 0;
  s.diffusionUm = 0;
  const TeloSensorResponse response(s, 1, 4);
  TRandom3 random(8);
  const TeloPixelHit pixel(70, 70);
  Deposits deposits;
  response.deposit(plainSensor(), centreOf(pixel), 100.0, 3, deposits);
  EXPECT_TRUE(response.readOut(0, deposits, {}, random).empty());
  // The third argument lists the pixels that must fire. The same deposit gave nothing without it;
  // now the recorded charge is raised from 100 electrons to the pixel's threshold, so a forced hit
  // looks like one that passed.
  const Fired fired = response.readOut(0, deposits, {pixel}, random);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].pixel, pixel);
  EXPECT_EQ(fired[0].particle, 3);
  EXPECT_DOUBLE_EQ(fired[0].charge, response.threshold(0, pixel));
}

TEST(TeloSensorResponse, NoisyPixelsFireAtTheirRate) {
  TeloSensorResponseSettings s;
  s.noisyPixels = 20;
  s.noisyRate = 0.02;
  const TeloSensorResponse response(s, 2, 6), again(s, 2, 6);
  for (std::size_t slot = 0; slot < 2; ++slot) {
    // The noisy pixels are chosen per slot and follow from the seed: a second response built alike
    // has the same list in the same order.
    const std::vector<TeloPixelHit>& noisy = response.noisyPixels(slot);
    EXPECT_EQ(noisy.size(), 20u);
    EXPECT_EQ(std::set<TeloPixelHit>(noisy.begin(), noisy.end()).size(), 20u);  // distinct
    EXPECT_EQ(noisy, again.noisyPixels(slot));
  }
  EXPECT_NE(response.noisyPixels(0), response.noisyPixels(1));

  TRandom3 random(3);
  const int crossings = 50000;
  std::map<TeloPixelHit, int> fires;
  for (int n = 0; n < crossings; ++n) {
    Fired fired;
    response.addNoisyHits(0, random, fired);
    for (const auto& f : fired) {
      ++fires[f.pixel];
      // Noise hits belong to no particle and carry -1. Their charge is at least the threshold, as
      // for a pixel that really passed it.
      EXPECT_EQ(f.particle, -1);
      EXPECT_GE(f.charge, response.threshold(0, f.pixel));
    }
  }
  int total = 0;
  for (const TeloPixelHit& p : response.noisyPixels(0)) {
    // Indexing the map adds a zero entry for a noisy pixel that did not fire, so after this loop a
    // size other than 20 means that a foreign pixel fired.
    total += fires[p];
    // 0.02 x 50000 = 1000 firings are expected per pixel, with five Poisson sigmas, about 158,
    // allowed. The sum over the 20 pixels is held more tightly: 20000 within about 424.
    EXPECT_NEAR(fires[p], 0.02 * crossings, 5 * std::sqrt(0.02 * crossings)) << p.first;
  }
  EXPECT_EQ(fires.size(), 20u);  // no other pixel
  EXPECT_NEAR(total, 0.02 * crossings * 20, 3 * std::sqrt(0.02 * crossings * 20));
  // A rate of 1 fires every noisy pixel in every crossing.
  s.noisyRate = 1;
  Fired always;
  TeloSensorResponse(s, 1, 6).addNoisyHits(0, random, always);
  EXPECT_EQ(always.size(), 20u);
}

TEST(TeloSensorResponse, LocalPointOfUndoesTheSensorsPlacement) {
  // On plainSensor local and global points coincide, which would hide a wrong or missing
  // transformation. This placement makes them differ, and the points are sent out and back.
  const TeloSensor turned(2, 50.0, TeloPoint(0.3, -0.2), 1.1);
  for (const TeloPoint& local : {TeloPoint(1.0, 2.0), TeloPoint(-3.7, 0.0), TeloPoint(9.0, -9.0)}) {
    TeloPoint global;
    turned.convertLocalToPhysical(local, global);
    const TeloPoint back = TeloSensorResponse::localPointOf(turned, global);
    EXPECT_NEAR(back.first, local.first, 1e-12);
    EXPECT_NEAR(back.second, local.second, 1e-12);
  }
}

TEST(TeloSensorResponse, SettingsOutOfTheirRangesAreRefused) {
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(TeloSensorResponseSettings&);
    const char* refusal;
  };
  // Most values lie just outside a limit, such as 99, 14001 and 10001. NAN needs its own case:
  // comparisons with it are false, so a check of the form "below the minimum or above the maximum"
  // would let it through. The last case changes nothing and shows that the defaults are valid.
  const Case cases[] = {
      {[](TeloSensorResponseSettings& s) { s.mpvElectrons = 99; },
       "the most probable charge must lie in 100-1e7 electrons"},
      {[](TeloSensorResponseSettings& s) { s.mpvElectrons = NAN; },
       "the most probable charge must lie in 100-1e7 electrons"},
      {[](TeloSensorResponseSettings& s) { s.landauWidthElectrons = -1; },
       "the Landau width must lie in 0 to the most probable charge"},
      {[](TeloSensorResponseSettings& s) { s.landauWidthElectrons = 14001; },
       "the Landau width must lie in 0 to the most probable charge"},
      {[](TeloSensorResponseSettings& s) { s.diffusionUm = 100.5; },
       "the diffusion sigma must lie in 0-100 um"},
      {[](TeloSensorResponseSettings& s) { s.thresholdElectrons = -5; },
       "the pixel threshold must lie in 0-1e7 electrons"},
      {[](TeloSensorResponseSettings& s) { s.thresholdDispersionElectrons = INFINITY; },
       "the threshold dispersion must lie in 0-1e6 electrons"},
      {[](TeloSensorResponseSettings& s) { s.noiseElectrons = -0.1; },
       "the pixel noise must lie in 0-1e6 electrons"},
      {[](TeloSensorResponseSettings& s) { s.noisyPixels = 10001; },
       "the noisy pixels must number 0-10000 per sensor"},
      {[](TeloSensorResponseSettings& s) { s.noisyRate = 1.5; },
       "the firing rate of the noisy pixels must lie in 0-1"},
      {[](TeloSensorResponseSettings&) {}, "accepted"},
  };
  for (const Case& c : cases) {
    // New defaults for each case, so that one changed field alone is responsible for the refusal.
    TeloSensorResponseSettings s;
    c.change(s);
    EXPECT_EQ(refusalOf(s), c.refusal);
    // The constructor has to refuse the same settings as validate, so that no response exists with
    // values out of range.
    if (std::string(c.refusal) != "accepted") {
      EXPECT_THROW(TeloSensorResponse(s, 1, 1), std::invalid_argument);
    }
  }
}
