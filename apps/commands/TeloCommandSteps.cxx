/*
 * Holds steps shared between commands: running a beam simulation into files, listing the files
 * written and deriving hits table sensors from a telescope. simulateInto writes either straight to
 * the final paths or, given an output set, to their staged counterparts, and leaves the commit to
 * the caller.
 */
#include "commands/TeloCommandSteps.h"

#include "TeloHitTable.h"
#include "TeloTelescope.h"

#include <ostream>

#include "simulation/TeloBeamSimulation.h"
#include "support/TeloOutputSet.h"

namespace teloCommandSteps {

TeloSimulationTruth simulateInto(std::ostream& out, const TeloSimulationSettings& settings,
                                 const std::string& trackFile, TeloOutputSet* set) {
  TeloBeamSimulation simulation(settings);
  const std::string truthFile = TeloSimulationTruth::pathFor(trackFile);
  // With single pixels the path stays empty and must not be staged, which is why the call below
  // tests it before asking the set.
  const std::string pointsFile =
      settings.singlePixel ? std::string() : TeloSimulationTruth::pointsPathFor(trackFile);
  // The tracks and crossing points are written as they are made.
  simulation.runInto(set ? set->staged(trackFile) : trackFile,
                     pointsFile.empty() || !set ? pointsFile : set->staged(pointsFile));
  // Only the place written to is staged; the track file named here and the truth file named in the
  // printout keep their final paths.
  simulation.truth().save(set ? set->staged(truthFile) : truthFile, trackFile);
  simulation.truth().print(out, truthFile);
  return simulation.truth();
}

void listFiles(std::ostream& out, const std::vector<std::string>& files) {
  out << "Files written:\n";
  for (const std::string& f : files) out << "  " << f << "\n";
}

std::vector<TeloHitTableSensor> hitTableSensorsOf(const TeloTelescope& telescope) {
  std::vector<TeloHitTableSensor> sensors;
  for (const TeloSensorDescription& d : telescope.sensors()) {
    // The matrix comes from the sensor's type, so sensors of one type get equal columns and rows.
    const TeloSensorType::Layout& matrix = telescope.typeOf(d.id).layout();
    sensors.push_back({d.id, matrix.columns, matrix.rows});
  }
  return sensors;
}

}  // namespace teloCommandSteps
