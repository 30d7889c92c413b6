// The fake tracks of a run estimated by mixing bunch crossings: the search
// again with one inner telescope plane's hits taken from another crossing.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "TeloHitTable.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTrack.h"
#include "TeloTrackFinder.h"
#include "analysis/TeloFakeEstimate.h"

namespace {

TeloSensorDescription plane(unsigned int id, double z, TeloSensorRole role) {
  return {id, z, 0.0, {0.0, 0.0}, role, {0.0144, 0.0144}};
}

// Telescope planes 1, 2 and 4 at z 0, 50 and 150 mm, neither turned nor
// shifted, the sensor under test 3 at 100 mm.
TeloTelescope telescope() {
  return TeloTelescope(
      {plane(1, 0.0, TeloSensorRole::kTelescope), plane(2, 50.0, TeloSensorRole::kTelescope),
       plane(3, 100.0, TeloSensorRole::kUnderTest), plane(4, 150.0, TeloSensorRole::kTelescope)});
}

// One particle along the beam axis per crossing k (bx k), through the pixel
// (columns[k], 80) of every sensor.
TeloHitTable particlesAt(const std::vector<int>& columns) {
  TeloHitTable table;
  for (unsigned int k = 0; k < columns.size(); ++k)
    for (unsigned int sensor : {1u, 2u, 3u, 4u}) table.add({k, sensor, columns[k], 80, 0, -1});
  return table;
}

TeloFakeEstimate estimateOf(const TeloHitTable& hits,
                            std::vector<std::unique_ptr<TeloTrack>>* mixed = nullptr) {
  const TeloTelescope t = telescope();
  const auto owned = t.makeSensors();
  std::vector<TeloSensor*> sensors;
  for (const auto& s : owned) sensors.push_back(s.get());
  TeloTrackFinder finder(sensors, t);
  const std::vector<std::unique_ptr<TeloTrack>> found = finder.find(hits);
  const auto keep = [mixed](std::vector<std::unique_ptr<TeloTrack>>& tracks) {
    for (auto& track : tracks) mixed->push_back(std::move(track));
  };
  return teloEstimateFakes(
      hits, t, sensors, TeloTrackFinderSettings(), found.size(),
      mixed ? keep : std::function<void(std::vector<std::unique_ptr<TeloTrack>>&)>());
}

}  // namespace

// Particles of neighbouring crossings far apart leave no combination once
// mixed; at one place, each crossing's outer hits meet the next one's inner
// hit, a fake in every crossing. The next crossing of the last is the first.
TEST(TeloFakeEstimate, CountsTheTracksOfCrossingsMixedOnTheSecondPlane) {
  const struct {
    std::vector<int> columns;
    unsigned long long fakes;
  } cases[] = {
      {{20, 60, 100, 140}, 0},
      {{60, 60, 60, 60}, 4},
      {{60, 60, 100, 140}, 1},  // only crossing 0 takes crossing 1's hit
      {{60, 100, 140, 60}, 1},  // only crossing 3 takes crossing 0's hit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns[0]) + " " + std::to_string(c.columns[1]));
    const TeloFakeEstimate e = estimateOf(particlesAt(c.columns));
    EXPECT_TRUE(e.estimated);
    EXPECT_EQ(e.mixedPlane, 2u);
    EXPECT_EQ(e.crossings, c.columns.size());
    EXPECT_EQ(e.tracks, 4u);
    EXPECT_EQ(e.fakes, c.fakes);
    EXPECT_DOUBLE_EQ(e.fraction(), c.fakes / 4.0);
  }
}

// The tracks of the mixed crossings are handed over with the crossing's own
// bx; the summary line says what was mixed.
TEST(TeloFakeEstimate, HandsOverTheMixedTracksAndSaysWhatItMixed) {
  std::vector<std::unique_ptr<TeloTrack>> mixed;
  const TeloFakeEstimate e = estimateOf(particlesAt({60, 60, 100, 140}), &mixed);
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0]->timeStamp(), 0u);
  EXPECT_EQ(e.text(),
            "25.0 % (1 of 4 tracks in 4 crossings mixed with plane 2's hits of other crossings)");
  const TeloFakeEstimate one = estimateOf(particlesAt({60}));
  EXPECT_FALSE(one.estimated);
  EXPECT_TRUE(std::isnan(one.fraction()));
  EXPECT_EQ(one.text(), "not estimated (a run of one bunch crossing cannot be mixed)");
}
