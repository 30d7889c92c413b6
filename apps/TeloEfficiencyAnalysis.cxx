/*
 * Sorts each imported track into one of four outcomes: incomplete, outside the fiducial area,
 * confirmed or missed. importFile() takes over the sensors and tracks and finds the sensor under
 * test, which run(), sensorUnderTest() and printTrackCounts() dereference, so it has to succeed
 * before them. run() then predicts each crossing from the other sensors' hits and registers
 * confirms and misses on the sensor under test, where the efficiency data gather.
 */
#include "TeloEfficiencyAnalysis.h"

#include <cmath>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "TeloException.h"
#include "TeloProgressBar.h"
#include "TeloRootQuiet.h"
#include "TeloTrackManager.h"

namespace {

// Position of a row inside its half of the matrix (below or above the
// central band), 0-83.
int rowInHalf(int row) {
  // With 84 rows below the band, row 84 maps to 0 and row 90 to 6.
  return row < TeloSensor::kFirstUpperRow ? row : row - TeloSensor::kFirstUpperRow;
}

}  // namespace

TeloEfficiencyAnalysis::TeloEfficiencyAnalysis(double matchRadiusMm, unsigned int edgePixels)
    : myMatchRadius(matchRadiusMm),
      myEdgePixels(edgePixels),
      mySensorUnderTest(nullptr),
      myConfirms(0),
      myMisses(0),
      myOutsideFiducial(0),
      myIncomplete(0) {
  // Written as a negated comparison so that NaN, which compares false with everything, is rejected
  // too.
  if (!(matchRadiusMm > 0.0) || !std::isfinite(matchRadiusMm))
    throw std::invalid_argument("the match radius must be a positive number of mm, not " +
                                std::to_string(matchRadiusMm));
}

TeloEfficiencyAnalysis::~TeloEfficiencyAnalysis() = default;

void TeloEfficiencyAnalysis::importFile(const std::string& trackFile) {
  // Tried first so that an unreadable path gets a message of its own, apart from a file with the
  // wrong content.
  if (!std::ifstream(trackFile))
    throw std::runtime_error("cannot read the track file " + trackFile);
  TeloTrackManager manager;
  try {
    TeloRootQuiet quiet;
    manager.recreateFromRootFile(trackFile.c_str());
  } catch (const TeloException& e) {
    throw std::runtime_error(trackFile + " is not a readable track file: " + e.what());
  }
  // Ownership is taken before the checks below, so the imported objects are still freed if one of
  // them throws.
  adopt(manager.getSensors(), manager.getTracks());
  myTrackFile = trackFile;
  if (myTracks.empty()) throw std::runtime_error(trackFile + " holds no tracks");
  mySensorUnderTest = findSensorUnderTest();
}

void TeloEfficiencyAnalysis::adopt(std::vector<TeloSensor*> sensors,
                                   std::vector<TeloTrack*> tracks) {
  myOwnedSensors.clear();
  for (TeloSensor* s : sensors) myOwnedSensors.emplace_back(s);
  myTracks.clear();
  for (TeloTrack* t : tracks) myTracks.emplace_back(t);
  mySensors = sensors;
}

TeloSensor* TeloEfficiencyAnalysis::findSensorUnderTest() const {
  TeloSensor* found = nullptr;
  // Tracks without a fourth sensor are skipped; those that have one must all point to the same
  // sensor object.
  for (const auto& track : myTracks) {
    TeloSensor* s = track->fourthSensor();
    if (!s) continue;
    if (found && s != found)
      throw std::runtime_error(myTrackFile + " names more than one sensor under test (ids " +
                               std::to_string(found->id()) + " and " + std::to_string(s->id()) +
                               ")");
    found = s;
  }
  if (!found) throw std::runtime_error(myTrackFile + " names no sensor under test");
  return found;
}

void TeloEfficiencyAnalysis::run() {
  TeloProgressBar progress("analysing", myTracks.size());
  for (std::size_t i = 0; i < myTracks.size(); ++i) {
    analyseTrack(*myTracks[i]);
    progress.update(i + 1);
  }
  progress.finish();
}

void TeloEfficiencyAnalysis::analyseTrack(TeloTrack& track) {
  if (!hasTelescopeHits(track)) {
    ++myIncomplete;
    return;
  }
  const bool fourHits = track.getHits().count(mySensorUnderTest) > 0;
  // Residuals are reported before the fiducial cut, so tracks that are later counted as outside
  // contribute to them as well.
  if (fourHits) track.tellSensorsOfResiduals();

  TeloTrack threeHitTrack;
  track.make3HitTrack(threeHitTrack);
  const TeloPoint predicted = threeHitTrack.findXYPrediction(mySensorUnderTest->zPosition());
  if (!isFiducial(predicted)) {
    ++myOutsideFiducial;
    return;
  }
  const unsigned int threshold = track.fourthSensorThresh();
  const unsigned int bx = track.timeStamp();
  if (fourHits) {
    std::pair<double, double> residual(0.0, 0.0);
    track.getFourthHitResidual(threeHitTrack, residual);
    // The limit is inclusive and applies to the distance, not to each axis: with a radius of 0.1
    // mm, a residual of (0.03, 0.04) is 0.05 away and confirms, while (0.08, 0.08) is about 0.113
    // away and does not.
    if (std::hypot(residual.first, residual.second) <= myMatchRadius) {
      mySensorUnderTest->registerTrackConfirm(threshold, track.getHits().at(mySensorUnderTest), bx,
                                              residual);
      ++myConfirms;
      return;
    }
  }
  // Reached without a hit on the sensor under test and also with one too far away; both count as a
  // miss at the predicted point.
  mySensorUnderTest->registerTrackMiss(threshold, predicted, bx);
  ++myMisses;
}

bool TeloEfficiencyAnalysis::hasTelescopeHits(const TeloTrack& track) const {
  for (TeloSensor* s : mySensors)
    if (s != mySensorUnderTest && !track.getHits().count(s)) return false;
  return true;
}

bool TeloEfficiencyAnalysis::isFiducial(const TeloPoint& predicted) const {
  // Non-finite predictions are dropped before the conversion, since they have no pixel.
  if (!std::isfinite(predicted.first) || !std::isfinite(predicted.second) ||
      mySensorUnderTest->isDeadArea(predicted))
    return false;
  TeloPixelHit pixel;
  mySensorUnderTest->convertPhysicalToHit(predicted, pixel);
  // Checked before the remainder below, which would be negative for a negative column.
  if (pixel.first < 0 || pixel.first >= TeloSensor::kColumns || pixel.second < 0 ||
      pixel.second >= TeloSensor::kRows)
    return false;
  // Signed arithmetic matters: if the margin exceeds the region's width, the upper limit goes
  // negative and no pixel passes, where an unsigned one would wrap to a huge value.
  const int edge = static_cast<int>(myEdgePixels);
  const int column = pixel.first % TeloSensor::kColumnsPerRegion;
  // The margin applies within each column region and each half, so it also excludes pixels along
  // the inner borders. With 84 rows per half and a margin of 2, rows 2 to 81 of each half remain.
  const int row = rowInHalf(pixel.second);
  return column >= edge && column < TeloSensor::kColumnsPerRegion - edge && row >= edge &&
         row < TeloSensor::kFirstUpperRow - edge;
}

TeloSensor& TeloEfficiencyAnalysis::sensorUnderTest() const { return *mySensorUnderTest; }

const std::vector<TeloSensor*>& TeloEfficiencyAnalysis::sensors() const { return mySensors; }

void TeloEfficiencyAnalysis::printTrackCounts(std::ostream& s) const {
  s << "Tracks in " << myTrackFile << ": " << myTracks.size() << "\n"
    << "  confirmed by sensor " << mySensorUnderTest->id() << ":\t" << myConfirms << "\n"
    << "  missed by sensor " << mySensorUnderTest->id() << ":\t" << myMisses << "\n"
    << "  predicted outside its fiducial area:\t" << myOutsideFiducial << " (dead area or within "
    << myEdgePixels << " pixels of an edge)\n"
    << "  without a hit on every other sensor:\t" << myIncomplete << "\n";
}
