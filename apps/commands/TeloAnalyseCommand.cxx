#include "commands/TeloAnalyseCommand.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <stdexcept>

#include "analysis/TeloTelescopeAnalysis.h"
#include "commands/TeloCommandSteps.h"
#include "support/TeloWarnings.h"

TeloAnalyseCommand::TeloAnalyseCommand() = default;

std::string TeloAnalyseCommand::name() const { return "analyse"; }

std::string TeloAnalyseCommand::summary() const {
  return "measure the efficiency of the sensor under test in track files";
}

void TeloAnalyseCommand::define(CLI::App& c) {
  c.description(
      "Measures the efficiency of the sensor under test in the track files FILE...,\n"
      "summed (a table per file shows each).");
  c.add_option("FILE", myTrackFiles, "track files to analyse, one or more")
      ->required()
      ->type_name("FILE");
  c.add_option("--out", myOutDir,
               "directory for the results, made when missing (default: the first FILE's path "
               "without its extension, followed by -analysis: run/tracks.root gives "
               "run/tracks-analysis)")
      ->type_name("DIR");
  TeloAnalysisSettings& settings = myAnalysis.settings();
  mySensorOption =
      c.add_option("--sensor-under-test", settings.sensorUnderTestId,
                   "id of the sensor under test; every other sensor of the file predicts its "
                   "crossings (default: the tracks' fourth sensor)")
          ->type_name("ID");
  myAnalysis.define(c);
  c.add_option("--geometry", settings.geometryFile,
               "telescope description (TOML) whose z, angles and alignment shifts replace the "
               "files' geometry, and whose hit resolutions give the per-hit error of the "
               "chi-square (default: the description each file keeps; for a file without "
               "one, its geometry and 0.1 mm per hit); refused when it contradicts a file's")
      ->type_name("FILE");
  c.add_flag("--force-geometry", settings.forceGeometry,
             "use --geometry even where it contradicts a file's own description or geometry "
             "(a warning instead of the error)");
  c.add_flag("--verbose", settings.verbose, "show the library's progress lines while importing");
  c.add_flag("--strict", settings.strict, TeloWarnings::strictHelp());
  c.footer(TeloAnalysisOptions::notes());
}

int TeloAnalyseCommand::run(std::ostream& out) {
  TeloAnalysisSettings& settings = myAnalysis.settings();
  settings.chooseSensorUnderTest = mySensorOption && mySensorOption->count() > 0;
  const std::string dir =
      !myOutDir.empty()
          ? myOutDir
          : std::filesystem::path(myTrackFiles.front()).replace_extension().string() + "-analysis";
  // Files of a telescope of any size have their own analysis, of each of
  // their sensors under test.
  std::size_t telescopeFiles = 0;
  for (const std::string& file : myTrackFiles)
    telescopeFiles += TeloTelescopeAnalysis::holdsTelescopeTracks(file) ? 1 : 0;
  if (telescopeFiles > 0) {
    if (telescopeFiles != myTrackFiles.size())
      throw std::invalid_argument(
          "the files mix the track file of four sensors and that of a telescope of any size; "
          "analyse each kind on its own");
    if (settings.chooseSensorUnderTest)
      throw std::invalid_argument(
          "--sensor-under-test does not apply to a telescope track file: every sensor under test "
          "of its description is measured");
    TeloTelescopeAnalysisSettings telescope;
    telescope.cuts = settings.cuts;
    telescope.geometryFile = settings.geometryFile;
    telescope.command = settings.command;
    telescope.strict = settings.strict;
    telescope.forceGeometry = settings.forceGeometry;
    TeloTelescopeAnalysis analysis(telescope);
    teloCommandSteps::listFiles(out, analysis.run(out, myTrackFiles, dir));
    analysis.warnings().print();
    return 0;
  }
  const std::unique_ptr<TeloAnalysis> analysis = myAnalysis.analysis();
  teloCommandSteps::listFiles(out, analysis->run(out, myTrackFiles, dir, nullptr));
  analysis->warnings().print();
  return 0;
}
