#ifndef TELO_APPS_ANALYSE_COMMAND_H
#define TELO_APPS_ANALYSE_COMMAND_H

#include <string>
#include <vector>

#include "cli/TeloCommand.h"
#include "commands/TeloAnalysisOptions.h"

namespace CLI {
class Option;
}

// telo analyse FILE... [--out DIR] [options]: the efficiency of the sensor
// under test in one or more track files, summed, as tables, ROOT objects,
// machine-readable summaries and pictures.
class TeloAnalyseCommand : public TeloCommand {
 public:
  TeloAnalyseCommand();

  std::string name() const override;
  std::string summary() const override;
  void define(CLI::App& command) override;
  int run(std::ostream& out) override;

 private:
  std::vector<std::string> myTrackFiles;
  std::string myOutDir;
  TeloAnalysisOptions myAnalysis;
  CLI::Option* mySensorOption = nullptr;
};

#endif
