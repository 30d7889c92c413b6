#include "TeloTrackManager.h"

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTrack.h"

// ---- To be filled in. ----
TeloTrackManager::TeloTrackManager() : myRequiredLeft(nullptr), myRequiredRight(nullptr) {}
TeloTrackManager::TeloTrackManager(std::vector<TeloSensor*> sensors)
    : mySensors(std::move(sensors)), myRequiredLeft(nullptr), myRequiredRight(nullptr) {}
TeloTrackManager::~TeloTrackManager() = default;
void TeloTrackManager::addTrack(TeloTrack* mt) { myTracks.push_back(mt); }
void TeloTrackManager::addSensor(TeloSensor* s) { mySensors.push_back(s); }
void TeloTrackManager::setSensors(std::vector<TeloSensor*> sensors) { mySensors = std::move(sensors); }
std::vector<TeloTrack*>& TeloTrackManager::getTracks() { return myTracks; }
std::vector<TeloSensor*>& TeloTrackManager::getSensors() { return mySensors; }
void TeloTrackManager::setRequiredLeftSensor(TeloSensor* left) { myRequiredLeft = left; }
void TeloTrackManager::setRequiredRightSensor(TeloSensor* right) { myRequiredRight = right; }
void TeloTrackManager::exportToRootFile(const char*) { throw TeloException("not yet built"); }
void TeloTrackManager::recreateFromRootFile(const char*) { throw TeloException("not yet built"); }
