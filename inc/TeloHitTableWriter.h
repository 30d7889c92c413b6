#ifndef TELO_HIT_TABLE_WRITER_H
#define TELO_HIT_TABLE_WRITER_H

#include <memory>
#include <string>

#include "TeloHitTable.h"

// What a hits table is written as: its file (CSV by a ".csv" ending, a ROOT
// file with the tree "teloHits" otherwise) and its optional columns.
struct TeloHitTableWriterSettings {
  std::string path;
  bool hasThreshold = false;
  bool hasParticle = false;
  bool hasCharge = false;
};

// Writes a hits table hit by hit, as TeloHitTable::writeFile writes a whole
// table (the same columns, entries and text), so that a run of any length
// is written without holding it: memory is bounded by ROOT's baskets. The
// file takes the path's place only on commit; a writer destroyed before, or
// a failed write, leaves no file behind and an old file intact.
class TeloHitTableWriter {
 public:
  // Creates the temporary file beside the path; throws TeloException, no
  // file changed, when it cannot.
  explicit TeloHitTableWriter(TeloHitTableWriterSettings settings);
  ~TeloHitTableWriter();
  TeloHitTableWriter(const TeloHitTableWriter&) = delete;
  TeloHitTableWriter& operator=(const TeloHitTableWriter&) = delete;

  // Appends one hit; throws TeloException, after which nothing is written,
  // for a negative column or row, a charge that is negative or not finite,
  // a failed write or a writer already committed.
  void write(const TeloHitRecord& hit);
  // Closes the file and puts it in the path's place; throws TeloException,
  // nothing written, when that fails or it was committed already.
  void commit();
  // Hits written so far.
  unsigned long long written() const;

  // The open file (inside the library, which also writes whole tables so).
  class File;

 private:
  std::unique_ptr<File> myFile;
  unsigned long long myWritten = 0;
};

#endif
