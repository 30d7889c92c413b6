#ifndef TELO_TRACK_MANAGER_H
#define TELO_TRACK_MANAGER_H

#include <string>
#include <vector>

class TeloSensor;
class TeloTrack;

// The sensors and tracks of one run, with an optional pair of required
// outer sensors, and the track file: exportToRootFile writes the run into a
// ROOT file holding the tree "teloTracks", recreateFromRootFile reads one
// back. The manager holds plain pointers and never deletes a sensor or a
// track; the objects that an import creates are handed to the caller.
// Each pass keeps ROOT's writing or reading on the calling thread and
// works on the tracks on a helper thread of its own, which has ended when
// the call returns; no other thread may use the run's sensors or tracks
// meanwhile.
class TeloTrackManager {
 public:
  // No sensors, no tracks, no required sensors.
  TeloTrackManager();
  // The given sensors, in this order; throws TeloException for a null one.
  explicit TeloTrackManager(std::vector<TeloSensor*> sensors);

  virtual ~TeloTrackManager();

  // Appends a track; throws TeloException for null.
  void addTrack(TeloTrack* mt);
  // Appends a sensor; throws TeloException for null.
  void addSensor(TeloSensor* s);
  // Replaces the sensor list.
  void setSensors(std::vector<TeloSensor*> sensors);
  // The track list itself.
  std::vector<TeloTrack*>& getTracks();
  // The sensor list itself.
  std::vector<TeloSensor*>& getSensors();
  // Required leftmost sensor for residual feedback; null removes it.
  void setRequiredLeftSensor(TeloSensor* left);
  // Required rightmost sensor for residual feedback; null removes it.
  void setRequiredRightSensor(TeloSensor* right);

  // Writes the run into the track file rootFileName, replacing it only
  // once complete; throws TeloException, with nothing changed, for a run
  // that cannot be written or a file that cannot be created. The file
  // stores the geometry of the first four sensors of the list only (a
  // sensor beyond the fourth gets its residual histogram, nothing more): a
  // run with a track that hits another sensor is refused, naming the track
  // and the sensor. The slots of a run of fewer than four sensors are
  // marked unused. A run with a hit measured by a cluster of several pixels
  // (or at a point other than its pixel's centre) also stores every hit's
  // cluster; a track whose cluster could not be read back (a position off
  // what its shape allows) is refused.
  void exportToRootFile(const char* rootFileName);
  // The same, keeping the TOML text of the telescope description the run
  // was made with (TeloTelescope::text) beside the tree as the object
  // "teloTelescope" (empty: none, as above); throws as above, also for a
  // text that is no valid description.
  void exportToRootFile(const char* rootFileName, const std::string& descriptionText);
  // Replaces sensors and tracks by new ones read from the track file
  // rootFileName: one sensor per stored slot that is not marked unused, one
  // track per entry, each hit with the measured point and cluster shape the
  // file stores for it. Throws TeloException, with nothing changed, for a
  // file that cannot be opened or read, and for one whose entries do not
  // all hold the first entry's sensor slots (runs of other geometry merged
  // into one file). A telescope track file (tree "teloTelescopeTracks",
  // TeloTelescopeTrackWriter's) gives one sensor per sensor of the
  // description it stores, in the description's order, and one track per
  // entry as teloTrackOfEntry rebuilds it, the entry's first sensor under
  // test its fourth sensor; it is refused, with nothing changed, as
  // TeloTelescopeTrackReader refuses it, when it stores no description, and
  // for an entry of which no track can be made.
  void recreateFromRootFile(const char* rootFileName);

 private:
  std::vector<TeloTrack*> myTracks;
  std::vector<TeloSensor*> mySensors;
  std::vector<unsigned int> mySensorIds;
  TeloSensor* myRequiredLeft;
  TeloSensor* myRequiredRight;
};

#endif
