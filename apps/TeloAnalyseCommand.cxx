/*
 * Binds the track file, output directory and analysis settings to members that CLI11 fills while
 * parsing, so run() needs define() and a parse before it.
 */
#include "TeloAnalyseCommand.h"

#include <CLI/CLI.hpp>
#include <filesystem>

#include "TeloEfficiencyAnalysis.h"
#include "TeloRunSteps.h"

TeloAnalyseCommand::TeloAnalyseCommand() = default;

std::string TeloAnalyseCommand::name() const { return "analyse"; }

std::string TeloAnalyseCommand::summary() const {
  return "measure the efficiency of the sensor under test in a track file";
}

void TeloAnalyseCommand::define(CLI::App& c) {
  c.description("Measures the efficiency of the sensor under test in the track file FILE.");
  c.add_option("FILE", myTrackFile, "track file to analyse")->required()->type_name("FILE");
  c.add_option("--out", myOutDir,
               "directory for analysis.root and the pictures (default: FILE without its "
               "extension, followed by -analysis)")
      ->type_name("DIR");
  myAnalysis.define(c);
  c.footer(TeloAnalysisOptions::notes());
}

int TeloAnalyseCommand::run(std::ostream& out) {
  // Without --out the directory lands beside the track file: runs/a.root gives runs/a-analysis.
  // replace_extension() with no argument drops just the last extension, so a.b.root gives
  // a.b-analysis.
  const std::string dir =
      !myOutDir.empty()
          ? myOutDir
          : std::filesystem::path(myTrackFile).replace_extension().string() + "-analysis";
  teloRunSteps::listFiles(
      out, teloRunSteps::analyseInto(out, *myAnalysis.analysis(), myTrackFile, dir, nullptr));
  return 0;
}
