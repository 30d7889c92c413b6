#ifndef TELO_APPS_HIT_SIMULATION_OPTIONS_H
#define TELO_APPS_HIT_SIMULATION_OPTIONS_H

#include <iosfwd>
#include <string>
#include <vector>

#include "simulation/TeloSimulationSettings.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

// The options of telo simulate that write the hits of a beam test (a hits
// table) instead of its tracks, and the step that writes them.
class TeloOutputSet;

class TeloHitSimulationOptions {
 public:
  TeloHitSimulationOptions();

  // Declares --hits, --crossings, --particles-per-crossing and --noise on
  // command; returns the --hits option.
  CLI::Option* define(CLI::App& command);
  // True when a hits file was asked for.
  bool wanted() const;
  // The hits file asked for (empty when none).
  const std::string& file() const;
  // Simulates the hits of beam (its tracks count unused), writes them into
  // the hits file, saves the truth beside it (FILE.truth.json) and prints
  // it; returns the files written. With set, both files are written into
  // its staging folder (planned by the caller) and take their places on its
  // commit. Throws std::invalid_argument for settings that describe no run.
  std::vector<std::string> simulateInto(std::ostream& out, const TeloSimulationSettings& beam,
                                        TeloOutputSet* set = nullptr) const;

  // What the hits simulation does, for the help.
  static const char* notes();

 private:
  std::string myHitsFile;
  unsigned long myCrossings;
  double myParticlesPerCrossing;
  double myNoise;
};

#endif
