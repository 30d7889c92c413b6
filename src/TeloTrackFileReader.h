#ifndef TELO_TRACK_FILE_READER_H
#define TELO_TRACK_FILE_READER_H

// Inside the library only: the import pass, which re-creates a run from a
// track file.

#include <memory>
#include <string>
#include <vector>

#include "TeloSensor.h"
#include "TeloTrack.h"

namespace telo_track_file {

// The sensors and tracks of a run read from a track file, owned until they
// are handed over: one sensor per used slot, in slot order, with its id in
// ids, and one track per entry.
struct ImportedRun {
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  std::vector<unsigned int> ids;
  std::vector<std::unique_ptr<TeloTrack>> tracks;
};

// Which entries' sensor slots the import compares with entry 0's: every
// entry's (the import's own way, which refuses a file that joins runs of
// other geometry), or none (for the benchmark that measures the check).
enum class SlotCheck { kEveryEntry, kNone };

// Checks the layout of the track file fileName and reads the whole run,
// printing the import's progress lines; ROOT's current directory is the
// caller's again on return. Throws TeloException, naming the file (and the
// entry, where one is at fault), for a file that cannot be opened or read.
ImportedRun importRun(const std::string& fileName, SlotCheck slotCheck = SlotCheck::kEveryEntry);

}  // namespace telo_track_file

#endif
