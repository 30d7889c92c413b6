#include "commands/TeloDemoCommand.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <stdexcept>

#include "analysis/TeloAlignmentReport.h"
#include "analysis/TeloAnalysis.h"
#include "commands/TeloCommandSteps.h"
#include "simulation/TeloBeamSimulation.h"
#include "support/TeloInterruption.h"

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
  c.footer("The options are those of 'telo simulate' and 'telo analyse'.\n");
}

int TeloDemoCommand::run(std::ostream& out) {
  const TeloSimulationSettings settings = mySimulation.settings();
  const std::unique_ptr<TeloAnalysis> analysis = myAnalysis.analysis();
  std::error_code error;
  teloInterruption::createDirectories(myOutDir, error);
  if (error)
    throw std::runtime_error("cannot create the directory " + myOutDir + ": " + error.message());
  const std::string trackFile = (std::filesystem::path(myOutDir) / "tracks.root").string();
  const TeloSimulationTruth truth = teloCommandSteps::simulateInto(out, settings, trackFile);
  std::vector<std::string> files{trackFile, TeloSimulationTruth::pathFor(trackFile)};
  // The nominal telescope, with the truth as its misalignment tables, aligned
  // on the tracks before the analysis.
  const TeloTelescope nominal = TeloBeamSimulation::nominalTelescope(settings);
  const std::string nominalFile = (std::filesystem::path(myOutDir) / "telescope.toml").string();
  nominal.writeFile(nominalFile, TeloBeamSimulation::misalignmentsOf(settings));
  files.push_back(nominalFile);
  const TeloTelescope aligned = teloAlignmentReport::alignInto(
      out, nominal, trackFile, TeloAlignmentSettings(), myOutDir, files);
  const std::string alignedFile =
      (std::filesystem::path(myOutDir) / "telescope-aligned.toml").string();
  aligned.writeFile(alignedFile);
  files.push_back(alignedFile);
  for (const std::string& f :
       teloCommandSteps::analyseInto(out, *analysis, trackFile, myOutDir, &truth, &aligned))
    files.push_back(f);
  teloCommandSteps::listFiles(out, files);
  return 0;
}
