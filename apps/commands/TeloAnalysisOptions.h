#ifndef TELO_APPS_ANALYSIS_OPTIONS_H
#define TELO_APPS_ANALYSIS_OPTIONS_H

#include <memory>

#include "analysis/TeloAnalysis.h"

namespace CLI {
class App;
}

// The cuts of the efficiency analysis as options, shared by the commands
// that analyse track files (analyse, demo).
class TeloAnalysisOptions {
 public:
  TeloAnalysisOptions();

  // Declares --match-radius, --edge-pixels, --min-prob and --max-slope on
  // command, bound to this object.
  void define(CLI::App& command);
  // The settings, for a command to add its own to.
  TeloAnalysisSettings& settings();
  // A new analysis with these settings; throws TeloException for a
  // telescope description it cannot read.
  std::unique_ptr<TeloAnalysis> analysis() const;

  // What the analysis does and writes, for the help of the commands.
  static const char* notes();

 private:
  TeloAnalysisSettings mySettings;
};

#endif
