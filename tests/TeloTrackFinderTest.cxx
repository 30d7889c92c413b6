#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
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
  // Particles at bx, spread over the sensors with slopes of up to 2 mrad,
  // each with a hit on every sensor.
  void addParticles(unsigned int bx, std::size_t count, std::mt19937& random) {
    addParticles(bx, count, random, all());
  }
  // The same through other sensors.
  void addParticles(unsigned int bx, std::size_t count, std::mt19937& random,
                    const std::vector<TeloSensor*>& sensors) {
    std::uniform_real_distribution<double> across(-3.5, 3.5);
    std::uniform_real_distribution<double> slope(-0.002, 0.002);
    for (std::size_t i = 0; i < count;) {
      const Line line{across(random), across(random), slope(random), slope(random)};
      try {
        for (TeloSensor* sensor : sensors) pixelOf(*sensor, line);
      } catch (const std::exception&) {
        continue;  // through a dead area: another particle
      }
      addParticle(bx, line, sensors, static_cast<int>(i++));
    }
  }
  // Seconds that a find of the table takes, the fastest of three.
  double secondsToFind(TeloTrackFinder& f) {
    double fastest = 1e30;
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      f.find(table);
      fastest = std::min(
          fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return fastest;
  }
};

}  // namespace

TEST_F(TrackFinderTest, FindsEveryParticleOfACrossingWithItsFourthHit) {
  const Line a{1.0, 1.0, 0.001, -0.002};
  const Line b{-2.0, 2.5, -0.003, 0.0};
  addParticle(5, a, all(), 0);
  addParticle(5, b, telescopeOnly(), 1);  // the sensor under test missed b
  addHit(5, telescope.s2, {3, 3});        // noise on every plane
  addHit(5, telescope.s4, {160, 160});
  // Crossing 5 holds 4 + 3 + 2 = 9 hits and crossing 6 holds 4, which makes the 13 hits of the
  // summary. The two noise hits are the two left over, and the four-hit tracks are a in crossing 5
  // and b in crossing 6.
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
    // The expected pixel is computed afresh from the line, so a track that picked up a noise hit
    // instead would fail here.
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
  // Noise may form further candidates that lose to the real lines, so the count has a lower bound
  // and no exact value.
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
  // Two hits on s1, one on s2 and two on s3 allow up to 2 x 1 x 2 = 4 combinations, and each of
  // them needs the single hit on s2. Once the best candidate has taken it, the two shifted hits
  // are left over.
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
    double windowMm;  // 0: the default, the analysis's match radius
    bool joined;
    TeloPixelHit expected;
  };
  const std::vector<Case> cases = {
      {{{on.first + 3, on.second}, {on.first + 1, on.second}},
       0.5,
       true,
       {on.first + 1, on.second}},
      {{{on.first + 9, on.second}}, 0.5, true, {on.first + 9, on.second}},  // 0.45 mm
      {{{on.first + 11, on.second}}, 0.5, false, {0, 0}},                   // 0.55 mm
      {{{on.first + 3, on.second}}, 0, true, {on.first + 3, on.second}},    // 0.15 mm
      {{{on.first + 5, on.second}}, 0, false, {0, 0}},                      // 0.25 mm
  };
  EXPECT_EQ(TeloTrackFinderSettings().searchWindowMm, TeloEfficiencyCuts().matchRadius);
  for (const Case& c : cases) {
    table = TeloHitTable(true, true);
    addParticle(1, a, telescopeOnly(), 0);
    for (const TeloPixelHit& p : c.dutHits) addHit(1, telescope.s4, p);
    TeloTrackFinderSettings settings;
    if (c.windowMm > 0) settings.searchWindowMm = c.windowMm;
    const auto tracks = finder(settings).find(table);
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
  // Its probability, some 1e-16, passes a cut far below it.
  TeloTrackFinderSettings tiny;
  tiny.minChiSqProb = 1e-30;
  EXPECT_EQ(finder(tiny).find(table).size(), 1u);
  TeloTrackFinderSettings narrow = anyChi;
  narrow.roadMm = 0.1;
  EXPECT_TRUE(finder(narrow).find(table).empty());
}

TEST_F(TrackFinderTest, CrossingWindowJoinsNeighbouringCrossings) {
  const Line a{1.0, 1.0, 0.0, 0.0};
  addParticle(10, a, {&telescope.s1, &telescope.s2}, 0);
  addParticle(11, a, {&telescope.s3, &telescope.s4}, 0);
  // By default the two crossings are searched apart, and neither has hits on all three telescope
  // planes.
  EXPECT_TRUE(finder().find(table).empty());
  TeloTrackFinderSettings window;
  window.crossingWindow = 1;
  TeloTrackFinder f = finder(window);
  const auto tracks = f.find(table);
  ASSERT_EQ(tracks.size(), 1u);
  // The joined track carries the lower of the two bx.
  EXPECT_EQ(tracks[0]->timeStamp(), 10u);
  EXPECT_EQ(tracks[0]->getHits().size(), 4u);
  EXPECT_EQ(f.summary().leftOverHits, 0u);

  // Crossings whose bx lie farther apart than the window stay apart.
  table = TeloHitTable(true, true);
  addParticle(10, a, {&telescope.s1, &telescope.s2}, 0);
  // The distance 12 - 10 = 2 exceeds the window of 1.
  addParticle(12, a, {&telescope.s3, &telescope.s4}, 0);
  EXPECT_TRUE(finder(window).find(table).empty());
}

TEST_F(TrackFinderTest, RefusesWhatCannotBeSearched) {
  TeloSensor sameZ(5, 10.0, 0.0);
  TeloTrackFinderSettings badRoad;
  badRoad.roadMm = 0;
  TeloTrackFinderSettings badProb;
  badProb.minChiSqProb = 1;
  TeloTrackFinderSettings noHits;
  noHits.maxCrossingHits = 0;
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
      {{&t.s1, &t.s2, &t.s3, &t.s4},
       4,
       kError,
       noHits,
       "the hit limit of a crossing must be at least 1."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(teloErrorOf([&] { TeloTrackFinder(c.sensors, c.dut, c.error, kError, c.settings); }),
              std::string("TeloTrackFinder::TeloTrackFinder: ") + c.problem);

  table.add({1, 9, 0, 0, 0, -1});
  TeloTrackFinder f = finder();
  EXPECT_EQ(teloErrorOf([&] { f.find(table); }),
            "TeloTrackFinder::find: hit 0 is on sensor id 9, which the finder does not know.");

  // In a run handed over in pieces, the hit is counted over the run, and the
  // run ends: the next piece starts another.
  TeloHitTable first(true, true);
  first.add({0, 1, 0, 0, 0, -1});
  first.add({0, 2, 0, 0, 0, -1});
  const auto none = [](std::vector<std::unique_ptr<TeloTrack>>&) {};
  f.findPiece(first, none);
  EXPECT_EQ(teloErrorOf([&] { f.findPiece(table, none); }),
            "TeloTrackFinder::find: hit 2 is on sensor id 9, which the finder does not know.");
  f.findPiece(first, none);
  f.finishPieces(none);
  EXPECT_EQ(f.summary().hits, 2u);
  EXPECT_EQ(f.summary().leftOverHits, 2u);
}

TEST_F(TrackFinderTest, TakesItsErrorsAndSensorUnderTestFromATelescopeDescription) {
  std::vector<TeloSensorDescription> described;
  // The description takes the angle in degrees and the sensor gives radians, hence the factor 180
  // / pi. The x error grows with the id, from 0.01 for sensor 1 to 0.04 for sensor 4, so leaving
  // out sensor 4 can change the combined error.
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
  // Crossing 2 has no hit on sensor 4, so its track is expected to carry the error of sensors 1 to
  // 3.
  EXPECT_EQ(tracks[1]->trackError(), description.trackError({1, 2, 3}));

  TeloSensor stranger(8, 50.0, 0.0);
  EXPECT_EQ(
      teloErrorOf([&] {
        TeloTrackFinder({&telescope.s1, &telescope.s2, &telescope.s3, &stranger}, description);
      }),
      "TeloTrackFinder::TeloTrackFinder: sensor id 8 is not in the telescope description.");
}

// The hits of the crossings before a crossing join its search as well as
// those after it: a hit of the sensor under test a crossing or two away
// completes the track of the telescope hits at bx 10 when the window reaches
// it. A noise hit far from the line makes the crossing in between.
TEST_F(TrackFinderTest, CrossingWindowReachesEarlierAndLaterCrossings) {
  const Line a{1.0, 1.0, 0.0, 0.0};
  struct Case {
    unsigned int dutBx, noiseBx;  // noiseBx 0: none
    unsigned int window;
    bool joined;
  };
  const Case cases[] = {
      {9, 0, 1, true},  {11, 0, 1, true},   {8, 9, 2, true},  {12, 11, 2, true},
      {8, 9, 1, false}, {12, 11, 1, false}, {9, 0, 0, false}, {11, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("hit of the sensor under test at bx " + std::to_string(c.dutBx) + ", window " +
                 std::to_string(c.window));
    std::vector<TeloHitRecord> hits;
    for (TeloSensor* s : telescopeOnly()) {
      const TeloPixelHit p = pixelOf(*s, a);
      hits.push_back({10, s->id(), p.first, p.second, 40, 0});
    }
    const TeloPixelHit onDut = pixelOf(telescope.s4, a);
    hits.push_back({c.dutBx, 4, onDut.first, onDut.second, 40, 0});
    if (c.noiseBx) hits.push_back({c.noiseBx, 2, 3, 3, 40, -1});
    std::stable_sort(hits.begin(), hits.end(),
                     [](const TeloHitRecord& x, const TeloHitRecord& y) { return x.bx < y.bx; });
    table = TeloHitTable(true, true);
    for (const TeloHitRecord& h : hits) table.add(h);
    TeloTrackFinderSettings settings;
    settings.crossingWindow = c.window;
    const auto tracks = finder(settings).find(table);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]->timeStamp(), 10u);
    const auto& found = tracks[0]->getHits();
    ASSERT_EQ(found.count(&telescope.s4), c.joined ? 1u : 0u);
    if (c.joined) {
      EXPECT_EQ(found.at(&telescope.s4), onDut);
    }
  }
}

// A hit of the sensor under test within the search window of two tracks
// joins the first of them only, whether the tracks share its crossing or
// lie in the crossings on either side of it.
TEST_F(TrackFinderTest, ATrackWhoseParticleMissedTheSensorUnderTestTakesNoNeighboursHit) {
  // The sensor under test missed a but fired for b 0.3 mm beside it. Only a
  // window wider than the match radius reaches b's hit from a; even then, b's
  // own track, a worse line found after a's, keeps it: the nearest pairs of
  // track and hit are joined first.
  const Line a{1.0, 1.0, 0.0, 0.0};
  const Line b{1.3, 1.0, 0.0, 0.0};
  struct Case {
    const char* name;
    double windowMm;  // 0: the default
    bool withTrackOfB;
    bool aTakesTheHit;
  };
  const Case cases[] = {{"default window, b's hit alone", 0, false, false},
                        {"0.5 mm window, b's hit alone", 0.5, false, true},
                        {"default window, b's track too", 0, true, false},
                        {"0.5 mm window, b's track too", 0.5, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table = TeloHitTable(true, true);
    addParticle(1, a, telescopeOnly(), 0);
    if (c.withTrackOfB) {
      const TeloPixelHit inner = pixelOf(telescope.s2, b);
      addHit(1, telescope.s1, pixelOf(telescope.s1, b));
      addHit(1, telescope.s2, {inner.first, inner.second + 1});  // b's line is the worse fit
      addHit(1, telescope.s3, pixelOf(telescope.s3, b));
    }
    addHit(1, telescope.s4, pixelOf(telescope.s4, b));
    TeloTrackFinderSettings settings;
    settings.minChiSqProb = 1e-12;  // keeps b's worse line
    if (c.windowMm > 0) settings.searchWindowMm = c.windowMm;
    TeloTrackFinder f = finder(settings);
    const auto tracks = f.find(table);
    ASSERT_EQ(tracks.size(), c.withTrackOfB ? 2u : 1u);
    EXPECT_EQ(tracks[0]->getHits().at(&telescope.s1), pixelOf(telescope.s1, a));
    EXPECT_EQ(tracks[0]->getHits().count(&telescope.s4), c.aTakesTheHit ? 1u : 0u);
    if (c.withTrackOfB) {
      EXPECT_EQ(tracks[1]->getHits().at(&telescope.s4), pixelOf(telescope.s4, b));
    }
    EXPECT_EQ(f.summary().fourHitTracks, c.aTakesTheHit || c.withTrackOfB ? 1u : 0u);
  }
}

TEST_F(TrackFinderTest, AHitOfTheSensorUnderTestJoinsOneTrackOnly) {
  const Line a{1.0, 1.0, 0.0, 0.0};
  const Line b{1.3, 1.0, 0.0, 0.0};  // 0.3 mm beside a: both predict 0.15 mm from the hit
  const Line between{1.15, 1.0, 0.0, 0.0};
  struct Case {
    const char* name;
    unsigned int bxA, bxHit, bxB;
    unsigned int window;
  };
  const Case cases[] = {{"one crossing", 5, 5, 5, 0}, {"neighbouring crossings", 4, 5, 6, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table = TeloHitTable(true, true);
    addParticle(c.bxA, a, telescopeOnly(), 0);
    addHit(c.bxHit, telescope.s4, pixelOf(telescope.s4, between));
    addParticle(c.bxB, b, telescopeOnly(), 1);
    TeloTrackFinderSettings settings;
    settings.crossingWindow = c.window;
    TeloTrackFinder f = finder(settings);
    const auto tracks = f.find(table);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0]->getHits().count(&telescope.s4), 1u);
    EXPECT_EQ(tracks[1]->getHits().count(&telescope.s4), 0u);
    EXPECT_EQ(f.summary().fourHitTracks, 1u);
    EXPECT_EQ(f.summary().leftOverHits, 0u);
  }
}

TEST_F(TrackFinderTest, SkipsACrossingAboveTheHitLimit) {
  // Crossing 2 holds 1e5 hits on random pixels, the crossings around it a
  // particle each: the busy crossing is skipped at once, and with a crossing
  // window its hits join neither neighbour's search.
  const Line a{1.0, 1.0, 0.0, 0.0};
  addParticle(1, a, all(), 0);
  std::mt19937 random(3);
  std::uniform_int_distribution<int> pixel(0, 167);
  for (std::size_t i = 0; i < 100000; ++i) addHit(2, *all()[i % 4], {pixel(random), pixel(random)});
  addParticle(3, a, all(), 1);
  for (unsigned int window : {0u, 1u}) {
    SCOPED_TRACE(window);
    TeloTrackFinderSettings settings;
    settings.crossingWindow = window;
    TeloTrackFinder f = finder(settings);
    const auto start = std::chrono::steady_clock::now();
    const auto tracks = f.find(table);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0]->timeStamp(), 1u);
    EXPECT_EQ(tracks[1]->timeStamp(), 3u);
    EXPECT_EQ(tracks[1]->getHits().size(), 4u);
    const TeloTrackFinderSummary& s = f.summary();
    EXPECT_EQ(s.crossings, 3u);
    EXPECT_EQ(s.skippedCrossings, 1u);
    EXPECT_EQ(s.skippedHits, 100000u);
    EXPECT_EQ(s.leftOverHits, 100000u);
  }
}

TEST_F(TrackFinderTest, ACrossingAtTheHitLimitIsStillSearched) {
  // Three particles: 12 hits in one crossing.
  std::mt19937 random(5);
  addParticles(7, 3, random);
  struct Case {
    unsigned int limit;
    std::size_t tracks;
    unsigned long long skipped;
  };
  for (const Case& c : std::vector<Case>{{12, 3, 0}, {11, 0, 1}, {4000, 3, 0}}) {
    SCOPED_TRACE(c.limit);
    TeloTrackFinderSettings settings;
    settings.maxCrossingHits = c.limit;
    TeloTrackFinder f = finder(settings);
    EXPECT_EQ(f.find(table).size(), c.tracks);
    EXPECT_EQ(f.summary().skippedCrossings, c.skipped);
    EXPECT_EQ(f.summary().skippedHits, c.skipped * 12);
  }
}

TEST_F(TrackFinderTest, CostPerParticleStaysBoundedUpToBusyCrossings) {
  // The same 2000 particles as 2000 crossings of one particle, ..., 2
  // crossings of 1000, on this fixture and on the telescope that telo
  // simulate describes by default (planes 50 mm apart, the sensor under
  // test third: its 150 mm long seeds within 10 mrad take some 180 hits of
  // the last plane at 1000 particles). A search that tried every seed and
  // built a track of every combination within the road took some 30 times
  // as long per particle at 1000 as at 1 there; this one below five.
  TeloSensor d1{1, 0.0, {0.0, 0.0}, 0.0};
  TeloSensor d2{2, 50.0, {0.0, 0.0}, M_PI / 2};
  TeloSensor d3{3, 100.0, {0.0, 0.0}, M_PI};
  TeloSensor d4{4, 150.0, {0.0, 0.0}, 0.0};
  struct Case {
    const char* name;
    std::vector<TeloSensor*> sensors;
    unsigned int sensorUnderTest;
  };
  const std::vector<Case> cases{{"fixture", all(), 4}, {"default", {&d1, &d2, &d3, &d4}, 3}};
  const std::size_t particles = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> perParticle;
    for (std::size_t perCrossing : {1u, 10u, 100u, 1000u}) {
      table = TeloHitTable(true, true);
      std::mt19937 random(11);
      for (std::size_t x = 0; x < particles / perCrossing; ++x)
        addParticles(static_cast<unsigned int>(x), perCrossing, random, c.sensors);
      TeloTrackFinder f(c.sensors, c.sensorUnderTest, kError, kError);
      perParticle.push_back(secondsToFind(f) / particles);
      // At 1000 particles in the beam spot some 5 % of the pixels fire, and
      // touching pixels of two particles form one cluster, which neither
      // particle's track takes: a third of them are lost there.
      EXPECT_GT(f.summary().tracks, particles * (perCrossing < 1000 ? 9 : 6) / 10) << perCrossing;
    }
    for (std::size_t k = 1; k < perParticle.size(); ++k)
      EXPECT_LT(perParticle[k], 8 * perParticle[0] + 2e-6) << "step " << k;
  }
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
    EXPECT_EQ(tracks[0]->clusterShapeOf(hit.first), (TeloClusterShape{2, 2, 1}));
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
  EXPECT_TRUE(single[0]->clusterShapes().empty());
}

// A pixel that fires twice among the searched rows, for two particles in one
// pixel or again in a neighbouring crossing of the window, is one pixel of
// its plane: one track takes both rows, and the search does not stop.
TEST_F(TrackFinderTest, APixelFiringTwiceIsOnePixelOfItsPlane) {
  const Line line{0.7, -1.2, 0.0005, -0.0003};
  struct Case {
    const char* name;
    unsigned int secondBx;
    unsigned int window;
  };
  const Case cases[] = {{"one crossing", 7, 0}, {"neighbouring crossing", 8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table = TeloHitTable(true, true);
    addParticle(7, line, all(), 0);
    addParticle(c.secondBx, line, all(), 1);
    TeloTrackFinderSettings settings;
    settings.crossingWindow = c.window;
    TeloTrackFinder f = finder(settings);
    const auto tracks = f.find(table);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]->getHits().size(), all().size());
    EXPECT_EQ(f.summary().leftOverHits, 0u);
  }
}

// A run without gaps between its crossings, handed over in pieces of any
// number of crossings, gives the tracks and counts of the whole table: with
// a crossing window, a particle whose hits lie in two neighbouring
// crossings makes one track only, of the first, however the pieces divide
// them, and a busy crossing stays skipped.
TEST_F(TrackFinderTest, ASearchInPiecesFindsWhatTheWholeTableGives) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> particles(0, 2);
  std::uniform_int_distribution<int> pixel(0, 167);
  std::uniform_real_distribution<double> across(-3.0, 3.0);
  for (unsigned int bx = 1; bx <= 30; ++bx) {
    for (int p = particles(random); p > 0; --p) {
      const Line line{across(random), across(random), 0.0, 0.0};
      try {
        for (TeloSensor* sensor : all()) pixelOf(*sensor, line);
      } catch (const std::exception&) {
        continue;  // through a dead area: another particle
      }
      // Its first two planes in this crossing, the rest in the next one.
      addParticle(bx, line, {&telescope.s1, &telescope.s2}, p);
      if (bx < 30) addParticle(bx + 1, line, {&telescope.s3, &telescope.s4}, p);
    }
    addParticles(bx, 1, random);
    addHit(bx, *all()[bx % 4], {pixel(random), pixel(random)});
    if (bx == 17)
      for (int i = 0; i < 40; ++i) addHit(bx, *all()[i % 4], {pixel(random), pixel(random)});
  }
  // Particles at bx + 1 were added after the crossing's own hits: the
  // table's crossings are its runs of one bx, so the rows are put in order.
  std::vector<TeloHitRecord> rows = table.hits();
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TeloHitRecord& a, const TeloHitRecord& b) { return a.bx < b.bx; });
  using Found =
      std::vector<std::pair<unsigned int, std::vector<std::pair<unsigned int, TeloPixelHit>>>>;
  const auto keep = [](Found& into) {
    return [&into](std::vector<std::unique_ptr<TeloTrack>>& tracks) {
      for (const auto& t : tracks) {
        std::vector<std::pair<unsigned int, TeloPixelHit>> hits;
        for (const auto& h : t->getHits()) hits.emplace_back(h.first->id(), h.second);
        std::sort(hits.begin(), hits.end());
        into.emplace_back(t->timeStamp(), hits);
      }
    };
  };
  for (unsigned int window : {0u, 1u, 2u}) {
    TeloTrackFinderSettings settings;
    settings.crossingWindow = window;
    settings.maxCrossingHits = 30;
    TeloHitTable whole(true, true);
    for (const TeloHitRecord& h : rows) whole.add(h);
    TeloTrackFinder wholeFinder = finder(settings);
    Found expected;
    wholeFinder.findEach(whole, keep(expected));
    const TeloTrackFinderSummary& w = wholeFinder.summary();
    ASSERT_EQ(w.skippedCrossings, 1u);
    // With a window, the particles split over two crossings make tracks too.
    ASSERT_GT(w.tracks, window == 0 ? 25u : 50u);
    TeloTrackFinder f = finder(settings);
    for (std::size_t crossingsPerPiece : {1u, 2u, 3u, 7u, 30u}) {
      SCOPED_TRACE("window " + std::to_string(window) + ", pieces of " +
                   std::to_string(crossingsPerPiece) + " crossings");
      Found found;
      std::size_t lastDone = 0;
      const auto progress = [&lastDone](std::size_t done, std::size_t total) {
        EXPECT_EQ(done, lastDone + 1);
        EXPECT_LE(done, total);
        lastDone = done;
      };
      TeloHitTable piece(true, true);
      std::size_t crossings = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0 && rows[i].bx != rows[i - 1].bx && ++crossings % crossingsPerPiece == 0) {
          f.findPiece(piece, keep(found), progress);
          piece = TeloHitTable(true, true);
        }
        piece.add(rows[i]);
      }
      f.findPiece(piece, keep(found), progress);
      f.finishPieces(keep(found), progress);
      EXPECT_EQ(lastDone, 30u);
      EXPECT_EQ(found, expected);
      const TeloTrackFinderSummary& s = f.summary();
      EXPECT_EQ(s.crossings, w.crossings);
      EXPECT_EQ(s.hits, w.hits);
      EXPECT_EQ(s.candidates, w.candidates);
      EXPECT_EQ(s.tracks, w.tracks);
      EXPECT_EQ(s.fourHitTracks, w.fourHitTracks);
      EXPECT_EQ(s.leftOverHits, w.leftOverHits);
      EXPECT_EQ(s.skippedCrossings, w.skippedCrossings);
      EXPECT_EQ(s.skippedHits, w.skippedHits);
      EXPECT_EQ(s.underTestHitTracks, w.underTestHitTracks);
    }
  }
}
