#ifndef TELO_TRACK_FILE_STREAM_READER_H
#define TELO_TRACK_FILE_STREAM_READER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "TeloSensor.h"
#include "TeloTrack.h"

namespace teloTrackFile {
class OpenedTrackFile;
class SensorsById;
}  // namespace teloTrackFile

// What a track file is read as.
struct TeloTrackFileStreamReaderSettings {
  std::string path;              // the track file (tree "teloTracks")
  std::size_t batchSize = 1024;  // tracks that one call of next gives at most (at least 1)
  // Threads that read and decompress the tree's baskets: 0 all cores, 1
  // this thread only (the tracks are built on a helper meanwhile). More
  // than one take a cluster of the tree (10^4 entries; a longer one in
  // parts) at a time each, read through files of their own, and build its
  // tracks; a file of fewer than 2*10^4 entries is read as with 1. With
  // more than one, ROOT's implicit multi-threading is enabled for the
  // reader's lifetime unless it is already.
  unsigned int threads = 1;
};

// Reads a track file batch by batch, as TeloTrackManager's
// recreateFromRootFile reads it whole: the same checks of the file, its
// layout and every entry, the same refusals (texts included), the same
// sensors and tracks, but without its progress lines. Memory is bounded by
// a few batches and ROOT's baskets (on several threads, by some clusters
// of tracks per thread), not by the run. The tracks' sensors are the reader's
// own (sensors()), so they live as long as the reader.
class TeloTrackFileStreamReader {
 public:
  // Opens the file and recreates its sensors; throws TeloException with
  // the import's texts, and for a batch size of 0.
  explicit TeloTrackFileStreamReader(TeloTrackFileStreamReaderSettings settings);
  ~TeloTrackFileStreamReader();
  TeloTrackFileStreamReader(const TeloTrackFileStreamReader&) = delete;
  TeloTrackFileStreamReader& operator=(const TeloTrackFileStreamReader&) = delete;

  // One sensor per stored slot that is not marked unused, in slot order.
  const std::vector<TeloSensor*>& sensors() const;
  // The number of tracks (entries) in the file.
  unsigned long long entries() const;
  // Replaces batch by the next tracks in file order, at most batchSize of
  // them; false, with batch empty, once every track was given. Throws
  // TeloException with the import's text for a damaged entry, batch left
  // empty; the reader cannot go on after that.
  bool next(std::vector<std::unique_ptr<TeloTrack>>& batch);
  // The settings.
  const TeloTrackFileStreamReaderSettings& settings() const;

 private:
  struct Work;  // the buffers and the helper thread of the building

  TeloTrackFileStreamReaderSettings mySettings;
  std::unique_ptr<Work> myWork;
  bool myEnabledImplicitMT = false;
  std::unique_ptr<teloTrackFile::OpenedTrackFile> myFile;
  std::vector<std::unique_ptr<TeloSensor>> myOwnedSensors;
  std::vector<TeloSensor*> mySensors;
  std::unique_ptr<teloTrackFile::SensorsById> mySensorsById;
  unsigned long long myEntries = 0;
  unsigned long long myNext = 0;
  bool myFailed = false;
};

#endif
