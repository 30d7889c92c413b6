/*
 * Keeps one track's record: its time stamp, its hits by sensor, an optional fourth sensor with its
 * threshold, and the error and pixel pitch. Physical points are a second map derived from the
 * hits, which getGlobalHits refills on each call and eraseGlobalHits empties. The sensors are held
 * as plain pointers and do the conversion themselves, so they must outlive the track's use of
 * them.
 */
#include "TeloTrack.h"

#include <ostream>

#include "TeloException.h"

// ---- To be filled in. ----
TeloTrack::TeloTrack()
    : myT(0), myFourthThresh(0), myFourthSensor(nullptr), myTrackError(0, 0), myPixelPitch(0),
      myToldSensorsResids(false), myToldSensorsHits(false) {}
// Takes the hits by value, so a caller that moves its map in, as recreateTrack does, avoids a
// copy. No global points are computed here; they appear with the first getGlobalHits call. The
// fourth sensor may be null.
TeloTrack::TeloTrack(unsigned int bx, TeloHitMap hits, TeloSensor* fourthSensor, unsigned int fourthThreshold)
    : myT(bx), myFourthThresh(fourthThreshold), myFourthSensor(fourthSensor), myHits(std::move(hits)),
      myTrackError(0.1, 0.1), myPixelPitch(0.05), myToldSensorsResids(false), myToldSensorsHits(false) {}
// Deletes no sensor; they stay with their owner.
TeloTrack::~TeloTrack() = default;
unsigned int TeloTrack::timeStamp() const { return myT; }
const TeloHitMap& TeloTrack::getHits() const { return myHits; }
// Calls getGlobalHits only for its side effect, so that the stored points follow the new hits at
// once.
void TeloTrack::setHits(TeloHitMap hits) { myHits = std::move(hits); getGlobalHits(); }
// Writes myGlobalHits although const, so two threads must not call it on one track together.
// operator[] creates a missing point before the sensor fills it. Every key of myHits must be
// non-null, as it is dereferenced.
const TeloGlobalHitMap& TeloTrack::getGlobalHits() const {
  for (const auto& hit : myHits) hit.first->convertHitToPhysical(hit.second, myGlobalHits[hit.first]);
  return myGlobalHits;
}
void TeloTrack::eraseGlobalHits() { myGlobalHits.clear(); }
TeloSensor* TeloTrack::fourthSensor() const { return myFourthSensor; }
// The export stores 0 instead of this value when there is no fourth sensor.
unsigned int TeloTrack::fourthSensorThresh() const { return myFourthThresh; }
void TeloTrack::setFourthSensorThresh(const unsigned int& t) { myFourthThresh = t; }
double TeloTrack::pixelPitch() const { return myPixelPitch; }
void TeloTrack::setPixelPitch(const double& p) { myPixelPitch = p; }
std::pair<double, double> TeloTrack::trackError() const { return myTrackError; }
void TeloTrack::setTrackError(const std::pair<double, double>& e) { myTrackError = e; }
TeloSensor* TeloTrack::missingSensor(const std::vector<TeloSensor*>&) const { return nullptr; }
double TeloTrack::meanX() const { return 0; }
double TeloTrack::meanY() const { return 0; }
double TeloTrack::sigmaX() const { return 0; }
double TeloTrack::sigmaY() const { return 0; }
TeloSensor* TeloTrack::leftExtrapPoint(const TeloSensor*) const { return nullptr; }
TeloSensor* TeloTrack::rightExtrapPoint(const TeloSensor*) const { return nullptr; }
TeloSensor* TeloTrack::leftSensor() const { return nullptr; }
TeloSensor* TeloTrack::rightSensor() const { return nullptr; }
std::pair<double, double> TeloTrack::fitParameters(const unsigned int&) const { return {0, 0}; }
std::pair<double, double> TeloTrack::findXYPrediction(const double&) const { return {0, 0}; }
double TeloTrack::chiSq(const unsigned int&) const { return 0; }
double TeloTrack::chiSqProb(const unsigned int&) const { return 0; }
double TeloTrack::theta() const { return 0; }
std::pair<double, double> TeloTrack::simpleResidual(const TeloSensor*) const { return {0, 0}; }
TeloResidualMap TeloTrack::allResiduals() const { return {}; }
void TeloTrack::tellSensorsOfResiduals() {}
void TeloTrack::tellSensorsOfResiduals(const TeloSensor*, const TeloSensor*) {}
void TeloTrack::tellSensorsOfHits() {}
void TeloTrack::make3HitTrack(TeloTrack&) const {}
unsigned int TeloTrack::getFourthHitResidual(const TeloTrack&, std::pair<double, double>&) const { return 0; }
// While this is false, exportProblem may demand residual anchors; once true, it skips that check.
bool TeloTrack::residualsReported() const { return myToldSensorsResids; }
bool TeloTrack::spans(const TeloSensor*, const TeloSensor*) const { return false; }
bool TeloTrack::hasResidualAnchors() const { return true; }
std::ostream& TeloTrack::printCoords(std::ostream& s) const { return s; }
std::ostream& operator<<(std::ostream& s, const TeloTrack&) { return s; }
std::ostream& diagnose(std::ostream& s, const TeloTrack&) { return s; }
