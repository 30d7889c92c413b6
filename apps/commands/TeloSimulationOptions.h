#ifndef TELO_APPS_SIMULATION_OPTIONS_H
#define TELO_APPS_SIMULATION_OPTIONS_H

#include <string>
#include <vector>

#include "simulation/TeloSimulationSettings.h"

namespace CLI {
class App;
}

// The options that describe a simulated beam test, shared by the commands
// that simulate one (simulate, demo).
class TeloSimulationOptions {
 public:
  // The tracks are written as they are made, so memory does not bound
  // the run; the disk does (some 100 bytes a track).
  static constexpr unsigned long kMaxTracks = 10000000000ul;

  // Defaults of the demo's beam test; defaultTracks tracks.
  explicit TeloSimulationOptions(unsigned long defaultTracks);

  // Declares the options on command, bound to this object.
  void define(CLI::App& command);
  // The settings the options describe; throws std::invalid_argument naming
  // the option for an efficiency curve that describes none.
  TeloSimulationSettings settings() const;
  // True when --single-pixel was given.
  bool singlePixel() const;

  // What the simulation does, for the help of the commands.
  static const char* notes();

 private:
  // Declares --single-pixel and the options of the sensor response.
  void defineResponse(CLI::App& command);

  unsigned long myTracks;
  unsigned long mySeed;
  std::vector<double> myZ;
  std::vector<double> myAnglesDeg;
  std::vector<double> myMisalign;
  unsigned int mySensorUnderTest;
  std::vector<unsigned int> myThresholds;
  std::vector<double> myShaperCurve;
  std::vector<double> mySamplerCurve;
  std::vector<double> myBeamSpot;
  double myDivergenceMrad;
  double myTelescopeEfficiency;
  bool mySinglePixel;
  TeloSensorResponseSettings myResponse;
};

#endif
