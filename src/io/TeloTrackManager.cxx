#include "TeloTrackManager.h"

#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTrack.h"
#include "ToString.h"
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
  for (auto& p : owned) static_cast<void>(p.release());
}

}  // namespace

TeloTrackManager::TeloTrackManager() : myRequiredLeft(nullptr), myRequiredRight(nullptr) {}

TeloTrackManager::TeloTrackManager(std::vector<TeloSensor*> sensors)
    : myRequiredLeft(nullptr), myRequiredRight(nullptr) {
  for (std::size_t i = 0; i < sensors.size(); ++i)
    if (!sensors[i])
      throw TeloException("TeloTrackManager::TeloTrackManager(std::vector<TeloSensor*>): sensor " +
                          toString(i) + " of the list is a null pointer.");
  mySensors = std::move(sensors);
  for (const TeloSensor* s : mySensors) mySensorIds.push_back(s->id());
}

TeloTrackManager::~TeloTrackManager() = default;

void TeloTrackManager::addTrack(TeloTrack* mt) {
  if (!mt) throw TeloException("void TeloTrackManager::addTrack(TeloTrack*): null track.");
  myTracks.push_back(mt);
}

void TeloTrackManager::addSensor(TeloSensor* s) {
  if (!s) throw TeloException("void TeloTrackManager::addSensor(TeloSensor*): null sensor.");
  mySensorIds.reserve(mySensorIds.size() + 1);  // so that the two lists grow together
  mySensors.push_back(s);
  mySensorIds.push_back(s->id());
}

void TeloTrackManager::setSensors(std::vector<TeloSensor*> sensors) {
  mySensors = std::move(sensors);
}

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
  teloTrackFile::RecreatedRun run = teloTrackFile::importRun(rootFileName ? rootFileName : "");
  std::vector<TeloSensor*> sensors = pointersOf(run.sensors);
  std::vector<TeloTrack*> tracks = pointersOf(run.tracks);
  release(run.sensors);
  release(run.tracks);
  mySensors.swap(sensors);
  mySensorIds.swap(run.ids);
  myTracks.swap(tracks);
  std::cout << "Initialised myTracks with " << myTracks.size() << " entries.\n";
}
