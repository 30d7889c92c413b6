#ifndef TELO_APPS_ANALYSE_COMMAND_H
#define TELO_APPS_ANALYSE_COMMAND_H

#include <string>

#include "TeloAnalysisOptions.h"
#include "TeloCommand.h"

// telo analyse FILE [--out DIR] [options]: the efficiency of the sensor
// under test in a track file, as tables, ROOT objects and pictures.
class TeloAnalyseCommand : public TeloCommand {
 public:
  TeloAnalyseCommand();

  std::string name() const override;
  std::string summary() const override;
  void define(CLI::App& command) override;
  int run(std::ostream& out) override;

 private:
  std::string myTrackFile;
  std::string myOutDir;
  TeloAnalysisOptions myAnalysis;
};

#endif
