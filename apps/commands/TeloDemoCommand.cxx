/*
 * Chains simulation, alignment and analysis into one output folder. run plans every file name
 * first, then lets each step write to and read from the staging folder, and commits once after the
 * analysis. Two sets of paths run side by side: staged ones for reading and writing, final ones
 * for what the user is told. The aligned telescope and the simulated truth pass from step to step
 * in memory as well as on disk.
 */
#include "commands/TeloDemoCommand.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <stdexcept>

#include "analysis/TeloAlignmentReport.h"
#include "analysis/TeloAnalysis.h"
#include "commands/TeloCommandSteps.h"
#include "simulation/TeloBeamSimulation.h"
#include "support/TeloInterruption.h"
#include "support/TeloOutputSet.h"
#include "support/TeloWarnings.h"

TeloDemoCommand::TeloDemoCommand() : myOutDir("telo-demo"), mySimulation(20000) {}

std::string TeloDemoCommand::name() const { return "demo"; }

std::string TeloDemoCommand::summary() const {
  return "simulate, align and analyse a small beam test into telo-demo/";
}

void TeloDemoCommand::define(CLI::App& c) {
  c.description(
      "Simulates a small beam test into DIR/tracks.root, aligns the telescope on its\n"
      "tracks (DIR/telescope.toml to DIR/telescope-aligned.toml), analyses it with\n"
      "the aligned geometry into DIR and prints the efficiencies found beside the\n"
      "simulated truth.");
  c.add_option("--out", myOutDir, "directory for every file of the demo")
      ->type_name("DIR")
      ->capture_default_str();
  mySimulation.define(c);
  myAnalysis.define(c);
  // The flag is stored in the analysis settings, so it has to be parsed before run asks for the
  // analysis.
  c.add_flag("--strict", myAnalysis.settings().strict, TeloWarnings::strictHelp());
  c.footer("The options are those of 'telo simulate' and 'telo analyse'.\n");
}

int TeloDemoCommand::run(std::ostream& out) {
  const TeloSimulationSettings settings = mySimulation.settings();
  // Set before analysis() is called, so that the analysis is made from settings that already hold
  // "telo demo".
  myAnalysis.settings().command = "telo " + name();
  const std::unique_ptr<TeloAnalysis> analysis = myAnalysis.analysis();
  const std::filesystem::path dir(myOutDir);
  const std::string trackFile = (dir / "tracks.root").string();
  const std::string nominalFile = (dir / "telescope.toml").string();
  const std::string alignedFile = (dir / "telescope-aligned.toml").string();
  // The nominal telescope, with the truth as its misalignment tables, aligned
  // on the tracks before the analysis.
  const TeloTelescope nominal = TeloBeamSimulation::nominalTelescope(settings);
  // Every file of the demo is replaced as a whole once the last is complete.
  TeloOutputSet output;
  // These names are relative to the output folder and have to agree with the paths staged further
  // down, such as those pathFor and pointsPathFor derive from tracks.root.
  std::vector<std::string> names{"tracks.root", "tracks.root.truth.json", "telescope.toml",
                                 "telescope-aligned.toml"};
  if (!settings.singlePixel) names.push_back("tracks.root.truth-points.csv");
  for (const TeloSensorDescription& d : nominal.sensors())
    names.push_back(teloAlignmentReport::pictureName(d.id));
  for (const std::string& name : TeloAnalysis::outputNames()) names.push_back(name);
  output.planFolder(myOutDir, names, "demo file", {teloAlignmentReport::picturePattern()});
  output.open();
  const std::string staging = output.stagingFolder(myOutDir);

  const TeloSimulationTruth truth =
      teloCommandSteps::simulateInto(out, settings, trackFile, &output);
  // This list holds final paths for the closing printout, in the order in which the steps add to
  // it.
  std::vector<std::string> files{trackFile, TeloSimulationTruth::pathFor(trackFile)};
  if (!settings.singlePixel) files.push_back(TeloSimulationTruth::pointsPathFor(trackFile));
  files.push_back(nominalFile);
  nominal.writeFile(output.staged(nominalFile), TeloBeamSimulation::misalignmentsOf(settings));
  std::vector<std::string> pictures;
  // The alignment starts from the nominal telescope and reads the tracks from staging, as they are
  // not at their final place before the commit.
  const TeloTelescope aligned = teloAlignmentReport::alignInto(
      out, nominal, output.staged(trackFile), TeloAlignmentSettings(), staging, pictures);
  // The pictures come back as paths in the staging folder and are translated before they are
  // listed.
  for (const std::string& picture : pictures) files.push_back(output.finalPath(picture));
  aligned.writeFile(output.staged(alignedFile));
  files.push_back(alignedFile);
  // The description is still staged here, so both its present path and its final one are handed
  // over.
  analysis->recordDescription(output.staged(alignedFile), alignedFile);
  for (const std::string& f :
       analysis->runInto(out, {output.staged(trackFile)}, output, myOutDir, &truth, &aligned))
    files.push_back(f);
  // An exception from an earlier step skips this commit, and the list of files written is printed
  // only after it.
  output.commit();
  teloCommandSteps::listFiles(out, files);
  analysis->warnings().print();
  return 0;
}
