#ifndef TELO_TRACK_FILE_STREAM_WRITER_H
#define TELO_TRACK_FILE_STREAM_WRITER_H

#include <memory>
#include <string>
#include <vector>

class TeloSensor;
class TeloTrack;

namespace teloTrackFile {
class StreamedExport;
}

// What a streamed track file is written as.
struct TeloTrackFileStreamWriterSettings {
  std::string path;                     // the track file (tree "teloTracks")
  std::vector<TeloSensor*> sensors;     // the run's sensors; the file stores the first four
  TeloSensor* requiredLeft = nullptr;   // with requiredRight: only tracks between these two
  TeloSensor* requiredRight = nullptr;  // report their residuals, as the manager's pair
  // Threads that compress the tree's baskets: 0 all cores, 1 this thread
  // only. With more than one, ROOT's implicit multi-threading is enabled
  // for the writer's lifetime unless it is already.
  unsigned int threads = 1;
  // Whether the file has the cluster branches (each hit's cluster position
  // and shape; single pixels at their centres). Without them, which is the
  // file of a run of single pixels, a track with a cluster of several
  // pixels is refused. The whole-run export decides from its tracks.
  bool clusterBranches = false;
  // The TOML text of the telescope description the run was made with
  // (TeloTelescope::text), kept beside the tree as the object
  // "teloTelescope" (teloStoredDescriptionOf reads it back); empty: none,
  // the file as it always was. A text that is no valid description is
  // refused.
  std::string description;
};

// Writes a run into a track file track by track, as TeloTrackManager's
// exportToRootFile writes it whole: the same branches, entries and values,
// the same residual histograms and the same refusals (texts included), but
// without its progress lines. Memory is bounded by ROOT's baskets, not by
// the run. Nothing is written until commit, which puts the complete file in
// the path's place: a refused track, a failed write or a writer destroyed
// before commit leaves no file behind and an old file at the path intact.
// The tracks report their residuals to the sensors as they are written,
// also when a later one is refused.
//
// A file written on several threads holds the same entries, values and
// histograms as one written on one; its bytes differ in where the baskets
// of a cluster lie in the file (they are written in the order their
// compression ends), so in the tree's record of those places (and the
// file's length, by some bytes), and in the times of writing that every
// ROOT file records. ROOT's implicit multi-threading is one setting of the
// process: a writer or reader that enabled it disables it when destroyed,
// also for another that still runs.
class TeloTrackFileStreamWriter {
 public:
  // Refuses an empty path or a null sensor, creates the temporary file;
  // throws TeloException with the export's texts.
  explicit TeloTrackFileStreamWriter(TeloTrackFileStreamWriterSettings settings);
  // Removes the temporary file unless committed.
  ~TeloTrackFileStreamWriter();
  TeloTrackFileStreamWriter(const TeloTrackFileStreamWriter&) = delete;
  TeloTrackFileStreamWriter& operator=(const TeloTrackFileStreamWriter&) = delete;

  // Writes one track (which reports its residuals, hence not const: the
  // track records that it has); throws TeloException
  // for a track the export refuses (a null one, a fifth hit, a hit on a
  // sensor without a slot), after which nothing is written and every
  // further call throws.
  void write(TeloTrack& track);
  // Writes the tracks in order, as write does each, but checks them all
  // first and computes their values on a helper thread while the entries
  // before are written (the export's way: a batch of some thousands of
  // tracks writes about as fast as the export); throws as write.
  void write(const std::vector<TeloTrack*>& tracks);
  // Writes the residual histograms, closes the file and puts it in the
  // path's place; throws TeloException, nothing written, when that fails
  // or the writer was committed or refused already.
  void commit();
  // Tracks written so far (0 once committed or refused).
  unsigned long long written() const;
  // The settings.
  const TeloTrackFileStreamWriterSettings& settings() const;

 private:
  TeloTrackFileStreamWriterSettings mySettings;
  bool myEnabledImplicitMT = false;
  std::unique_ptr<teloTrackFile::StreamedExport> myExport;
};

#endif
