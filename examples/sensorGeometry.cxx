// Four sensors of a telescope: where their pixels lie in the telescope
// frame, and which points of that frame they cannot see.
//
// Every sensor has the same 168 x 168 pixel matrix (0.05 mm pitch, four
// regions of 42 columns with 0.25 mm gaps between them and a dead band
// across the middle). Sensors differ in their z position along the beam,
// their angle about it and an alignment shift in x and y.
#include <cmath>
#include <iostream>
#include <utility>
#include <vector>

#include "Operators.h"
#include "TeloException.h"
#include "TeloSensor.h"

int main() {
  // id, z (mm), alignment shift (mm), angle (rad)
  TeloSensor upstream(1, 0.0, {0.0, 0.0}, 0.0);
  TeloSensor second(2, 25.0, {0.12, -0.05}, 0.0);
  TeloSensor turned(3, 50.0, {-0.08, 0.10}, M_PI / 2);
  TeloSensor underTest(4, 80.0, {0.02, 0.03}, M_PI / 4);
  const std::vector<TeloSensor*> telescope = {&upstream, &second, &turned, &underTest};

  std::cout << "The telescope:\n";
  for (const TeloSensor* sensor : telescope) std::cout << "  " << *sensor << "\n";

  // A pixel centre in the telescope frame, and back to its pixel.
  const std::vector<TeloPixelHit> pixels = {{0, 0}, {41, 83}, {84, 84}, {167, 167}};
  std::cout << "\nPixel centres in the telescope frame (mm), and back:\n";
  for (const TeloSensor* sensor : telescope)
    for (const TeloPixelHit& pixel : pixels) {
      TeloPoint global;
      sensor->convertHitToPhysical(pixel, global);
      TeloPixelHit back;
      sensor->convertPhysicalToHit(global, back);
      std::cout << "  sensor " << sensor->id() << "  pixel " << pixel << " (region "
                << sensor->decodeRegion(pixel) << ") -> " << global << " -> pixel " << back << "\n";
    }

  // Region gaps, the central band and the outside of the matrix are dead;
  // the dead area moves with the sensor.
  const std::vector<TeloPoint> points = {{1.0, 1.0},  {0.1, 0.5}, {1.0, 0.0},
                                         {-2.2, 2.0}, {4.8, 1.0}, {0.3, -3.0}};
  std::cout << "\nDead-area verdicts:\n";
  for (const TeloPoint& point : points) {
    std::cout << "  " << point << ":";
    for (const TeloSensor* sensor : telescope)
      std::cout << "  sensor " << sensor->id() << (sensor->isDeadArea(point) ? " dead" : " live");
    std::cout << "\n";
  }

  // A dead point has no pixel.
  try {
    TeloPixelHit pixel;
    upstream.convertPhysicalToHit({0.1, 0.5}, pixel);
  } catch (const TeloException& e) {
    std::cout << "\nsensor 1: " << e.what() << "\n";
  }
  return 0;
}
