#ifndef TELO_APPS_HIT_SIMULATION_H
#define TELO_APPS_HIT_SIMULATION_H

#include <memory>
#include <string>
#include <vector>

#include <TRandom3.h>

#include "TeloHitTable.h"
#include "TeloHitTableWriter.h"
#include "TeloSensor.h"
#include "simulation/TeloSensorResponse.h"
#include "simulation/TeloSimulationSettings.h"
#include "simulation/TeloSimulationTruth.h"

// What a hits simulation adds to the beam: the bunch crossings to simulate,
// the Poisson mean of the particles per crossing and the noise occupancy
// (probability of a noise hit per pixel and crossing).
struct TeloHitSimulationSettings {
  TeloSimulationSettings beam;  // its tracks count is not used
  unsigned long crossings;
  double particlesPerCrossing;
  double noiseOccupancy;
};

// The pixel hits of a Monte-Carlo beam test, as a telescope's data
// acquisition records them, with the truth beside them. The beam and sensor
// model are those of TeloBeamSimulation: straight tracks from a Gaussian
// beam spot with a Gaussian divergence, sensors in their true (misaligned)
// positions that record the pixels the sensor response (TeloSensorResponse)
// makes fire around the crossing point (smeared when the settings ask for
// it), or with singlePixel the one pixel containing it, unless it is dead or
// the sensor fails to fire (the telescope planes with the
// telescope efficiency, the sensor under test with the efficiency of its
// pixel variant at the threshold of the crossing's block, and then at least
// its pixel of the most charge fires). Bunch crossing k
// (from 0) has bx k mod 8192 and a Poisson number of particles; each sensor
// also gets a Poisson number of noise hits on pixels drawn uniformly, and
// with the response its noisy pixels fire at their rate. The particles'
// charges on a pixel add up before its threshold is applied, and the pixel
// is the particle's that gave it the most. A pixel hit twice in a crossing
// gives one hit, that of the first particle (noise last). The hits of a
// crossing are written sorted by sensor id, column and row, each with the
// crossing's threshold, its particle (numbered from 0 over the run; -1 for
// noise) and with the response its charge (electrons; a noise hit records
// its pixel's threshold plus the absolute value of a noise draw).
//
// The telescope is any that TeloBeamSimulation::takeGeometry takes: 3 to 10
// telescope planes and one or two sensors under test, of any types, tilted
// (the particle crosses a tilted plane where its line meets it) and
// misaligned in shift, angle, tilt and z. Each sensor under test fires with
// the efficiency of its pixel variant (its type's shaper columns left of its
// first sampler column, sampler ones from it on).
//
// The truth counts, per sensor under test and threshold block, the
// particles that left a hit of their own on every telescope plane and
// crossed a live pixel of that sensor, and how many of those it recorded.
class TeloHitSimulation {
 public:
  // Throws std::invalid_argument for settings that describe no run.
  explicit TeloHitSimulation(const TeloHitSimulationSettings& settings);
  virtual ~TeloHitSimulation();

  TeloHitSimulation(const TeloHitSimulation&) = delete;
  TeloHitSimulation& operator=(const TeloHitSimulation&) = delete;

  // Simulates every bunch crossing, keeping the hits (hits()).
  void run();
  // Simulates every bunch crossing, writing the hits into hitsFile and the
  // crossing points into pointsFile (none when empty) as they are made, so
  // that memory does not grow with the run; hits() stays empty. Each file
  // takes its place only once complete; throws TeloException or
  // std::runtime_error, leaving neither, when one cannot be written.
  void runInto(const std::string& hitsFile, const std::string& pointsFile);
  // The hits of the run.
  const TeloHitTable& hits() const;
  // Hits made, whether kept or written.
  unsigned long long hitsMade() const;
  const TeloSimulationTruth& truth() const;
  // Particles simulated, and of them those that left a hit of their own on
  // every telescope plane.
  unsigned long particles() const;
  unsigned long reconstructible() const;

 private:
  struct Hit;
  // What happened to one particle at a sensor under test.
  struct UnderTestTruth {
    bool live = false;     // it crossed a live pixel
    bool sampler = false;  // of the sampler columns
    bool fired = false;
  };
  struct ParticleTruth {
    int id;
    std::vector<UnderTestTruth> underTest;  // in the order of the sensors under test
  };
  void simulateCrossing(unsigned long crossing);
  // The fired pixels of the particles' deposits, per sensor.
  void readOut(std::vector<Hit>& hits);
  // Appends the particle's hits, before duplicates are merged.
  ParticleTruth addParticle(int id, unsigned int threshold, std::vector<Hit>& hits);
  void addNoise(std::vector<Hit>& hits);
  void countTruth(const std::vector<ParticleTruth>& particles, const std::vector<Hit>& hits,
                  std::size_t block);
  // True when the sensor of settings index slot is under test.
  bool isUnderTestSlot(std::size_t slot) const;

  TeloHitSimulationSettings mySettings;
  TeloSimulationTruth myTruth;
  TRandom3 myRandom;
  std::vector<std::unique_ptr<TeloSensor>> myTrueSensors;  // in the settings' order
  TeloHitTable myHits;
  TeloHitTableWriter* myWriter = nullptr;  // where the hits go during runInto
  unsigned long long myHitCount = 0;       // hits made
  unsigned long myParticles;
  unsigned long myReconstructible;
  std::vector<std::size_t> myUnderTestSlots;       // settings indexes of the sensors under test
  unsigned int myBx;                               // of the crossing being simulated
  std::unique_ptr<TeloSensorResponse> myResponse;  // null with singlePixel
  std::vector<std::vector<TeloSensorResponse::Deposit>> myDeposits;  // per sensor
  std::vector<std::vector<TeloPixelHit>> myForced;
};

#endif
