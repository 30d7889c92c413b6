#ifndef TELO_APPS_EFFICIENCY_ANALYSIS_H
#define TELO_APPS_EFFICIENCY_ANALYSIS_H

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "TeloSensor.h"
#include "TeloTrack.h"

// The efficiency measurement of the sensor under test on a track file. The
// sensor under test is the fourth sensor of the file's tracks; the other
// sensors form the telescope. For every track with a hit on each telescope
// sensor, the three-hit track predicts where the sensor under test was
// crossed. Tracks predicted in its dead area or within edgePixels pixels of
// an edge of its pixel matrix carry no efficiency information and are not
// counted (the prediction may be off by the misalignment). The others are a
// confirm when the sensor has a hit whose fourth-hit residual lies within
// the match radius, and a miss, at the predicted point, otherwise. Tracks
// with all four hits report their residuals to their sensors.
class TeloEfficiencyAnalysis {
 public:
  // Throws std::invalid_argument for a radius that is not positive.
  TeloEfficiencyAnalysis(double matchRadiusMm, unsigned int edgePixels);
  // Deletes the sensors and tracks that the import created.
  virtual ~TeloEfficiencyAnalysis();

  TeloEfficiencyAnalysis(const TeloEfficiencyAnalysis&) = delete;
  TeloEfficiencyAnalysis& operator=(const TeloEfficiencyAnalysis&) = delete;

  // Imports the track file; throws std::runtime_error naming the file when
  // it cannot be read or names no single sensor under test.
  void importFile(const std::string& trackFile);
  // Registers a confirm or a miss on the sensor under test for every track.
  void run();

  TeloSensor& sensorUnderTest() const;
  const std::vector<TeloSensor*>& sensors() const;
  // How the tracks were used, one line each.
  void printTrackCounts(std::ostream& s) const;

 private:
  void adopt(std::vector<TeloSensor*> sensors, std::vector<TeloTrack*> tracks);
  TeloSensor* findSensorUnderTest() const;
  bool hasTelescopeHits(const TeloTrack& track) const;
  // Inside the pixel matrix and at least myEdgePixels from its edges.
  bool isFiducial(const TeloPoint& predicted) const;
  void analyseTrack(TeloTrack& track);

  double myMatchRadius;
  unsigned int myEdgePixels;
  std::string myTrackFile;
  std::vector<TeloSensor*> mySensors;
  std::vector<std::unique_ptr<TeloSensor>> myOwnedSensors;
  std::vector<std::unique_ptr<TeloTrack>> myTracks;
  TeloSensor* mySensorUnderTest;
  unsigned long myConfirms;
  unsigned long myMisses;
  unsigned long myOutsideFiducial;
  unsigned long myIncomplete;
};

#endif
