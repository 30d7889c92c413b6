// The noisy-pixel finder: what it counts, and which pixels it finds in a run
// of the test's own making (a Gaussian beam, uniform noise and noisy pixels
// planted where they are hardest to tell: in the beam's core, on the edges
// of the matrix, next to the dead band).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "TeloHitTable.h"
#include "TeloNoisyPixelFinder.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"

namespace {

constexpr int kColumns = TeloSensor::kColumns;
constexpr int kRows = TeloSensor::kRows;

// A pixel planted to fire in a fraction of the crossings.
struct Planted {
  TeloPixelHit pixel;
  double frequency;
};

// A beam test on sensors 7 and 9: in each crossing a Poisson number of
// particles from a Gaussian spot (in pixels: centre (110, 60), widths 15 and
// 12, so that its core fires in about 1.8 % of the crossings at 20 particles
// per crossing), each firing one pixel of each sensor; uniform noise of 1e-4
// per pixel and crossing; and the planted pixels of sensor 9.
struct BeamRun {
  unsigned long crossings = 20000;
  double particlesPerCrossing = 20.0;
  double noise = 1e-4;
  std::vector<Planted> planted;
  unsigned int seed = 2027;

  TeloHitTable table() const {
    std::mt19937_64 random(seed);
    std::poisson_distribution<int> particles(particlesPerCrossing);
    std::poisson_distribution<int> noiseHits(noise * kColumns * kRows);
    std::normal_distribution<double> column(110.0, 15.0);
    std::normal_distribution<double> row(60.0, 12.0);
    std::uniform_int_distribution<int> anyColumn(0, kColumns - 1);
    std::uniform_int_distribution<int> anyRow(0, kRows - 1);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    TeloHitTable hits;
    for (unsigned long k = 0; k < crossings; ++k) {
      const unsigned int bx = static_cast<unsigned int>(k % 8192);
      auto add = [&](unsigned int sensor, int c, int r) {
        if (c >= 0 && c < kColumns && r >= 0 && r < kRows) hits.add({bx, sensor, c, r, 0, -1});
      };
      for (int p = particles(random); p > 0; --p) {
        const int c = static_cast<int>(std::lround(column(random)));
        const int r = static_cast<int>(std::lround(row(random)));
        add(7, c, r);
        add(9, c, r);
      }
      for (unsigned int sensor : {7u, 9u})
        for (int n = noiseHits(random); n > 0; --n) add(sensor, anyColumn(random), anyRow(random));
      for (const Planted& p : planted)
        if (uniform(random) < p.frequency) add(9, p.pixel.first, p.pixel.second);
    }
    return hits;
  }
};

// The planted pixels: always firing in the corner, on the right edge next to
// the dead band, in the beam's centre and as a touching pair; at a few per
// cent in the beam's core, on the first row above the band, in the far
// corner and in the open.
const std::vector<Planted> kPlanted{{{0, 0}, 1.0},    {{167, 83}, 1.0},   {{110, 60}, 1.0},
                                    {{50, 140}, 1.0}, {{51, 140}, 1.0},   {{112, 58}, 0.10},
                                    {{3, 84}, 0.03},  {{167, 167}, 0.02}, {{20, 100}, 0.04}};

std::vector<TeloPixelHit> pixelsOf(const TeloNoisySensor& sensor) {
  std::vector<TeloPixelHit> pixels;
  for (const TeloNoisyPixel& p : sensor.pixels) pixels.emplace_back(p.column, p.row);
  return pixels;
}

std::vector<TeloPixelHit> sorted(std::vector<TeloPixelHit> pixels) {
  std::sort(pixels.begin(), pixels.end());
  return pixels;
}

std::vector<TeloPixelHit> plantedPixels(double minFrequency = 0.0, double maxFrequency = 1.0) {
  std::vector<TeloPixelHit> pixels;
  for (const Planted& p : kPlanted)
    if (p.frequency >= minFrequency && p.frequency <= maxFrequency) pixels.push_back(p.pixel);
  return sorted(pixels);
}

// The run every case of the planted pixels counts, made once.
const TeloHitTable& plantedRun() {
  static const TeloHitTable table = [] {
    BeamRun run;
    run.planted = kPlanted;
    return run.table();
  }();
  return table;
}

std::vector<TeloNoisySensor> findIn(const TeloHitTable& table, TeloNoisyPixelSettings settings) {
  TeloNoisyPixelFinder finder({7, 9}, settings);
  finder.count(table);
  return finder.find();
}

}  // namespace

// ---- Counting ----

TEST(NoisyPixelFinder, CountsAPixelOncePerCrossingAndEachTableFromANewCrossing) {
  TeloHitTable first;
  // Crossing bx 5 holds pixel (3, 4) twice; bx 6 once more; bx 5 again is a new crossing.
  for (unsigned int bx : {5u, 5u, 6u, 5u}) first.add({bx, 1, 3, 4, 0, -1});
  first.add({5, 2, 3, 4, 0, -1});
  TeloHitTable second;  // the same bx as the first table's last: still a crossing of its own
  second.add({5, 1, 3, 4, 0, -1});
  second.add({5, 1, 3, 4, 0, -1});
  TeloNoisyPixelFinder finder({1, 2});
  finder.count(first);
  EXPECT_EQ(finder.crossings(), 3u);
  EXPECT_EQ(finder.firings(1, 3, 4), 3u);
  EXPECT_EQ(finder.firings(2, 3, 4), 1u);
  finder.count(second);
  EXPECT_EQ(finder.crossings(), 4u);
  EXPECT_EQ(finder.firings(1, 3, 4), 4u);
  EXPECT_EQ(finder.firings(1, 4, 3), 0u);

  TeloHitTable stranger;  // a sensor not counted for, after a good hit: nothing is counted
  stranger.add({9, 1, 3, 4, 0, -1});
  stranger.add({9, 8, 3, 4, 0, -1});
  EXPECT_THROW(finder.count(stranger), TeloException);
  EXPECT_EQ(finder.crossings(), 4u);
  EXPECT_EQ(finder.firings(1, 3, 4), 4u);
  EXPECT_THROW(finder.firings(8, 3, 4), TeloException);
  EXPECT_THROW(finder.firings(1, 168, 0), TeloException);
  EXPECT_TRUE(TeloNoisyPixelFinder({1}).find().front().pixels.empty());
}

TEST(NoisyPixelFinder, RefusesSettingsOutsideTheirBoundsAndBadSensorLists) {
  struct Case {
    const char* what;
    TeloNoisyPixelSettings settings;
    std::vector<unsigned int> ids;
    std::string message;
  };
  const std::vector<Case> cases{
      {"frequency 0", {0.0, 5.0, 3, 10}, {1}, "the smallest firing frequency 0 is not above 0"},
      {"frequency above 1", {1.5, 5.0, 3, 10}, {1}, "the smallest firing frequency 1.5 is not"},
      {"frequency nan", {std::nan(""), 5.0, 3, 10}, {1}, "the smallest firing frequency nan"},
      {"ratio below 1", {0.01, 0.5, 3, 10}, {1}, "the smallest ratio to the neighbourhood 0.5"},
      {"ratio inf", {0.01, HUGE_VAL, 3, 10}, {1}, "the smallest ratio to the neighbourhood inf"},
      {"radius 0", {0.01, 5.0, 0, 10}, {1}, "the neighbourhood radius 0 is not from 1 to 20"},
      {"radius 21", {0.01, 5.0, 21, 10}, {1}, "the neighbourhood radius 21 is not from 1 to 20"},
      {"no firings", {0.01, 5.0, 3, 0}, {1}, "the smallest number of firings must be at least 1"},
      {"no sensors", {}, {}, "no sensors to count for"},
      {"a repeated sensor", {}, {4, 2, 4}, "sensor 4 is named twice"},
  };
  for (const Case& c : cases) {
    try {
      TeloNoisyPixelFinder finder(c.ids, c.settings);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const TeloException& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

// ---- Finding ----

TEST(NoisyPixelFinder, FindsExactlyThePlantedPixelsAndNoneOfTheBeam) {
  const std::vector<TeloNoisySensor> found = findIn(plantedRun(), {});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].sensorId, 7u);
  EXPECT_TRUE(found[0].pixels.empty()) << "the beam alone gives no noisy pixel";
  EXPECT_EQ(found[1].sensorId, 9u);
  EXPECT_EQ(pixelsOf(found[1]), plantedPixels()) << "in (column, row) order";

  // Each pixel's numbers: its firings over the crossings, and the beam's
  // core under the one at 10 % (about 1.8 % of 20000 crossings around it).
  TeloNoisyPixelFinder finder({7, 9});
  finder.count(plantedRun());
  for (const TeloNoisyPixel& p : found[1].pixels) {
    EXPECT_EQ(p.firings, finder.firings(9, p.column, p.row));
    EXPECT_DOUBLE_EQ(p.frequency, p.firings / 20000.0);
    if (p.column == 112 && p.row == 58) {
      EXPECT_NEAR(p.localMedian, 20000 * 0.018, 60.0);
      EXPECT_NEAR(p.frequency, 0.10 + 0.018, 0.01);
    }
    if (p.column == 0 && p.row == 0) {
      EXPECT_EQ(p.firings, 20000u);
    }
  }
}

TEST(NoisyPixelFinder, EachCutLeavesOutWhatItSays) {
  struct Case {
    const char* what;
    TeloNoisyPixelSettings settings;
    std::vector<TeloPixelHit> expected;  // of sensor 9; sensor 7 then has none
  };
  const std::vector<Case> cases{
      {"only the always firing ones at a frequency of 1", {1.0, 5.0, 3, 10}, plantedPixels(1.0)},
      {"those at 3 % and more", {0.025, 5.0, 3, 10}, plantedPixels(0.03)},
      {"the core's 10 % one is under 8 times its neighbours",
       {0.01, 8.0, 3, 10},
       [] {
         std::vector<TeloPixelHit> p = plantedPixels();
         p.erase(std::find(p.begin(), p.end(), TeloPixelHit{112, 58}));
         return p;
       }()},
      {"a neighbourhood of one pixel on each side", {0.01, 5.0, 1, 10}, plantedPixels()},
      {"a neighbourhood of 20 pixels on each side", {0.01, 5.0, 20, 10}, plantedPixels()},
      {"more firings than the 2 % one has", {0.01, 5.0, 3, 500}, plantedPixels(0.03)},
  };
  for (const Case& c : cases) {
    const std::vector<TeloNoisySensor> found = findIn(plantedRun(), c.settings);
    EXPECT_TRUE(found[0].pixels.empty()) << c.what;
    EXPECT_EQ(pixelsOf(found[1]), c.expected) << c.what;
  }
}

TEST(NoisyPixelFinder, TheLocalCutIsWhatKeepsTheBeamsCoreOut) {
  // Without the local cut (a ratio of 1) the core of the beam, above 1 %, is
  // flagged on both sensors; with it, none of it.
  TeloNoisyPixelSettings noLocalCut;
  noLocalCut.minLocalRatio = 1.0;
  const std::vector<TeloNoisySensor> found = findIn(plantedRun(), noLocalCut);
  EXPECT_GT(found[0].pixels.size(), 20u);
  for (const TeloNoisyPixel& p : found[0].pixels) {
    EXPECT_NEAR(p.column, 110, 40);
    EXPECT_NEAR(p.row, 60, 30);
  }
  EXPECT_TRUE(findIn(plantedRun(), {}).front().pixels.empty());
}

TEST(NoisyPixelFinder, FewCrossingsNeedEnoughFirings) {
  // 50 crossings of a pixel firing in every one: noisy only with the smallest
  // number of firings at most 50.
  BeamRun run;
  run.crossings = 50;
  run.seed = 11;
  run.planted = {{{30, 30}, 1.0}};
  const TeloHitTable table = run.table();
  const std::vector<TeloPixelHit> alone{{30, 30}};
  EXPECT_EQ(pixelsOf(findIn(table, {}).back()), alone);
  EXPECT_EQ(pixelsOf(findIn(table, {0.01, 5.0, 3, 50}).back()), alone);
  EXPECT_TRUE(findIn(table, {0.01, 5.0, 3, 51}).back().pixels.empty());
}

TEST(NoisyPixelFinder, NewMasksLeaveOutWhatTheTelescopeMasksAlready) {
  const std::vector<TeloSensorDescription> sensors{
      {7, 0.0, 0.0, {0.0, 0.0}, TeloSensorRole::kTelescope, {0.01, 0.01}},
      {9, 10.0, 0.0, {0.0, 0.0}, TeloSensorRole::kUnderTest, {0.01, 0.01}}};
  const TeloTelescope telescope(sensors, {{9, {{0, 0}}, {51}, {}}});
  const std::vector<TeloNoisySensor> noisy{
      {7, {}}, {9, {{0, 0, 10, 1.0, 0.0}, {50, 140, 10, 1.0, 0.0}, {51, 140, 10, 1.0, 0.0}}}};
  const std::vector<TeloPixelMask> masks = TeloNoisyPixelFinder::newMasks(noisy, telescope);
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(masks[0].sensorId, 9u);
  EXPECT_EQ(masks[0].pixels, (std::vector<TeloPixelHit>{{50, 140}}));
  EXPECT_TRUE(masks[0].columns.empty());
  EXPECT_TRUE(masks[0].rows.empty());
  EXPECT_TRUE(TeloNoisyPixelFinder::newMasks({{9, {{0, 0, 10, 1.0, 0.0}}}}, telescope).empty());
}
