#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "TeloFixture.h"
#include "TeloHitTable.h"
#include "TeloTelescope.h"
#include "TeloTrackFinder.h"

namespace {

constexpr TeloPoint kError(0.015, 0.015);

// A straight line x = x0 + sx z, y = y0 + sy z (mm).
struct Line {
  double x0, y0, sx, sy;
  TeloPoint at(double z) const { return {x0 + sx * z, y0 + sy * z}; }
};

class TrackFinderTest : public ::testing::Test {
 protected:
  TeloFixtureTelescope telescope;
  TeloHitTable table{true, true};

  TeloPixelHit pixelOf(TeloSensor& s, const Line& line) {
    TeloPixelHit pixel;
    s.convertPhysicalToHit(line.at(s.zPosition()), pixel);
    return pixel;
  }
  // The hits of a particle on the given sensors at bx.
  void addParticle(unsigned int bx, const Line& line, std::vector<TeloSensor*> sensors,
                   int particle) {
    for (TeloSensor* s : sensors) {
      const TeloPixelHit p = pixelOf(*s, line);
      table.add({bx, s->id(), p.first, p.second, 40, particle});
    }
  }
  void addHit(unsigned int bx, TeloSensor& s, TeloPixelHit p) {
    table.add({bx, s.id(), p.first, p.second, 40, -1});
  }
  TeloTrackFinder finder(TeloTrackFinderSettings settings = {}) {
    return TeloTrackFinder(telescope.sensors(), 4, kError, kError, settings);
  }
  std::vector<TeloSensor*> all() { return telescope.sensors(); }
  std::vector<TeloSensor*> telescopeOnly() { return {&telescope.s1, &telescope.s2, &telescope.s3}; }
};

}  // namespace

TEST_F(TrackFinderTest, FindsEveryParticleOfACrossingWithItsFourthHit) {
  const Line a{1.0, 1.0, 0.001, -0.002};
  const Line b{-2.0, 2.5, -0.003, 0.0};
  addParticle(5, a, all(), 0);
  addParticle(5, b, telescopeOnly(), 1);  // the sensor under test missed b
  addHit(5, telescope.s2, {3, 3});        // noise on every plane
  addHit(5, telescope.s4, {160, 160});
  addParticle(6, b, all(), 2);

  TeloTrackFinder f = finder();
  const auto tracks = f.find(table);
  ASSERT_EQ(tracks.size(), 3u);
  const auto expectTrack = [&](const TeloTrack& t, unsigned int bx, const Line& line,
                               bool fourHits) {
    EXPECT_EQ(t.timeStamp(), bx);
    EXPECT_EQ(t.fourthSensor(), &telescope.s4);
    EXPECT_EQ(t.fourthSensorThresh(), 40u);
    EXPECT_EQ(t.getHits().size(), fourHits ? 4u : 3u);
    for (const auto& hit : t.getHits()) EXPECT_EQ(hit.second, pixelOf(*hit.first, line));
    EXPECT_EQ(t.trackError(), kError);
  };
  // Within a crossing best first: both are exact, so the order found.
  expectTrack(*tracks[0], 5, a, true);
  expectTrack(*tracks[1], 5, b, false);
  expectTrack(*tracks[2], 6, b, true);
  const TeloTrackFinderSummary& s = f.summary();
  EXPECT_EQ(s.crossings, 2u);
  EXPECT_EQ(s.hits, 13u);
  EXPECT_EQ(s.tracks, 3u);
  EXPECT_EQ(s.fourHitTracks, 2u);
  EXPECT_EQ(s.leftOverHits, 2u);
  EXPECT_GE(s.candidates, 3u);
}

TEST_F(TrackFinderTest, EachHitJoinsOneTrackBestFirst) {
  // Two lines share their hit on s2: the straighter candidate takes it, the
  // other cannot be completed.
  const Line a{1.0, 1.0, 0.0, 0.0};
  addParticle(1, a, {&telescope.s1, &telescope.s2, &telescope.s3}, 0);
  TeloPixelHit p1 = pixelOf(telescope.s1, a);
  TeloPixelHit p3 = pixelOf(telescope.s3, a);
  addHit(1, telescope.s1, {p1.first + 2, p1.second});  // 0.1 mm off: a worse line
  addHit(1, telescope.s3, {p3.first, p3.second + 2});
  TeloTrackFinder f = finder();
  const auto tracks = f.find(table);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]->getHits().at(&telescope.s1), p1);
  EXPECT_EQ(tracks[0]->getHits().at(&telescope.s3), p3);
  EXPECT_EQ(f.summary().leftOverHits, 2u);
  EXPECT_GT(f.summary().candidates, 1u);
}

TEST_F(TrackFinderTest, FourthHitIsTheNearestWithinTheSearchWindow) {
  const Line a{1.0, 1.0, 0.0, 0.0};
  const TeloPixelHit on = pixelOf(telescope.s4, a);
  struct Case {
    std::vector<TeloPixelHit> dutHits;
    bool joined;
    TeloPixelHit expected;
  };
  const std::vector<Case> cases = {
      {{{on.first + 3, on.second}, {on.first + 1, on.second}}, true, {on.first + 1, on.second}},
      {{{on.first + 9, on.second}}, true, {on.first + 9, on.second}},  // 0.45 mm
      {{{on.first + 11, on.second}}, false, {0, 0}},                   // 0.55 mm
  };
  for (const Case& c : cases) {
    table = TeloHitTable(true, true);
    addParticle(1, a, telescopeOnly(), 0);
    for (const TeloPixelHit& p : c.dutHits) addHit(1, telescope.s4, p);
    const auto tracks = finder().find(table);
    ASSERT_EQ(tracks.size(), 1u);
    const auto& hits = tracks[0]->getHits();
    EXPECT_EQ(hits.count(&telescope.s4), c.joined ? 1u : 0u);
    if (c.joined) {
      EXPECT_EQ(hits.at(&telescope.s4), c.expected);
    }
  }
}

TEST_F(TrackFinderTest, CutsOnRoadSlopeAndChiSquare) {
  const Line steep{-1.0, 1.0, 0.05, 0.0};  // 50 mrad
  addParticle(1, steep, telescopeOnly(), 0);
  EXPECT_TRUE(finder().find(table).empty());
  TeloTrackFinderSettings loose;
  loose.maxSlopeMrad = 60;
  EXPECT_EQ(finder(loose).find(table).size(), 1u);

  // A middle hit 0.15 mm off the line: inside the road, but its chi-square
  // fails the cut unless the cut is 0.
  table = TeloHitTable(true, true);
  const Line flat{1.0, 1.0, 0.0, 0.0};
  addParticle(1, flat, {&telescope.s1, &telescope.s3}, 0);
  const TeloPixelHit p2 = pixelOf(telescope.s2, flat);
  addHit(1, telescope.s2, {p2.first + 3, p2.second});
  EXPECT_TRUE(finder().find(table).empty());
  TeloTrackFinderSettings anyChi;
  anyChi.minChiSqProb = 0;
  EXPECT_EQ(finder(anyChi).find(table).size(), 1u);
  TeloTrackFinderSettings narrow = anyChi;
  narrow.roadMm = 0.1;
  EXPECT_TRUE(finder(narrow).find(table).empty());
}

TEST_F(TrackFinderTest, CrossingWindowJoinsNeighbouringCrossings) {
  const Line a{1.0, 1.0, 0.0, 0.0};
  addParticle(10, a, {&telescope.s1, &telescope.s2}, 0);
  addParticle(11, a, {&telescope.s3, &telescope.s4}, 0);
  EXPECT_TRUE(finder().find(table).empty());
  TeloTrackFinderSettings window;
  window.crossingWindow = 1;
  TeloTrackFinder f = finder(window);
  const auto tracks = f.find(table);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]->timeStamp(), 10u);
  EXPECT_EQ(tracks[0]->getHits().size(), 4u);
  EXPECT_EQ(f.summary().leftOverHits, 0u);

  // Crossings whose bx lie farther apart than the window stay apart.
  table = TeloHitTable(true, true);
  addParticle(10, a, {&telescope.s1, &telescope.s2}, 0);
  addParticle(12, a, {&telescope.s3, &telescope.s4}, 0);
  EXPECT_TRUE(finder(window).find(table).empty());
}

TEST_F(TrackFinderTest, RefusesWhatCannotBeSearched) {
  TeloSensor sameZ(5, 10.0, 0.0);
  TeloTrackFinderSettings badRoad;
  badRoad.roadMm = 0;
  TeloTrackFinderSettings badProb;
  badProb.minChiSqProb = 1;
  struct Case {
    std::vector<TeloSensor*> sensors;
    unsigned int dut;
    TeloPoint error;
    TeloTrackFinderSettings settings;
    const char* problem;
  };
  auto& t = telescope;
  const std::vector<Case> cases = {
      {{&t.s1, &t.s2, &t.s3, &t.s4},
       7,
       kError,
       {},
       "the sensor under test, id 7, is not among the sensors."},
      {{&t.s1, &t.s2, &t.s4},
       4,
       kError,
       {},
       "the telescope needs at least three planes besides the sensor under test, not 2."},
      {{&t.s1, &t.s2, &sameZ, &t.s4},
       4,
       kError,
       {},
       "the telescope planes 2 and 5 lie at the same z."},
      {{&t.s1, &t.s2, &t.s3, &t.s1}, 4, kError, {}, "sensor id 1 is given twice."},
      {{&t.s1, nullptr, &t.s3, &t.s4}, 4, kError, {}, "a sensor is null."},
      {{&t.s1, &t.s2, &t.s3, &t.s4},
       4,
       {0.0, 0.01},
       {},
       "the track errors must be positive numbers of mm."},
      {{&t.s1, &t.s2, &t.s3, &t.s4},
       4,
       kError,
       badRoad,
       "the road must be a positive number of mm."},
      {{&t.s1, &t.s2, &t.s3, &t.s4},
       4,
       kError,
       badProb,
       "the chi-square probability cut must lie in [0, 1)."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(teloErrorOf([&] { TeloTrackFinder(c.sensors, c.dut, c.error, kError, c.settings); }),
              std::string("TeloTrackFinder::TeloTrackFinder: ") + c.problem);

  table.add({1, 9, 0, 0, 0, -1});
  TeloTrackFinder f = finder();
  EXPECT_EQ(teloErrorOf([&] { f.find(table); }),
            "TeloTrackFinder::find: hit 0 is on sensor id 9, which the finder does not know.");
}

TEST_F(TrackFinderTest, TakesItsErrorsAndSensorUnderTestFromATelescopeDescription) {
  std::vector<TeloSensorDescription> described;
  for (TeloSensor* s : all())
    described.push_back(TeloSensorDescription{
        s->id(), s->zPosition(), s->phi() * 180 / M_PI, s->getAlignment(),
        s == &telescope.s4 ? TeloSensorRole::kUnderTest : TeloSensorRole::kTelescope,
        TeloPoint(0.01 * s->id(), 0.02)});
  const TeloTelescope description(described);
  const Line a{1.0, 1.0, 0.0, 0.0};
  addParticle(1, a, all(), 0);
  addParticle(2, a, telescopeOnly(), 1);
  TeloTrackFinder f(all(), description);
  const auto tracks = f.find(table);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]->fourthSensor(), &telescope.s4);
  EXPECT_EQ(tracks[0]->trackError(), description.trackError({1, 2, 3, 4}));
  EXPECT_EQ(tracks[1]->trackError(), description.trackError({1, 2, 3}));

  TeloSensor stranger(8, 50.0, 0.0);
  EXPECT_EQ(
      teloErrorOf([&] {
        TeloTrackFinder({&telescope.s1, &telescope.s2, &telescope.s3, &stranger}, description);
      }),
      "TeloTrackFinder::TeloTrackFinder: sensor id 8 is not in the telescope description.");
}

TEST_F(TrackFinderTest, AParticleFiringTwoPixelsPerPlaneGivesOneTrackAtTheClusterPositions) {
  // Every plane fires the particle's pixel and its right neighbour: one
  // cluster each, one track, its points the clusters' centres of charge.
  const Line a{1.0, -1.0, 0.0005, 0.0};
  std::map<TeloSensor*, TeloPixelHit> particle;
  for (TeloSensor* s : all()) {
    const TeloPixelHit p = pixelOf(*s, a);
    particle[s] = p;
    table.add({3, s->id(), p.first, p.second, 40, 0, 0.0});
    table.add({3, s->id(), p.first + 1, p.second, 40, 0, 0.0});
  }
  TeloTrackFinder f = finder();
  const auto tracks = f.find(table);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(f.summary().leftOverHits, 0u);
  EXPECT_EQ(tracks[0]->getHits().size(), 4u);
  for (const auto& hit : tracks[0]->getGlobalHits()) {
    TeloPoint left, right;
    const TeloPixelHit p = particle.at(hit.first);
    hit.first->convertHitToPhysical(p, left);
    hit.first->convertHitToPhysical({p.first + 1, p.second}, right);
    EXPECT_NEAR(hit.second.first, (left.first + right.first) / 2, 1e-12);
    EXPECT_NEAR(hit.second.second, (left.second + right.second) / 2, 1e-12);
    // The kept pixel is one of the cluster's two, equally near its centre:
    // the one nearer the track.
    const TeloPixelHit kept = tracks[0]->getHits().at(hit.first);
    EXPECT_TRUE(kept == p || kept == TeloPixelHit(p.first + 1, p.second));
  }
  // With the neighbours masked, the track is that of the single pixels.
  TeloTrackFinder masked = finder();
  for (TeloSensor* s : all())
    masked.clusterFinder().mask(s->id(), {{particle[s].first + 1, particle[s].second}});
  const auto single = masked.find(table);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(masked.summary().leftOverHits, 4u);
  for (const auto& hit : single[0]->getHits()) EXPECT_EQ(hit.second, particle.at(hit.first));
  EXPECT_TRUE(single[0]->localPositions().empty());
}
