#ifndef TELO_TESTS_FIXTURE_H
#define TELO_TESTS_FIXTURE_H

// A tiny telescope shared by the track, manager and track-file tests:
// four sensors at z = 0, 10, 20 and 30 mm with ids 1-4. Sensor 3 is turned
// by pi/2 and shifted; sensor 4 is the sensor under test.

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTrack.h"

struct TeloFixtureTelescope {
  TeloSensor s1{1, 0.0, {0.0, 0.0}, 0.0};
  TeloSensor s2{2, 10.0, {0.0, 0.0}, 0.0};
  TeloSensor s3{3, 20.0, {0.1, -0.2}, M_PI / 2};
  TeloSensor s4{4, 30.0, {-0.05, 0.03}, 0.0};

  std::vector<TeloSensor*> sensors() { return {&s1, &s2, &s3, &s4}; }

  // Track with the given pixel on each of the four sensors; s4 is the
  // fourth sensor at threshold 20.
  std::unique_ptr<TeloTrack> fourHitTrack(unsigned int bx, TeloPixelHit p1, TeloPixelHit p2,
                                          TeloPixelHit p3, TeloPixelHit p4) {
    TeloHitMap hits{{&s1, p1}, {&s2, p2}, {&s3, p3}, {&s4, p4}};
    return std::make_unique<TeloTrack>(bx, hits, &s4, 20);
  }

  // Track on s1, s2 and s3 only; s4 (which missed) is still the fourth
  // sensor.
  std::unique_ptr<TeloTrack> threeHitTrack(unsigned int bx, TeloPixelHit p1, TeloPixelHit p2,
                                           TeloPixelHit p3) {
    TeloHitMap hits{{&s1, p1}, {&s2, p2}, {&s3, p3}};
    return std::make_unique<TeloTrack>(bx, hits, &s4, 30);
  }

  // A small run of six tracks: three four-hit tracks, two three-hit tracks
  // that s4 missed, and one three-hit track (on s1, s2 and s4) without a
  // fourth sensor. The hits scatter around a line, so that fits, chi-squares
  // and residuals are all non-trivial.
  std::vector<std::unique_ptr<TeloTrack>> run() {
    std::vector<std::unique_ptr<TeloTrack>> tracks;
    tracks.push_back(fourHitTrack(100, {10, 20}, {12, 23}, {150, 31}, {15, 25}));
    tracks.push_back(threeHitTrack(101, {40, 50}, {42, 52}, {100, 121}));
    tracks.push_back(fourHitTrack(102, {80, 90}, {81, 92}, {60, 100}, {84, 93}));
    TeloHitMap noFourth{{&s1, {120, 140}}, {&s2, {121, 138}}, {&s4, {125, 137}}};
    tracks.push_back(std::make_unique<TeloTrack>(103, noFourth, nullptr, 0));
    tracks.push_back(fourHitTrack(104, {160, 5}, {161, 7}, {10, 140}, {163, 11}));
    tracks.push_back(threeHitTrack(8191, {0, 167}, {3, 160}, {167, 0}));
    return tracks;
  }

  // The small run with clusters of several pixels on four of its hits, the
  // sensor under test's among them, each at a point off its seed pixel's
  // centre: track 0 on s1 (3 pixels over 2 columns and 2 rows, moved by
  // (0.02, -0.015) mm) and on s4 (2 pixels, 1 column, 2 rows, (0, 0.025)),
  // track 2 on s3 (2 pixels, 2 columns, 1 row, (-0.075, 0)) and track 4 on
  // s2 (4 pixels, 2 columns, 3 rows, (0.0375, 0.1)).
  std::vector<std::unique_ptr<TeloTrack>> clusterRun() {
    std::vector<std::unique_ptr<TeloTrack>> tracks = run();
    const auto give = [](TeloTrack& track, TeloSensor& s, TeloClusterShape shape,
                         TeloPoint offset) {
      TeloPoint centre;
      s.convertHitToLocal(track.getHits().at(&s), centre);
      track.setLocalPosition(&s, {centre.first + offset.first, centre.second + offset.second});
      track.setClusterShape(&s, shape);
    };
    give(*tracks[0], s1, {3, 2, 2}, {0.02, -0.015});
    give(*tracks[0], s4, {2, 1, 2}, {0.0, 0.025});
    give(*tracks[2], s3, {2, 2, 1}, {-0.075, 0.0});  // as far as two columns reach
    give(*tracks[4], s2, {4, 2, 3}, {0.0375, 0.1});
    return tracks;
  }

  // The small run repeated: copy c (from 0) has its bx raised by 10000 c and
  // every pixel moved by c % 5 towards the middle of the sensor, so that
  // neighbouring copies differ in every value. Long enough, it takes the
  // export and the import through many batches.
  std::vector<std::unique_ptr<TeloTrack>> run(std::size_t copies) {
    const std::vector<std::unique_ptr<TeloTrack>> model = run();
    std::vector<std::unique_ptr<TeloTrack>> tracks;
    for (std::size_t c = 0; c < copies; ++c) {
      const int shift = static_cast<int>(c % 5);
      const auto inward = [shift](int pixel) { return pixel < 84 ? pixel + shift : pixel - shift; };
      for (const auto& m : model) {
        TeloHitMap hits;
        for (const auto& hit : m->getHits())
          hits[hit.first] = {inward(hit.second.first), inward(hit.second.second)};
        tracks.push_back(
            std::make_unique<TeloTrack>(m->timeStamp() + 10000 * static_cast<unsigned int>(c), hits,
                                        m->fourthSensor(), m->fourthSensorThresh()));
      }
    }
    return tracks;
  }
};

// Sets the alignment of s so that the centre of pixel lands on the global
// point target (mm), up to rounding; s keeps its z and angle.
inline void aimPixelAt(TeloSensor& s, TeloPixelHit pixel, TeloPoint target) {
  s.setAlignment({0.0, 0.0});
  TeloPoint centre;
  s.convertHitToPhysical(pixel, centre);
  s.setAlignment({target.first - centre.first, target.second - centre.second});
}

// Text of the TeloException that f throws, or "no TeloException" when it
// throws none.
inline std::string teloErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const TeloException& e) {
    return e.what();
  }
  return "no TeloException";
}

// Everything that f writes to std::cout, which it hides from the test log.
inline std::string teloCoutOf(const std::function<void()>& f) {
  struct Capture {
    std::ostringstream text;
    std::streambuf* original = std::cout.rdbuf(text.rdbuf());
    ~Capture() { std::cout.rdbuf(original); }
  } capture;
  f();
  return capture.text.str();
}

// A fresh, empty directory under the system temp dir, unique per call, so
// that tests running in parallel never share a file.
inline std::string teloTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/telo-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return std::string(buffer.data());
}

#endif
