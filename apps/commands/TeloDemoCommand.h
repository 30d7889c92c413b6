#ifndef TELO_APPS_DEMO_COMMAND_H
#define TELO_APPS_DEMO_COMMAND_H

#include <string>

#include "cli/TeloCommand.h"
#include "commands/TeloAnalysisOptions.h"
#include "commands/TeloSimulationOptions.h"

// telo demo [--out DIR] [options]: a small beam test simulated into DIR and
// analysed there, its efficiencies printed beside the simulated truth.
class TeloDemoCommand : public TeloCommand {
 public:
  TeloDemoCommand();

  std::string name() const override;
  std::string summary() const override;
  void define(CLI::App& command) override;
  int run(std::ostream& out) override;

 private:
  std::string myOutDir;
  TeloSimulationOptions mySimulation;
  TeloAnalysisOptions myAnalysis;
};

#endif
