#include "commands/TeloCommandSteps.h"

#include <ostream>

#include "simulation/TeloBeamSimulation.h"
#include "support/TeloOutputSet.h"

namespace teloCommandSteps {

TeloSimulationTruth simulateInto(std::ostream& out, const TeloSimulationSettings& settings,
                                 const std::string& trackFile, TeloOutputSet* set) {
  TeloBeamSimulation simulation(settings);
  simulation.run();
  const std::string truthFile = TeloSimulationTruth::pathFor(trackFile);
  simulation.exportTo(set ? set->staged(trackFile) : trackFile);
  simulation.truth().save(set ? set->staged(truthFile) : truthFile, trackFile);
  if (!settings.singlePixel) {
    const std::string pointsFile = TeloSimulationTruth::pointsPathFor(trackFile);
    simulation.truth().savePoints(set ? set->staged(pointsFile) : pointsFile);
  }
  simulation.truth().print(out, truthFile);
  return simulation.truth();
}

void listFiles(std::ostream& out, const std::vector<std::string>& files) {
  out << "Files written:\n";
  for (const std::string& f : files) out << "  " << f << "\n";
}

}  // namespace teloCommandSteps
