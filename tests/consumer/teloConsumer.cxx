// Links the installed library and uses it the way an analysis program does.
#include <TeloException.h>
#include <TeloSensor.h>

#include <iostream>

int main() {
  TeloSensor sensor(7, 12.5, {0.1, -0.2}, 0.0);
  TeloPoint centre;
  sensor.convertHitToPhysical({84, 84}, centre);
  TeloPixelHit back;
  sensor.convertPhysicalToHit(centre, back);
  std::cout << sensor << " pixel (84, 84) -> " << centre.first << ", " << centre.second << "\n";
  return back == TeloPixelHit(84, 84) ? 0 : 1;
}
