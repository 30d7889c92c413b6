// The checks behind the program's warnings: the expected spread of the
// telescope's unbiased residuals, the crossings through the telescope, the
// thresholds of the warnings, and the warnings themselves (their lines,
// their JSON and --strict).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TeloEfficiencyResults.h"
#include "TeloHitTable.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTrack.h"
#include "analysis/TeloRunChecks.h"
#include "support/TeloWarnings.h"

namespace {

constexpr double kSigma = 0.0144;

TeloSensorDescription plane(unsigned int id, double z, double angleDeg = 0.0,
                            TeloPoint resolution = {kSigma, kSigma}) {
  return {id, z, angleDeg, {0.0, 0.0}, TeloSensorRole::kTelescope, resolution};
}

// Telescope planes 1, 2 and 4 at z 0, 50 and 150 mm, the sensor under test
// 3 at 100 mm.
TeloTelescope telescope() {
  TeloSensorDescription dut = plane(3, 100.0);
  dut.role = TeloSensorRole::kUnderTest;
  return TeloTelescope({plane(1, 0.0), plane(2, 50.0), dut, plane(4, 150.0)});
}

TeloHitRecord hit(unsigned int bx, unsigned int sensor) { return {bx, sensor, 80, 80, 0, -1}; }

// Residuals of n tracks on one plane, x and y alike: +d and -d in turn, so
// that the mean is 0 and the spread d.
TeloResidualSums spreadOf(std::size_t n, double d, double mean = 0.0) {
  TeloResidualSums sums;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = mean + (i % 2 == 0 ? d : -d);
    sums.add({r, r});
  }
  return sums;
}

}  // namespace

TEST(RunChecks, ExpectedSpreadIsTheHitAndTheLinesErrorInQuadrature) {
  const TeloTelescope t = telescope();
  const std::vector<unsigned int> planes{1, 2, 4};
  // The line through the other two planes at the plane's z has the weights
  // (z_b - z) / (z_b - z_a) and (z - z_a) / (z_b - z_a).
  const struct {
    unsigned int id;
    double factor;  // of the common resolution
  } cases[] = {{1, std::sqrt(1 + 1.5 * 1.5 + 0.5 * 0.5)},
               {2, std::sqrt(1 + 4.0 / 9 + 1.0 / 9)},
               {4, std::sqrt(1 + 2.0 * 2.0 + 3.0 * 3.0)}};
  for (const auto& c : cases) {
    const TeloPoint spread = teloExpectedUnbiasedSpread(t, planes, c.id);
    EXPECT_NEAR(spread.first, c.factor * kSigma, 1e-12) << c.id;
    EXPECT_NEAR(spread.second, c.factor * kSigma, 1e-12) << c.id;
  }
  // Of two planes, the other one alone predicts nothing.
  EXPECT_TRUE(std::isnan(teloExpectedUnbiasedSpread(t, {1, 2}, 1).first));
}

TEST(RunChecks, ExpectedSpreadTurnsWithTheSensor) {
  // Plane 2 measures local x finely; turned by 90 degrees, that is global y.
  TeloSensorDescription dut = plane(3, 100.0);
  dut.role = TeloSensorRole::kUnderTest;
  const TeloTelescope t({plane(1, 0.0), plane(2, 50.0, 90.0, {0.005, 0.02}), dut, plane(4, 150.0)});
  const TeloPoint spread = teloExpectedUnbiasedSpread(t, {1, 2, 4}, 2);
  const double line = std::sqrt(4.0 / 9 + 1.0 / 9) * kSigma;
  EXPECT_NEAR(spread.first, std::hypot(0.02, line), 1e-9);
  EXPECT_NEAR(spread.second, std::hypot(0.005, line), 1e-9);
}

TEST(RunChecks, CrossingsThroughTheTelescopeHaveAHitOnEveryPlaneAndAtMostTheLimit) {
  TeloHitTable hits;
  for (unsigned int s : {1, 2, 4}) hits.add(hit(0, s));        // through
  for (unsigned int s : {1, 2, 3}) hits.add(hit(1, s));        // misses plane 4
  for (unsigned int s : {1, 2, 4, 4, 1}) hits.add(hit(2, s));  // through, five hits
  for (unsigned int s : {4, 2, 1, 3}) hits.add(hit(3, s));     // through, any order
  hits.add(hit(0, 1));                                         // a new crossing with bx 0
  const TeloTelescope t = telescope();
  EXPECT_EQ(teloCrossingsThroughTelescope(hits, t, 100), 3u);
  EXPECT_EQ(teloCrossingsThroughTelescope(hits, t, 4), 2u);
  EXPECT_EQ(teloCrossingsThroughTelescope(TeloHitTable(), t, 100), 0u);
}

TEST(RunChecks, ResidualSumsGiveMeanAndSpread) {
  const TeloResidualSums sums = spreadOf(10, 0.003, 0.25);
  EXPECT_EQ(sums.n, 10u);
  EXPECT_NEAR(sums.mean(0), 0.25, 1e-12);
  EXPECT_NEAR(sums.spread(1), 0.003, 1e-9);
  EXPECT_TRUE(std::isnan(TeloResidualSums().mean(0)));
}

TEST(RunChecks, FewTracksWarnBelowHalfATrackPerCrossingThroughTheTelescope) {
  const TeloTelescope t = telescope();
  const TeloPlaneResiduals none;
  const struct {
    unsigned long long tracks, crossings;
    bool warns;
  } cases[] = {{500, 1000, false}, {499, 1000, true}, {41, 8274, true}, {0, 0, false},
               {49, 100, true},    {40, 99, false}};  // too few crossings to judge
  for (const auto& c : cases) {
    TeloWarnings warnings("telo reconstruct", false);
    teloWarnAboutTracks(warnings, c.tracks, c.crossings, t, none);
    EXPECT_EQ(warnings.all().size(), c.warns ? 1u : 0u) << c.tracks;
  }
  TeloWarnings warnings("telo reconstruct", false);
  teloWarnAboutTracks(warnings, 41, 8274, t, none);
  EXPECT_EQ(warnings.all().at(0).code, "few-tracks");
  EXPECT_EQ(warnings.all().at(0).text,
            "only 41 tracks in 8274 bunch crossings with a hit on every telescope plane (0.005 "
            "per crossing, below 0.5): the description does not seem to fit the telescope; "
            "align it with 'telo align'");
}

TEST(RunChecks, TelescopeResidualsLeaveTheSensorUnderTestOut) {
  const TeloTelescope t = telescope();
  const std::vector<std::unique_ptr<TeloSensor>> sensors = t.makeSensors();
  std::vector<TeloSensor*> s;
  for (const auto& sensor : sensors) s.push_back(sensor.get());
  // Plane 2's hit lies one pixel row (0.05 mm) off the line of the others in
  // global y, the sensor under test's far off: it takes no part.
  TeloTrack track(0, {{s[0], {80, 80}}, {s[1], {80, 80}}, {s[2], {10, 10}}, {s[3], {80, 80}}}, s[2],
                  0);
  TeloTrack offLine(0, {{s[0], {80, 80}}, {s[1], {80, 81}}, {s[3], {80, 80}}}, nullptr, 0);
  TeloTrack withoutPlane4(0, {{s[0], {80, 80}}, {s[1], {80, 80}}}, nullptr, 0);
  TeloTelescopeResiduals residuals(s, s[2]);
  residuals.add(track);
  residuals.add(offLine);
  residuals.add(withoutPlane4);  // left out
  const TeloPlaneResiduals& planes = residuals.planes();
  ASSERT_EQ(planes.size(), 3u);
  EXPECT_EQ(planes.count(3), 0u);
  EXPECT_EQ(planes.at(2).n, 2u);
  const double shift =
      offLine.getGlobalHits().at(s[1]).second - track.getGlobalHits().at(s[1]).second;
  EXPECT_NEAR(std::abs(shift), 0.05, 1e-12);
  // Residual = prediction - hit: 0, then -shift; at plane 1 the line
  // through planes 2 and 4 moves by 1.5 shift.
  EXPECT_NEAR(planes.at(2).mean(1), -shift / 2, 1e-12);
  EXPECT_NEAR(planes.at(2).spread(1), std::abs(shift) / 2, 1e-12);
  EXPECT_NEAR(planes.at(1).mean(1), 1.5 * shift / 2, 1e-12);
  EXPECT_NEAR(planes.at(2).mean(0), 0.0, 1e-12);
}

TEST(RunChecks, WideResidualsWarnOnceForTheWidestPlaneAndAxis) {
  const TeloTelescope t = telescope();
  const double expected2 = std::sqrt(1 + 4.0 / 9 + 1.0 / 9) * kSigma;
  const double expected4 = std::sqrt(14.0) * kSigma;
  const struct {
    std::size_t tracks;
    double ratio2, ratio4;
    const char* text;
  } cases[] = {
      {200, 1.49, 1.49, nullptr},
      {99, 3.0, 3.0, nullptr},  // too few tracks to judge
      {200, 1.6, 2.0,
       "the unbiased residuals of telescope plane 4 in x spread 108 um (RMS), 2.0 times the 54 "
       "um that the description's resolutions give (above 1.5): the tracks found are likely "
       "fakes of a misaligned telescope; align it with 'telo align'"},
      {200, 2.5, 1.0,
       "the unbiased residuals of telescope plane 2 in x spread 45 um (RMS), 2.5 times the 18 "
       "um that the description's resolutions give (above 1.5): the tracks found are likely "
       "fakes of a misaligned telescope; align it with 'telo align'"},
  };
  for (const auto& c : cases) {
    const TeloPlaneResiduals planes{{1, spreadOf(c.tracks, 0.0)},
                                    {2, spreadOf(c.tracks, c.ratio2 * expected2)},
                                    {4, spreadOf(c.tracks, c.ratio4 * expected4)}};
    TeloWarnings warnings("telo reconstruct", false);
    teloWarnAboutTracks(warnings, 1000, 1000, t, planes);
    if (!c.text) {
      EXPECT_TRUE(warnings.all().empty()) << c.ratio2;
      continue;
    }
    ASSERT_EQ(warnings.all().size(), 1u);
    EXPECT_EQ(warnings.all()[0].code, "wide-residuals");
    EXPECT_EQ(warnings.all()[0].text, c.text);
  }
}

TEST(RunChecks, ADescriptionWarnsWhereItMovesAPlanesMeanAwayFromZero) {
  const TeloTelescope t = telescope();
  const double expected1 = std::sqrt(3.5) * kSigma;  // 27 um
  const struct {
    double without, with;
    bool warns;
  } cases[] = {{-0.035, 0.265, true},
               {0.265, -0.035, false},  // an alignment that corrects the files' geometry
               {0.030, 0.026, false},   // within the expected spread
               {0.100, 0.090, false}};  // wrong both ways, but better with it
  for (const auto& c : cases) {
    const TeloPlaneResiduals without{
        {1, spreadOf(200, 0.01, c.without)}, {2, spreadOf(200, 0.01)}, {4, spreadOf(200, 0.01)}};
    const TeloPlaneResiduals with{
        {1, spreadOf(200, 0.01, c.with)}, {2, spreadOf(200, 0.01)}, {4, spreadOf(200, 0.01)}};
    TeloWarnings warnings("telo analyse", false);
    teloWarnAboutDescription(warnings, t, without, with);
    ASSERT_EQ(warnings.all().size(), c.warns ? 1u : 0u) << c.with;
    if (c.warns) {
      EXPECT_GT(std::abs(c.with), expected1);
      EXPECT_EQ(warnings.all()[0].code, "geometry-contradicts-data");
      EXPECT_EQ(warnings.all()[0].text,
                "with the description given, the unbiased residuals of telescope plane 1 in x "
                "have the mean 265 um (-35 um with the track files' own geometry): the "
                "description does not fit the data; align the telescope with 'telo align'");
    }
  }
}

TEST(Warnings, AreRecordedPrintedOnceTheWorkIsDoneAndListedAsJson) {
  std::ostringstream err;
  TeloWarnings warnings("telo analyse", false, err);
  warnings.warn("dut-misaligned", "first");
  warnings.warn("geometry-contradicts-data", "second");
  EXPECT_EQ(err.str(), "");
  warnings.print();
  EXPECT_EQ(err.str(), "telo analyse: warning: first\ntelo analyse: warning: second\n");
  EXPECT_EQ(warnings.json().dump(), R"([{"code":"dut-misaligned","text":"first"},)"
                                    R"({"code":"geometry-contradicts-data","text":"second"}])");
  EXPECT_EQ(TeloWarnings("telo analyse", false).json().dump(), "[]");
}

TEST(Warnings, StrictMakesAWarningAnErrorAndRecordsNothing) {
  std::ostringstream err;
  TeloWarnings warnings("telo reconstruct", true, err);
  try {
    warnings.warn("few-tracks", "only 41 tracks");
    FAIL() << "no error";
  } catch (const TeloWarningError& e) {
    EXPECT_EQ(e.code(), "few-tracks");
    EXPECT_STREQ(e.what(),
                 "only 41 tracks (warning few-tracks, an error with --strict); nothing was "
                 "written");
  }
  EXPECT_TRUE(warnings.all().empty());
  warnings.print();
  EXPECT_EQ(err.str(), "");
}

TEST(RunChecks, SensorUnderTestWarnsBeyondAThirdOfTheMatchRadius) {
  const struct {
    std::pair<double, double> mean;
    const char* text;
  } cases[] = {
      {{-0.05, 0.02}, nullptr},
      {{0.0, -0.0666}, nullptr},
      {{-0.3494, 0.0195},
       "the residuals of the sensor under test 3 in x have the mean -349 um, more than a third "
       "of the match radius (200 um): its efficiency is too low; align it with 'telo align'"},
      {{0.01, 0.07},
       "the residuals of the sensor under test 3 in y have the mean 70 um, more than a third of "
       "the match radius (200 um): its efficiency is too low; align it with 'telo align'"},
  };
  for (const auto& c : cases) {
    TeloWarnings warnings("telo analyse", false);
    teloWarnAboutDutResiduals(warnings, 3, c.mean, 0.2);
    if (!c.text) {
      EXPECT_TRUE(warnings.all().empty()) << c.mean.first << " " << c.mean.second;
      continue;
    }
    ASSERT_EQ(warnings.all().size(), 1u);
    EXPECT_EQ(warnings.all()[0].code, "dut-misaligned");
    EXPECT_EQ(warnings.all()[0].text, c.text);
  }
}

namespace {

// Results of sensor 3 at threshold 40 with confirmed of 100 crossings and
// found of probes accidental hits, and at threshold 60 with 100 crossings
// all confirmed and 1000 probes of which 1 % found, a share below the limit.
TeloEfficiencyResults accidentalResults(int confirmed, unsigned int found, unsigned int probes) {
  TeloEfficiencyResults results(3);
  for (unsigned int threshold : {40u, 60u})
    for (int k = 0; k < 100; ++k) {
      TeloTrackDecision d;
      d.reason = TeloSkipReason::kCounted;
      d.crossing =
          threshold == 60 || k < confirmed ? TeloCrossing::kConfirmed : TeloCrossing::kMissed;
      d.threshold = threshold;
      d.predicted = {0.0, 0.0};
      d.predictedPixel = d.measuredPixel = {60, 60};
      d.inPixel = {0.0, 0.0};
      results.add(d);
      // At 40 the first track holds every probe, at 60 each track ten.
      if (threshold == 60)
        results.addAccidentals(d, TeloAccidentalSamples{10, k < 10 ? 1u : 0u});
      else if (k == 0)
        results.addAccidentals(d, TeloAccidentalSamples{probes, found});
    }
  return results;
}

}  // namespace

// Confirmations look like noise when the accidental rate passes 5 % of the
// efficiency, at a threshold of 100 probes at least; the warning names the
// threshold of the largest share.
TEST(RunChecks, AccidentalConfirmationsWarnBeyondAShareOfTheEfficiency) {
  const struct {
    int confirmed;
    unsigned int found, probes;
    const char* text;
  } cases[] = {
      {50, 24, 1000, nullptr},  // 0.024 of 0.5: 4.8 %
      {50, 49, 99, nullptr},    // 99 probes say nothing
      {50, 26, 1000,
       "at threshold 40, the accidental rate of the sensor under test 3, 0.0260 (hits within "
       "the match radius of a prediction moved by 1.00 mm), is 5.2 % of its efficiency 0.5000: "
       "so many of its confirmations are noise or other particles' hits; correct for them with "
       "--correct-accidentals, mask noisy pixels with 'telo mask'"},
      {0, 200, 1000,
       "at threshold 40, the accidental rate of the sensor under test 3, 0.2000 (hits within "
       "the match radius of a prediction moved by 1.00 mm), is 100.0 % of its efficiency "
       "0.0000: so many of its confirmations are noise or other particles' hits; correct for "
       "them with --correct-accidentals, mask noisy pixels with 'telo mask'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.found) + " of " + std::to_string(c.probes));
    TeloWarnings warnings("telo analyse", false);
    teloWarnAboutAccidentals(warnings, accidentalResults(c.confirmed, c.found, c.probes), 1.0);
    if (!c.text) {
      EXPECT_TRUE(warnings.all().empty());
      continue;
    }
    ASSERT_EQ(warnings.all().size(), 1u);
    EXPECT_EQ(warnings.all()[0].code, "accidental-confirmations");
    EXPECT_EQ(warnings.all()[0].text, c.text);
  }
  // Results without accidental samples warn about nothing.
  TeloWarnings warnings("telo analyse", false);
  teloWarnAboutAccidentals(warnings, TeloEfficiencyResults(3), 1.0);
  EXPECT_TRUE(warnings.all().empty());
}
