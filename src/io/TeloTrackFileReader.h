#ifndef TELO_TRACK_FILE_READER_H
#define TELO_TRACK_FILE_READER_H

// Inside the library only: the import pass, which re-creates a run from a
// track file, and the reading of its entries as stored, with the same checks.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <RtypesCore.h>
#include <TFile.h>

#include "TeloSensor.h"
#include "TeloStoredTrack.h"
#include "TeloTrack.h"
#include "io/TeloTrackFileLayout.h"

namespace teloTrackFile {

// The sensors and tracks of a run read from a track file, owned until they
// are handed over: one sensor per used slot, in slot order, with its id in
// ids, and one track per entry (none when they were dropped), of which
// tracksBuilt were made.
struct RecreatedRun {
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  std::vector<unsigned int> ids;
  std::vector<std::unique_ptr<TeloTrack>> tracks;
  unsigned long long tracksBuilt = 0;
};

// Which entries' sensor slots the import compares with entry 0's: every
// entry's (the import's own way, which refuses a file that joins runs of
// other geometry), or none (for the benchmark that measures the check).
enum class SlotCheck { kEveryEntry, kNone };

// What the import does with each track once it is built and its line
// fitted: keeps it for the run, or drops it (for the check of a file,
// which needs only to know that every track can be made).
enum class TrackKeeping { kKeep, kDrop };

struct SensorSlots;
class TrackFileReader;

// Opens a ROOT file for reading (the caller checks its records first), "$"
// and the like in its name kept as they are. A TFile constructor that
// throws on a damaged file leaves nothing of it in ROOT's list of open
// files, and ROOT's current file as it was. May give a zombie.
std::unique_ptr<TFile> openForReading(const std::string& fileName);

// A track file opened for reading its entries one at a time, with the
// import's checks of the file, its layout and every entry read, refused in
// the import's words (TeloException). ROOT's current directory stays the
// caller's.
class OpenedTrackFile {
 public:
  // Opens fileName, checks its layout and reads the geometry of entry 0.
  explicit OpenedTrackFile(const std::string& fileName);
  ~OpenedTrackFile();
  OpenedTrackFile(const OpenedTrackFile&) = delete;
  OpenedTrackFile& operator=(const OpenedTrackFile&) = delete;

  // New sensors of the stored geometry: one per used slot, in slot order.
  std::vector<std::unique_ptr<TeloSensor>> recreateSensors() const;
  // The number of entries.
  Long64_t entries() const;
  // The values of entry, valid until the next read.
  TeloStoredTrack read(Long64_t entry);
  // The entries of each cluster of the tree, [first, end), in order; a
  // cluster is the unit the file's baskets are flushed in.
  std::vector<std::pair<Long64_t, Long64_t>> clusters() const;

 private:
  std::unique_ptr<TrackFileReader> myReader;
  std::unique_ptr<SensorSlots> myGeometry;
};

// Prints the import's progress lines on the sensors and the entries.
void announceSensors(const std::vector<std::unique_ptr<TeloSensor>>& sensors, Long64_t entries);

// The recreated sensors by id, among the stored slots; of two slots with
// the same id the later one is found.
class SensorsById {
 public:
  explicit SensorsById(const std::vector<std::unique_ptr<TeloSensor>>& sensors);
  // The sensor with this id, or null.
  TeloSensor* find(unsigned int id) const;

 private:
  std::vector<std::pair<unsigned int, TeloSensor*>> mySensors;
};

// An entry's values copied out of the reader's buffers, which the next read
// overwrites, so that another thread can build its track: the track's
// record, its hits and, for a file that stores them, their clusters.
struct EntryCopy {
  UInt_t bx;
  UInt_t fourthSensor;
  UInt_t fourthSensorThresh;
  UInt_t nHits;
  Int_t sensorHit[kMaxHits];
  Int_t xHit[kMaxHits];
  Int_t yHit[kMaxHits];
  struct Clusters {
    Double_t x[kMaxHits];
    Double_t y[kMaxHits];
    Int_t size[kMaxHits];
    Int_t columns[kMaxHits];
    Int_t rows[kMaxHits];
  };
  std::unique_ptr<Clusters> clusters;  // null for a file without them

  // The copied values, pointing into this copy.
  TeloStoredTrack values() const;
};

// The copy of an entry's values (at most kMaxHits hits).
EntryCopy copyOfEntry(const TeloStoredTrack& entry);

// The track of an entry's values on the sensors: of two hits on one sensor
// the later wins; a fourth sensor not among them is none.
std::unique_ptr<TeloTrack> recreateTrack(const TeloStoredTrack& entry, const SensorsById& sensors);

// Checks the layout of the track file fileName and reads the whole run,
// printing the import's progress lines; ROOT's current directory is the
// caller's again on return. Throws TeloException, naming the file (and the
// entry, where one is at fault), for a file that cannot be opened or read.
RecreatedRun importRun(const std::string& fileName, SlotCheck slotCheck = SlotCheck::kEveryEntry,
                       TrackKeeping keeping = TrackKeeping::kKeep);

}  // namespace teloTrackFile

#endif
