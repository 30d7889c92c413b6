#ifndef TELO_APPS_UNDER_TEST_HITS_H
#define TELO_APPS_UNDER_TEST_HITS_H

#include <string>
#include <unordered_map>
#include <vector>

#include "TeloSensor.h"

class TeloHitTable;
class TeloTelescope;

// The hits of the sensor under test in every bunch crossing of a run's hits
// table, as the track finding measures them: each crossing's pixels grouped
// into clusters (touching by a side or a corner, masked pixels left out),
// each cluster one global point (mm) at its position, with the sensor's
// geometry as given. They are what the accidental rate is sampled on.
class TeloUnderTestHits {
 public:
  // The clusters of sensor's hits in table (shown in messages as file),
  // with the pixels that masks (a description, or null) masks of it left
  // out. Tracks name their crossing by its bx and the threshold of the
  // sensor under test: a table in which one bx makes several crossings (a
  // counter that wrapped) names them by both, and one in which a bx makes
  // several crossings at one threshold is refused (std::runtime_error).
  TeloUnderTestHits(const TeloHitTable& table, const TeloSensor& sensor, const TeloTelescope* masks,
                    const std::string& file);

  // The hits of the crossing of bx (at threshold, where the table needs
  // it), none for a crossing without any.
  const std::vector<TeloPoint>& at(unsigned int bx, unsigned int threshold) const;
  // Crossings of the table.
  std::size_t crossings() const;

 private:
  // By threshold * 2^32 + bx.
  std::unordered_map<unsigned long long, std::vector<TeloPoint>> myHits;
  bool myByThreshold = false;
  std::vector<TeloPoint> myNone;
  std::size_t myCrossings = 0;
};

#endif
