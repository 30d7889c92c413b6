#ifndef TELO_TRACK_FILE_ENTRIES_H
#define TELO_TRACK_FILE_ENTRIES_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TeloStoredTrack.h"

class TeloSensor;
class TeloTrack;

// A track file's entries as stored, read without building a track of each:
// for passes over a whole run that need only the hits, such as the
// efficiency measurement's decision per entry
// (TeloEfficiencyMeasurement::decide(const TeloStoredTrack&)), on several
// threads at once. The file, its layout and every entry read are checked as
// TeloTrackManager::recreateFromRootFile checks them and refused in its
// words, so that a file read here is one the import takes, and one the
// import refuses is refused here alike. A telescope track file (tree
// "teloTelescopeTracks"), which the import takes, is refused here, naming
// its layout: its entries are TeloTelescopeTrackReader's.
class TeloTrackFileEntries {
 public:
  // Called with the reading thread's number (0 to threads - 1), the entry's
  // index and its values, whose arrays are valid during the call only.
  using Visitor =
      std::function<void(unsigned int thread, std::size_t entry, const TeloStoredTrack& values)>;

  // Opens fileName and checks its layout and its sensors' geometry, printing
  // the import's progress lines on them; throws TeloException as the import
  // does, and for a telescope track file.
  explicit TeloTrackFileEntries(const std::string& fileName);
  virtual ~TeloTrackFileEntries();

  TeloTrackFileEntries(const TeloTrackFileEntries&) = delete;
  TeloTrackFileEntries& operator=(const TeloTrackFileEntries&) = delete;

  // The file read.
  const std::string& fileName() const;
  // Its number of entries, one track each.
  std::size_t size() const;
  // The stored sensors, one per used slot in slot order, owned by this
  // object; their geometry may be changed (by a telescope description, say)
  // before entries are read.
  const std::vector<TeloSensor*>& sensors() const;

  // Reads every entry and hands it to visit, on threads threads (1 at
  // least, fewer than asked for a small file), each taking one stretch of
  // consecutive entries in order; ROOT's thread safety is switched on when
  // more than one reads. The first fault in entry order (an entry refused,
  // or an exception of visit) leaves as it would from a serial loop, once
  // every thread has stopped; entries after it may have been visited.
  void read(unsigned int threads, const Visitor& visit);
  // The same for the entries [begin, end), clipped to the file's.
  void read(std::size_t begin, std::size_t end, unsigned int threads, const Visitor& visit);

  // The track that the import builds of an entry, on this object's sensors:
  // of two hits on one sensor the later, no fourth sensor when the entry
  // names none of them, each hit's cluster (measured point and shape) where
  // the file stores them. Throws TeloException for a hit on no such sensor.
  std::unique_ptr<TeloTrack> track(const TeloStoredTrack& values) const;

 private:
  struct Reading;
  std::unique_ptr<Reading> myReading;
};

#endif
