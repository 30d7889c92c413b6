#ifndef TELO_HIT_TABLE_READER_H
#define TELO_HIT_TABLE_READER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "TeloHitTable.h"

// Reads a hits table (the files TeloHitTable::readFile reads, with its
// checks and refusals) piece by piece, so that a run of any length is held
// a piece at a time: each piece holds whole bunch crossings, in the file's
// order, and ends once it holds at least pieceHits hits, at the first end
// of a crossing where no crossing window reaches across (with a window of
// N, no crossing before the end lies within N crossings and N in bx of one
// after it), so that a track finder with that window finds in the pieces
// one after another what it finds in the whole table. A run in which every
// crossing lies within the window of the next has no such end and comes as
// one piece. A CSV table is read whole as text (at most 1 GiB) and parsed
// piece by piece; a ROOT table is read in a child process as
// TeloHitTable::readFile reads it, the child waiting while the caller works
// on a piece.
class TeloHitTableReader {
 public:
  // The hits a piece holds at least, unless the table ends before.
  static constexpr std::size_t kDefaultPieceHits = std::size_t(1) << 18;

  // Opens fileName (CSV by its ".csv" ending, a ROOT file otherwise), whose
  // sensors must all be among sensorIds; crossingWindow: the track finder's
  // crossing window; pieceHits: at least 1. Throws TeloException as
  // TeloHitTable::readFile for a file that cannot be read at all (a record
  // is refused by the next that reaches it).
  TeloHitTableReader(const std::string& fileName, const std::vector<unsigned int>& sensorIds,
                     unsigned int crossingWindow = 0, std::size_t pieceHits = kDefaultPieceHits);
  // The same for sensors of any matrix: each hit's pixel must lie in its
  // sensor's.
  TeloHitTableReader(const std::string& fileName, const std::vector<TeloHitTableSensor>& sensors,
                     unsigned int crossingWindow = 0, std::size_t pieceHits = kDefaultPieceHits);
  virtual ~TeloHitTableReader();

  TeloHitTableReader(const TeloHitTableReader&) = delete;
  TeloHitTableReader& operator=(const TeloHitTableReader&) = delete;

  // The next piece into piece (replacing what it held); false, with piece
  // empty, once the table is read. Throws TeloException as
  // TeloHitTable::readFile, in its words, for a record that it refuses.
  bool next(TeloHitTable& piece);
  // The hits of the whole table, known before it is read for a ROOT table;
  // 0 for a CSV table.
  unsigned long long tableHits() const;
  // True when the table holds the threshold of every hit.
  bool hasThreshold() const;
  // True when the table holds the simulation's particle of every hit.
  bool hasParticle() const;
  // True when the table holds the collected charge of every hit.
  bool hasCharge() const;

  // Reads records, checked, from a table on disk.
  class Source;

 private:
  // Whether a piece may end before crossing k of the pending hits: 1 yes,
  // 0 no, -1 not known before more hits are read.
  int mayEndBefore(std::size_t k) const;
  // Moves the pending hits before row end into piece.
  void handOut(std::size_t end, TeloHitTable& piece);

  std::unique_ptr<Source> mySource;
  unsigned int myWindow;
  std::size_t myPieceHits;
  std::vector<TeloHitRecord> myPending;  // read, not yet handed out
  std::vector<std::size_t> myStarts;     // rows of myPending that start a crossing
  std::size_t myNextEnd = 1;             // crossing before which the next end is sought
  bool myRead = false;                   // the source has no more records
};

#endif
