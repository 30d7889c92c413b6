// The efficiency measurement of a sensor under test and its results: the
// decision per track from a track or from a track file entry's values, the
// cuts, the hand-over to the sensor's bookkeeping, the counts and the ROOT
// objects made from them.
#include <TEfficiency.h>
#include <TFile.h>
#include <TH1D.h>
#include <TH2.h>
#include <TRandom3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Operators.h"
#include "TeloEfficiencyMeasurement.h"
#include "TeloEfficiencyResults.h"
#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloSensor.h"
#include "TeloTrack.h"

namespace {

constexpr double kPitch = TeloSensor::kPitchMm;
// Three standard deviations: a fixed-seed run must fall inside.
constexpr double kWideLevel = 0.9973;

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TeloPixelHit pixelAt(const TeloSensor& s, TeloPoint point) {
  TeloPixelHit pixel(-1, -1);
  s.convertPhysicalToHit(point, pixel);
  return pixel;
}

// The values of an entry of the track file that the export writes for track.
struct StoredValues {
  std::vector<int> ids, columns, rows;
  TeloStoredTrack entry{};

  explicit StoredValues(const TeloTrack& track) {
    for (const auto& hit : track.getHits()) {
      ids.push_back(static_cast<int>(hit.first->id()));
      columns.push_back(hit.second.first);
      rows.push_back(hit.second.second);
    }
    const TeloSensor* fourth = track.fourthSensor();
    entry = TeloStoredTrack{track.timeStamp(),
                            fourth ? fourth->id() : 0,
                            fourth ? track.fourthSensorThresh() : 0,
                            static_cast<unsigned int>(ids.size()),
                            ids.data(),
                            columns.data(),
                            rows.data()};
  }
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectSameDecision(const TeloTrackDecision& a, const TeloTrackDecision& b) {
  EXPECT_EQ(a.crossing, b.crossing);
  EXPECT_EQ(a.reason, b.reason);
  EXPECT_TRUE(sameBits(a.predicted.first, b.predicted.first));
  EXPECT_TRUE(sameBits(a.predicted.second, b.predicted.second));
  EXPECT_EQ(a.predictedPixel, b.predictedPixel);
  EXPECT_TRUE(sameBits(a.inPixel.first, b.inPixel.first));
  EXPECT_TRUE(sameBits(a.inPixel.second, b.inPixel.second));
  EXPECT_EQ(a.hasHit, b.hasHit);
  EXPECT_EQ(a.measuredPixel, b.measuredPixel);
  EXPECT_TRUE(sameBits(a.residual.first, b.residual.first));
  EXPECT_TRUE(sameBits(a.residual.second, b.residual.second));
  EXPECT_EQ(a.threshold, b.threshold);
  EXPECT_EQ(a.bx, b.bx);
  EXPECT_TRUE(sameBits(a.chiSqProbX, b.chiSqProbX));
  EXPECT_TRUE(sameBits(a.chiSqProbY, b.chiSqProbY));
  EXPECT_TRUE(sameBits(a.slopeMrad, b.slopeMrad));
}

// A beam test with a telescope built for a sharp prediction: three sensors
// at z = 0, 20 and 40 mm, shifted by a third of a pitch each, predict the
// sensor under test (id 4) at z = 20 mm from the mean of three hits, good
// to a few um. Tracks parallel to the beam axis are predicted at the centre
// of a third of a pixel, within 8.3 um of the true point.
struct Beam {
  TeloSensor t1{1, 0.0, {0.0, 0.0}, 0.0};
  TeloSensor t2{2, 20.0, {kPitch / 3, kPitch / 3}, 0.0};
  TeloSensor t3{3, 40.0, {2 * kPitch / 3, 2 * kPitch / 3}, 0.0};
  TeloSensor dut{4, 20.0, {0.0, 0.0}, 0.0};
  TRandom3 random{7};
  std::vector<std::unique_ptr<TeloTrack>> tracks;

  std::vector<TeloSensor*> sensors() { return {&t1, &t2, &t3, &dut}; }

  static unsigned int thresholdOf(unsigned int bx) { return bx < 4096 ? 30 : 50; }

  // Adds n tracks through uniformly spread points; the sensor under test
  // fires where fires(threshold, pixel, offset of the true point from the
  // pixel centre) says so. Tracks missing a telescope sensor are not kept.
  // With a divergence (rad), the slopes spread as a Gaussian around slopeX
  // and 0.
  void shoot(int n, const std::function<bool(unsigned int, TeloPixelHit, TeloPoint)>& fires,
             double slopeX = 0.0, double divergence = 0.0) {
    for (int i = 0; i < n; ++i) {
      const double x0 = random.Uniform(-4.4, 4.6);
      const double y0 = random.Uniform(-4.2, 4.2);
      const double dxdz = slopeX + (divergence > 0 ? random.Gaus(0, divergence) : 0.0);
      const double dydz = divergence > 0 ? random.Gaus(0, divergence) : 0.0;
      const unsigned int bx = static_cast<unsigned int>(random.Integer(8192));
      TeloHitMap hits;
      bool complete = true;
      for (TeloSensor* s : {&t1, &t2, &t3}) {
        const double dz = s->zPosition() - 20.0;
        const TeloPoint point(x0 + dxdz * dz, y0 + dydz * dz);
        if (s->isDeadArea(point)) {
          complete = false;
          break;
        }
        hits[s] = pixelAt(*s, point);
      }
      if (!complete) continue;
      const double dzDut = dut.zPosition() - 20.0;
      const TeloPoint atDut(x0 + dxdz * dzDut, y0 + dydz * dzDut);
      if (!dut.isDeadArea(atDut)) {
        const TeloPixelHit pixel = pixelAt(dut, atDut);
        TeloPoint centre;
        dut.convertHitToPhysical(pixel, centre);
        if (fires(thresholdOf(bx), pixel, atDut - centre)) hits[&dut] = pixel;
      }
      tracks.push_back(std::make_unique<TeloTrack>(bx, hits, &dut, thresholdOf(bx)));
    }
  }

  std::vector<TeloTrack*> pointers() const {
    std::vector<TeloTrack*> list;
    for (const auto& t : tracks) list.push_back(t.get());
    return list;
  }
};

// Shaper pixels 95 % efficient at threshold 30 and 70 % at 50; sampler
// pixels 85 % and 40 %; a fixed draw per crossing.
struct TwoCurves {
  TRandom3 random{3};
  bool operator()(unsigned int threshold, TeloPixelHit pixel, TeloPoint) {
    const bool sampler = pixel.first >= TeloSensor::kFirstSamplerColumn;
    const double e = threshold == 30 ? (sampler ? 0.85 : 0.95) : (sampler ? 0.40 : 0.70);
    return random.Uniform() < e;
  }
  static double truth(unsigned int threshold, TeloPixelVariant v) {
    if (v == TeloPixelVariant::kShaper) return threshold == 30 ? 0.95 : 0.70;
    return threshold == 30 ? 0.85 : 0.40;
  }
};

bool always(unsigned int, TeloPixelHit, TeloPoint) { return true; }
bool never(unsigned int, TeloPixelHit, TeloPoint) { return false; }

// --------------------------------------------------------------------------

TEST(TeloEfficiencyMeasurement, RefusesWhatCannotBeMeasured) {
  TeloFixtureTelescope t;
  const auto errorOf = [&](std::vector<TeloSensor*> sensors, unsigned int id,
                           TeloEfficiencyCuts cuts) {
    return teloErrorOf([&] { TeloEfficiencyMeasurement m(sensors, id, cuts); });
  };
  const TeloEfficiencyCuts ok;
  EXPECT_EQ(errorOf(t.sensors(), 7, ok),
            "TeloEfficiencyMeasurement::TeloEfficiencyMeasurement(std::vector<TeloSensor*>, "
            "unsigned int, TeloEfficiencyCuts): the sensor under test, id 7, is not among the "
            "sensors (ids 1, 2, 3, 4).");
  TeloSensor twin(2, 50.0, 0.0);
  EXPECT_TRUE(contains(errorOf({&t.s1, &t.s2, &twin, &t.s4}, 4, ok), "two sensors have the id 2"));
  EXPECT_TRUE(contains(errorOf({&t.s1, nullptr, &t.s4}, 4, ok), "sensor 1 of the list is a null"));
  EXPECT_TRUE(contains(errorOf({&t.s1, &t.s4}, 4, ok), "at least two sensors at different z"));

  const struct {
    std::function<void(TeloEfficiencyCuts&)> spoil;
    const char* message;
  } badCuts[] = {
      {[](TeloEfficiencyCuts& c) { c.matchRadius = 0; }, "match radius must be a positive"},
      {[](TeloEfficiencyCuts& c) { c.matchRadius = -0.1; }, "match radius must be a positive"},
      {[](TeloEfficiencyCuts& c) { c.matchRadius = NAN; }, "match radius must be a positive"},
      {[](TeloEfficiencyCuts& c) { c.matchRadius = INFINITY; },
       "match radius must be a positive number of mm, not inf."},
      {[](TeloEfficiencyCuts& c) { c.edgePixels = 21; }, "edge pixels must be at most 20"},
      {[](TeloEfficiencyCuts& c) { c.minProb = 1.5; }, "probability must lie in 0-1"},
      {[](TeloEfficiencyCuts& c) { c.minProb = NAN; }, "probability must lie in 0-1"},
      {[](TeloEfficiencyCuts& c) { c.maxSlopeMrad = 0; }, "slope must be a positive"},
      {[](TeloEfficiencyCuts& c) { c.confidenceLevel = 1; }, "confidence level must lie"},
      {[](TeloEfficiencyCuts& c) {
         c.trackError = {0.1, 0};
       },
       "track error must be positive"},
  };
  for (const auto& bad : badCuts) {
    TeloEfficiencyCuts cuts;
    bad.spoil(cuts);
    EXPECT_TRUE(contains(errorOf(t.sensors(), 4, cuts), bad.message)) << bad.message;
  }
}

// The fixture telescope (sensor 3 turned and shifted) predicts sensor 4 from
// a line through sensors 1-3; each case plants one track.
TEST(TeloEfficiencyMeasurement, DecidesEachPlantedTrack) {
  TeloFixtureTelescope t;
  const TeloEfficiencyMeasurement m(t.sensors(), 4, TeloEfficiencyCuts());
  // A line x = x0 + 0.002 z, y = y0 and the pixels it crosses.
  const auto crossed = [&](TeloSensor& s, double x0, double y0) {
    return pixelAt(s, {x0 + 0.002 * s.zPosition(), y0});
  };
  const auto track = [&](double x0, double y0, bool withS2, int dutShift, bool withDut) {
    TeloHitMap hits{{&t.s1, crossed(t.s1, x0, y0)}, {&t.s3, crossed(t.s3, x0, y0)}};
    if (withS2) hits[&t.s2] = crossed(t.s2, x0, y0);
    if (withDut) {
      const TeloPixelHit p = crossed(t.s4, x0, y0);
      hits[&t.s4] = {p.first + dutShift, p.second};
    }
    return std::make_unique<TeloTrack>(500, hits, &t.s4, 20);
  };
  const struct {
    const char* name;
    double x0, y0;
    bool withS2;
    int dutShift;
    bool withDut;
    TeloCrossing crossing;
    TeloSkipReason reason;
  } cases[] = {
      {"hit where predicted", 1.0, 1.0, true, 0, true, TeloCrossing::kConfirmed,
       TeloSkipReason::kCounted},
      {"hit 10 pixels away", 1.0, 1.0, true, 10, true, TeloCrossing::kMissed,
       TeloSkipReason::kCounted},
      {"no hit", 1.0, 1.0, true, 0, false, TeloCrossing::kMissed, TeloSkipReason::kCounted},
      {"telescope sensor 2 missing", 1.0, 1.0, false, 0, true, TeloCrossing::kNotCounted,
       TeloSkipReason::kTelescopeIncomplete},
      // Sensor 4 is shifted by (-0.05, 0.03): its central band lies at y = 0.03.
      {"predicted on the central band", 1.0, 0.03, true, 0, false, TeloCrossing::kNotCounted,
       TeloSkipReason::kDeadArea},
      {"predicted on the first row above the band", 1.0, 0.07, true, 0, true,
       TeloCrossing::kNotCounted, TeloSkipReason::kNearEdge},
  };
  for (const auto& c : cases) {
    const auto tr = track(c.x0, c.y0, c.withS2, c.dutShift, c.withDut);
    const TeloTrackDecision d = m.decide(*tr);
    EXPECT_EQ(d.crossing, c.crossing) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.threshold, 20u) << c.name;
    EXPECT_EQ(d.bx, 500u) << c.name;
    EXPECT_EQ(d.hasHit, c.withDut) << c.name;
    if (c.reason == TeloSkipReason::kCounted) {
      // The telescope's pixels blur the prediction by less than a pitch.
      const TeloPixelHit crossedPixel = crossed(t.s4, c.x0, c.y0);
      EXPECT_LE(std::abs(d.predictedPixel.first - crossedPixel.first), 1) << c.name;
      EXPECT_EQ(d.predictedPixel.second, crossedPixel.second) << c.name;
      EXPECT_NEAR(d.predicted.first, c.x0 + 0.002 * 30.0, 1.5 * kPitch) << c.name;
      EXPECT_LE(std::fabs(d.inPixel.first), kPitch / 2) << c.name;
    }
    if (c.withDut && c.reason == TeloSkipReason::kCounted) {
      EXPECT_NEAR(d.residual.first, -c.dutShift * kPitch, 2 * kPitch) << c.name;
    }
  }
  // The predicted row 84 lies one pixel from the band: counted without edge cut.
  TeloEfficiencyCuts noEdge;
  noEdge.edgePixels = 0;
  EXPECT_EQ(TeloEfficiencyMeasurement(t.sensors(), 4, noEdge)
                .decide(*track(1.0, 0.07, true, 0, true))
                .crossing,
            TeloCrossing::kConfirmed);
  // A sensor under test that is not the track's fourth sensor: threshold 0.
  EXPECT_EQ(TeloEfficiencyMeasurement(t.sensors(), 2, TeloEfficiencyCuts())
                .decide(*track(1.0, 1.0, true, 0, true))
                .threshold,
            0u);
}

// Four sensors in line, neither shifted nor turned: a track along the beam
// axis through one pixel of each is predicted at that pixel's centre.
struct AlignedTelescope {
  TeloSensor t1{1, 0.0, {0.0, 0.0}, 0.0};
  TeloSensor t2{2, 10.0, {0.0, 0.0}, 0.0};
  TeloSensor t3{3, 20.0, {0.0, 0.0}, 0.0};
  TeloSensor dut{4, 30.0, {0.0, 0.0}, 0.0};
  std::vector<TeloSensor*> sensors() { return {&t1, &t2, &t3, &dut}; }
};

// A tilted sensor under test is predicted where the line crosses its plane,
// not at its z; a tilted telescope sensor, whose hits lie off its z, is
// refused.
TEST(TeloEfficiencyMeasurement, ATiltedSensorUnderTestIsPredictedOnItsPlane) {
  AlignedTelescope t;
  t.dut.setTilt({0.0, 0.5});  // rad about y: its local x runs upstream
  const TeloEfficiencyMeasurement m(t.sensors(), 4, TeloEfficiencyCuts());
  // A line x = 1.0 + 0.05 z, y = 0.6 and the pixels it crosses.
  const auto at = [](TeloSensor& s, double z) { return pixelAt(s, {1.0 + 0.05 * z, 0.6}); };
  TeloHitMap hits{{&t.t1, at(t.t1, 0.0)}, {&t.t2, at(t.t2, 10.0)}, {&t.t3, at(t.t3, 20.0)}};
  const TeloTrack track(1, hits, &t.dut, 0);
  const TeloTrackDecision d = m.decide(track);
  // The fitted line through the three pixel centres, and its crossing with
  // the plane x sin(0.5) + (z - 30) cos(0.5) = 0.
  TeloPoint p1, p3;
  t.t1.convertHitToPhysical(hits[&t.t1], p1);
  t.t3.convertHitToPhysical(hits[&t.t3], p3);
  TeloPoint p2;
  t.t2.convertHitToPhysical(hits[&t.t2], p2);
  const double b = (p3.first - p1.first) / 20.0;
  const double a = (p1.first + p2.first + p3.first) / 3.0 - 10.0 * b;
  const double z = (30.0 * std::cos(0.5) - a * std::sin(0.5)) / (std::cos(0.5) + b * std::sin(0.5));
  EXPECT_NEAR(d.predicted.first, a + b * z, 1e-9);
  EXPECT_NEAR(d.predicted.second, 0.6, 1e-9);
  EXPECT_GT(std::fabs(d.predicted.first - (a + b * 30.0)), 1e-4);  // not at the sensor's z

  t.t2.setTilt({0.1, 0.0});
  EXPECT_EQ(teloErrorOf([&] { TeloEfficiencyMeasurement(t.sensors(), 4, TeloEfficiencyCuts()); }),
            "TeloEfficiencyMeasurement::TeloEfficiencyMeasurement(std::vector<TeloSensor*>, "
            "unsigned int, TeloEfficiencyCuts): the telescope's sensor 2 is tilted; the line is "
            "fitted to hits of untilted sensors only.");
}

// The edge cut is as wide on every side of every region and of both halves
// of the matrix, on either side of the central band: with two edge pixels
// the two outermost pixels of each side are not counted, the third is.
// Regions span columns 0-41, 42-83, 84-125 and 126-167; the halves rows
// 0-83 and 84-167.
TEST(TeloEfficiencyMeasurement, TheEdgeCutIsAsWideOnEverySide) {
  AlignedTelescope a;
  TeloEfficiencyCuts cuts;
  cuts.edgePixels = 2;
  const TeloEfficiencyMeasurement m(a.sensors(), 4, cuts);
  // (column or row, near the edge) at row or column 20.
  const std::vector<std::pair<int, bool>> columns = {
      {0, true},   {1, true},   {2, false},   {39, false},  {40, true},  {41, true},
      {42, true},  {43, true},  {44, false},  {81, false},  {82, true},  {83, true},
      {84, true},  {85, true},  {86, false},  {123, false}, {124, true}, {125, true},
      {126, true}, {127, true}, {128, false}, {165, false}, {166, true}, {167, true}};
  const std::vector<std::pair<int, bool>> rows = {
      {0, true},  {1, true},  {2, false},  {81, false},  {82, true},  {83, true},
      {84, true}, {85, true}, {86, false}, {165, false}, {166, true}, {167, true}};
  std::vector<std::pair<TeloPixelHit, bool>> cases;
  for (const auto& c : columns) cases.push_back({{c.first, 20}, c.second});
  for (const auto& r : rows) cases.push_back({{20, r.first}, r.second});
  for (const auto& c : cases) {
    const TeloPixelHit& pixel = c.first;
    SCOPED_TRACE("pixel (" + std::to_string(pixel.first) + ", " + std::to_string(pixel.second) +
                 ")");
    const TeloTrack track(1, {{&a.t1, pixel}, {&a.t2, pixel}, {&a.t3, pixel}, {&a.dut, pixel}},
                          &a.dut, 30);
    for (TeloDecisionFields fields : {TeloDecisionFields::kAll, TeloDecisionFields::kForCounting}) {
      const TeloTrackDecision d = m.decide(track, fields);
      EXPECT_EQ(d.predictedPixel, pixel);
      EXPECT_EQ(d.reason, c.second ? TeloSkipReason::kNearEdge : TeloSkipReason::kCounted);
      EXPECT_EQ(d.crossing, c.second ? TeloCrossing::kNotCounted : TeloCrossing::kConfirmed);
    }
  }
}

// With track errors that differ in x and y, each coordinate's chi-square
// takes its own error, as the track's fit does, and the cut applies to
// each. The middle hit lies one pixel off the line in x, the last one in y:
// 0.0017 mm^2 of squared residuals in x, 0.00042 in y. An error of 0.01 mm
// fails the cut of 0.1 on either, one of 0.1 mm passes it.
TEST(TeloEfficiencyMeasurement, EachCoordinatesProbabilityTakesItsOwnError) {
  AlignedTelescope a;
  const TeloHitMap hits{{&a.t1, {50, 50}}, {&a.t2, {51, 50}}, {&a.t3, {50, 51}}};
  const TeloTrack track(1, hits, &a.dut, 30);
  TeloTrack telescopeFit(1, hits, &a.dut, 30);
  struct Case {
    TeloPoint error;
    bool failsInX, failsInY;
  };
  const Case cases[] = {{{0.1, 0.01}, false, true}, {{0.01, 0.1}, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("errors " + std::to_string(c.error.first) + ", " + std::to_string(c.error.second));
    telescopeFit.setTrackError(c.error);
    const TeloTrackFit fit = telescopeFit.fit();
    EXPECT_EQ(fit.chiSqProbX < 0.1, c.failsInX);
    EXPECT_EQ(fit.chiSqProbY < 0.1, c.failsInY);
    TeloEfficiencyCuts cuts;
    cuts.trackError = c.error;
    const TeloTrackDecision all = TeloEfficiencyMeasurement(a.sensors(), 4, cuts).decide(track);
    EXPECT_NEAR(all.chiSqProbX, fit.chiSqProbX, 1e-12 * fit.chiSqProbX);
    EXPECT_NEAR(all.chiSqProbY, fit.chiSqProbY, 1e-12 * fit.chiSqProbY);
    cuts.minProb = 0.1;
    const TeloEfficiencyMeasurement m(a.sensors(), 4, cuts);
    for (TeloDecisionFields fields : {TeloDecisionFields::kAll, TeloDecisionFields::kForCounting})
      EXPECT_EQ(m.decide(track, fields).reason, TeloSkipReason::kChiSquare);
  }
}

TEST(TeloEfficiencyMeasurement, StoredValuesGiveTheTrackDecisionBitForBitFromAnyThread) {
  TeloFixtureTelescope t;
  // The fixture's hits scatter by up to a few tenths of a mm about a line.
  TeloEfficiencyCuts cuts;
  cuts.edgePixels = 1;
  cuts.matchRadius = 2.0;
  const TeloEfficiencyMeasurement m(t.sensors(), 4, cuts);
  const std::vector<std::unique_ptr<TeloTrack>> tracks = t.run(40);
  std::vector<StoredValues> stored;
  for (const auto& track : tracks) stored.emplace_back(*track);
  std::vector<TeloTrackDecision> fromTracks;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    fromTracks.push_back(m.decide(*tracks[i]));
    expectSameDecision(fromTracks.back(), m.decide(stored[i].entry));
  }
  // Every outcome occurs in the run.
  int outcomes[3] = {0, 0, 0};
  for (const auto& d : fromTracks) ++outcomes[static_cast<int>(d.crossing)];
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
  EXPECT_GT(outcomes[2], 0);

  std::vector<std::vector<TeloTrackDecision>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& out : perThread)
    threads.emplace_back([&] {
      for (const StoredValues& s : stored) out.push_back(m.decide(s.entry));
    });
  for (auto& th : threads) th.join();
  for (const auto& out : perThread)
    for (std::size_t i = 0; i < out.size(); ++i) expectSameDecision(out[i], fromTracks[i]);
}

TEST(TeloEfficiencyMeasurement, StoredValuesAreReadAsTheImportReadsThem) {
  TeloFixtureTelescope t;
  const TeloEfficiencyMeasurement m(t.sensors(), 4, TeloEfficiencyCuts());
  const auto track = t.fourHitTrack(7, {40, 50}, {40, 50}, {117, 40}, {40, 50});
  const TeloTrackDecision expected = m.decide(*track);
  StoredValues v(*track);
  // A hit on an unknown sensor is ignored; of two hits on sensor 1 the later counts.
  v.ids.insert(v.ids.begin(), {9, 1});
  v.columns.insert(v.columns.begin(), {3, 150});
  v.rows.insert(v.rows.begin(), {3, 150});
  v.entry = TeloStoredTrack{7,
                            4,
                            20,
                            static_cast<unsigned int>(v.ids.size()),
                            v.ids.data(),
                            v.columns.data(),
                            v.rows.data()};
  expectSameDecision(m.decide(v.entry), expected);

  v.columns[0] = 168;
  EXPECT_TRUE(contains(teloErrorOf([&] { m.decide(v.entry); }),
                       ": hit 0 is on pixel (168, 3), outside 0-167."));
  const TeloStoredTrack noArrays{7, 4, 20, 2, nullptr, nullptr, nullptr};
  EXPECT_TRUE(contains(teloErrorOf([&] { m.decide(noArrays); }), "no arrays"));
}

// The counts handed to the sensor are those of the results, threshold by
// threshold and variant by variant, and efficiencies agree with the truth.
TEST(TeloEfficiencyMeasurement, MeasuresTheSimulatedEfficiencyIntoTheSensorAndTheResults) {
  Beam beam;
  TwoCurves curves;
  beam.shoot(30000, std::ref(curves));
  const TeloEfficiencyMeasurement m(beam.sensors(), 4, TeloEfficiencyCuts());
  TeloEfficiencyResults results = m.measure(beam.pointers());
  results.setConfidenceLevel(kWideLevel);

  EXPECT_EQ(results.decisions(), beam.tracks.size());
  EXPECT_EQ(results.thresholds(), (std::vector<unsigned int>{30, 50}));
  for (unsigned int threshold : {30u, 50u})
    for (TeloPixelVariant v :
         {TeloPixelVariant::kAll, TeloPixelVariant::kShaper, TeloPixelVariant::kSampler}) {
      const auto c = results.counts(threshold, v);
      const auto sensor = beam.dut.getCounts(threshold, v != TeloPixelVariant::kSampler,
                                             v != TeloPixelVariant::kShaper);
      EXPECT_EQ(c.first, sensor.first);
      EXPECT_EQ(c.second, sensor.first + sensor.second);
      EXPECT_GT(c.second, 3000u);
      if (v == TeloPixelVariant::kAll) continue;
      const auto interval = results.interval(threshold, v);
      const double truth = TwoCurves::truth(threshold, v);
      EXPECT_LE(interval.first, truth) << threshold << " " << static_cast<int>(v);
      EXPECT_GE(interval.second, truth) << threshold << " " << static_cast<int>(v);
      EXPECT_GT(interval.first, truth - 0.05);
    }
  // Every counted crossing sits at least two pixels from the edges.
  const std::uint64_t counted =
      results.count(TeloCrossing::kConfirmed) + results.count(TeloCrossing::kMissed);
  EXPECT_EQ(counted, results.countSkipped(TeloSkipReason::kCounted));
  EXPECT_GT(results.countSkipped(TeloSkipReason::kNearEdge), 0u);
  EXPECT_EQ(results.countSkipped(TeloSkipReason::kTelescopeIncomplete), 0u);

  // The curve holds one bin per threshold with the counts, read back through ROOT.
  const std::string dir = teloTempDir();
  {
    TFile out((dir + "/curve.root").c_str(), "RECREATE");
    out.WriteTObject(results.efficiencyCurve(TeloPixelVariant::kSampler).get());
  }
  TFile in((dir + "/curve.root").c_str());
  auto* curve = dynamic_cast<TEfficiency*>(in.Get("eSamplerEfficiencySensor4"));
  ASSERT_NE(curve, nullptr);
  const int bin50 = curve->FindFixBin(50);
  EXPECT_NE(curve->FindFixBin(30), bin50);
  EXPECT_EQ(curve->GetTotalHistogram()->GetBinContent(bin50),
            results.counts(50, TeloPixelVariant::kSampler).second);
  EXPECT_DOUBLE_EQ(curve->GetEfficiency(bin50), results.efficiency(50, TeloPixelVariant::kSampler));
  EXPECT_DOUBLE_EQ(curve->GetConfidenceLevel(), kWideLevel);
  EXPECT_EQ(curve->GetStatisticOption(), TEfficiency::kFCP);
}

// The curve's points sit at their thresholds: every threshold's bin is
// centred on it, with empty bins filling uneven gaps.
TEST(TeloEfficiencyMeasurement, CurveBinsAreCentredOnTheThresholds) {
  const struct {
    const char* name;
    std::vector<unsigned int> thresholds;
    std::vector<double> edges;
  } cases[] = {
      {"even steps", {20, 30, 40, 50, 60, 70}, {15, 25, 35, 45, 55, 65, 75}},
      {"uneven steps", {20, 25, 40, 70}, {17.5, 22.5, 27.5, 32.5, 47.5, 55, 85}},
      {"one threshold", {50}, {49.5, 50.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TeloEfficiencyResults results(4);
    for (unsigned int t : c.thresholds) {
      TeloTrackDecision d;
      d.crossing = TeloCrossing::kConfirmed;
      d.reason = TeloSkipReason::kCounted;
      d.predicted = {1.0, 1.0};
      d.predictedPixel = {110, 110};
      d.inPixel = {0.0, 0.0};
      d.hasHit = true;
      d.measuredPixel = {110, 110};
      d.residual = {0.0, 0.0};
      d.threshold = t;
      for (unsigned int k = 0; k < t; ++k) results.add(d);
    }
    const auto curve = results.efficiencyCurve(TeloPixelVariant::kAll);
    const TAxis* axis = curve->GetTotalHistogram()->GetXaxis();
    ASSERT_EQ(axis->GetNbins() + 1, static_cast<int>(c.edges.size()));
    for (int i = 0; i <= axis->GetNbins(); ++i)
      EXPECT_DOUBLE_EQ(axis->GetBinUpEdge(i), c.edges[static_cast<std::size_t>(i)]);
    double counted = 0;
    for (unsigned int t : c.thresholds) {
      const int bin = curve->FindFixBin(t);
      EXPECT_DOUBLE_EQ(axis->GetBinCenter(bin), t);
      EXPECT_EQ(curve->GetTotalHistogram()->GetBinContent(bin), t);
      counted += t;
    }
    EXPECT_EQ(curve->GetTotalHistogram()->GetSumOfWeights(), counted);
  }
}

TEST(TeloEfficiencyMeasurement, CutsRemoveThePlantedBadTracks) {
  const struct {
    const char* name;
    std::function<void(Beam&)> plant;
    std::function<void(TeloEfficiencyCuts&)> cut;
    TeloSkipReason reason;
  } cases[] = {
      {"a telescope hit 0.9 mm off",
       [](Beam& b) {
         const std::size_t good = b.tracks.size();
         b.shoot(2000, always);
         for (std::size_t i = good; i < b.tracks.size(); ++i) {
           TeloHitMap hits = b.tracks[i]->getHits();
           TeloPixelHit& p = hits[&b.t2];
           p.first += p.first < 84 ? 18 : -18;
           b.tracks[i]->setHits(hits);
         }
       },
       [](TeloEfficiencyCuts& c) { c.minProb = 0.01; }, TeloSkipReason::kChiSquare},
      {"tracks at 20 mrad that the sensor never sees", [](Beam& b) { b.shoot(2000, never, 0.02); },
       [](TeloEfficiencyCuts& c) { c.maxSlopeMrad = 10; }, TeloSkipReason::kSlope},
  };
  for (const auto& c : cases) {
    Beam beam;
    beam.shoot(4000, always);
    const std::size_t good = beam.tracks.size();
    c.plant(beam);
    const std::size_t planted = beam.tracks.size() - good;
    TeloEfficiencyCuts cuts;
    const TeloEfficiencyMeasurement without(beam.sensors(), 4, cuts);
    TeloEfficiencyResults before = without.emptyResults(), after = without.emptyResults();
    c.cut(cuts);
    const TeloEfficiencyMeasurement with(beam.sensors(), 4, cuts);
    for (const auto& t : beam.tracks) {
      before.add(without.decide(*t));
      after.add(with.decide(*t));
    }
    // The planted tracks spoil the efficiency without the cut, the cut
    // removes exactly them, and the rest is fully efficient.
    EXPECT_LT(before.efficiency(30, TeloPixelVariant::kAll), 0.9) << c.name;
    EXPECT_EQ(after.countSkipped(c.reason), planted) << c.name;
    EXPECT_EQ(after.efficiency(30, TeloPixelVariant::kAll), 1.0) << c.name;
    EXPECT_EQ(after.efficiency(50, TeloPixelVariant::kAll), 1.0) << c.name;
  }
}

// The outputs key the counts by these names: one used twice would lose a
// count, an empty text would print a bare "not counted, :".
TEST(TeloEfficiencyMeasurement, NamesEachReasonNotToCountATrackOnce) {
  std::set<std::string> keys, campaignKeys, texts;
  for (const auto& skip : TeloSkipReasons::kReasons) {
    ASSERT_TRUE(skip.key && skip.campaignKey && skip.text);
    EXPECT_FALSE(std::string(skip.key).empty() || std::string(skip.campaignKey).empty() ||
                 std::string(skip.text).empty());
    EXPECT_TRUE(keys.insert(skip.key).second) << skip.key;
    EXPECT_TRUE(campaignKeys.insert(skip.campaignKey).second) << skip.campaignKey;
    EXPECT_TRUE(texts.insert(skip.text).second) << skip.text;
  }
}

// A decision for counting is the full one but for the line's chi-square
// probabilities and slope, whatever the cuts, down to lines exactly on the
// chi-square and slope cuts and residuals exactly on the match radius. A small track error
// spreads the chi-squares of the beam's pixel rounding over the cut.
TEST(TeloEfficiencyMeasurement, DecisionForCountingIsTheFullOneButForTheLinesQuality) {
  Beam beam;
  beam.shoot(3000, TwoCurves(), 0.0, 0.002);
  TeloEfficiencyCuts base;
  base.trackError = {0.01, 0.01};
  base.edgePixels = 1;
  const TeloEfficiencyMeasurement probe(beam.sensors(), 4, base);
  std::vector<double> probabilities, distances, slopes;
  for (const auto& t : beam.tracks) {
    const TeloTrackDecision d = probe.decide(*t);
    // The smaller of a line's two probabilities puts it on the cut.
    if (!std::isnan(d.chiSqProbX)) probabilities.push_back(std::min(d.chiSqProbX, d.chiSqProbY));
    if (!std::isnan(d.slopeMrad)) slopes.push_back(d.slopeMrad);
    if (d.hasHit && d.reason == TeloSkipReason::kCounted)
      distances.push_back(std::hypot(d.residual.first, d.residual.second));
  }
  ASSERT_GT(probabilities.size(), 1000u);
  ASSERT_GT(distances.size(), 500u);
  std::sort(probabilities.begin(), probabilities.end());
  std::sort(distances.begin(), distances.end());
  std::sort(slopes.begin(), slopes.end());
  const double inf = std::numeric_limits<double>::infinity();
  const double slope = slopes[slopes.size() / 2];
  const struct {
    const char* name;
    double minProb, matchRadius, maxSlopeMrad = std::numeric_limits<double>::infinity();
  } cases[] = {
      {"no chi-square cut", 0.0, 0.2},
      {"the median probability, a track on the cut", probabilities[probabilities.size() / 2], 0.2},
      {"a low probability", probabilities[probabilities.size() / 20], 0.2},
      {"a tiny probability", 1e-300, 0.2},
      {"the largest probability", probabilities.back(), 0.2},
      {"probability 1", 1.0, 0.2},
      {"a residual on the match radius", 0.0, distances[distances.size() / 3]},
      {"a residual just beyond the match radius", 0.0,
       std::nextafter(distances[distances.size() / 3], 0.0)},
      {"a line on the slope cut", 0.0, 0.2, slope},
      {"a line just steeper than the slope cut", 0.0, 0.2, std::nextafter(slope, 0.0)},
      {"a slope cut that no line reaches", 0.0, 0.2, 1e300},
      {"every cut at once", probabilities[probabilities.size() / 4], 0.05, slope},
  };
  for (const auto& c : cases) {
    TeloEfficiencyCuts cuts = base;
    cuts.minProb = c.minProb;
    cuts.matchRadius = c.matchRadius;
    cuts.maxSlopeMrad = c.maxSlopeMrad;
    const TeloEfficiencyMeasurement m(beam.sensors(), 4, cuts);
    std::size_t chiSquare = 0, counted = 0, onTheCut = 0, onTheRadius = 0, onTheSlope = 0;
    for (const auto& t : beam.tracks) {
      const TeloTrackDecision full = m.decide(*t);
      TeloTrackDecision lean = m.decide(*t, TeloDecisionFields::kForCounting);
      EXPECT_TRUE(std::isnan(lean.chiSqProbX) && std::isnan(lean.chiSqProbY) &&
                  std::isnan(lean.slopeMrad))
          << c.name;
      const StoredValues stored(*t);
      TeloTrackDecision leanStored = m.decide(stored.entry, TeloDecisionFields::kForCounting);
      lean.chiSqProbX = leanStored.chiSqProbX = full.chiSqProbX;
      lean.chiSqProbY = leanStored.chiSqProbY = full.chiSqProbY;
      lean.slopeMrad = leanStored.slopeMrad = full.slopeMrad;
      expectSameDecision(full, lean);
      expectSameDecision(full, leanStored);
      chiSquare += full.reason == TeloSkipReason::kChiSquare;
      counted += full.reason == TeloSkipReason::kCounted;
      // The cuts as the cut list states them, on the line's probabilities
      // and the residual's distance.
      if (!std::isnan(full.chiSqProbX)) {
        const bool belowCut =
            c.minProb > 0 && !(full.chiSqProbX >= c.minProb && full.chiSqProbY >= c.minProb);
        EXPECT_EQ(belowCut, lean.reason == TeloSkipReason::kChiSquare) << c.name;
        onTheCut += std::min(full.chiSqProbX, full.chiSqProbY) == c.minProb;
        if (!belowCut) {
          EXPECT_EQ(!(full.slopeMrad <= c.maxSlopeMrad), lean.reason == TeloSkipReason::kSlope)
              << c.name;
          onTheSlope += full.slopeMrad == slope;
        }
      }
      if (full.hasHit && full.reason == TeloSkipReason::kCounted) {
        const double distance = std::hypot(full.residual.first, full.residual.second);
        EXPECT_EQ(distance <= c.matchRadius ? TeloCrossing::kConfirmed : TeloCrossing::kMissed,
                  lean.crossing)
            << c.name;
        // The chosen residual, on the radius or just beyond it.
        onTheRadius += distance == distances[distances.size() / 3];
      }
    }
    if (c.minProb > 1e-6 && c.minProb < probabilities.back()) {
      EXPECT_GT(chiSquare, 0u) << c.name;
      EXPECT_GT(counted, 0u) << c.name;
    }
    if (c.minProb == probabilities[probabilities.size() / 2]) {
      EXPECT_GT(onTheCut, 0u) << c.name;
    }
    if (c.maxSlopeMrad != inf) {
      EXPECT_GT(onTheSlope, 0u) << c.name;
    }
    if (c.matchRadius == distances[distances.size() / 3] ||
        c.matchRadius == std::nextafter(distances[distances.size() / 3], 0.0)) {
      EXPECT_GT(onTheRadius, 0u) << c.name;
    }
  }
}

// A uniform sensor gives a flat in-pixel map; one that never fires in the
// upper right quarter of its pixels shows that corner, on the one-pixel and
// on the 2 x 2 cell. Parallel tracks are predicted 16.7 um from the centre
// (bin 9 of 10) or -16.7 um (bin 2), so that each of these bins sees
// crossings of one half of the pixel only. Diverging tracks through a sensor
// under test moved off the middle plane fill every bin.
// A prediction on its pixel's edge (a lattice of predictions puts many
// there) or a rounding step beyond it counts in the edge bins of the in-pixel
// maps, not in their under- or overflow.
TEST(TeloEfficiencyMeasurement, APredictionOnThePixelsEdgeCountsInTheInPixelMaps) {
  Beam beam;
  beam.shoot(50, [](unsigned int, TeloPixelHit, TeloPoint) { return true; });
  const TeloEfficiencyMeasurement m(beam.sensors(), 4, TeloEfficiencyCuts());
  TeloTrackDecision d{};
  for (const auto& t : beam.tracks) {
    d = m.decide(*t);
    if (d.crossing != TeloCrossing::kNotCounted) break;
  }
  ASSERT_NE(d.crossing, TeloCrossing::kNotCounted);
  const double half = kPitch / 2;
  TeloEfficiencyResults results = m.emptyResults();
  for (const TeloPoint& edge : {TeloPoint(half, half), TeloPoint(-half, -half),
                                TeloPoint(std::nextafter(half, 1.0), -std::nextafter(half, 1.0))}) {
    d.inPixel = edge;
    results.add(d);
  }
  for (bool twoByTwo : {false, true}) {
    const std::unique_ptr<TEfficiency> map = results.inPixelMap(twoByTwo);
    const auto* total = static_cast<const TH2*>(map->GetTotalHistogram());
    EXPECT_EQ(total->Integral(1, total->GetNbinsX(), 1, total->GetNbinsY()), 3.0) << twoByTwo;
  }
}

TEST(TeloEfficiencyMeasurement, InPixelMapIsFlatForAUniformSensorAndShowsAnInefficientCorner) {
  const auto corner = [](unsigned int, TeloPixelHit, TeloPoint offset) {
    return !(offset.first > 0 && offset.second > 0);
  };
  const auto uniform = [](unsigned int, TeloPixelHit, TeloPoint) {
    static TRandom3 random(5);
    return random.Uniform() < 0.9;
  };
  for (bool planted : {false, true}) {
    Beam beam;
    if (planted)
      beam.shoot(40000, corner);
    else {
      beam.dut.setZPosition(17.0);
      beam.shoot(40000, uniform, 0.0, 0.002);
    }
    const TeloEfficiencyMeasurement m(beam.sensors(), 4, TeloEfficiencyCuts());
    TeloEfficiencyResults results = m.emptyResults();
    for (const auto& t : beam.tracks) results.add(m.decide(*t));
    // 4.4 standard deviations: no bin of a hundred falls outside by chance.
    results.setConfidenceLevel(0.99999);
    const std::unique_ptr<TEfficiency> map = results.inPixelMap();
    const std::unique_ptr<TEfficiency> cell = results.inPixelMap(true);
    const int n = TeloEfficiencyResults::kInPixelBins;
    if (!planted) {
      for (int ix = 1; ix <= n; ++ix)
        for (int iy = 1; iy <= n; ++iy) {
          const int bin = map->GetGlobalBin(ix, iy);
          EXPECT_GT(map->GetTotalHistogram()->GetBinContent(bin), 0) << ix << " " << iy;
          const double e = map->GetEfficiency(bin);
          EXPECT_LE(e - map->GetEfficiencyErrorLow(bin), 0.9) << ix << " " << iy;
          EXPECT_GE(e + map->GetEfficiencyErrorUp(bin), 0.9) << ix << " " << iy;
        }
      continue;
    }
    // Bin 9 spans 15-20 um, bin 2 -20 to -15 um from the centre.
    const auto efficiencyAt = [](const TEfficiency& e, int ix, int iy) {
      return e.GetEfficiency(e.GetGlobalBin(ix, iy));
    };
    EXPECT_EQ(efficiencyAt(*map, 9, 9), 0.0);
    EXPECT_EQ(efficiencyAt(*map, 2, 2), 1.0);
    EXPECT_EQ(efficiencyAt(*map, 9, 2), 1.0);
    EXPECT_EQ(efficiencyAt(*map, 2, 9), 1.0);
    for (int cx : {0, n})
      for (int cy : {0, n}) {
        EXPECT_EQ(efficiencyAt(*cell, cx + 9, cy + 9), 0.0);
        EXPECT_EQ(efficiencyAt(*cell, cx + 2, cy + 2), 1.0);
      }
  }
}

// Results merged from parts equal the results of the whole; a sensor's
// results do not mix with another's.
TEST(TeloEfficiencyResults, MergedPartsEqualTheWhole) {
  Beam beam;
  TwoCurves curves;
  beam.shoot(6000, std::ref(curves));
  const TeloEfficiencyMeasurement m(beam.sensors(), 4, TeloEfficiencyCuts());
  TeloEfficiencyResults whole = m.emptyResults(), first = m.emptyResults(),
                        second = m.emptyResults();
  for (std::size_t i = 0; i < beam.tracks.size(); ++i) {
    const TeloTrackDecision d = m.decide(*beam.tracks[i]);
    whole.add(d);
    (i % 3 ? first : second).add(d);
  }
  second.merge(first);
  EXPECT_EQ(second.decisions(), whole.decisions());
  EXPECT_EQ(second.countSkipped(TeloSkipReason::kNearEdge),
            whole.countSkipped(TeloSkipReason::kNearEdge));
  for (unsigned int t : whole.thresholds())
    for (TeloPixelVariant v : {TeloPixelVariant::kShaper, TeloPixelVariant::kSampler})
      EXPECT_EQ(second.counts(t, v), whole.counts(t, v));
  const auto sameContents = [](const TH1* a, const TH1* b) {
    ASSERT_EQ(a->GetNcells(), b->GetNcells());
    for (int bin = 0; bin < a->GetNcells(); ++bin)
      ASSERT_EQ(a->GetBinContent(bin), b->GetBinContent(bin)) << a->GetName() << " " << bin;
  };
  const std::function<std::unique_ptr<TEfficiency>(const TeloEfficiencyResults&)> makers[] = {
      [](const TeloEfficiencyResults& r) { return r.efficiencyMap(); },
      [](const TeloEfficiencyResults& r) { return r.efficiencyMapMm(); },
      [](const TeloEfficiencyResults& r) { return r.inPixelMap(true); },
      [](const TeloEfficiencyResults& r) { return r.groupEfficiency(50); },
  };
  for (const auto& make : makers) {
    sameContents(make(second)->GetPassedHistogram(), make(whole)->GetPassedHistogram());
    sameContents(make(second)->GetTotalHistogram(), make(whole)->GetTotalHistogram());
  }
  sameContents(second.residuals(1).get(), whole.residuals(1).get());
  EXPECT_EQ(whole.efficiencyMap()->GetTotalHistogram()->GetEntries() > 0, true);
  EXPECT_NEAR(whole.residuals(0)->GetMean(), 0.0, 0.002);
  // The pixel of the sensor under test spreads the residual by 14 um.
  EXPECT_NEAR(whole.residuals(0)->GetStdDev(), 0.014, 0.003);

  const TeloEfficiencyResults other(5);
  EXPECT_TRUE(contains(teloErrorOf([&] { second.merge(other); }),
                       "results of sensor 5 cannot be added to those of sensor 4"));
  EXPECT_EQ(second.decisions(), whole.decisions());
  EXPECT_TRUE(contains(teloErrorOf([] { TeloEfficiencyResults r(4, 0.0); }), "confidence level"));
}

}  // namespace

namespace {

// A track along the beam axis through pixel (column, row) of every plane of
// the aligned telescope, with the sensor under test's hit, when given, at
// dutPixel and, when given, at its cluster's local position.
std::unique_ptr<TeloTrack> axisTrack(AlignedTelescope& a, TeloPixelHit pixel,
                                     const TeloPixelHit* dutPixel = nullptr,
                                     const TeloPoint* dutPosition = nullptr) {
  TeloHitMap hits{{&a.t1, pixel}, {&a.t2, pixel}, {&a.t3, pixel}};
  if (dutPixel) hits[&a.dut] = *dutPixel;
  auto track = std::make_unique<TeloTrack>(7, hits, &a.dut, 30);
  if (dutPosition) {
    track->setLocalPosition(&a.dut, *dutPosition);
    track->setClusterShape(&a.dut, TeloClusterShape{2, 2, 1});
  }
  return track;
}

// The entry values of track with every hit's measured point.
struct StoredClusters : StoredValues {
  std::vector<double> xs, ys;
  explicit StoredClusters(const TeloTrack& track) : StoredValues(track) {
    for (const auto& hit : track.getHits()) {
      TeloPoint local;
      hit.first->convertHitToLocal(hit.second, local);
      track.localPositionOf(hit.first, local);
      xs.push_back(local.first);
      ys.push_back(local.second);
    }
    entry.clusterX = xs.data();
    entry.clusterY = ys.data();
  }
};

}  // namespace

// The sensor under test's hit is matched at its cluster's position, not at
// its seed pixel: a two-pixel cluster (50, 50)-(51, 50), measured at the
// border of its pixels, 25 um from the prediction at the centre of pixel
// (50, 50). With a match radius of 30 um a seed at (51, 50), 50 um away,
// confirms; with 20 um a seed at (50, 50), where the track is predicted,
// does not. The entry's stored points decide alike, bit for bit.
TEST(TeloEfficiencyMeasurement, MatchesTheSensorUnderTestAtItsClustersPosition) {
  AlignedTelescope a;
  TeloPoint centre;
  a.dut.convertHitToLocal({50, 50}, centre);
  const TeloPoint border(centre.first + kPitch / 2, centre.second);
  const struct {
    const char* name;
    double radius;
    TeloPixelHit seed;
    bool atCluster;
    TeloCrossing crossing;
    double residualX;  // mm
  } cases[] = {
      {"seed outside, cluster inside", 0.03, {51, 50}, true, TeloCrossing::kConfirmed, -0.025},
      {"the same seed without its cluster", 0.03, {51, 50}, false, TeloCrossing::kMissed, -0.05},
      {"seed inside, cluster outside", 0.02, {50, 50}, true, TeloCrossing::kMissed, -0.025},
      {"the same seed without its cluster", 0.02, {50, 50}, false, TeloCrossing::kConfirmed, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.radius));
    TeloEfficiencyCuts cuts;
    cuts.matchRadius = c.radius;
    const TeloEfficiencyMeasurement m(a.sensors(), 4, cuts);
    const auto track = axisTrack(a, {50, 50}, &c.seed, c.atCluster ? &border : nullptr);
    const TeloTrackDecision d = m.decide(*track);
    EXPECT_EQ(d.crossing, c.crossing);
    EXPECT_EQ(d.measuredPixel, c.seed);
    EXPECT_NEAR(d.residual.first, c.residualX, 1e-12);
    EXPECT_NEAR(d.residual.second, 0.0, 1e-12);
    const StoredClusters stored(*track);
    expectSameDecision(m.decide(stored.entry), d);
  }
  // The telescope's hits count at their clusters' positions too: 10 um to
  // the right on every plane moves the prediction as far.
  const TeloEfficiencyMeasurement m(a.sensors(), 4, TeloEfficiencyCuts());
  const auto track = axisTrack(a, {50, 50});
  for (TeloSensor* s : {&a.t1, &a.t2, &a.t3})
    track->setLocalPosition(s, TeloPoint(centre.first + 0.01, centre.second));
  EXPECT_NEAR(m.decide(*track).predicted.first, centre.first + 0.01, 1e-12);
  const StoredClusters stored(*track);
  expectSameDecision(m.decide(stored.entry), m.decide(*track));
}

// A crossing predicted on a masked pixel of the sensor under test or on one
// of its 8 neighbours is not counted, one farther away is; a stored entry
// is decided alike, and the results count the reason.
TEST(TeloEfficiencyMeasurement, CrossingsOnOrNextToAMaskedPixelAreNotCounted) {
  AlignedTelescope a;
  TeloEfficiencyMeasurement m(a.sensors(), 4, TeloEfficiencyCuts());
  EXPECT_EQ(teloErrorOf([&] {
              m.maskPixels({{60, 60}, {168, 3}});
            }),
            "void TeloEfficiencyMeasurement::maskPixels(const std::vector<TeloPixelHit>&): pixel "
            "(168, 3) is outside 0-167.");
  EXPECT_TRUE(m.maskedPixels().empty());
  m.maskPixels({{60, 60}, {100, 20}});
  EXPECT_EQ(m.maskedPixels(), (std::vector<TeloPixelHit>{{60, 60}, {100, 20}}));
  const struct {
    TeloPixelHit predicted;
    bool masked;
  } cases[] = {
      {{60, 60}, true},  {{61, 61}, true},   {{59, 59}, true},  {{60, 61}, true},
      {{59, 61}, true},  {{62, 60}, false},  {{60, 58}, false}, {{100, 21}, true},
      {{101, 19}, true}, {{102, 20}, false},
  };
  TeloEfficiencyResults results = m.emptyResults();
  std::size_t masked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.predicted.first) + ", " + std::to_string(c.predicted.second));
    const auto track = axisTrack(a, c.predicted, &c.predicted);
    const TeloTrackDecision d = m.decide(*track);
    EXPECT_EQ(d.predictedPixel, c.predicted);
    EXPECT_EQ(d.reason, c.masked ? TeloSkipReason::kMasked : TeloSkipReason::kCounted);
    EXPECT_EQ(d.crossing, c.masked ? TeloCrossing::kNotCounted : TeloCrossing::kConfirmed);
    expectSameDecision(m.decide(StoredValues(*track).entry), d);
    results.add(d);
    masked += c.masked;
  }
  EXPECT_EQ(results.countSkipped(TeloSkipReason::kMasked), masked);
  // Without masks the same crossings are all counted.
  const TeloEfficiencyMeasurement plain(a.sensors(), 4, TeloEfficiencyCuts());
  EXPECT_EQ(plain.decide(*axisTrack(a, {60, 60})).reason, TeloSkipReason::kCounted);
}

// The accidental rate is sampled at the prediction moved by five match
// radii (1 mm) along +x, -x, +y and -y; a probe is kept only where a
// prediction would be counted. Regions span 2.1 mm with gaps of 0.25 mm
// between them: 1 mm is 20 pixels within a region, 15 across a gap.
TEST(TeloEfficiencyMeasurement, SamplesAccidentalsWhereAPredictionWouldBeCounted) {
  AlignedTelescope a;
  TeloEfficiencyMeasurement m(a.sensors(), 4, TeloEfficiencyCuts());
  m.maskPixels({{46, 61}});
  const struct {
    TeloPixelHit predicted;
    std::size_t probes;
    const char* why;
  } cases[] = {
      {{30, 100}, 4, "(45, 100), (10, 100), (30, 120), (30, 81): all counted"},
      {{30, 60}, 3, "(45, 60) next to the masked pixel (46, 61)"},
      {{10, 100}, 3, "-x beyond the matrix"},
      {{60, 60}, 3, "-x in the gap between two regions"},
      {{22, 100}, 3, "+x in the gap, -x on column 2, the first one counted"},
      {{21, 100}, 2, "+x on column 41 and -x on column 1, within the edge cut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const TeloTrackDecision d = m.decide(*axisTrack(a, c.predicted));
    ASSERT_EQ(d.reason, TeloSkipReason::kCounted);
    const std::vector<TeloPoint> probes = m.accidentalProbes(d);
    EXPECT_EQ(probes.size(), c.probes);
    for (const TeloPoint& p : probes)
      EXPECT_NEAR(std::hypot(p.first - d.predicted.first, p.second - d.predicted.second), 1.0,
                  1e-12);
  }
  // Not counted: no probes.
  EXPECT_TRUE(m.accidentalProbes(m.decide(*axisTrack(a, {1, 60}))).empty());

  // A probe finds a hit within the match radius (0.2 mm) of it, once
  // however many; the track's own hit at the prediction is found by none.
  const TeloTrackDecision d = m.decide(*axisTrack(a, {30, 100}));
  const TeloPoint at = d.predicted;
  const auto sample = [&](const std::vector<TeloPoint>& hits) {
    const TeloAccidentalSamples s = m.sampleAccidentals(d, hits);
    return std::make_pair(s.probes, s.found);
  };
  EXPECT_EQ(sample({}), std::make_pair(4u, 0u));
  EXPECT_EQ(sample({at}), std::make_pair(4u, 0u));
  EXPECT_EQ(sample({{at.first + 1.19, at.second}}), std::make_pair(4u, 1u));
  EXPECT_EQ(sample({{at.first + 1.0, at.second + 0.21}}), std::make_pair(4u, 0u));
  EXPECT_EQ(sample({{at.first + 1.1, at.second}, {at.first + 0.9, at.second}}),
            std::make_pair(4u, 1u));
  EXPECT_EQ(sample({{at.first, at.second - 1.0}, {at.first - 1.0, at.second + 0.1}}),
            std::make_pair(4u, 2u));
}

// The accidental counts add up by threshold and variant as the crossings
// do; the corrected efficiency is (e - p) / (1 - p), and with no accidental
// hit found it is the efficiency with its own interval.
TEST(TeloEfficiencyResults, CorrectsTheEfficiencyForTheAccidentalRate) {
  AlignedTelescope a;
  const TeloEfficiencyMeasurement m(a.sensors(), 4, TeloEfficiencyCuts());
  const TeloPixelHit shaper(60, 60), sampler(120, 60);
  const TeloTrackDecision confirmed = m.decide(*axisTrack(a, shaper, &shaper));
  const TeloTrackDecision missed = m.decide(*axisTrack(a, sampler));
  ASSERT_EQ(confirmed.crossing, TeloCrossing::kConfirmed);
  ASSERT_EQ(missed.crossing, TeloCrossing::kMissed);
  TeloEfficiencyResults none = m.emptyResults();
  none.add(confirmed);
  EXPECT_FALSE(none.hasAccidentals());
  EXPECT_TRUE(std::isnan(none.accidentalRate(30, TeloPixelVariant::kAll)));
  EXPECT_TRUE(std::isnan(none.correctedEfficiency(30, TeloPixelVariant::kAll)));

  // 90 confirmed of 100 shaper crossings, 10 accidental hits of 100 probes:
  // (0.9 - 0.1) / 0.9; the sampler crossings probe without finding.
  TeloEfficiencyResults first = m.emptyResults(), second = m.emptyResults();
  for (int k = 0; k < 100; ++k) {
    TeloEfficiencyResults& r = k % 2 ? first : second;
    const TeloTrackDecision& d = k < 90 ? confirmed : m.decide(*axisTrack(a, shaper));
    r.add(d);
    r.addAccidentals(d, TeloAccidentalSamples{1, k < 10 ? 1u : 0u});
    r.add(missed);
    r.addAccidentals(missed, TeloAccidentalSamples{4, 0});
  }
  first.merge(second);
  EXPECT_TRUE(first.hasAccidentals());
  EXPECT_EQ(first.accidentalCounts(30, TeloPixelVariant::kShaper), std::make_pair(10ul, 100ul));
  EXPECT_EQ(first.accidentalCounts(30, TeloPixelVariant::kSampler), std::make_pair(0ul, 400ul));
  EXPECT_EQ(first.accidentalCounts(30, TeloPixelVariant::kAll), std::make_pair(10ul, 500ul));
  EXPECT_EQ(first.accidentalCounts(40, TeloPixelVariant::kAll), std::make_pair(0ul, 0ul));
  EXPECT_DOUBLE_EQ(first.accidentalRate(30, TeloPixelVariant::kShaper), 0.1);
  EXPECT_DOUBLE_EQ(first.correctedEfficiency(30, TeloPixelVariant::kShaper), 0.8 / 0.9);
  const auto corrected = first.correctedInterval(30, TeloPixelVariant::kShaper);
  const auto raw = first.interval(30, TeloPixelVariant::kShaper);
  const auto rate = first.accidentalInterval(30, TeloPixelVariant::kShaper);
  EXPECT_NEAR(corrected.first,
              0.8 / 0.9 - std::hypot((0.9 - raw.first) / 0.9, (rate.second - 0.1) * 0.1 / 0.81),
              1e-12);
  EXPECT_NEAR(corrected.second,
              0.8 / 0.9 + std::hypot((raw.second - 0.9) / 0.9, (0.1 - rate.first) * 0.1 / 0.81),
              1e-12);
  // Sampler: 0 found, p = 0, nothing to correct.
  EXPECT_DOUBLE_EQ(first.correctedEfficiency(30, TeloPixelVariant::kSampler), 0.0);
  EXPECT_EQ(first.correctedInterval(30, TeloPixelVariant::kSampler),
            first.interval(30, TeloPixelVariant::kSampler));
  // A decision not counted adds no samples.
  TeloEfficiencyResults skipped = m.emptyResults();
  skipped.addAccidentals(m.decide(*axisTrack(a, {1, 60})), TeloAccidentalSamples{4, 4});
  EXPECT_FALSE(skipped.hasAccidentals());
}
