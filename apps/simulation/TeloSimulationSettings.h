#ifndef TELO_APPS_SIMULATION_SETTINGS_H
#define TELO_APPS_SIMULATION_SETTINGS_H

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "TeloSensor.h"
#include "TeloSensorType.h"
#include "simulation/TeloSCurve.h"
#include "simulation/TeloSensorResponse.h"

// Everything that defines a simulated beam test. The vectors of geometry
// hold one value per sensor, in one order: 3 to 10 telescope planes and one
// or two sensors under test. Sensor i has the id sensorIds[i]; the defaults
// are today's telescope of four sensors of the built-in type, ids 1-4 in
// this order, untilted.
struct TeloSimulationSettings {
  unsigned long tracks;                  // tracks to write
  unsigned long seed;                    // TRandom3 seed
  std::vector<double> zPositions;        // mm
  std::vector<double> anglesDeg;         // nominal angles about the beam axis, degrees
  std::vector<TeloPoint> misalignments;  // true shifts (mm, global frame) beyond the nominal ones
  unsigned int sensorUnderTest;          // its id (the first of two in the sensors' order)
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
  // The second sensor under test, when there are two: its id, after
  // sensorUnderTest in the sensors' order.
  std::vector<unsigned int> secondSensorUnderTest{};
  // Each sensor's type: the name of one of types, or empty for the built-in type.
  std::vector<std::string> sensorTypes = std::vector<std::string>(4);
  std::vector<TeloSensorTypeDescription> types{};
  std::vector<TeloPoint> tiltsDeg{4, TeloPoint(0.0, 0.0)};  // described tilts about x and y
  // True tilts (degrees) and z moves (mm) beyond the described ones.
  std::vector<TeloPoint> misalignmentTiltsDeg{4, TeloPoint(0.0, 0.0)};
  std::vector<double> misalignmentZ{0.0, 0.0, 0.0, 0.0};
  double smearingUm = 0.0;  // Gaussian spread added to every crossing point, um
  // Each crossing fires the one pixel containing its point (binary pixels)
  // instead of the pixels the sensor response makes fire.
  bool singlePixel = false;
  TeloSensorResponseSettings response{};
};

// The ids of the sensors under test, in the sensors' order.
inline std::vector<unsigned int> underTestIdsOf(const TeloSimulationSettings& settings) {
  std::vector<unsigned int> ids{settings.sensorUnderTest};
  ids.insert(ids.end(), settings.secondSensorUnderTest.begin(),
             settings.secondSensorUnderTest.end());
  return ids;
}

// True when the sensor with this id is under test.
inline bool isUnderTest(const TeloSimulationSettings& settings, unsigned int id) {
  const std::vector<unsigned int> ids = underTestIdsOf(settings);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

#endif
