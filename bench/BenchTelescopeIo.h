#ifndef TELO_BENCH_TELESCOPE_IO_H
#define TELO_BENCH_TELESCOPE_IO_H

// The telescope track file's case: a six-plane telescope of fine pitch with
// two sensors under test (one tilted), its tracks, and the floors of its
// writer and reader, plain ROOT code that writes and reads the same
// branches with nothing of the library in between.

#include <memory>
#include <string>
#include <vector>

#include "TeloSensor.h"
#include "TeloTelescopeTrack.h"
#include "TeloTrack.h"

// The telescope and n straight tracks through it (every sensor hit, every
// third track measured by clusters at the crossing points).
class BenchTelescopeRun {
 public:
  explicit BenchTelescopeRun(std::size_t n);
  const std::vector<TeloSensor*>& sensors() const { return mySensors; }
  static std::vector<unsigned int> underTestIds() { return {7, 8}; }
  std::vector<const TeloTrack*> tracks() const;

 private:
  std::vector<std::unique_ptr<TeloSensor>> myOwned;
  std::vector<TeloSensor*> mySensors;
  std::vector<std::unique_ptr<TeloTrack>> myTracks;
};

// Writes the entries into a tree "teloTelescopeTracks" of the same branches,
// leaf lists, basket size, compression, split level and clusters as the
// library's writer.
void writeBareTelescopeFile(const std::string& path,
                            const std::vector<TeloTelescopeTrack>& entries);

// Reads every branch of every entry of such a file into one buffer; a
// checksum of what it read. Throws std::runtime_error for a file it cannot
// read.
double readBareTelescopeFile(const std::string& path);

#endif
