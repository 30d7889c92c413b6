#ifndef TELO_BENCH_TREE_IO_H
#define TELO_BENCH_TREE_IO_H

// The floors of the export and import passes: plain ROOT code that writes
// and reads a track file of the same layout with nothing of the library in
// between.

#include <string>
#include <vector>

#include "BenchData.h"

// Writes a track file (tree "teloTracks", the 30 branches with their leaf
// lists, basket size 32000, compression 1, split level 99) holding entries,
// with the sensor geometry of planes in every entry.
void writeBareTrackFile(const std::string& path, const BenchTelescope& planes,
                        const std::vector<BenchEntry>& entries);

// Reads a track file the way a minimal reader of the import would: the five
// sensor branches at entry 0, then "bx", "fourthSensor",
// "fourthSensorThresh", "nHits", "sensorHit", "xHit" and "yHit" of every
// entry. Returns a checksum of what it read; throws std::runtime_error for
// a file it cannot read.
unsigned long long readBareTrackFile(const std::string& path);

// Compressed bytes of the tree "teloTracks" of a track file.
long long treeZipBytes(const std::string& path);

#endif
