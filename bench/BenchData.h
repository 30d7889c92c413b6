#ifndef TELO_BENCH_DATA_H
#define TELO_BENCH_DATA_H

// Simulated beam-test data for the benchmarks: four sensors at z = 0, 10,
// 20 and 30 mm (ids 1-4, the third turned by pi/2 and shifted, the fourth
// under test), straight tracks over them, and a hand-written closed-form
// reconstruction of each track that serves as the floor of the track
// computation and as the source of the bare writer's values.

#include <Rtypes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TeloHitTable.h"
#include "TeloSensor.h"
#include "TeloTrack.h"
#include "TeloTrackManager.h"

constexpr int kBenchPlanes = 4;
// Slot of the sensor under test; it is the last plane in z.
constexpr int kBenchFourthSlot = 3;

// Geometry of one plane, with the sine and cosine of its angle.
struct BenchPlane {
  unsigned int id;
  double z;
  double phi;
  double alignX;
  double alignY;
  double cosPhi;
  double sinPhi;
};

using BenchTelescope = std::array<BenchPlane, kBenchPlanes>;

// The benchmark telescope, planes in z order.
const BenchTelescope& benchTelescope();

// One simulated track: the pixel on each plane; with three hits the plane
// under test has none.
struct BenchTrack {
  unsigned int bx;
  unsigned int threshold;
  int nHits;  // 3 or 4
  std::array<TeloPixelHit, kBenchPlanes> pixels;
  // Where the track crosses each hit pixel: its offset from the pixel's
  // centre in the sensor's local frame, mm.
  std::array<TeloPoint, kBenchPlanes> inPixel{};
};

// n straight tracks through the telescope, a fourHitFraction of them with
// a hit on the plane under test and the others without; every hit lies on
// a live pixel. Reproducible for a given seed.
std::vector<BenchTrack> simulateTracks(std::size_t n, double fourHitFraction, std::uint64_t seed);

// Closed-form reconstruction of one track: global points, both fitted lines,
// chi-squares and probabilities, the simple residual of every hit and, with
// four hits, the residual of the fourth hit from the lines through the other
// three with their probabilities.
struct BenchReco {
  int n;
  std::array<double, kBenchPlanes> x, y, z;
  double p0, p1, q0, q1;
  double chiX, chiY, chiXProb, chiYProb;
  std::array<double, kBenchPlanes> residX, residY;
  double fourthX, fourthY, chiXProb3Hit, chiYProb3Hit;
};

// The hits of a run of bunch crossings (bx = crossing number mod 8192): each
// holds a Poisson number, of mean particlesPerCrossing, of the tracks of
// simulateTracks (90 % with a hit on the plane under test) and noise hits
// on uniformly drawn pixels with the given occupancy per pixel and
// crossing, sorted by sensor, column and row (a pixel hit twice gives one
// hit). Reproducible for a given seed. With shared charge, a particle that
// crosses its pixel within 0.2 pitch of a side also fires the neighbour
// beyond that side, with a share of the charge that grows towards the
// border (and the diagonal neighbour when it is near a side in x and in y):
// the same particles in clusters of 1.96 pixels on average, every pixel with
// its charge.
TeloHitTable simulateHits(std::size_t crossings, double particlesPerCrossing, double noise,
                          std::uint64_t seed, bool sharedCharge = false);

// New sensors of the benchmark telescope, in plane order.
std::vector<std::unique_ptr<TeloSensor>> benchSensors();

BenchReco reconstruct(const BenchTelescope& planes, const BenchTrack& track);

// The values of one entry of the track file, in the writer's types.
struct BenchEntry {
  UInt_t bx, fourthSensor, fourthSensorThresh, nHits, fourthHitPresent;
  Double_t chiX, chiY, chiXProb, chiYProb, theta, meanX, meanY, p0, p1, q0, q1;
  UInt_t sensorHit[kBenchPlanes], xHit[kBenchPlanes], yHit[kBenchPlanes];
  Double_t physX[kBenchPlanes], physY[kBenchPlanes];
  Double_t residFourthX[1], residFourthY[1], chiSqProbX3Hit[1], chiSqProbY3Hit[1];
};

// The entry the export writes for a track, computed in closed form.
BenchEntry makeEntry(const BenchTelescope& planes, const BenchTrack& track);

// Library objects for simulated tracks: new sensors of the telescope, one
// track per simulated track, and a manager holding both.
class BenchRun {
 public:
  explicit BenchRun(const std::vector<BenchTrack>& tracks);

  TeloTrackManager& manager() { return myManager; }
  const std::vector<std::unique_ptr<TeloTrack>>& tracks() const { return myTracks; }

 private:
  std::vector<std::unique_ptr<TeloSensor>> mySensors;
  std::vector<std::unique_ptr<TeloTrack>> myTracks;
  TeloTrackManager myManager;
};

#endif
