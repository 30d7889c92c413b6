#include "commands/TeloCommandSteps.h"

#include <ostream>

#include "analysis/TeloAnalysis.h"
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
  simulation.truth().print(out, truthFile);
  return simulation.truth();
}

std::vector<std::string> analyseInto(std::ostream& out, TeloAnalysis& analysis,
                                     const std::string& trackFile, const std::string& dir,
                                     const TeloSimulationTruth* truth,
                                     const TeloTelescope* geometry) {
  return analysis.run(out, {trackFile}, dir, truth, geometry);
}

void listFiles(std::ostream& out, const std::vector<std::string>& files) {
  out << "Files written:\n";
  for (const std::string& f : files) out << "  " << f << "\n";
}

}  // namespace teloCommandSteps
