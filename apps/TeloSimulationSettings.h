#ifndef TELO_APPS_SIMULATION_SETTINGS_H
#define TELO_APPS_SIMULATION_SETTINGS_H

#include <vector>

#include "TeloSCurve.h"
#include "TeloSensor.h"

// Everything that defines a simulated beam test. Sensor i of the vectors
// has the id i + 1; the telescope always has four sensors, as the track
// file does.
struct TeloSimulationSettings {
  unsigned long tracks;                  // tracks to write
  unsigned long seed;                    // TRandom3 seed
  std::vector<double> zPositions;        // mm
  std::vector<double> anglesDeg;         // degrees about the beam axis
  std::vector<TeloPoint> misalignments;  // true alignment shifts (mm), global frame
  unsigned int sensorUnderTest;          // id 1-4
  std::vector<unsigned int> thresholds;  // one block of bunch crossings each
  TeloSCurve shaper;                     // efficiency of the shaper pixels
  TeloSCurve sampler;                    // efficiency of the sampler pixels
  double beamX;                          // beam spot centre at the first sensor, mm
  double beamY;
  double beamSigma;            // Gaussian spread of the spot, mm
  double divergenceMrad;       // Gaussian spread of the slopes, mrad
  double telescopeEfficiency;  // firing probability of the other sensors
};

#endif
