/*
 * Holds a run as plain pointers to sensors and tracks, passes them to the exporter, and refills
 * them from a track file. An import tries the four-slot layout first and falls back to the
 * telescope layout, where tracks are rebuilt from the stored description and the entries. Either
 * path yields a RecreatedRun that owns its objects until the manager takes over the pointers. The
 * manager's lists change after the whole import has succeeded, so a refused file leaves them as
 * they were.
 */
#include "TeloTrackManager.h"

#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTelescopeTrackReader.h"
#include "TeloTrack.h"
#include "ToString.h"
#include "io/TeloTelescopeTrackCheck.h"
#include "io/TeloTrackFileReader.h"
#include "io/TeloTrackFileWriter.h"

namespace {

template <typename T>
std::vector<T*> pointersOf(const std::vector<std::unique_ptr<T>>& owned) {
  std::vector<T*> raw;
  raw.reserve(owned.size());
  for (const auto& p : owned) raw.push_back(p.get());
  return raw;
}

// Gives up ownership: the objects now belong to the caller.
template <typename T>
void release(std::vector<std::unique_ptr<T>>& owned) noexcept {
  // The emptied unique_ptrs stay in the vector as nulls, so destroying it later deletes nothing.
  for (auto& p : owned) static_cast<void>(p.release());
}

[[noreturn]] void refuseTelescopeFile(const std::string& fileName, const std::string& where,
                                      const std::string& problem) {
  // `where` follows the quoted name directly and so brings its own comma: ", entry 2" gives "track
  // file 'a.root', entry 2: ...".
  throw TeloException(std::string(teloTrackFile::kImportOperation) + ": track file '" + fileName +
                      "'" + where + ": " + problem + "; nothing imported.");
}

// The run of a telescope track file ("teloTelescopeTracks"): the sensors of
// its stored description, in its order, and one track per entry, rebuilt
// as the analysis of such a file rebuilds it, its first sensor under test
// the track's fourth sensor. The reader's refusals keep its words.
teloTrackFile::RecreatedRun importTelescopeRun(const std::string& fileName) {
  TeloTelescopeTrackReaderSettings settings;
  settings.path = fileName;
  TeloTelescopeTrackReader reader(settings);
  if (reader.description().empty())
    refuseTelescopeFile(fileName, "",
                        "its telescope tracks (tree \"teloTelescopeTracks\") come without the "
                        "description of their telescope (\"teloTelescope\"), of which their "
                        "sensors are made");
  const TeloTelescope telescope =
      TeloTelescope::fromText(reader.description(), "the description stored in " + fileName);
  teloTrackFile::RecreatedRun run;
  run.sensors = telescope.makeSensors();
  // These pointers stay good when the run is returned: moving a unique_ptr does not move the
  // sensor it owns.
  std::vector<TeloSensor*> sensors = pointersOf(run.sensors);
  for (const TeloSensor* s : sensors) run.ids.push_back(s->id());
  teloTrackFile::announceSensors(run.sensors, static_cast<Long64_t>(reader.entries()));
  std::vector<TeloTelescopeTrack> batch;
  while (reader.next(batch))
    for (const TeloTelescopeTrack& entry : batch) {
      // Stays null when the entry lists no sensor under test or its id matches none of the
      // sensors.
      TeloSensor* underTest = nullptr;
      if (!entry.duts.empty())
        for (TeloSensor* s : sensors)
          if (s->id() == entry.duts.front().sensor) underTest = s;
      try {
        run.tracks.push_back(teloTrackOfEntry(entry, sensors, underTest));
      } catch (const TeloException& e) {
        // Each earlier entry added exactly one track, so the size is the failing entry's index
        // from zero: a failure on the third entry reports "entry 2".
        refuseTelescopeFile(fileName, ", entry " + toString(run.tracks.size()),
                            std::string("its track cannot be made (") + e.what() + ")");
      }
    }
  run.tracksBuilt = run.tracks.size();
  return run;
}

// A file that the four-slot import refuses is read as a telescope track
// file when it holds one, so that the four-slot files' reading, output and
// refusals stay as they were.
teloTrackFile::RecreatedRun importEitherLayout(const std::string& fileName) {
  try {
    return teloTrackFile::importRun(fileName);
  } catch (const TeloException&) {
    // Rethrows the four-slot refusal itself; past this point that refusal is dropped and the
    // telescope reading's own errors count.
    if (!teloTelescopeTracks::holdsTelescopeTracksOnly(fileName)) throw;
  }
  try {
    return importTelescopeRun(fileName);
  } catch (const TeloException&) {
    // Caught ahead of std::exception so that a refusal already worded for the caller is not
    // wrapped a second time.
    throw;
  } catch (const std::exception& e) {
    refuseTelescopeFile(fileName, "", std::string("reading failed (") + e.what() + ")");
  }
}

}  // namespace

TeloTrackManager::TeloTrackManager() : myRequiredLeft(nullptr), myRequiredRight(nullptr) {}

TeloTrackManager::TeloTrackManager(std::vector<TeloSensor*> sensors)
    : myRequiredLeft(nullptr), myRequiredRight(nullptr) {
  // Checked before the ids are read below, which dereferences each pointer; the index reported
  // counts from zero.
  for (std::size_t i = 0; i < sensors.size(); ++i)
    if (!sensors[i])
      throw TeloException("TeloTrackManager::TeloTrackManager(std::vector<TeloSensor*>): sensor " +
                          toString(i) + " of the list is a null pointer.");
  mySensors = std::move(sensors);
  for (const TeloSensor* s : mySensors) mySensorIds.push_back(s->id());
}

// Deletes no sensor or track: the lists hold plain pointers, and the objects outlive the manager.
TeloTrackManager::~TeloTrackManager() = default;

void TeloTrackManager::addTrack(TeloTrack* mt) {
  if (!mt) throw TeloException("void TeloTrackManager::addTrack(TeloTrack*): null track.");
  myTracks.push_back(mt);
}

void TeloTrackManager::addSensor(TeloSensor* s) {
  if (!s) throw TeloException("void TeloTrackManager::addSensor(TeloSensor*): null sensor.");
  // With the room reserved first, a failed allocation throws before either list has grown.
  mySensorIds.reserve(mySensorIds.size() + 1);  // so that the two lists grow together
  mySensors.push_back(s);
  mySensorIds.push_back(s->id());
}

void TeloTrackManager::setSensors(std::vector<TeloSensor*> sensors) {
  mySensors = std::move(sensors);
}

// Hands out the list itself, so edits through the reference change what the next export writes.
std::vector<TeloTrack*>& TeloTrackManager::getTracks() { return myTracks; }

std::vector<TeloSensor*>& TeloTrackManager::getSensors() { return mySensors; }

void TeloTrackManager::setRequiredLeftSensor(TeloSensor* left) { myRequiredLeft = left; }

void TeloTrackManager::setRequiredRightSensor(TeloSensor* right) { myRequiredRight = right; }

void TeloTrackManager::exportToRootFile(const char* rootFileName) {
  teloTrackFile::exportRun(rootFileName, mySensors, myTracks, myRequiredLeft, myRequiredRight);
}

void TeloTrackManager::exportToRootFile(const char* rootFileName,
                                        const std::string& descriptionText) {
  teloTrackFile::exportRun(rootFileName, mySensors, myTracks, myRequiredLeft, myRequiredRight,
                           descriptionText);
}

void TeloTrackManager::recreateFromRootFile(const char* rootFileName) {
  // A null name becomes an empty one, because a std::string must not be built from a null pointer.
  teloTrackFile::RecreatedRun run = importEitherLayout(rootFileName ? rootFileName : "");
  // Both pointer lists are built while the run still owns its objects; if an allocation throws
  // here, the run deletes them and the manager is unchanged.
  std::vector<TeloSensor*> sensors = pointersOf(run.sensors);
  std::vector<TeloTrack*> tracks = pointersOf(run.tracks);
  release(run.sensors);
  release(run.tracks);
  // Swapping does not allocate, so nothing can fail between giving up ownership and storing the
  // pointers. The previous lists end with the locals, but the objects they pointed to are not
  // deleted.
  mySensors.swap(sensors);
  mySensorIds.swap(run.ids);
  myTracks.swap(tracks);
  std::cout << "Initialised myTracks with " << myTracks.size() << " entries.\n";
}
