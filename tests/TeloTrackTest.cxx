// The track: record and global points, straight-line fit, residuals,
// sub-tracks, feedback to the sensors and text output.
#include <TH1.h>
#include <TH2F.h>
#include <TMath.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Operators.h"
#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloSensor.h"
#include "TeloTestSupport.h"
#include "TeloTrack.h"

namespace {

// Absolute tolerance, in the units of the compared value, for results checked against hand-worked
// numbers. Where two results must come from the same arithmetic, the tests compare with EXPECT_EQ
// or sameBits instead, so that a change in the order of operations shows up as a failure.
constexpr double kTol = 1e-12;
// Any live pixel will do once the sensor is aimed.
const TeloPixelHit kAimedPixel(84, 84);

// The messages of simpleResidual open with this exact text, so a change to the method's signature
// has to be carried over here too.
const char* const kSimpleResidualSignature =
    "std::pair<double, double> TeloTrack::simpleResidual(TeloSensor*) const";

// A text shorter than the prefix gives false and does not throw, because compare clips its range
// to the end of the text.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void expectPointNear(const TeloPoint& actual, const TeloPoint& expected) {
  EXPECT_NEAR(actual.first, expected.first, kTol);
  EXPECT_NEAR(actual.second, expected.second, kTol);
}

// Aims each sensor so that kAimedPixel lands on its point, and gives the
// hit map of those pixels.
TeloHitMap aimedHits(const std::vector<TeloSensor*>& sensors,
                     const std::vector<TeloPoint>& points) {
  // The two vectors run in parallel, so points needs at least as many entries as sensors. Aiming
  // changes the sensors themselves, and tracks read their sensors anew: aiming a sensor a second
  // time also moves the points of a track built earlier on it.
  TeloHitMap hits;
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    aimPixelAt(*sensors[i], kAimedPixel, points[i]);
    hits[sensors[i]] = kAimedPixel;
  }
  return hits;
}

// The two sensors in key order of a hit map (ascending address).
std::pair<TeloSensor*, TeloSensor*> inKeyOrder(TeloSensor& a, TeloSensor& b) {
  // std::less orders unrelated pointers consistently, which the built-in < does not promise. The
  // tie-breaking tests need the real key order, as the addresses of local sensors need not follow
  // their order of declaration.
  if (std::less<TeloSensor*>()(&a, &b)) return {&a, &b};
  return {&b, &a};
}

// Residuals the sensor has been told, as its residual plot sees them.
struct ToldResiduals {
  double entries;
  TeloPoint mean;
};

// Reads back what tellSensorsOfResiduals left in a sensor: entries counts the reports and mean
// holds their average in x and y. After a single report the mean is that residual itself.
ToldResiduals toldResiduals(const TeloSensor& sensor) {
  // Keeps ROOT from registering the histogram in the current directory, where the repeated name
  // "plot" would clash and the directory would also claim ownership of a stack object. The setting
  // is global and stays off afterwards.
  TH1::AddDirectory(false);
  TH2F plot("plot", "plot", 1, 0, 1, 1, 0, 1);
  sensor.getResidualXYPlot(plot);
  return {plot.GetEntries(), {plot.GetMean(1), plot.GetMean(2)}};
}

std::string diagnosis(const TeloTrack& track) {
  std::ostringstream s;
  diagnose(s, track);
  return s.str();
}

// Counts line ends, so a last line without '\n' is not counted.
std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The text must end in '\n'. The search starts at size - 2 to step over that final line end: for
// "a\nb\n" it starts at index 2, finds the '\n' at 1 and returns "b\n". With a single line rfind
// gives npos, and npos + 1 wraps to 0, so the whole text comes back.
std::string lastLine(const std::string& text) {
  const std::size_t end = text.rfind('\n', text.size() - 2);
  return text.substr(end + 1);
}

// ---------------------------------------------------------------- record

TEST(TeloTrackRecord, ConstructorsSetTheirDefaults) {
  // The two constructors differ in more than the hits: the one taking hits starts with a track
  // error of 0.1 and a pixel pitch of 0.05, while the default one leaves both at zero.
  TeloFixtureTelescope t;
  const auto track = t.fourHitTrack(17, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  EXPECT_EQ(track->timeStamp(), 17u);
  EXPECT_EQ(track->fourthSensor(), &t.s4);
  EXPECT_EQ(track->fourthSensorThresh(), 20u);
  EXPECT_EQ(track->trackError(), std::make_pair(0.1, 0.1));
  EXPECT_EQ(track->pixelPitch(), 0.05);
  EXPECT_FALSE(track->residualsReported());
  EXPECT_EQ(track->getHits().size(), 4u);
  EXPECT_EQ(track->getHits().at(&t.s3), TeloPixelHit(50, 60));

  const TeloTrack blank;
  EXPECT_EQ(blank.timeStamp(), 0u);
  EXPECT_EQ(blank.fourthSensor(), nullptr);
  EXPECT_EQ(blank.fourthSensorThresh(), 0u);
  EXPECT_EQ(blank.trackError(), std::make_pair(0.0, 0.0));
  EXPECT_EQ(blank.pixelPitch(), 0.0);
  EXPECT_TRUE(blank.getHits().empty());
  EXPECT_TRUE(blank.getGlobalHits().empty());
}

TEST(TeloTrackRecord, GlobalPointsAreTheSensorsConversionsFromTheFirstRead) {
  TeloFixtureTelescope t;
  const auto track = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  const TeloGlobalHitMap& global = track->getGlobalHits();
  ASSERT_EQ(global.size(), 4u);
  for (const auto& hit : track->getHits()) {
    TeloPoint expected;
    hit.first->convertHitToPhysical(hit.second, expected);
    EXPECT_EQ(global.at(hit.first), expected);  // same arithmetic, same bits
  }
}

TEST(TeloTrackRecord, SensorMovedAfterTheTrackWasBuiltEntersTheNextRead) {
  TeloFixtureTelescope t;
  // The track is read before the sensor moves, so that a result remembered from the first read
  // would be caught below.
  const auto track = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  const TeloPoint before = track->getGlobalHits().at(&t.s2);
  // Remembers the address of the map entry. A refill that cleared and rebuilt the map could move
  // it and leave callers with dangling references.
  const TeloPoint* slot = &track->getGlobalHits().at(&t.s2);
  const double meanXBefore = track->meanX();
  const double slopeBefore = track->fitParameters(0).second;

  t.s2.setAlignment({0.4, 0.0});
  t.s2.setZPosition(12.0);
  const TeloPoint after = track->getGlobalHits().at(&t.s2);
  EXPECT_NEAR(after.first - before.first, 0.4, kTol);
  EXPECT_NEAR(after.second, before.second, kTol);
  // One of four points moved by 0.4 in x, so the mean moves by 0.4 / 4 = 0.1. The new z does not
  // enter the mean, but it does enter the slope.
  EXPECT_NEAR(track->meanX() - meanXBefore, 0.1, kTol);
  EXPECT_NE(track->fitParameters(0).second, slopeBefore);
  // Refilled in place: the entry lives where it lived before.
  EXPECT_EQ(&track->getGlobalHits().at(&t.s2), slot);
}

// Reads keep no result across a change of geometry: after each change, a
// track read before gives the bits of a track built after it.
TEST(TeloTrackRecord, GeometryChangedAfterAReadGivesTheBitsOfAFreshTrack) {
  // Each entry changes one part of the geometry on its own, so a failure names the property whose
  // change went unnoticed.
  const std::vector<std::pair<const char*, std::function<void(TeloSensor&)>>> changes = {
      {"angle", [](TeloSensor& s) { s.setPhi(0.3); }},
      {"alignment",
       [](TeloSensor& s) {
         s.setAlignment({0.2, -0.1});
       }},
      {"z", [](TeloSensor& s) { s.setZPosition(25.0); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.first);
    TeloFixtureTelescope t;
    const auto track = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
    // The result is dropped on purpose: the call makes the track read its points under the old
    // geometry before the change.
    track->chiSq(0);
    change.second(t.s3);
    // Built after the change, so it cannot hold anything from the old geometry. Exact equality
    // works because both tracks run the same arithmetic on the same hits.
    const auto fresh = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
    EXPECT_EQ(track->getGlobalHits(), fresh->getGlobalHits());
    EXPECT_EQ(track->chiSq(0), fresh->chiSq(0));
    EXPECT_EQ(track->fitParameters(1), fresh->fitParameters(1));
  }
}

TEST(TeloTrackRecord, SetHitsWithAMovedPixelAfterAReadGivesTheBitsOfAFreshTrack) {
  TeloFixtureTelescope t;
  const auto track = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  track->chiSq(0);  // the points of the old pixels have been read
  // Same four sensors as before, with the pixel of s2 moved from (30, 40) to (31, 44). With the
  // set of sensors unchanged, a comparison of keys or sizes alone would not notice that the points
  // are out of date.
  const TeloHitMap moved{
      {&t.s1, {10, 20}}, {&t.s2, {31, 44}}, {&t.s3, {50, 60}}, {&t.s4, {70, 80}}};
  track->setHits(moved);
  const TeloTrack fresh(1, moved, &t.s4, 20);
  EXPECT_EQ(track->getGlobalHits(), fresh.getGlobalHits());
  EXPECT_EQ(track->chiSq(0), fresh.chiSq(0));
  EXPECT_EQ(track->chiSqProb(1), fresh.chiSqProb(1));
  EXPECT_EQ(track->fitParameters(0), fresh.fitParameters(0));
  EXPECT_EQ(track->fitParameters(1), fresh.fitParameters(1));
}

// Pins how setHits and the stored points interact: setHits replaces the hits but leaves the stored
// point of a dropped sensor in the map until eraseGlobalHits. Results in between mix three hits
// with four points, and callers that drop a sensor must erase to get a clean three-hit fit.
TEST(TeloTrackRecord, SetHitsKeepsStaleGlobalPointsUntilErased) {
  TeloFixtureTelescope t;
  TeloTrack track(1, aimedHits(t.sensors(), {{0, 0}, {0, 0}, {0, 0}, {3, 0}}), &t.s4, 20);
  // This read stores the four points. The stale point checked below exists because of it.
  ASSERT_EQ(track.getGlobalHits().size(), 4u);
  TeloHitMap threeHits = track.getHits();
  threeHits.erase(&t.s4);
  track.setHits(threeHits);

  const TeloPoint stale = track.getGlobalHits().at(&t.s4);
  t.s4.setAlignment({1.0, 1.0});  // a sensor no longer hit is not recomputed
  ASSERT_EQ(track.getGlobalHits().size(), 4u);
  EXPECT_EQ(track.getGlobalHits().at(&t.s4), stale);
  // Means and degrees of freedom count the stale point; the fit counts
  // n = 3 hits but sums over four points.
  EXPECT_NEAR(track.meanX(), 0.75, kTol);
  // Worked through for z = 0, 10, 20, 30 and x = 0, 0, 0, 3: the sums are z 60, z squared 1400, x
  // 3, xz 90. With n = 3 the determinant is 3 * 1400 - 60 * 60 = 600, the slope (3 * 90 - 60 * 3)
  // / 600 = 0.15 and the intercept (1400 * 3 - 60 * 90) / 600 = -2.
  expectPointNear(track.fitParameters(0), {-2.0, 0.15});
  EXPECT_NEAR(track.findXYPrediction(10.0).first, -0.5, kTol);
  EXPECT_NEAR(track.theta(), std::atan(0.15), 1e-9);
  // Two degrees of freedom: four stored points minus two, although the track has three hits.
  EXPECT_EQ(track.chiSqProb(0), TMath::Prob(track.chiSq(0), 2));

  track.eraseGlobalHits();
  EXPECT_TRUE(track.getHits().size() == 3 && track.getGlobalHits().size() == 3);
  EXPECT_EQ(track.getGlobalHits().count(&t.s4), 0u);
  // With the stale point gone, the three remaining points all lie at x = 0, so intercept and slope
  // are both zero.
  expectPointNear(track.fitParameters(0), {0.0, 0.0});
}

// Until something asks for the global-hit map itself, a track computes from
// its hits without storing the points. It must still act as a track whose
// map every read refills, above all when setHits drops a sensor after a
// read. The reference track reads its map wherever a read happens (before
// each computation, after each setHits), so its map is always stored.
TEST(TeloTrackRecord, UnstoredGlobalPointsActAsARefilledMap) {
  // The operations a script is made of. Each script runs on both tracks in step, and the results
  // are compared at every computation and again at the end.
  enum Step { kCompute, kSetFourHits, kSetThreeHits, kErase };
  const std::vector<std::pair<const char*, std::vector<Step>>> scripts = {
      {"a sensor leaves before any read", {kSetThreeHits}},
      {"a sensor leaves after a computation", {kCompute, kSetThreeHits}},
      {"a sensor leaves after a setHits", {kSetFourHits, kSetThreeHits}},
      {"a sensor leaves after the points were erased", {kCompute, kErase, kSetThreeHits}},
      {"a sensor leaves and comes back", {kCompute, kSetThreeHits, kSetFourHits, kCompute}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.first);
    TeloFixtureTelescope t;
    const auto fourHits = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
    // The hits come from a separate track that the scripts never change, so the references passed
    // to setHits below stay valid while the tested tracks replace their own hits.
    TeloHitMap threeHits = fourHits->getHits();
    threeHits.erase(&t.s4);
    const auto tested = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
    const auto reference = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
    for (const Step step : script.second) {
      switch (step) {
        case kCompute:
          // Stores the points of the reference before it computes. The tested track gets no such
          // call, as reading its map would end the unstored state under test.
          reference->getGlobalHits();
          EXPECT_EQ(tested->chiSq(0), reference->chiSq(0));
          break;
        case kSetFourHits:
        case kSetThreeHits: {
          const TeloHitMap& hits = step == kSetFourHits ? fourHits->getHits() : threeHits;
          tested->setHits(hits);
          reference->setHits(hits);
          // Refills the map straight after setHits, so points of the current hits are up to date
          // while that of a dropped sensor stays behind. The tested track has to reproduce this
          // without having a map.
          reference->getGlobalHits();
          break;
        }
        case kErase:
          tested->eraseGlobalHits();
          reference->eraseGlobalHits();
          break;
      }
    }
    reference->getGlobalHits();
    EXPECT_EQ(tested->fitParameters(0), reference->fitParameters(0));
    EXPECT_EQ(tested->meanY(), reference->meanY());
    EXPECT_EQ(tested->chiSqProb(1), reference->chiSqProb(1));
    EXPECT_EQ(tested->allResiduals(), reference->allResiduals());
    // Must stay the last comparison: asking the tested track for its map makes it store its
    // points, and comparisons after that would no longer cover the unstored path.
    EXPECT_EQ(tested->getGlobalHits(), reference->getGlobalHits());
  }
}

// A track of more sensors than the usual handful computes the same whether
// its points are stored or not.
TEST(TeloTrackRecord, ATrackOfTwelveSensorsComputesAlikeStoredOrNot) {
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  TeloHitMap hits;
  // The columns run from 40 to 73 and the rows from 20 to 97, inside the 0 to 167 range of a
  // pixel. The sensors reach z = 110, so each end finds a neighbour close enough for allResiduals
  // to succeed.
  for (unsigned int k = 0; k < 12; ++k) {
    sensors.push_back(std::make_unique<TeloSensor>(k + 1, 10.0 * k, 0.3 * k));
    hits[sensors.back().get()] = TeloPixelHit(40 + 3 * k, 20 + 7 * k);
  }
  TeloSensor* const fourth = sensors[5].get();
  TeloTrack unstored(1, hits, fourth, 0);
  TeloTrack stored(1, hits, fourth, 0);
  // Besides checking the size, this read is what makes the second track a stored one.
  ASSERT_EQ(stored.getGlobalHits().size(), 12u);
  EXPECT_EQ(unstored.fitParameters(1), stored.fitParameters(1));
  EXPECT_EQ(unstored.chiSqProb(0), stored.chiSqProb(0));
  EXPECT_EQ(unstored.sigmaX(), stored.sigmaX());
  EXPECT_EQ(unstored.allResiduals(), stored.allResiduals());
  TeloTrack sub;
  // Despite its name, the method takes away just the fourth sensor's hit here, leaving eleven of
  // twelve.
  unstored.make3HitTrack(sub);
  std::pair<double, double> fromUnstored(0, 0), fromStored(0, 0);
  // A return of 0 means the residual was computed. The assertion stops the test otherwise, since
  // both pairs would keep their zeros and compare equal.
  ASSERT_EQ(unstored.getFourthHitResidual(sub, fromUnstored), 0u);
  ASSERT_EQ(stored.getFourthHitResidual(sub, fromStored), 0u);
  EXPECT_EQ(fromUnstored, fromStored);
  EXPECT_EQ(sub.getHits().size(), 11u);
}

TEST(TeloTrackRecord, MissingSensorIsTheFirstOfTheVectorWithoutAHit) {
  TeloFixtureTelescope t;
  const auto track = t.threeHitTrack(1, {10, 20}, {30, 40}, {50, 60});
  TeloTrack onlyS2(1, {{&t.s2, {1, 1}}}, nullptr, 0);
  EXPECT_EQ(track->missingSensor(t.sensors()), &t.s4);
  EXPECT_EQ(track->missingSensor({&t.s1, &t.s2, &t.s3}), nullptr);
  EXPECT_EQ(track->missingSensor({}), nullptr);
  // Both s4 and s1 lack a hit, and s4 wins because it comes first in the vector. Neither the
  // address nor the position in z decides.
  EXPECT_EQ(onlyS2.missingSensor({&t.s2, &t.s4, &t.s1}), &t.s4);
}

// The spreads divide by n, not n - 1. For x = 1, 2, 3 the squared deviations sum to 2, giving
// sqrt(2 / 3); for y = 0.5, 0.5, 2 around the mean 1 they sum to 1.5, giving sqrt(0.5). One hit
// therefore gives 0 rather than NaN, while an empty track divides zero by zero.
TEST(TeloTrackRecord, MeansAndPopulationSpreads) {
  TeloFixtureTelescope t;
  const TeloTrack track(1, aimedHits({&t.s1, &t.s2, &t.s3}, {{1, 0.5}, {2, 0.5}, {3, 2}}), nullptr,
                        0);
  EXPECT_NEAR(track.meanX(), 2.0, kTol);
  EXPECT_NEAR(track.meanY(), 1.0, kTol);
  EXPECT_NEAR(track.sigmaX(), std::sqrt(2.0 / 3.0), kTol);
  EXPECT_NEAR(track.sigmaY(), std::sqrt(0.5), kTol);

  const TeloTrack oneHit(1, {{&t.s1, {10, 20}}}, nullptr, 0);
  EXPECT_NEAR(oneHit.sigmaX(), 0.0, kTol);
  EXPECT_NEAR(oneHit.sigmaY(), 0.0, kTol);
  const TeloTrack empty;
  EXPECT_TRUE(std::isnan(empty.meanX()));
  EXPECT_TRUE(std::isnan(empty.sigmaY()));
}

// ------------------------------------------------ outermost and anchors

TEST(TeloTrackEnds, TiesInZGoToTheSensorFirstInKeyOrder) {
  TeloSensor a(1, 0.0, 0.0), b(2, 0.0, 0.0), c(3, 10.0, 0.0), d(4, 10.0, 0.0);
  const auto [lowFirst, lowSecond] = inKeyOrder(a, b);
  const auto [highFirst, highSecond] = inKeyOrder(c, d);
  const TeloTrack track(1, {{&a, {1, 1}}, {&b, {1, 1}}, {&c, {1, 1}}, {&d, {1, 1}}}, nullptr, 0);

  EXPECT_TRUE(track.spans(lowFirst, highFirst));
  EXPECT_FALSE(track.spans(lowSecond, highFirst));
  EXPECT_FALSE(track.spans(lowFirst, highSecond));
  // An inner sensor is predicted from the outermost ones.
  EXPECT_EQ(track.leftExtrapPoint(lowSecond), lowFirst);
  EXPECT_EQ(track.rightExtrapPoint(lowSecond), highFirst);
  // An outermost sensor's inner neighbour at the same z, gap 0.
  EXPECT_EQ(track.leftExtrapPoint(lowFirst), lowSecond);
  EXPECT_EQ(track.rightExtrapPoint(highFirst), highSecond);
  EXPECT_TRUE(contains(lastLine(diagnosis(track)),
                       "leftSensor:\tSensor id " + std::to_string(lowFirst->id()) + " "));
}

// Both a and b lie 10 mm upstream of c, the right end. The right anchor of c is its nearest
// neighbour and the left anchor is the left end of the track, and the tie goes to the same sensor
// in both searches.
TEST(TeloTrackEnds, EqualDistancesKeepTheNeighbourFirstInKeyOrder) {
  TeloSensor a(1, 0.0, 0.0), b(2, 0.0, 0.0), c(3, 10.0, 0.0);
  const auto [first, second] = inKeyOrder(a, b);
  const TeloTrack track(1, {{&a, {1, 1}}, {&b, {1, 1}}, {&c, {1, 1}}}, nullptr, 0);
  EXPECT_EQ(track.rightExtrapPoint(&c), first);
  EXPECT_EQ(track.leftExtrapPoint(&c), first);
  EXPECT_NE(second, first);
}

struct ReachCase {
  double gapMm;
  bool leftEndAnchored;   // downstream neighbour closer than 255 mm
  bool rightEndAnchored;  // upstream neighbour closer than 256 mm
};

// The case by its gap: GoogleTest would otherwise print the struct's bytes,
// padding included, which the memory checker reports as uninitialised.
void PrintTo(const ReachCase& c, std::ostream* os) { *os << "gap " << c.gapMm << " mm"; }

class TeloTrackReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(TeloTrackReach, AnchorsOfTheEndsLieWithinTheirBounds) {
  const ReachCase& c = GetParam();
  // The third sensor has no hit in the track. It lies at z = 5, so it is treated as an inner
  // sensor whose anchors are the two ends, and the distance bounds do not apply to it.
  TeloSensor near(1, 0.0, 0.0), far(2, c.gapMm, 0.0), absent(3, 5.0, 0.0);
  const TeloTrack track(1, {{&near, {10, 10}}, {&far, {10, 10}}}, nullptr, 0);
  EXPECT_EQ(track.leftExtrapPoint(&near), c.leftEndAnchored ? &far : nullptr);
  EXPECT_EQ(track.rightExtrapPoint(&far), c.rightEndAnchored ? &near : nullptr);
  EXPECT_EQ(track.leftExtrapPoint(&absent), &near);
  EXPECT_EQ(track.rightExtrapPoint(&absent), &far);
  // Both ends need an anchor: one end within its bound is not enough.
  EXPECT_EQ(track.hasResidualAnchors(), c.leftEndAnchored && c.rightEndAnchored);
  if (!c.leftEndAnchored) {
    EXPECT_TRUE(contains(teloErrorOf([&] { track.simpleResidual(&near); }), "255 mm downstream"));
  }
  if (!c.rightEndAnchored) {
    EXPECT_TRUE(contains(teloErrorOf([&] { track.simpleResidual(&far); }), "256 mm upstream"));
  }
}

// The gaps sit on and around both bounds, which are exclusive and differ by 1 mm. At 255.0 the
// left end already loses its neighbour while the right end keeps its own up to, but not including,
// 256.0.
INSTANTIATE_TEST_SUITE_P(Bounds, TeloTrackReach,
                         ::testing::Values(ReachCase{254.5, true, true},
                                           ReachCase{255.0, false, true},
                                           ReachCase{255.5, false, true},
                                           ReachCase{256.0, false, false}));

// With one hit the same sensor is both ends, so spans holds while no other sensor can anchor it.
// For an empty track the ends are null, and spans accepts a pair of null pointers as a match.
TEST(TeloTrackEnds, OneHitAndEmptyTracksHaveNoAnchors) {
  TeloSensor s(1, 0.0, 0.0);
  const TeloTrack oneHit(1, {{&s, {10, 10}}}, nullptr, 0);
  EXPECT_EQ(oneHit.leftExtrapPoint(&s), nullptr);
  EXPECT_EQ(oneHit.rightExtrapPoint(&s), nullptr);
  EXPECT_TRUE(oneHit.spans(&s, &s));
  EXPECT_FALSE(oneHit.hasResidualAnchors());
  const TeloTrack empty;
  EXPECT_TRUE(empty.spans(nullptr, nullptr));
  EXPECT_FALSE(empty.hasResidualAnchors());
}

// ------------------------------------------------------------------- fit

TEST(TeloTrackFit, ThreePointsOnALineGiveInterceptSlopeAndPrediction) {
  // The points follow x = 1 + 0.1 z and y = -1 - 0.05 z at z = 0, 10, 20. At z = 30 this gives 1 +
  // 3 = 4 and -1 - 1.5 = -2.5. fitParameters returns the intercept first, then the slope, with 0
  // selecting x and 1 selecting y.
  TeloFixtureTelescope t;
  const TeloTrack track(1, aimedHits({&t.s1, &t.s2, &t.s3}, {{1, -1}, {2, -1.5}, {3, -2}}), nullptr,
                        0);
  expectPointNear(track.fitParameters(0), {1.0, 0.1});
  expectPointNear(track.fitParameters(1), {-1.0, -0.05});
  expectPointNear(track.findXYPrediction(30.0), {4.0, -2.5});
  EXPECT_NEAR(track.chiSq(0), 0.0, kTol);
  EXPECT_NEAR(track.chiSq(1), 0.0, kTol);
}

TEST(TeloTrackFit, ChiSquareCountsTheTrackErrorButNotThePixelPitch) {
  TeloFixtureTelescope t;
  // The offsets are symmetric about the middle of the telescope, so they add nothing to the slope
  // or the intercept and the full 0.1 mm remains as each point's deviation.
  TeloTrack track(1, aimedHits(t.sensors(), {{0.1, 0}, {-0.1, 0}, {-0.1, 0}, {0.1, 0}}), &t.s4, 20);
  expectPointNear(track.fitParameters(0), {0.0, 0.0});
  EXPECT_NEAR(track.chiSq(0), 4.0, 1e-9);  // four points 0.1 mm off, error 0.1 mm
  EXPECT_NEAR(track.chiSqProb(0), TMath::Prob(4.0, 2), 1e-9);
  track.setPixelPitch(1.0);
  EXPECT_NEAR(track.chiSq(0), 4.0, 1e-9);
  track.setTrackError({0.05, 0.1});
  // Halving the x error doubles each deviation in units of the error, so each point adds 4 instead
  // of 1 and the sum is 16. The y error plays no part, as each dimension uses its own.
  EXPECT_NEAR(track.chiSq(0), 16.0, 1e-9);
  EXPECT_NEAR(track.chiSq(1), 0.0, kTol);
}

TEST(TeloTrackFit, DegreesOfFreedomArePointsMinusTwo) {
  TeloFixtureTelescope t;
  const TeloTrack three(1, aimedHits({&t.s1, &t.s2, &t.s3}, {{0.1, 0}, {-0.1, 0}, {0.2, 0}}),
                        nullptr, 0);
  // Guards the next check: at a chi-square of 0 the probability is 1 for any positive number of
  // degrees of freedom, and the comparison would prove nothing. Here the value is about 4.17, from
  // squared deviations of 0.25 / 6 divided by 0.1 squared.
  ASSERT_GT(three.chiSq(0), 1.0);
  EXPECT_EQ(three.chiSqProb(0), TMath::Prob(three.chiSq(0), 1));
  // This aims s1 and s2 again, which also moves the points of the track above. The checks on that
  // track therefore have to come first.
  const TeloTrack two(1, aimedHits({&t.s1, &t.s2}, {{0.1, 0}, {-0.1, 0.3}}), nullptr, 0);
  EXPECT_NEAR(two.chiSq(0), 0.0, kTol);
  EXPECT_NEAR(two.chiSq(1), 0.0, kTol);
  // Two points leave zero degrees of freedom, for which TMath::Prob returns 0 although the line
  // fits exactly.
  EXPECT_EQ(two.chiSqProb(1), TMath::Prob(two.chiSq(1), 0));
}

TEST(TeloTrackFit, Theta) {
  TeloFixtureTelescope t;
  const TeloTrack slanted(1, aimedHits({&t.s1, &t.s2, &t.s3}, {{0, 1}, {10, 1}, {20, 1}}), nullptr,
                          0);
  // x grows by 10 mm for each 10 mm in z and y stays constant, so the slope is 1 and the angle to
  // the z axis is atan(1). This check must precede the next track, which aims the same three
  // sensors elsewhere.
  EXPECT_NEAR(slanted.theta(), M_PI / 4, kTol);
  const TeloTrack parallel(1, aimedHits({&t.s1, &t.s2, &t.s3}, {{2, 1}, {2, 1}, {2, 1}}), nullptr,
                           0);
  EXPECT_NEAR(parallel.theta(), 0.0, 1e-7);
}

// The error is a plain int rather than a TeloException, so callers catching TeloException or
// std::exception will not see it. An exception of another type would escape the handler below and
// fail the test.
TEST(TeloTrackFit, DimensionOtherThanXOrYThrowsTheIntegerZero) {
  TeloFixtureTelescope t;
  const auto track = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  const std::vector<std::function<void()>> calls = {
      [&] { track->fitParameters(2); }, [&] { track->chiSq(2); }, [&] { track->chiSqProb(7); }};
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no throw";
    } catch (int code) {
      EXPECT_EQ(code, 0);
    }
  }
  // Without points there is nothing to check and nothing to fit.
  const TeloTrack empty;
  std::pair<double, double> line;
  EXPECT_NO_THROW(line = empty.fitParameters(2));
  EXPECT_FALSE(std::isfinite(line.first));
  EXPECT_FALSE(std::isfinite(empty.fitParameters(0).second));
  // The sum over no points is 0 for any dimension, since the check of the dimension goes with the
  // points.
  EXPECT_EQ(empty.chiSq(2), 0.0);
}

// The same double, NaN included.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// fit() gathers in one call what the separate methods compute one at a time. The pairs below tie
// each field to its method, so a field added to the result needs a line here to be covered.
void expectFitOfSingleOperations(const TeloTrack& track) {
  const TeloTrackFit fit = track.fit();
  const std::vector<std::pair<double, double>> pairs = {
      {fit.x.first, track.fitParameters(0).first},
      {fit.x.second, track.fitParameters(0).second},
      {fit.y.first, track.fitParameters(1).first},
      {fit.y.second, track.fitParameters(1).second},
      {fit.chiSqX, track.chiSq(0)},
      {fit.chiSqY, track.chiSq(1)},
      {fit.chiSqProbX, track.chiSqProb(0)},
      {fit.chiSqProbY, track.chiSqProb(1)},
      {fit.theta, track.theta()},
      {fit.meanX, track.meanX()},
      {fit.meanY, track.meanY()}};
  for (std::size_t i = 0; i < pairs.size(); ++i)
    EXPECT_TRUE(sameBits(pairs[i].first, pairs[i].second))
        << "value " << i << ": " << pairs[i].first << " != " << pairs[i].second;
}

TEST(TeloTrackFit, OnePassGivesTheSingleOperationsValuesBitForBit) {
  TeloFixtureTelescope t;
  for (const auto& track : t.run()) {
    SCOPED_TRACE(track->timeStamp());
    expectFitOfSingleOperations(*track);  // points converted from the hits
    // Called for its effect: from here on the track has a stored map, and the same comparison now
    // covers that path.
    track->getGlobalHits();
    expectFitOfSingleOperations(*track);  // points read from the map
    track->setTrackError({0.03, 0.2});
    expectFitOfSingleOperations(*track);
  }
  // A sensor moved after the points were stored: both follow it.
  const auto moved = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  moved->getGlobalHits();
  const TeloTrackFit before = moved->fit();
  // Moves the sensor after a fit has been taken and the points are stored. The last check then
  // shows that the agreement does not come from both sides using the old points.
  t.s2.setAlignment({0.4, -0.3});
  expectFitOfSingleOperations(*moved);
  EXPECT_NE(moved->fit().x, before.x);
  // Too few points to fit: the same NaNs and probabilities.
  expectFitOfSingleOperations(TeloTrack());
  expectFitOfSingleOperations(TeloTrack(1, {{&t.s1, {5, 5}}}, nullptr, 0));
}

// ------------------------------------------------------------- residuals

// Hits at x = 0, 0.1, 0, 0 and y = 0 on sensors at z = 0, 10, 20, 30.
struct TeloTrackResidualExample : ::testing::Test {
  // Must be declared before track: members are built in order, and the track's initialiser aims
  // the sensors of t.
  TeloFixtureTelescope t;
  TeloTrack track{1, aimedHits(t.sensors(), {{0, 0}, {0.1, 0}, {0, 0}, {0, 0}}), &t.s4, 20};
  // A residual is the prediction minus the measured point. The first sensor is predicted by the
  // line through (z 10, x 0.1) and (z 30, x 0), with slope -0.005, which gives 0.15 at z = 0. The
  // second is predicted as 0 from the two ends, so 0 - 0.1 = -0.1. The last two are predicted from
  // points at x = 0.
  const std::vector<double> expectedX{0.15, -0.1, 0.0, 0.0};
};

TEST_F(TeloTrackResidualExample, SimpleResidualsPredictFromTwoOtherSensors) {
  const std::vector<TeloSensor*> sensors = t.sensors();
  const TeloResidualMap all = track.allResiduals();
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    SCOPED_TRACE(i);
    expectPointNear(track.simpleResidual(sensors[i]), {expectedX[i], 0.0});
    EXPECT_EQ(all.at(sensors[i]), track.simpleResidual(sensors[i]));
  }
}

// The list form lets a caller reuse one buffer. It has to hold the same pairs in the same order as
// the map form, and on an exception it must be left empty rather than with old or partial values.
TEST_F(TeloTrackResidualExample, ResidualListHoldsTheMapsValuesAndIsEmptiedOnFailure) {
  TeloResidualList list{{nullptr, {9, 9}}};  // replaced, not appended to
  track.allResiduals(list);
  const TeloResidualMap map = track.allResiduals();
  EXPECT_EQ(list, TeloResidualList(map.begin(), map.end()));  // key order, same values

  // The left end's only neighbour lies 300 mm away: no line predicts it.
  TeloSensor far(9, 300.0, 0.0);
  // The sensor at z = 300 is the right end, and its nearest upstream hit is s2 at z = 10, which is
  // 290 mm away and outside the 256 mm bound. The left end at z = 0 does have a neighbour, 10 mm
  // downstream.
  const TeloTrack unanchored(1, {{&t.s1, {5, 5}}, {&far, {6, 6}}, {&t.s2, {7, 7}}}, nullptr, 0);
  EXPECT_NE(teloErrorOf([&] { unanchored.allResiduals(list); }), "no TeloException");
  EXPECT_TRUE(list.empty());
}

// The second call must add nothing. Otherwise the entry count would be 2 and one track would weigh
// double in the sensors' residuals.
TEST_F(TeloTrackResidualExample, TellingIsOncePerTrack) {
  track.tellSensorsOfResiduals();
  track.tellSensorsOfResiduals();
  EXPECT_TRUE(track.residualsReported());
  const std::vector<TeloSensor*> sensors = t.sensors();
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const ToldResiduals told = toldResiduals(*sensors[i]);
    EXPECT_EQ(told.entries, 1.0);
    EXPECT_NEAR(told.mean.first, expectedX[i], 1e-9);
  }
}

TEST_F(TeloTrackResidualExample, RequiredPairMustBeTheTracksOutermostSensors) {
  // The pair is ordered, left end first. A pair that does not match is passed over without an
  // exception, and the track stays unreported.
  track.tellSensorsOfResiduals(&t.s4, &t.s1);  // reversed
  track.tellSensorsOfResiduals(&t.s1, &t.s3);
  EXPECT_FALSE(track.residualsReported());
  EXPECT_EQ(toldResiduals(t.s1).entries, 0.0);
  EXPECT_FALSE(track.spans(&t.s4, &t.s1));

  EXPECT_TRUE(track.spans(&t.s1, &t.s4));
  track.tellSensorsOfResiduals(&t.s1, &t.s4);
  EXPECT_TRUE(track.residualsReported());
  EXPECT_EQ(toldResiduals(t.s1).entries, 1.0);
  // The earlier matching call has used up the single report, so the plain form adds no entry and
  // the count stays at 1.
  track.tellSensorsOfResiduals();
  EXPECT_EQ(toldResiduals(t.s4).entries, 1.0);
}

// The pair names s4, the true right end, but s2 is an inner sensor. One matching end is not
// enough, and the refused call must not use up the track's single report.
TEST_F(TeloTrackResidualExample, PlainFormStillReportsAfterAMismatchedPair) {
  track.tellSensorsOfResiduals(&t.s2, &t.s4);
  track.tellSensorsOfResiduals();
  for (TeloSensor* s : t.sensors()) EXPECT_EQ(toldResiduals(*s).entries, 1.0);
}

TEST_F(TeloTrackResidualExample, SensorWithoutAHitDoesNotExist) {
  TeloSensor other(9, 5.0, 0.0);
  EXPECT_EQ(teloErrorOf([&] { track.simpleResidual(&other); }),
            std::string(kSimpleResidualSignature) + ": Sensor doesn't exist!\n");
}

TEST_F(TeloTrackResidualExample, UnbiasedResidualsPredictFromTheFitOfTheOtherHits) {
  // Worked through for the first sensor: the others have x = 0.1, 0, 0 at z = 10, 20, 30, so the
  // mean is 1/30 and the slope -0.005, giving 1/30 + 0.1 = 2/15 at z = 0. For the last, x = 0,
  // 0.1, 0 has slope 0 and predicts the mean, 1/30. The second is predicted as 0 by three points
  // at 0.
  const std::vector<double> unbiasedX{2.0 / 15, -0.1, 1.0 / 35, 1.0 / 30};
  const std::vector<TeloSensor*> sensors = t.sensors();
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    SCOPED_TRACE(i);
    expectPointNear(track.unbiasedResidual(sensors[i]), {unbiasedX[i], 0.0});
  }
  TeloSensor other(9, 5.0, 0.0);
  const std::string signature =
      "std::pair<double, double> TeloTrack::unbiasedResidual(const TeloSensor*) const";
  EXPECT_EQ(teloErrorOf([&] { track.unbiasedResidual(&other); }),
            signature + ": Sensor doesn't exist!\n");
  // Leaving out one of two hits leaves a single point, through which no line is determined. This
  // method throws in that case, whereas simpleResidual on a two-hit track returns NaN.
  const TeloTrack twoHits(1, {{&t.s1, {5, 5}}, {&t.s2, {5, 5}}}, nullptr, 0);
  EXPECT_EQ(teloErrorOf([&] { twoHits.unbiasedResidual(&t.s1); }),
            signature +
                ": No line through the other hits of sensor id 1: they do not lie at two distinct "
                "z positions!\n");
}

TEST(TeloTrackResiduals, PointsOnALineGiveZeroResiduals) {
  TeloFixtureTelescope t;
  const TeloTrack track(1, aimedHits(t.sensors(), {{-1, 2}, {-0.5, 1}, {0, 0}, {0.5, -1}}), &t.s4,
                        20);
  for (const auto& residual : track.allResiduals()) expectPointNear(residual.second, {0, 0});
}

// Each sensor's left and right anchors are the one other sensor, so the slope is zero divided by
// zero. hasResidualAnchors is still true, because it tests that neighbours exist within reach and
// not that they are distinct. Callers need their own check for NaN on such tracks.
TEST(TeloTrackResiduals, TwoHitTrackPredictsFromOneSensorTwiceAndGivesNaN) {
  TeloSensor a(1, 0.0, 0.0), b(2, 10.0, 0.0);
  const TeloTrack track(1, {{&a, {10, 10}}, {&b, {20, 20}}}, nullptr, 0);
  EXPECT_TRUE(track.hasResidualAnchors());
  EXPECT_TRUE(std::isnan(track.simpleResidual(&a).first));
}

// ------------------------------------------------------------ sub-tracks

TEST(TeloTrackSubTrack, FourHitTrackLosesTheFourthHitAndKeepsItsSettings) {
  TeloFixtureTelescope t;
  TeloTrack track(33, aimedHits(t.sensors(), {{0, 0}, {0.1, 0}, {0, 0.3}, {0, 0}}), &t.s4, 25);
  track.setPixelPitch(0.1);
  track.setTrackError({0.2, 0.3});
  // Reports before the sub-track is taken, so that the copied flag can be checked. Without that
  // flag the sub-track could report the same hits to the sensors a second time.
  track.tellSensorsOfResiduals();

  TeloTrack sub;
  track.make3HitTrack(sub);
  TeloHitMap expectedHits = track.getHits();
  expectedHits.erase(&t.s4);
  EXPECT_EQ(sub.getHits(), expectedHits);
  EXPECT_EQ(sub.getGlobalHits().size(), 3u);
  EXPECT_EQ(sub.timeStamp(), 33u);
  EXPECT_EQ(sub.fourthSensor(), &t.s4);
  EXPECT_EQ(sub.fourthSensorThresh(), 25u);
  EXPECT_EQ(sub.pixelPitch(), 0.1);
  EXPECT_EQ(sub.trackError(), std::make_pair(0.2, 0.3));
  EXPECT_TRUE(sub.residualsReported());
  EXPECT_EQ(track.getHits().size(), 4u);

  // The line through x = 0, 0.1, 0 (z = 0, 10, 20) is x = 1/30 everywhere;
  // y = 0, 0, 0.3 gives y = -0.05 + 0.015 z, so 0.4 at z = 30.
  std::pair<double, double> answer(9, 9);
  EXPECT_EQ(track.getFourthHitResidual(sub, answer), 0u);
  expectPointNear(answer, {0.1 / 3, 0.4});
}

TEST(TeloTrackSubTrack, PointsOnALineGiveZeroFourthHitResidual) {
  TeloFixtureTelescope t;
  const TeloTrack track(1, aimedHits(t.sensors(), {{-1, 2}, {-0.5, 1}, {0, 0}, {0.5, -1}}), &t.s4,
                        20);
  TeloTrack sub;
  track.make3HitTrack(sub);
  std::pair<double, double> answer(9, 9);
  EXPECT_EQ(track.getFourthHitResidual(sub, answer), 0u);
  expectPointNear(answer, {0, 0});
}

// A track of three hits is not reduced further. That holds even when one of the three belongs to
// the fourth sensor, as with the second track here, so a caller cannot assume that the sub-track
// lacks the fourth sensor's hit.
TEST(TeloTrackSubTrack, ThreeHitTracksAreCopiedWhole) {
  TeloFixtureTelescope t;
  const auto missed = t.threeHitTrack(1, {10, 20}, {30, 40}, {50, 60});
  TeloTrack sub;
  missed->make3HitTrack(sub);
  EXPECT_EQ(sub.getHits(), missed->getHits());
  std::pair<double, double> answer(9, 9);
  // Status 1 marks a three-hit track without the fourth hit. It is an ordinary outcome, reported
  // by the return value and not by an exception, and the answer keeps its old value.
  EXPECT_EQ(missed->getFourthHitResidual(sub, answer), 1u);
  EXPECT_EQ(answer, std::make_pair(9.0, 9.0));

  const TeloTrack withFourth(1, {{&t.s2, {1, 1}}, {&t.s3, {2, 2}}, {&t.s4, {3, 3}}}, &t.s4, 20);
  TeloTrack sub2;
  withFourth.make3HitTrack(sub2);
  EXPECT_EQ(sub2.getHits(), withFourth.getHits());
}

// Two ways to lack the hit: four hits with no fourth sensor set, and two hits with a fourth sensor
// that was not hit. Both throw std::out_of_range, unlike the three-hit case, which returns 1.
TEST(TeloTrackSubTrack, FourthHitResidualNeedsTheFourthSensorsHit) {
  TeloFixtureTelescope t;
  const TeloTrack noFourth(1, {{&t.s1, {1, 1}}, {&t.s2, {2, 2}}, {&t.s3, {3, 3}}, {&t.s4, {4, 4}}},
                           nullptr, 0);
  TeloTrack sub;
  noFourth.make3HitTrack(sub);
  EXPECT_EQ(sub.getHits().size(), 4u);
  std::pair<double, double> answer;
  EXPECT_THROW(noFourth.getFourthHitResidual(sub, answer), std::out_of_range);
  const TeloTrack twoHits(1, {{&t.s1, {1, 1}}, {&t.s2, {2, 2}}}, &t.s4, 20);
  EXPECT_THROW(twoHits.getFourthHitResidual(sub, answer), std::out_of_range);
}

// The one-pass sub-track gives what the sub-track object gives.
void expectFourthHitFitOfSubTrack(const TeloTrack& track) {
  TeloTrack sub;
  track.make3HitTrack(sub);
  std::pair<double, double> residual(0, 0);
  ASSERT_EQ(track.getFourthHitResidual(sub, residual), 0u);
  const TeloFourthHitFit fit = track.fourthHitFit();
  const TeloTrackFit subFit = sub.fit();
  // The two arrays must list the values in the same order, as they are compared by index.
  const double x[] = {fit.residual.first, fit.residual.second, fit.x.first, fit.x.second,
                      fit.y.first,        fit.y.second,        fit.chiSqX,  fit.chiSqY,
                      fit.chiSqProbX,     fit.chiSqProbY};
  const double y[] = {residual.first,    residual.second,  subFit.x.first, subFit.x.second,
                      subFit.y.first,    subFit.y.second,  subFit.chiSqX,  subFit.chiSqY,
                      subFit.chiSqProbX, subFit.chiSqProbY};
  for (std::size_t i = 0; i < sizeof x / sizeof x[0]; ++i)
    EXPECT_TRUE(sameBits(x[i], y[i])) << "value " << i << ": " << x[i] << " != " << y[i];
}

TEST(TeloTrackSubTrack, OnePassFourthHitFitIsTheSubTracksBitForBit) {
  TeloFixtureTelescope t;
  for (const auto& track : t.run(3)) {
    // fourthHitFit throws without a fourth hit, so tracks that cannot have one are passed over.
    if (track->getHits().size() != 4 || !track->fourthSensor()) continue;
    SCOPED_TRACE(track->timeStamp());
    expectFourthHitFitOfSubTrack(*track);  // points converted from the hits
    track->getGlobalHits();
    track->setTrackError({0.03, 0.2});
    expectFourthHitFitOfSubTrack(*track);  // points read from the map
  }
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  TeloHitMap hits;
  for (unsigned int k = 0; k < 7; ++k) {
    sensors.push_back(std::make_unique<TeloSensor>(k + 1, 10.0 * k, 0.3 * k));
    hits[sensors.back().get()] = TeloPixelHit(40 + 3 * k, 20 + 7 * k);
  }
  // Here the fourth sensor is the third of seven, an inner one, so leaving out its hit must work
  // from the middle of the track and with six hits remaining.
  expectFourthHitFitOfSubTrack(TeloTrack(1, hits, sensors[2].get(), 0));

  const std::string what =
      "TeloFourthHitFit TeloTrack::fourthHitFit() const: the track needs a "
      "hit of its fourth sensor and at least four hits, not ";
  const auto threeHits = t.threeHitTrack(1, {10, 20}, {30, 40}, {50, 60});
  const TeloTrack noFourth(1, {{&t.s1, {1, 1}}, {&t.s2, {2, 2}}, {&t.s3, {3, 3}}, {&t.s4, {4, 4}}},
                           nullptr, 0);
  const TeloTrack fourthOfThree(1, {{&t.s1, {1, 1}}, {&t.s2, {2, 2}}, {&t.s4, {4, 4}}}, &t.s4, 0);
  // The message ends with the number of hits, and adds "without a fourth hit" when the fourth
  // sensor's hit is absent. The third track has that hit but one hit too few, so its message stops
  // at the count.
  EXPECT_EQ(teloErrorOf([&] { threeHits->fourthHitFit(); }), what + "3 without a fourth hit.");
  EXPECT_EQ(teloErrorOf([&] { noFourth.fourthHitFit(); }), what + "4 without a fourth hit.");
  EXPECT_EQ(teloErrorOf([&] { fourthOfThree.fourthHitFit(); }), what + "3.");
}

// Unlike the residuals, this call has no once-per-track guard: each call prints the notice again,
// and it does not touch the residualsReported flag.
TEST(TeloTrackHits, TellingHitsIsNotYetImplemented) {
  TeloFixtureTelescope t;
  const auto track = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  ::testing::internal::CaptureStdout();
  track->tellSensorsOfHits();
  track->tellSensorsOfHits();
  const std::string once = "void TeloTrack::tellSensorsOfHits():\t Not yet implemented!\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), once + once);
  EXPECT_FALSE(track->residualsReported());
}

// ------------------------------------------------------------------- text

// Three sensors at z = 0, 10, 20 with x = 0.275, 0.375, 0.475 and
// y = 0.05, 0.1, 0.15; the last one is turned upside down.
struct TeloTrackSmallTrack : ::testing::Test {
  TeloSensor a{1, 0.0, {0.0, 0.0}, 0.0};
  TeloSensor b{2, 10.0, {0.0, 0.0}, 0.0};
  TeloSensor c{3, 20.0, {0.0, 0.0}, M_PI};
  TeloHitMap hits{{&a, {84, 84}}, {&b, {86, 85}}, {&c, {74, 81}}};
};

TEST_F(TeloTrackSmallTrack, SummaryLineHasNoLineEnd) {
  const TeloTrack track(7, hits, &c, 20);
  std::ostringstream s;
  // Writing the track twice shows that nothing separates the two texts, neither a line end nor a
  // trailing blank.
  s << track << track;
  const std::string one =
      "Track at BX = 7, meanX: 0.375, meanY: 0.1, fourth sens: Sensor id 3 "
      "[z=20\tphi_d=180,\tal=(0, "
      "0)]";
  EXPECT_EQ(s.str(), one + one);
}

TEST_F(TeloTrackSmallTrack, DiagnosisReport) {
  const TeloTrack track(7, hits, &c, 20);
  // Keyed by sensor address, so that iterating gives the lines in the order the report uses,
  // wherever the sensors lie in memory. The bracketed pixel of the third sensor is counted back
  // from 168: 168 - 74 = 94 and 168 - 81 = 87.
  std::map<const TeloSensor*, std::string> hitLines{
      {&a,
       "Sensor id 1 [z=0.000\tphi_d=0.000,\tal=(0.000, 0.000)]\t: (84, 84)\t--> [(84, 84)], "
       "(0.275, 0.050)\n"},
      {&b,
       "Sensor id 2 [z=10.000\tphi_d=0.000,\tal=(0.000, 0.000)]\t: (86, 85)\t--> [(86, 85)], "
       "(0.375, 0.100)\n"},
      {&c,
       "Sensor id 3 [z=20.000\tphi_d=180.000,\tal=(0.000, 0.000)]\t: (74, 81)\t--> [(94, 87)], "
       "(0.475, 0.150)\n"}};
  std::string expected = "Track at BX:\t7, hit pattern:\n";
  for (const auto& line : hitLines) expected += line.second;  // in key order
  // The points lie exactly on x = 0.275 + 0.01 z and y = 0.05 + 0.005 z, which p and q show as
  // intercept and slope. Both chi-squares are 0 and so both probabilities 1. The angle is
  // atan(sqrt(0.01^2 + 0.005^2)), or 0.011.
  expected +=
      "\t\tchi2X:\t0.000\t chi2Y:\t0.000\tp:\t(0.275, 0.010)\tq:\t(0.050, 0.005)\n"
      "\t\tchi2ProbX:\t1.000\t chi2ProbY:\t1.000\n"
      "\t\ttheta:\t0.011\tmeanX:\t0.375\tmeanY:\t0.100\n"
      "\t\tleftSensor:\tSensor id 1 [z=0.000\tphi_d=0.000,\tal=(0.000, 0.000)]"
      "\trightSensor:\tSensor id 3 [z=20.000\tphi_d=180.000,\tal=(0.000, 0.000)]\n";

  std::ostringstream s;
  // The number written afterwards shows two effects of diagnose: it returns the stream for
  // chaining, and it leaves the stream at three fixed decimals, which later output inherits.
  diagnose(s, track) << 2.5;
  EXPECT_EQ(s.str(), expected + "2.500");
}

// The five fixed lines are the heading, the fit, the probabilities, the angle with the means, and
// the outermost sensors.
TEST(TeloTrackText, DiagnosisHasOneLinePerHitAndFiveMore) {
  TeloFixtureTelescope t;
  EXPECT_EQ(lineCount(diagnosis(*t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80}))), 9u);
  EXPECT_EQ(lineCount(diagnosis(*t.threeHitTrack(1, {10, 20}, {30, 40}, {50, 60}))), 8u);
}

struct ShownPixelCase {
  double phi;
  TeloPixelHit shown;
};

// Names the case by its fields, so that the padding of the struct is never
// printed.
void PrintTo(const ShownPixelCase& c, std::ostream* os) {
  *os << "phi " << c.phi << " shows (" << c.shown.first << ", " << c.shown.second << ")";
}

class TeloTrackShownPixel : public ::testing::TestWithParam<ShownPixelCase> {};

TEST_P(TeloTrackShownPixel, TurnedSensorsCountBackFrom168) {
  TeloSensor s(5, 40.0, GetParam().phi);
  const TeloTrack track(1, {{&s, {10, 20}}}, nullptr, 0);
  std::ostringstream expected;
  TeloPoint global;
  // The expected global point comes from the sensor's own conversion of the original pixel. The
  // turned pixel is for display and must not feed back into the position.
  s.convertHitToPhysical({10, 20}, global);
  expected << s << "\t: (10, 20)\t--> [" << GetParam().shown << "], " << global << "\n";
  std::ostringstream actual;
  track.printCoords(actual);
  EXPECT_EQ(actual.str(), expected.str());
}

// The display switches at an angle of exactly 1.5, the bound included: 1.4999 still shows (10,
// 20), while 1.5 shows (168 - 10, 168 - 20) = (158, 148).
INSTANTIATE_TEST_SUITE_P(Angles, TeloTrackShownPixel,
                         ::testing::Values(ShownPixelCase{0.0, {10, 20}},
                                           ShownPixelCase{1.4999, {10, 20}},
                                           ShownPixelCase{1.5, {158, 148}},
                                           ShownPixelCase{M_PI, {158, 148}}));

// --------------------------------------------------------- mended faults

struct BadHitsCase {
  const char* name;
  bool nullSensor;
  TeloPixelHit pixel;
  const char* named;  // what the message must name
};

// Prints the name alone, as the default output would show the raw bytes of the struct, pointers
// included.
void PrintTo(const BadHitsCase& c, std::ostream* os) { *os << c.name; }

class TeloTrackBadHits : public ::testing::TestWithParam<BadHitsCase> {
 protected:
  TeloFixtureTelescope t;
  // Builds a map with one valid hit on s1 beside the bad entry, so a refusal must come from
  // checking each entry and not from the map as a whole. The bad entry sits under either a null
  // key or s2.
  TeloHitMap bad() {
    const BadHitsCase& c = GetParam();
    TeloHitMap hits{{&t.s1, {10, 10}}};
    hits[c.nullSensor ? nullptr : &t.s2] = c.pixel;
    return hits;
  }
};

TEST_P(TeloTrackBadHits, ConstructorRefusesTheHitMap) {
  const std::string error = teloErrorOf([&] { TeloTrack track(1, bad(), nullptr, 0); });
  EXPECT_TRUE(startsWith(error, "TeloTrack::TeloTrack(")) << error;
  EXPECT_TRUE(contains(error, GetParam().named)) << error;
}

// The whole map has to be checked before the first change, which gives setHits all-or-nothing
// behaviour: after a refusal the track keeps its old hits and points and can still be used.
TEST_P(TeloTrackBadHits, SetHitsRefusesTheHitMapAndChangesNothing) {
  const auto track = t.threeHitTrack(1, {10, 20}, {30, 40}, {50, 60});
  const TeloHitMap hitsBefore = track->getHits();
  const TeloGlobalHitMap globalBefore = track->getGlobalHits();
  const std::string error = teloErrorOf([&] { track->setHits(bad()); });
  EXPECT_TRUE(startsWith(error, "void TeloTrack::setHits(")) << error;
  EXPECT_TRUE(contains(error, GetParam().named)) << error;
  EXPECT_EQ(track->getHits(), hitsBefore);
  EXPECT_EQ(track->getGlobalHits(), globalBefore);
}

// Valid columns and rows run from 0 to 167, so -1 and 168 are the nearest values outside on either
// side. The last argument turns each case's name into part of the test's name, where GoogleTest
// accepts only letters, digits and underscores, without duplicates.
INSTANTIATE_TEST_SUITE_P(
    Hits, TeloTrackBadHits,
    ::testing::Values(BadHitsCase{"NullSensor", true, {10, 10}, "null sensor"},
                      BadHitsCase{
                          "NegativeColumn", false, {-1, 10}, "pixel (-1, 10) of sensor id 2"},
                      BadHitsCase{"Column168", false, {168, 10}, "pixel (168, 10) of sensor id 2"},
                      BadHitsCase{"NegativeRow", false, {10, -1}, "pixel (10, -1) of sensor id 2"},
                      BadHitsCase{"Row168", false, {10, 168}, "pixel (10, 168) of sensor id 2"}),
    [](const ::testing::TestParamInfo<BadHitsCase>& info) { return info.param.name; });

TEST(TeloTrackMended, ResidualWithoutAnchorsThrowsNamingTheReason) {
  TeloSensor s(6, 0.0, 0.0);
  const TeloTrack oneHit(1, {{&s, {10, 10}}}, nullptr, 0);
  const std::string error = teloErrorOf([&] { oneHit.simpleResidual(&s); });
  EXPECT_TRUE(startsWith(error, std::string(kSimpleResidualSignature) + ": ")) << error;
  EXPECT_TRUE(contains(error, "sensor id 6")) << error;
  EXPECT_TRUE(contains(error, "fewer than two hit sensors")) << error;
  TeloTrack reporting(1, {{&s, {10, 10}}}, nullptr, 0);
  EXPECT_THROW(reporting.allResiduals(), TeloException);
  EXPECT_THROW(reporting.tellSensorsOfResiduals(), TeloException);
  // A failed report does not count as a report, so the flag stays false after the exception.
  EXPECT_FALSE(reporting.residualsReported());
}

// The residuals of the first two sensors could be computed, but that of the third cannot, since
// its nearest neighbour is 390 mm upstream. The zero entry counts show that nothing is handed out
// until each residual is known, so a failure leaves no sensor with a partial report.
TEST(TeloTrackMended, TrackThatCannotReportTellsNoSensor) {
  TeloSensor a(1, 0.0, 0.0), b(2, 10.0, 0.0), far(3, 400.0, 0.0);
  TeloTrack track(1, {{&a, {10, 10}}, {&b, {20, 20}}, {&far, {30, 30}}}, nullptr, 0);
  EXPECT_FALSE(track.hasResidualAnchors());
  const std::string error = teloErrorOf([&] { track.tellSensorsOfResiduals(); });
  EXPECT_TRUE(contains(error, "sensor id 3: no other hit sensor lies less than 256 mm upstream"))
      << error;
  EXPECT_FALSE(track.residualsReported());
  for (const TeloSensor* s : {&a, &b, &far}) EXPECT_EQ(toldResiduals(*s).entries, 0.0);
}

TEST_F(TeloTrackSmallTrack, NoneStandsForAMissingSensor) {
  const TeloTrack noFourth(7, hits, nullptr, 20);
  std::ostringstream s;
  s << noFourth;
  EXPECT_TRUE(contains(s.str(), ", fourth sens: none")) << s.str();
  // The word must also end the line, with no sensor text after it.
  EXPECT_EQ(s.str().substr(s.str().size() - 4), "none");

  const std::string report = diagnosis(TeloTrack());
  EXPECT_EQ(lineCount(report), 5u);
  EXPECT_EQ(lastLine(report), "\t\tleftSensor:\tnone\trightSensor:\tnone\n");
}

}  // namespace

// ---- Measured local points (cluster positions) ----

TEST(TeloTrackMeasuredPoints, ALocalPointReplacesThePixelCentreInEveryComputation) {
  TeloFixtureTelescope t;
  const auto track = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  const auto same = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  // A pixel centre as the measured point changes no bit.
  TeloPoint centre;
  // The sensor's own centre for the pixel that s2 holds. Setting it must leave the results
  // identical to the last bit, which shows that hits with and without a measured point go through
  // the same conversion.
  t.s2.convertHitToLocal({30, 40}, centre);
  TeloPoint global;
  t.s3.convertLocalToPhysical({0.0125, -0.5}, global);
  TeloPoint expected3;
  t.s3.convertHitToPhysical({50, 60}, expected3);
  track->setLocalPosition(&t.s2, centre);
  EXPECT_EQ(track->fit().chiSqX, same->fit().chiSqX);
  EXPECT_EQ(track->getGlobalHits(), same->getGlobalHits());
  // Another point moves the global point, the fit and the residuals, and is
  // kept for the sub-track without the fourth hit.
  track->setLocalPosition(&t.s3, {0.0125, -0.5});
  EXPECT_EQ(track->getGlobalHits().at(&t.s3), global);
  EXPECT_NE(global, expected3);
  EXPECT_NE(track->fit().x, same->fit().x);
  EXPECT_NE(track->allResiduals().at(&t.s3), same->allResiduals().at(&t.s3));
  TeloTrack sub;
  track->make3HitTrack(sub);
  EXPECT_EQ(sub.getGlobalHits().at(&t.s3), global);
  EXPECT_EQ(sub.localPositions().size(), 2u);
  TeloPoint measured(7, 7);
  EXPECT_TRUE(sub.localPositionOf(&t.s3, measured));
  EXPECT_EQ(measured, TeloPoint(0.0125, -0.5));
  // Without a measured point the method returns false and leaves the argument alone, so callers
  // must look at the return value before using it.
  EXPECT_FALSE(sub.localPositionOf(&t.s1, measured));
  EXPECT_EQ(measured, TeloPoint(0.0125, -0.5));
  EXPECT_EQ(track->fourthHitFit().x, sub.fit().x);
  // The same on a track that never stored its points.
  const auto unstored = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  unstored->setLocalPosition(&t.s3, {0.0125, -0.5});
  // Set in the reverse order from the first track, and before any read. The result must depend
  // neither on that order nor on the points having been stored.
  unstored->setLocalPosition(&t.s2, centre);
  EXPECT_EQ(unstored->fit().x, track->fit().x);
  // setHits keeps the point of a pixel that stays, drops that of one that moves.
  track->setHits({{&t.s1, {10, 20}}, {&t.s2, {31, 40}}, {&t.s3, {50, 60}}, {&t.s4, {70, 80}}});
  EXPECT_EQ(track->localPositions().size(), 1u);
  EXPECT_EQ(track->getGlobalHits().at(&t.s3), global);
  // Refusals change nothing.
  EXPECT_EQ(teloErrorOf([&] {
              t.threeHitTrack(2, {1, 1}, {1, 1}, {1, 1})->setLocalPosition(&t.s4, {0, 0});
            }),
            "TeloTrack::setLocalPosition: the sensor has no hit in this track.");
  EXPECT_EQ(teloErrorOf([&] {
              track->setLocalPosition(&t.s1, {NAN, 0});
            }),
            "TeloTrack::setLocalPosition: the local point (nan, 0) is not finite.");
  EXPECT_EQ(track->localPositions().size(), 1u);
  EXPECT_EQ(teloErrorOf([&] {
              t.s1.convertLocalToPhysical({0, INFINITY}, global);
            }),
            "TeloSensor::convertLocalToPhysical: the local point (0, inf) is not finite.");
}

// A shape holds the number of pixels, then the columns and rows they span, as the messages below
// spell out. A hit with no shape set reads as a single pixel, {1, 1, 1}, without being listed in
// clusterShapes.
TEST(TeloTrackMeasuredPoints, AClusterShapeTravelsWithItsHitAndIsRefusedWhenItCannotBe) {
  TeloFixtureTelescope t;
  const auto track = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  EXPECT_TRUE(track->clusterShapes().empty());
  EXPECT_EQ(track->clusterShapeOf(&t.s2), (TeloClusterShape{1, 1, 1}));
  track->setClusterShape(&t.s2, {3, 2, 2});
  track->setClusterShape(&t.s4, {2, 1, 2});
  // The shape alone moves no point.
  const auto same = t.fourHitTrack(1, {10, 20}, {30, 40}, {50, 60}, {70, 80});
  EXPECT_EQ(track->getGlobalHits(), same->getGlobalHits());
  TeloTrack sub;
  track->make3HitTrack(sub);
  // Two shapes were set, but that of s4 left with the fourth hit, so one remains.
  ASSERT_EQ(sub.clusterShapes().size(), 1u);
  EXPECT_EQ(sub.clusterShapeOf(&t.s2), (TeloClusterShape{3, 2, 2}));
  // setHits keeps the shape of a pixel that stays, drops that of one that moves.
  track->setHits({{&t.s1, {10, 20}}, {&t.s2, {30, 40}}, {&t.s3, {50, 60}}, {&t.s4, {71, 80}}});
  ASSERT_EQ(track->clusterShapes().size(), 1u);
  EXPECT_EQ(track->clusterShapeOf(&t.s4), (TeloClusterShape{1, 1, 1}));
  struct Case {
    TeloClusterShape shape;
    const char* error;
  };
  // The cases cover zero counts, two pixels that cannot reach across three columns, and five
  // pixels that do not fit into the 2 * 2 = 4 places of their span. The accepted shape {3, 2, 2}
  // above lies between these limits.
  const Case cases[] = {
      {{0, 1, 1}, "TeloTrack::setClusterShape: 0 pixels cannot span 1 columns and 1 rows."},
      {{1, 0, 1}, "TeloTrack::setClusterShape: 1 pixels cannot span 0 columns and 1 rows."},
      {{2, 3, 1}, "TeloTrack::setClusterShape: 2 pixels cannot span 3 columns and 1 rows."},
      {{5, 2, 2}, "TeloTrack::setClusterShape: 5 pixels cannot span 2 columns and 2 rows."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(teloErrorOf([&] { track->setClusterShape(&t.s1, c.shape); }), c.error);
  }
  EXPECT_EQ(teloErrorOf([&] {
              t.threeHitTrack(2, {1, 1}, {1, 1}, {1, 1})->setClusterShape(&t.s4, {1, 1, 1});
            }),
            "TeloTrack::setClusterShape: the sensor has no hit in this track.");
  // The one shape left is that of s2, so none of the refused calls stored anything for s1.
  EXPECT_EQ(track->clusterShapes().size(), 1u);
}
