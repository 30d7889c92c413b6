#ifndef TELO_APPS_UNDER_TEST_HITS_H
#define TELO_APPS_UNDER_TEST_HITS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TeloHitTableReader.h"
#include "TeloSensor.h"

class TeloClusterFinder;
class TeloEfficiencyMeasurement;
class TeloEfficiencyResults;
class TeloTelescope;
class TeloTrackFileEntries;

// The hits of the sensor under test in every bunch crossing of a run's hits
// table, as the track finding measures them: each crossing's pixels grouped
// into clusters (touching by a side or a corner, masked pixels left out),
// each cluster one global point (mm) at its position, with the sensor's
// geometry as given. They are what the accidental rate is sampled on.
//
// The table is read piece by piece of whole crossings (TeloHitTableReader)
// in step with the tracks of a track file reconstructed from it, so that a
// run of any length is held a piece at a time: the tracks name their
// crossing by its bx, which a counter that wraps gives to several
// crossings; the track finding writes them in crossing order, so each entry
// belongs to the first crossing of its bx at or after the crossing of the
// entry before it (and, where the table holds the thresholds, at the
// entry's threshold of the sensor under test).
class TeloUnderTestHits {
 public:
  // Opens the hits table file (named so in messages), whose sensors must
  // all be among ids, to read sensor's hits in pieces of at least pieceHits
  // hits, with the pixels that masks (a description, or null) masks of it
  // left out. Throws TeloException as TeloHitTable::readFile for a table
  // that cannot be read at all.
  TeloUnderTestHits(const std::string& file, const std::vector<unsigned int>& ids,
                    const TeloSensor& sensor, const TeloTelescope* masks,
                    std::size_t pieceHits = TeloHitTableReader::kDefaultPieceHits);
  virtual ~TeloUnderTestHits();

  TeloUnderTestHits(const TeloUnderTestHits&) = delete;
  TeloUnderTestHits& operator=(const TeloUnderTestHits&) = delete;

  // Reads the entries of a track file reconstructed from the table once in
  // order, each with the hits of its crossing, and adds the accidental
  // samples of every entry that measurement counts to results; then reads
  // the rest of the table. Throws std::runtime_error naming both files for
  // an entry whose bx no crossing at or after its predecessor's has (a
  // track file of another table), TeloException as TeloHitTable::readFile
  // for a record of the table that it refuses.
  void sampleEntries(TeloTrackFileEntries& entries, const std::string& trackFile,
                     const TeloEfficiencyMeasurement& measurement, TeloEfficiencyResults& results);
  // Crossings of the table read so far (all of it after sampleEntries).
  std::size_t crossings() const;

 private:
  // Reads the next piece's crossings in place of the last; false at the
  // table's end.
  bool readPiece();

  std::string myFile;
  const TeloSensor* mySensor;
  std::unique_ptr<TeloHitTableReader> myReader;
  std::unique_ptr<TeloClusterFinder> myClusterFinder;
  bool myHasThreshold;
  std::size_t myCrossingsBefore = 0;           // of the pieces before the one held
  std::vector<unsigned int> myThreshold;       // per crossing of the piece
  std::vector<unsigned int> myBx;              // per crossing of the piece
  std::vector<std::vector<TeloPoint>> myHits;  // per crossing of the piece
};

#endif
