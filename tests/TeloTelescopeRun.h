#ifndef TELO_TESTS_TELESCOPE_RUN_H
#define TELO_TESTS_TELESCOPE_RUN_H

// A telescope of six fine-pitch planes (ids 1-6) with two sensors under test
// of the built-in type between them (id 7 untilted, id 8 tilted by 30
// degrees about y), and straight tracks through it: the run that the
// telescope track file's tests and tools write.

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TeloSensor.h"
#include "TeloSensorType.h"
#include "TeloTestSupport.h"
#include "TeloTrack.h"

// The description of the run's telescope (TOML), as a track file stores it.
inline std::string telescopeRunDescription() {
  return "[[type]]\nname = \"fine\"\ncolumns = 1024\nrows = 512\npitch = [0.02, 0.02]\n"
         "thickness = 0.05\n\n"
         "[[sensor]]\nid = 1\nz = 0.0\ntype = \"fine\"\n\n"
         "[[sensor]]\nid = 2\nshift = [0.01, -0.005]\nz = 20.0\ntype = \"fine\"\nangle = 90.0\n\n"
         "[[sensor]]\nid = 3\nshift = [0.02, -0.01]\nz = 40.0\ntype = \"fine\"\n\n"
         "[[sensor]]\nid = 7\nz = 60.0\nrole = \"under-test\"\n\n"
         "[[sensor]]\nid = 8\nshift = [0.02, -0.01]\nz = 80.0\nrole = \"under-test\"\ntilt = [0.0, "
         "30.0]\n\n"
         "[[sensor]]\nid = 4\nshift = [0.03, -0.015]\nz = 100.0\ntype = \"fine\"\n\n"
         "[[sensor]]\nid = 5\nshift = [0.04, -0.02]\nz = 120.0\ntype = \"fine\"\nangle = 90.0\n\n"
         "[[sensor]]\nid = 6\nshift = [0.05, -0.025]\nz = 140.0\ntype = \"fine\"\n";
}

class TeloTelescopeRun {
 public:
  static constexpr double kPi = 3.14159265358979323846;
  static constexpr double kTiltY = 30.0 * kPi / 180.0;

  TeloTelescopeRun() {
    const TeloSensorType fine(fineSensorType());
    const double planeZ[] = {0, 20, 40, 100, 120, 140};
    for (unsigned int i = 0; i < 6; ++i) {
      const double phi = (i == 1 || i == 4) ? kPi / 2 : 0.0;
      // Small shifts, so that the alignment takes part in every conversion.
      const std::pair<double, double> shift(0.01 * i, -0.005 * i);
      myOwned.push_back(std::make_unique<TeloSensor>(i + 1, planeZ[i], shift, phi, fine));
    }
    myOwned.push_back(std::make_unique<TeloSensor>(7, 60.0, 0.0));
    myOwned.push_back(std::make_unique<TeloSensor>(8, 80.0, std::make_pair(0.02, -0.01), 0.0));
    myOwned.back()->setTilt({0.0, kTiltY});
    for (const auto& s : myOwned) mySensors.push_back(s.get());
  }

  const std::vector<TeloSensor*>& sensors() const { return mySensors; }
  TeloSensor* sensor(unsigned int id) const { return mySensors[id - 1]; }
  static std::vector<unsigned int> underTestIds() { return {7, 8}; }

  // count tracks at bunch crossings 0, 1, ...: straight lines within the
  // sensors under test, each plane's hit the pixel the line crosses. Every
  // third track measures its planes by a cluster (its crossing point, two
  // pixels wide), every fifth misses sensor 8, and the thresholds cycle.
  std::vector<std::unique_ptr<TeloTrack>> tracks(unsigned int count, unsigned int seed = 7) const {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> place(-1.5, 1.5), slope(-0.004, 0.004);
    std::vector<std::unique_ptr<TeloTrack>> tracks;
    while (tracks.size() < count) {
      const double a = place(random), b = slope(random), c = place(random), d = slope(random);
      TeloHitMap hits;
      std::vector<std::pair<TeloSensor*, TeloPoint>> clusters;
      const unsigned int index = static_cast<unsigned int>(tracks.size());
      for (TeloSensor* s : mySensors) {
        if (s->id() == 8 && index % 5 == 4) continue;
        const TeloPoint3 crossing = s->crossing(a, b, c, d);
        TeloPixelHit pixel;
        TeloPoint offset;
        if (!s->findPixel(TeloPoint(crossing.x, crossing.y), pixel, offset)) break;
        hits[s] = pixel;
        const TeloPoint3 local = s->globalToLocal(crossing);
        if (index % 3 == 0) clusters.emplace_back(s, TeloPoint(local.x, local.y));
      }
      if (hits.size() + (index % 5 == 4 ? 1 : 0) != mySensors.size()) continue;  // off a sensor
      auto track = std::make_unique<TeloTrack>(index, std::move(hits), sensor(7), 100 + index % 7);
      for (const auto& cluster : clusters) {
        track->setLocalPosition(cluster.first, cluster.second);
        track->setClusterShape(cluster.first, TeloClusterShape{2, 2, 1});
      }
      track->setTrackError({0.006, 0.0065});
      tracks.push_back(std::move(track));
    }
    return tracks;
  }

 private:
  std::vector<std::unique_ptr<TeloSensor>> myOwned;
  std::vector<TeloSensor*> mySensors;
};

// The tracks as the writer's list takes them.
inline std::vector<const TeloTrack*> constPointersOf(
    const std::vector<std::unique_ptr<TeloTrack>>& tracks) {
  std::vector<const TeloTrack*> raw;
  for (const auto& t : tracks) raw.push_back(t.get());
  return raw;
}

#endif
