// Writes a small run around masked pixels into the track file named by the
// first argument: four sensors in line along the beam axis (ids 1-3 at z =
// 0, 10 and 20 mm, the sensor under test 4 at 30 mm, none shifted or
// turned), and tracks along the axis through one pixel of each sensor, the
// sensor under test hit at the same pixel (threshold 30). The tracks go
// through, by pixel (column, row) and count:
//   (60, 60) x 3; its neighbours (61, 60), (59, 59), (60, 61) x 1 each;
//   (62, 60), (60, 57), (30, 100) x 1 each, away from it;
//   (100, 20) x 2.
// Errors go to standard error with a non-zero exit.
#include <iostream>
#include <memory>
#include <vector>

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTrack.h"
#include "TeloTrackManager.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <track file>\n";
    return 2;
  }
  try {
    TeloSensor s1(1, 0.0, 0.0), s2(2, 10.0, 0.0), s3(3, 20.0, 0.0), dut(4, 30.0, 0.0);
    const std::vector<std::pair<TeloPixelHit, int>> crossings{
        {{60, 60}, 3}, {{61, 60}, 1}, {{59, 59}, 1},  {{60, 61}, 1},
        {{62, 60}, 1}, {{60, 57}, 1}, {{30, 100}, 1}, {{100, 20}, 2}};
    std::vector<std::unique_ptr<TeloTrack>> tracks;
    unsigned int bx = 0;
    for (const auto& crossing : crossings)
      for (int k = 0; k < crossing.second; ++k) {
        const TeloPixelHit p = crossing.first;
        tracks.push_back(std::make_unique<TeloTrack>(
            ++bx, TeloHitMap{{&s1, p}, {&s2, p}, {&s3, p}, {&dut, p}}, &dut, 30));
      }
    TeloTrackManager manager({&s1, &s2, &s3, &dut});
    for (const auto& track : tracks) manager.addTrack(track.get());
    manager.exportToRootFile(argv[1]);
  } catch (const TeloException& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
