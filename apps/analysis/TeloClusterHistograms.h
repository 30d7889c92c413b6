#ifndef TELO_APPS_CLUSTER_HISTOGRAMS_H
#define TELO_APPS_CLUSTER_HISTOGRAMS_H

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <TH1D.h>
#include <TProfile2D.h>

#include "TeloSensor.h"

// What the analysis shows of the hits' clusters: every sensor's residuals
// (predicted - measured, mm, from tracks through every sensor, as its
// residual plot) in x and in y per cluster size of its hit (1, 2, 3, 4 or
// more pixels), and the mean cluster size of the sensor under test's
// confirming hits against the predicted point inside the pixel. Histograms
// of the same sensors add up, so that files and threads can be summed.
class TeloClusterHistograms {
 public:
  // Cluster-size classes: 1, 2, 3 and 4 or more pixels.
  static constexpr unsigned int kSizeClasses = 4;

  // Empty histograms for the sensors of these ids and the sensor under test,
  // whose pixels have the pitch pitchMm (x, y; mm; by default the built-in
  // type's) over which the profile in the pixel is binned.
  TeloClusterHistograms(const std::vector<unsigned int>& sensorIds, unsigned int sensorUnderTestId,
                        std::pair<double, double> pitchMm = {TeloSensor::kPitchMm,
                                                             TeloSensor::kPitchMm});

  // Name of the residual histogram of sensor id in dimension (0 x, 1 y) for
  // clusters of sizeClass (0-3): "hResidualXSensorNClusterSizeK", K being 1,
  // 2, 3 or "4plus".
  static std::string residualName(unsigned int id, unsigned int dimension, unsigned int sizeClass);
  // Name of the profile of the sensor under test: "pClusterSizeInPixelSensorN".
  static std::string profileName(unsigned int id);
  // The class (0-3) of a cluster of size pixels (a size of 0 counts as one).
  static unsigned int sizeClassOf(unsigned int size);

  // Adds the residual (mm) of a hit of size pixels on sensor id; a sensor
  // without histograms is left out.
  void addResidual(unsigned int id, unsigned int size, const std::pair<double, double>& residual);
  // Adds a confirming hit of size pixels predicted at inPixel (mm from its
  // pixel's centre, the local frame).
  void addSizeInPixel(const std::pair<double, double>& inPixel, unsigned int size);
  // Adds other's histograms of the same sensor ids, and takes over those of
  // others (a copy).
  void add(const TeloClusterHistograms& other);

  // Sensor ids in order of their histograms.
  const std::vector<unsigned int>& sensorIds() const;
  // The residual histogram of sensor id (one of sensorIds) in dimension for
  // sizeClass.
  const TH1D& residuals(unsigned int id, unsigned int dimension, unsigned int sizeClass) const;
  // The profile of the sensor under test.
  const TProfile2D& sizeInPixel() const;

 private:
  using PerSize = std::array<std::unique_ptr<TH1D>, 2 * kSizeClasses>;  // class * 2 + dimension
  std::vector<unsigned int> myIds;
  std::map<unsigned int, PerSize> myResiduals;
  std::unique_ptr<TProfile2D> mySizeInPixel;
};

#endif
