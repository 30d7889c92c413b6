#ifndef TELO_APPS_SIMULATE_COMMAND_H
#define TELO_APPS_SIMULATE_COMMAND_H

#include <string>

#include "cli/TeloCommand.h"
#include "commands/TeloHitSimulationOptions.h"
#include "commands/TeloSimulationOptions.h"
#include "simulation/TeloSimulationSettings.h"

// telo simulate --out FILE [options]: a Monte-Carlo beam test written into
// a track file, with its truth beside it. The telescope comes from the
// options or from a telescope description (--geometry), its true
// misalignment from the options, from the description's [[misalignment]]
// tables or from those of a second file (--misalignment); --write-geometry
// writes the telescope and its misalignment as a description; --hits writes
// the beam test's pixel hits (a hits table) instead of its tracks.
class TeloSimulateCommand : public TeloCommand {
 public:
  TeloSimulateCommand();

  std::string name() const override;
  std::string summary() const override;
  void define(CLI::App& command) override;
  int run(std::ostream& out) override;

 private:
  // The options' settings with the geometry of the files, if given; throws
  // TeloException for a bad description.
  TeloSimulationSettings settings() const;
  // Throws std::invalid_argument when an output is an input or another
  // output, std::runtime_error when one cannot be written; the crossing
  // points file is one unless singlePixel.
  void requireDistinctOutputs(bool singlePixel) const;

  std::string myTrackFile;
  std::string myGeometryFile;
  std::string myMisalignmentFile;
  std::string myWrittenGeometryFile;
  double mySmearingUm;
  TeloSimulationOptions mySimulation;
  TeloHitSimulationOptions myHits;
};

#endif
