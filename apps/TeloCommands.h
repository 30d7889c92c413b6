#ifndef TELO_APPS_COMMANDS_H
#define TELO_APPS_COMMANDS_H

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "TeloSimulationSettings.h"

class TeloEfficiencyAnalysis;
class TeloOptions;
class TeloSimulationTruth;

// The three commands of the telo program. Each takes the arguments after
// its name, writes its report to the given stream and returns the exit code
// (0); errors leave as exceptions.
class TeloCommands {
 public:
  explicit TeloCommands(std::ostream& out);

  // telo simulate --out FILE [options]
  int simulate(const std::vector<std::string>& arguments);
  // telo analyse FILE [options]
  int analyse(const std::vector<std::string>& arguments);
  // telo demo [--out DIR] [options]
  int demo(const std::vector<std::string>& arguments);

 private:
  static void addSimulationOptions(TeloOptions& options, const std::string& defaultTracks);
  static void addAnalysisOptions(TeloOptions& options);
  static TeloSimulationSettings simulationSettings(const TeloOptions& options);
  // Simulates into trackFile, saves and prints the truth; returns it.
  TeloSimulationTruth simulateInto(const TeloSimulationSettings& settings,
                                   const std::string& trackFile);
  // The analysis with the settings of the options, checked before any work.
  static std::unique_ptr<TeloEfficiencyAnalysis> analysisOf(const TeloOptions& options);
  // Analyses trackFile into dir; returns the files written.
  std::vector<std::string> analyseInto(TeloEfficiencyAnalysis& analysis,
                                       const std::string& trackFile, const std::string& dir,
                                       const TeloSimulationTruth* truth);
  void listFiles(const std::vector<std::string>& files);

  std::ostream& myOut;
};

#endif
