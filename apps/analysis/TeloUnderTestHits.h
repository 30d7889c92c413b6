#ifndef TELO_APPS_UNDER_TEST_HITS_H
#define TELO_APPS_UNDER_TEST_HITS_H

#include <cstdint>
#include <string>
#include <vector>

#include "TeloSensor.h"

class TeloHitTable;
class TeloTelescope;
class TeloTrackFileEntries;

// The hits of the sensor under test in every bunch crossing of a run's hits
// table, as the track finding measures them: each crossing's pixels grouped
// into clusters (touching by a side or a corner, masked pixels left out),
// each cluster one global point (mm) at its position, with the sensor's
// geometry as given. They are what the accidental rate is sampled on.
//
// The tracks of a track file name their crossing by its bx, which a counter
// that wraps gives to several crossings; the track finding writes them in
// crossing order, so each entry belongs to the first crossing of its bx at
// or after the crossing of the entry before it (and, where the table holds
// the thresholds, at the entry's threshold of the sensor under test).
class TeloUnderTestHits {
 public:
  // The clusters of sensor's hits in table (named file in messages), with
  // the pixels that masks (a description, or null) masks of it left out.
  TeloUnderTestHits(const TeloHitTable& table, const TeloSensor& sensor, const TeloTelescope* masks,
                    std::string file);

  // Finds the crossing of every entry of a track file reconstructed from
  // the table, reading it once in order; throws std::runtime_error naming
  // both files for an entry whose bx no crossing at or after its
  // predecessor's has (a track file of another table).
  void matchEntries(TeloTrackFileEntries& entries, const std::string& trackFile);
  // The hits of the crossing of entry (of the entries matched), none for a
  // crossing without any.
  const std::vector<TeloPoint>& ofEntry(std::size_t entry) const;
  // Crossings of the table.
  std::size_t crossings() const;

 private:
  std::string myFile;
  unsigned int mySensorId;
  bool myHasThreshold;
  std::vector<unsigned int> myThreshold;         // per crossing
  std::vector<unsigned int> myBx;                // per crossing
  std::vector<std::vector<TeloPoint>> myHits;    // per crossing
  std::vector<std::uint32_t> myCrossingOfEntry;  // per entry matched
};

#endif
