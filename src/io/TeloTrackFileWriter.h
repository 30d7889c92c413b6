#ifndef TELO_TRACK_FILE_WRITER_H
#define TELO_TRACK_FILE_WRITER_H

// Inside the library only: the export pass, which writes a run into a track
// file.

#include <memory>
#include <string>
#include <vector>

class TeloSensor;
class TeloTrack;

namespace teloTrackFile {

// Refuses, before any file is touched, a run that cannot be written or read
// back; writes the run into a temporary file beside rootFileName and puts
// it in that name's place once complete. ROOT's current directory is the
// caller's again on return. A description (the TOML text of a telescope
// description; empty: none) is stored beside the tree. Throws
// TeloException, with no file changed, also for a description that is no
// valid one.
void exportRun(const char* rootFileName, const std::vector<TeloSensor*>& sensors,
               const std::vector<TeloTrack*>& tracks, TeloSensor* requiredLeft,
               TeloSensor* requiredRight, const std::string& description = std::string());

// The export one track at a time, into a temporary file beside
// rootFileName that commit puts in its place. Each track is refused, with
// the export's text, before anything of it is written; a refusal, like a
// destruction before commit, removes the temporary file, and the file
// rootFileName stays as it was. The tracks report their residuals to the
// sensors as they are written. ROOT's current directory stays the caller's.
class StreamedExport {
 public:
  // Refuses a missing file name or a null sensor; creates the temporary
  // file and its tree. implicitMT: whether the tree compresses on ROOT's
  // implicit threads, when enabled; clusterBranches: whether the tree has
  // the cluster branches (without them a track with a cluster of several
  // pixels, or a measured point off its pixel's centre, is refused);
  // description: the text stored beside the tree at commit (empty: none).
  // Throws TeloException, also for a description that is no valid one.
  StreamedExport(const char* rootFileName, const std::vector<TeloSensor*>& sensors,
                 TeloSensor* requiredLeft, TeloSensor* requiredRight, bool implicitMT,
                 bool clusterBranches, const std::string& description = std::string());
  ~StreamedExport();
  StreamedExport(const StreamedExport&) = delete;
  StreamedExport& operator=(const StreamedExport&) = delete;

  // Writes the track's entry; throws TeloException, abandoning the file,
  // for a track (null included) that the export refuses.
  void write(TeloTrack* track);
  // Writes the tracks in order, all checked first; their values are
  // computed on a helper thread while the entries before are written.
  // Throws TeloException, abandoning the file, as write.
  void write(const std::vector<TeloTrack*>& tracks);
  // Writes the residual histograms, closes the file and puts it in place;
  // throws TeloException, abandoning the file.
  void commit();
  // Tracks written so far.
  unsigned long long written() const;

 private:
  class Steps;
  void abandon() noexcept;
  [[noreturn]] void throwFinished() const;
  std::unique_ptr<Steps> mySteps;
};

}  // namespace teloTrackFile

#endif
