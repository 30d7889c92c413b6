#ifndef TELO_APPS_COMMAND_STEPS_H
#define TELO_APPS_COMMAND_STEPS_H

#include <iosfwd>
#include <string>
#include <vector>

#include "simulation/TeloSimulationSettings.h"
#include "simulation/TeloSimulationTruth.h"

class TeloOutputSet;

// The steps that several commands run: a simulation into a track file and
// the list of files written.
class TeloTelescope;
struct TeloHitTableSensor;

namespace teloCommandSteps {

// Simulates into trackFile, saves and prints the truth to out (with the
// sensor response also the crossing points beside it); returns it. With
// set, trackFile and its truth are files of that output set, written into
// its staging folder.
TeloSimulationTruth simulateInto(std::ostream& out, const TeloSimulationSettings& settings,
                                 const std::string& trackFile, TeloOutputSet* set = nullptr);
// Writes "Files written:" and one indented line per file.
void listFiles(std::ostream& out, const std::vector<std::string>& files);
// The sensors of a description as a hits table may name them, each with
// the pixel matrix of its type.
std::vector<TeloHitTableSensor> hitTableSensorsOf(const TeloTelescope& telescope);

}  // namespace teloCommandSteps

#endif
