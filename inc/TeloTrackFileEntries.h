#ifndef TELO_TRACK_FILE_ENTRIES_H
#define TELO_TRACK_FILE_ENTRIES_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TeloStoredTrack.h"
#include "TeloTelescopeTrack.h"

class TeloSensor;
class TeloTrack;

// A track file's entries as stored, read without building a track of each:
// for passes over a whole run that need only the hits, such as the
// efficiency measurement's decision per entry
// (TeloEfficiencyMeasurement::decide(const TeloStoredTrack&)), on several
// threads at once. The file, its layout and every entry read are checked as
// TeloTrackManager::recreateFromRootFile checks them and refused in its
// words, so that a file read here is one the import takes, and one the
// import refuses is refused here alike. Both layouts are read: a four-slot
// file (tree "teloTracks") through read, a telescope track file (tree
// "teloTelescopeTracks") through readTelescope, each reading thread with a
// TeloTelescopeTrackReader of its own over its stretch.
class TeloTrackFileEntries {
 public:
  // Called with the reading thread's number (0 to threads - 1), the entry's
  // index and its values, whose arrays are valid during the call only.
  using Visitor =
      std::function<void(unsigned int thread, std::size_t entry, const TeloStoredTrack& values)>;
  // The same for an entry of a telescope track file.
  using TelescopeVisitor =
      std::function<void(unsigned int thread, std::size_t entry, const TeloTelescopeTrack& values)>;

  // Opens fileName and checks its layout and its sensors' geometry (a
  // telescope track file's from its stored description), printing the
  // import's progress lines on them; throws TeloException as the import does.
  explicit TeloTrackFileEntries(const std::string& fileName);
  virtual ~TeloTrackFileEntries();

  TeloTrackFileEntries(const TeloTrackFileEntries&) = delete;
  TeloTrackFileEntries& operator=(const TeloTrackFileEntries&) = delete;

  // The file read.
  const std::string& fileName() const;
  // Its number of entries, one track each.
  std::size_t size() const;
  // Whether it holds telescope tracks (tree "teloTelescopeTracks") rather
  // than four-slot ones (tree "teloTracks").
  bool isTelescope() const;
  // The stored sensors, one per used slot in slot order (a telescope track
  // file's: its stored description's, in its order), owned by this object;
  // their geometry may be changed (by a telescope description, say) before
  // entries are read.
  const std::vector<TeloSensor*>& sensors() const;

  // Reads every entry and hands it to visit, on threads threads (1 at
  // least, fewer than asked for a small file), each taking one stretch of
  // consecutive entries in order; ROOT's thread safety is switched on when
  // more than one reads. The first fault in entry order (an entry refused,
  // or an exception of visit) leaves as it would from a serial loop, once
  // every thread has stopped; entries after it may have been visited.
  // Throws TeloException, nothing read, for a telescope track file.
  void read(unsigned int threads, const Visitor& visit);
  // The same for the entries [begin, end), clipped to the file's.
  void read(std::size_t begin, std::size_t end, unsigned int threads, const Visitor& visit);

  // Reads a telescope track file's entries alike, each checked as the
  // import checks it (the reader's checks, and its track made with its
  // first sensor under test as the fourth sensor). Throws TeloException,
  // nothing read, for a four-slot file.
  void readTelescope(unsigned int threads, const TelescopeVisitor& visit);
  // The same for the entries [begin, end), clipped to the file's.
  void readTelescope(std::size_t begin, std::size_t end, unsigned int threads,
                     const TelescopeVisitor& visit);

  // The track that the import builds of an entry, on this object's sensors:
  // of two hits on one sensor the later, no fourth sensor when the entry
  // names none of them, each hit's cluster (measured point and shape) where
  // the file stores them. Throws TeloException for a hit on no such sensor,
  // and for a telescope track file.
  std::unique_ptr<TeloTrack> track(const TeloStoredTrack& values) const;
  // The track of a telescope track file's entry on this object's sensors,
  // underTest (null: none) its fourth sensor, as teloTrackOfEntry makes it;
  // throws TeloException as teloTrackOfEntry does.
  std::unique_ptr<TeloTrack> track(const TeloTelescopeTrack& values, TeloSensor* underTest) const;

 private:
  struct Reading;
  std::unique_ptr<Reading> myReading;
};

#endif
