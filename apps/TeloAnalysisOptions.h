#ifndef TELO_APPS_ANALYSIS_OPTIONS_H
#define TELO_APPS_ANALYSIS_OPTIONS_H

#include <memory>

namespace CLI {
class App;
}
class TeloEfficiencyAnalysis;

// The options of the efficiency analysis, shared by the commands that
// analyse track files (analyse, demo).
class TeloAnalysisOptions {
 public:
  TeloAnalysisOptions();

  // Declares the options on command, bound to this object.
  void define(CLI::App& command);
  // A new analysis with these settings; throws std::invalid_argument for a
  // setting it cannot work with.
  std::unique_ptr<TeloEfficiencyAnalysis> analysis() const;

  double matchRadiusMm() const;
  unsigned int edgePixels() const;

  // What the analysis does, for the help of the commands.
  static const char* notes();

 private:
  double myMatchRadiusMm;
  unsigned int myEdgePixels;
};

#endif
