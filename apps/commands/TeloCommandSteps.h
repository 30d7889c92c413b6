#ifndef TELO_APPS_COMMAND_STEPS_H
#define TELO_APPS_COMMAND_STEPS_H

#include <iosfwd>
#include <string>
#include <vector>

#include "simulation/TeloSimulationSettings.h"
#include "simulation/TeloSimulationTruth.h"

class TeloAnalysis;
class TeloOutputSet;
class TeloTelescope;

// The steps that several commands run: a simulation into a track file, the
// analysis of a track file into a directory, and the list of files written.
namespace teloCommandSteps {

// Simulates into trackFile, saves and prints the truth to out; returns it.
// With set, trackFile and its truth are files of that output set, written
// into its staging folder.
TeloSimulationTruth simulateInto(std::ostream& out, const TeloSimulationSettings& settings,
                                 const std::string& trackFile, TeloOutputSet* set = nullptr);
// Analyses trackFile into dir, printing the counts, the sensor's summary and
// the efficiency table (beside the truth, when given) to out; returns the
// files written. A geometry, when given, replaces the track file's before
// the analysis (and gives the track error from its resolutions).
std::vector<std::string> analyseInto(std::ostream& out, TeloAnalysis& analysis,
                                     const std::string& trackFile, const std::string& dir,
                                     const TeloSimulationTruth* truth,
                                     const TeloTelescope* geometry = nullptr);
// Writes "Files written:" and one indented line per file.
void listFiles(std::ostream& out, const std::vector<std::string>& files);

}  // namespace teloCommandSteps

#endif
