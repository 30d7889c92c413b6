/*
 * Runs the steps that commands share: simulateInto turns settings into a track file with its truth
 * saved beside it, and analyseInto turns a track file into printed counts, a summary, a table and
 * plot files. Both report to the stream they are given and leave the listing of files to
 * listFiles, so a caller can gather names from several steps first.
 */
#include "TeloRunSteps.h"

#include <ostream>

#include "TeloAnalysisPlots.h"
#include "TeloBeamSimulation.h"
#include "TeloEfficiencyAnalysis.h"
#include "TeloEfficiencyTable.h"
#include "TeloSensor.h"

namespace {

// The sensor's printed summary sets the stream's precision; restore it.
void printSummary(std::ostream& s, const TeloSensor& sensor) {
  const std::streamsize precision = s.precision();
  const std::ios::fmtflags flags = s.flags();
  s << "Efficiency summary of sensor " << sensor.id() << " (%):\n";
  sensor.printEfficiencies(s);
  s.precision(precision);
  s.flags(flags);
}

}  // namespace

namespace teloRunSteps {

TeloSimulationTruth simulateInto(std::ostream& out, const TeloSimulationSettings& settings,
                                 const std::string& trackFile) {
  TeloBeamSimulation simulation(settings);
  simulation.run();
  simulation.exportTo(trackFile);
  const std::string truthFile = TeloSimulationTruth::pathFor(trackFile);
  simulation.truth().save(truthFile, trackFile);
  simulation.truth().print(out, truthFile);
  return simulation.truth();
}

std::vector<std::string> analyseInto(std::ostream& out, TeloEfficiencyAnalysis& analysis,
                                     const std::string& trackFile, const std::string& dir,
                                     const TeloSimulationTruth* truth) {
  // The import has to come first, since run() and the reports below work on its sensors and
  // tracks. The table is built once the run has filled the sensor, and the plots reuse it.
  analysis.importFile(trackFile);
  analysis.run();
  analysis.printTrackCounts(out);
  printSummary(out, analysis.sensorUnderTest());
  const TeloEfficiencyTable table(analysis.sensorUnderTest());
  table.print(out, truth);
  return TeloAnalysisPlots(analysis.sensorUnderTest(), analysis.sensors(), table).write(dir);
}

void listFiles(std::ostream& out, const std::vector<std::string>& files) {
  out << "Files written:\n";
  for (const std::string& f : files) out << "  " << f << "\n";
}

}  // namespace teloRunSteps
