#ifndef TELO_BENCH_SIX_PLANE_FIT_H
#define TELO_BENCH_SIX_PLANE_FIT_H

// The per-track work of a six-plane telescope with two sensors under test
// (one tilted by 30 degrees about y): the lines through the six planes,
// their chi-squares and probabilities, and the predictions and residuals
// at the sensors under test, where each line crosses its plane. The
// library computes them as the telescope track file's writer does
// (TeloTelescopeTrackWriter::valuesOf); the floor is the same arithmetic
// written out by hand on plain arrays.

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "TeloSensor.h"
#include "TeloTelescopeTrack.h"
#include "TeloTrack.h"

constexpr std::size_t kSixPlanes = 6;
constexpr std::size_t kSixPlaneDuts = 2;

constexpr std::size_t kSixPlaneSensors = kSixPlanes + kSixPlaneDuts;

// One track as the hand-written fit reads it: the measured local point
// (mm) on each telescope plane in z order and on each sensor under test,
// whether the sensor under test was hit, and every hit's seed pixel and
// cluster shape (planes, then sensors under test: the order of their ids).
struct SixPlaneHandTrack {
  std::array<double, kSixPlanes> x, y;
  std::array<double, kSixPlaneDuts> dutX, dutY;
  std::array<bool, kSixPlaneDuts> dutHit;
  std::array<int, kSixPlaneSensors> column, row;
  std::array<TeloClusterShape, kSixPlaneSensors> shape;
};

// What the hand-written fit computes for one track, in the units of
// TeloTelescopeTrack.
struct SixPlaneHandResult {
  double x0, slopeX, y0, slopeY, chi2X, chi2Y, probX, probY;
  std::array<double, kSixPlaneDuts> predictedX, predictedY, residualX, residualY;
  std::array<bool, kSixPlaneDuts> dutHit;
  // The stored hits of the entry, in the order of their sensors' ids, as
  // the writer's record lists them.
  std::array<TeloTelescopeHit, kSixPlaneSensors> hits;
  std::size_t hitCount;
};

// The telescope and n straight tracks through it, every hit measured at a
// cluster's position (the crossing point smeared by the telescope's
// resolution, so that the chi-squares spread as a fit's do); every tenth
// track misses the tilted sensor under test. Reproducible.
class SixPlaneFitRun {
 public:
  explicit SixPlaneFitRun(std::size_t n);

  const std::vector<TeloSensor*>& sensors() const { return mySensors; }
  static std::vector<unsigned int> underTestIds() { return {7, 8}; }
  const std::vector<std::unique_ptr<TeloTrack>>& tracks() const { return myTracks; }
  const std::vector<SixPlaneHandTrack>& handTracks() const { return myHandTracks; }
  // The per-hit error of the tracks (mm), the same on every plane.
  static constexpr double kErrorX = 0.004;
  static constexpr double kErrorY = 0.0045;

 private:
  std::vector<std::unique_ptr<TeloSensor>> myOwned;
  std::vector<TeloSensor*> mySensors;
  std::vector<std::unique_ptr<TeloTrack>> myTracks;
  std::vector<SixPlaneHandTrack> myHandTracks;
};

// The hand-written fit: the geometry of the run's sensors written out once,
// then per track the global points, the closed-form weighted least squares,
// the chi-squares, TMath::Prob, the crossing with each sensor under test's
// plane in its local frame, and the entry's list of hits.
class SixPlaneHandFit {
 public:
  SixPlaneHandFit();
  SixPlaneHandResult fit(const SixPlaneHandTrack& t) const;

 private:
  struct Plane {
    double z, ax, ay, cosPhi, sinPhi, weightX, weightY;
  };
  struct Dut {
    double z, ax, ay;
    double r[3][3];  // local to global
  };
  std::array<Plane, kSixPlanes> myPlanes;
  std::array<Dut, kSixPlaneDuts> myDuts;
};

// The largest difference between the library's and the hand-written
// results of one track, relative to the value or to 1 (mm for points) for
// values below it; infinite when the sensors under test's records or the
// hits listed do not match.
double sixPlaneDeviation(const TeloTelescopeTrack& ours, const SixPlaneHandResult& hand);

#endif
