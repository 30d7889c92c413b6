#ifndef TELO_TELESCOPE_TRACK_WRITER_H
#define TELO_TELESCOPE_TRACK_WRITER_H

#include <memory>
#include <string>
#include <vector>

#include "TeloTelescopeTrack.h"

class TeloSensor;
class TeloTrack;

// What a telescope track file is written as.
struct TeloTelescopeTrackWriterSettings {
  std::string path;                              // the track file
  std::string treeName = "teloTelescopeTracks";  // the tree of tracks
  std::vector<TeloSensor*> sensors;              // every sensor of the run (at most 64)
  std::vector<unsigned int> underTestIds;        // the sensors under test among them (at most 16)
  std::string description;  // the telescope's TOML text, stored beside the tree; empty: none
  // Threads that compress the tree's baskets: 0 all cores, 1 this thread
  // only. With more than one, ROOT's implicit multi-threading is enabled
  // for the writer's lifetime unless it is already.
  unsigned int threads = 1;
};

// Writes tracks of a telescope of any number of planes, with one or more
// sensors under test, into a track file of the tree "teloTelescopeTracks":
// per track the straight line through its telescope-plane hits (the
// sensors not under test; global frame, tilted sensors at the z of each
// hit's point in space), its hits as measured in their local frames, and
// for every sensor under test the line's crossing with its plane and the
// residual of its hit. Nothing is written until commit, which puts the
// complete file in the path's place: a refused track, a failed write or a
// writer destroyed before commit leaves no file behind and an old file at
// the path intact.
class TeloTelescopeTrackWriter {
 public:
  // Refuses an empty path or tree name, a null sensor, a repeated sensor id,
  // more than 64 sensors, a sensor under test that is not a sensor of the
  // run or named twice, more than 16 of them and fewer than two telescope
  // planes; creates the temporary file. Throws TeloException.
  explicit TeloTelescopeTrackWriter(TeloTelescopeTrackWriterSettings settings);
  // Removes the temporary file unless committed.
  ~TeloTelescopeTrackWriter();
  TeloTelescopeTrackWriter(const TeloTelescopeTrackWriter&) = delete;
  TeloTelescopeTrackWriter& operator=(const TeloTelescopeTrackWriter&) = delete;

  // The entry that write would store for track, from the sensors' geometry
  // now; throws TeloException for a track that write refuses (a hit on a
  // sensor of no setting, hits on fewer than two telescope planes or all at
  // one z, a track error that is not above zero, a line that runs along
  // the plane of a sensor under test), changing nothing.
  TeloTelescopeTrack valuesOf(const TeloTrack& track) const;
  // The same into into, whose lists keep their room: a record reused over
  // many tracks allocates nothing once its lists have grown. Throws as
  // valuesOf, leaving into an empty record.
  void valuesOf(const TeloTrack& track, TeloTelescopeTrack& into) const;
  // Writes one track's entry; throws TeloException as valuesOf, and for a
  // null track, after which nothing is written and every further call
  // throws.
  void write(const TeloTrack& track);
  // Writes the tracks in order, all checked before any is written; throws
  // as write (naming the track's place in the list).
  void write(const std::vector<const TeloTrack*>& tracks);
  // The same for a list of tracks that the caller may change (a manager's).
  void write(const std::vector<TeloTrack*>& tracks);
  // Writes the description, closes the file and puts it in the path's
  // place; throws TeloException, nothing written, when that fails or the
  // writer was committed or refused already.
  void commit();
  // Tracks written so far (0 once committed or refused).
  unsigned long long written() const;
  // The settings.
  const TeloTelescopeTrackWriterSettings& settings() const;

 private:
  class Run;
  class Steps;
  void abandon() noexcept;
  [[noreturn]] void throwFinished() const;

  TeloTelescopeTrackWriterSettings mySettings;
  bool myEnabledImplicitMT = false;
  std::unique_ptr<const Run> myRun;  // the sensors' roles, checked once; outlives mySteps
  std::unique_ptr<Steps> mySteps;
};

#endif
