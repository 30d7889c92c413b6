#ifndef TELO_APPS_SIMULATE_COMMAND_H
#define TELO_APPS_SIMULATE_COMMAND_H

#include <string>

#include "TeloCommand.h"
#include "TeloSimulationOptions.h"

// telo simulate --out FILE [options]: a Monte-Carlo beam test written into
// a track file, with its truth beside it.
class TeloSimulateCommand : public TeloCommand {
 public:
  TeloSimulateCommand();

  std::string name() const override;
  std::string summary() const override;
  void define(CLI::App& command) override;
  int run(std::ostream& out) override;

 private:
  std::string myTrackFile;
  TeloSimulationOptions mySimulation;
};

#endif
