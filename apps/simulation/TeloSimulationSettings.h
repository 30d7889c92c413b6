#ifndef TELO_APPS_SIMULATION_SETTINGS_H
#define TELO_APPS_SIMULATION_SETTINGS_H

#include <cmath>
#include <vector>

#include "TeloSensor.h"
#include "simulation/TeloSCurve.h"
#include "simulation/TeloSensorResponse.h"

// Everything that defines a simulated beam test. The vectors of geometry
// hold one value per sensor, in one order; the telescope always has four
// sensors, as the track file does. Sensor i has the id sensorIds[i] (1-4 in
// this order unless a telescope description says otherwise).
struct TeloSimulationSettings {
  unsigned long tracks;                  // tracks to write
  unsigned long seed;                    // TRandom3 seed
  std::vector<double> zPositions;        // mm
  std::vector<double> anglesDeg;         // nominal angles about the beam axis, degrees
  std::vector<TeloPoint> misalignments;  // true shifts (mm, global frame) beyond the nominal ones
  unsigned int sensorUnderTest;          // its id
  std::vector<unsigned int> thresholds;  // one block of bunch crossings each
  TeloSCurve shaper;                     // efficiency of the shaper pixels
  TeloSCurve sampler;                    // efficiency of the sampler pixels
  double beamX;                          // beam spot centre at the first sensor, mm
  double beamY;
  double beamSigma;            // Gaussian spread of the spot, mm
  double divergenceMrad;       // Gaussian spread of the slopes, mrad
  double telescopeEfficiency;  // firing probability of the other sensors
  std::vector<unsigned int> sensorIds{1, 2, 3, 4};
  std::vector<TeloPoint> nominalShifts{4, TeloPoint(0.0, 0.0)};   // described alignment, mm
  std::vector<double> misalignmentAnglesDeg{0.0, 0.0, 0.0, 0.0};  // true turn beyond the nominal
  // Hit resolution (local x, y) of each sensor, mm: binary 50 um pixels.
  std::vector<TeloPoint> resolutions{
      4, TeloPoint(TeloSensor::kPitchMm / std::sqrt(12.0), TeloSensor::kPitchMm / std::sqrt(12.0))};
  double smearingUm = 0.0;  // Gaussian spread added to every crossing point, um
  // Each crossing fires the one pixel containing its point (binary pixels)
  // instead of the pixels the sensor response makes fire.
  bool singlePixel = false;
  TeloSensorResponseSettings response{};
};

#endif
