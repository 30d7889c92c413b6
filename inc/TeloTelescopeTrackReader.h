#ifndef TELO_TELESCOPE_TRACK_READER_H
#define TELO_TELESCOPE_TRACK_READER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "TeloTelescopeTrack.h"

class TeloSensor;
class TeloTrack;

// What a telescope track file is read as.
struct TeloTelescopeTrackReaderSettings {
  std::string path;                              // the track file
  std::string treeName = "teloTelescopeTracks";  // the tree of tracks
  std::size_t batchSize = 1024;  // tracks that one call of next gives at most (>= 1)
  // Threads that decompress the tree's baskets: 0 all cores, 1 this thread
  // only. With more than one, ROOT's implicit multi-threading is enabled
  // for the reader's lifetime unless it is already.
  unsigned int threads = 1;
  // The entries [firstEntry, endEntry) that next gives, clipped to the
  // file's: all of them unless narrowed, so that several readers can each
  // take one stretch of a file.
  unsigned long long firstEntry = 0;
  unsigned long long endEntry = ~0ULL;
};

// Reads a telescope track file (TeloTelescopeTrackWriter's) batch by batch,
// checking the file's records before ROOT opens it, every branch's presence,
// leaf type and counter, and every entry as it is read. Refusals are
// TeloExceptions "TeloTelescopeTrackReader: track file '<path>'[, entry N]:
// <problem>; nothing read."
class TeloTelescopeTrackReader {
 public:
  // Opens the file, checks its tree and branches and reads its description;
  // throws TeloException for a batch size of 0, a file that cannot be
  // opened, is damaged or lacks the tree, a branch that is missing, of
  // another leaf type or size, or counted by another leaf, and a stored
  // description that is no text or cannot be read as a telescope.
  explicit TeloTelescopeTrackReader(TeloTelescopeTrackReaderSettings settings);
  ~TeloTelescopeTrackReader();
  TeloTelescopeTrackReader(const TeloTelescopeTrackReader&) = delete;
  TeloTelescopeTrackReader& operator=(const TeloTelescopeTrackReader&) = delete;

  // Whether fileName is a ROOT file of sound records that holds the tree
  // "teloTelescopeTracks" and not the four-slot tree "teloTracks"; false for
  // anything else.
  static bool holdsTelescopeTracks(const std::string& fileName);

  // The number of tracks (entries) in the file.
  unsigned long long entries() const;
  // The telescope description stored with the tracks (TOML), empty when
  // the file has none.
  const std::string& description() const;
  // Replaces batch by the next tracks in file order, at most batchSize of
  // them, from the settings' firstEntry on; false, with batch empty, once
  // every track before endEntry (clipped to the file's) was given. Throws
  // TeloException, batch left empty, for an entry with more than 64 hits or
  // 16 sensors under test, a value that is not finite, a cluster shape of
  // no pixel, or a sensor that the stored description does not name; the
  // reader cannot go on after that.
  bool next(std::vector<TeloTelescopeTrack>& batch);
  // The settings.
  const TeloTelescopeTrackReaderSettings& settings() const;
  // The index in the file of the entry that next gives first.
  unsigned long long nextEntry() const;

 private:
  class File;

  TeloTelescopeTrackReaderSettings mySettings;
  bool myEnabledImplicitMT = false;
  std::unique_ptr<File> myFile;
  unsigned long long myNext = 0;
  bool myFailed = false;
};

// The track of a stored entry on sensors (each hit's sensor found by its
// id): each hit at its seed pixel and its measured point, with its
// cluster's shape where that is more than one pixel; underTest (null:
// none) its fourth sensor, with the entry's threshold; the entry's error per
// hit its track error. Throws TeloException, naming the entry's bunch
// crossing and the sensor, for a hit on a sensor that is not among sensors,
// and as TeloTrack refuses a pixel, point or cluster shape.
std::unique_ptr<TeloTrack> teloTrackOfEntry(const TeloTelescopeTrack& entry,
                                            const std::vector<TeloSensor*>& sensors,
                                            TeloSensor* underTest);

#endif
