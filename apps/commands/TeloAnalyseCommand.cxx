/*
 * Turns the command line of telo analyse into one efficiency analysis over track files. define()
 * binds the options to the settings object inside myAnalysis, so parsing fills it directly and
 * run() only completes and checks it. run() then sorts the files by layout and hands them to one
 * of two analyses: TeloTelescopeAnalysis for telescope track files, or the TeloAnalysis that
 * myAnalysis builds for four-sensor files. Both write into the same result directory, list their
 * files and print their warnings last. define() has to come before run(), which asks the sensor
 * option whether it was given.
 */
#include "commands/TeloAnalyseCommand.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <stdexcept>

#include "analysis/TeloTelescopeAnalysis.h"
#include "cli/TeloOptionChecks.h"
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
      "summed (a table per file shows each). With --hits, the hits tables the files\n"
      "were reconstructed from, it also measures the accidental rate: how often a\n"
      "hit of the sensor under test lies within the match radius of a prediction\n"
      "moved by five match radii (+x, -x, +y, -y), in the track's own crossing;\n"
      "--correct-accidentals gives the efficiency corrected for it, (e - p) / (1 - p),\n"
      "after subtracting the decisions on the fakes of --fakes.");
  c.add_option("FILE", myTrackFiles, "track files to analyse, one or more")
      ->required()
      ->type_name("FILE");
  c.add_option("--out", myOutDir,
               "directory for the results, made when missing (default: the first FILE's path "
               "without its extension, followed by -analysis: run/tracks.root gives "
               "run/tracks-analysis)")
      ->type_name("DIR");
  // A reference, not a copy: the options below write into myAnalysis while the command line is
  // parsed, so this object must outlive the parsing.
  TeloAnalysisSettings& settings = myAnalysis.settings();
  mySensorOption =
      c.add_option("--sensor-under-test", settings.sensorUnderTestId,
                   "id of the sensor under test; every other sensor of the file predicts its "
                   "crossings (default: the tracks' fourth sensor)")
          ->type_name("ID");
  // Adds the cut options, bound to the same settings object as the options declared here.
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
  // Without allow_extra_args(false), a vector option of CLI11 goes on taking the values after it,
  // so the track files following --hits A would be read as hits tables. The same holds for --fakes
  // below.
  c.add_option("--hits", settings.hitsFiles,
               "hits table a track file was reconstructed from, once per FILE in their order "
               "(--hits A --hits B): the accidental rate of the sensor under test is sampled on "
               "them")
      ->allow_extra_args(false)
      ->type_name("HITS");
  c.add_option("--piece-hits", settings.pieceHits,
               "hits of a hits table held at once: it is read in pieces of whole bunch crossings "
               "of at least this many hits")
      ->check(teloOptionChecks::wholeNumber(1, 1000000000u))
      ->type_name("N")
      ->capture_default_str();
  // An example of the formula: with e = 0.96 and p = 0.20 the corrected efficiency is (0.96 -
  // 0.20) / (1 - 0.20) = 0.95.
  c.add_flag("--correct-accidentals", settings.correctAccidentals,
             "also give the efficiency corrected for accidental confirmations, "
             "(e - p) / (1 - p), with its interval (needs --hits)");
  c.add_option("--fakes", settings.fakeFiles,
               "track file of fakes that telo reconstruct --fakes wrote beside a track file, "
               "once per FILE in their order: the corrected efficiency subtracts their "
               "decisions first (needs --correct-accidentals)")
      ->allow_extra_args(false)
      ->type_name("FAKES");
  c.add_flag("--verbose", settings.verbose, "show the library's progress lines while importing");
  c.add_flag("--strict", settings.strict, TeloWarnings::strictHelp());
  c.footer(TeloAnalysisOptions::notes());
}

int TeloAnalyseCommand::run(std::ostream& out) {
  TeloAnalysisSettings& settings = myAnalysis.settings();
  // Counts whether the option was given rather than looking at its value, so naming the default
  // sensor explicitly still counts as a choice. The pointer is null until define() has run.
  settings.chooseSensorUnderTest = mySensorOption && mySensorOption->count() > 0;
  // Option combinations are refused before a track file is opened.
  if (settings.correctAccidentals && settings.hitsFiles.empty())
    throw std::invalid_argument(
        "--correct-accidentals needs the hits tables of the track files (--hits) to sample the "
        "accidental rate on");
  if (!settings.fakeFiles.empty() && !settings.correctAccidentals)
    throw std::invalid_argument(
        "--fakes only corrects the efficiency of --correct-accidentals; give both");
  // Only the first file decides the default directory, and only its last extension goes:
  // run/a.b.root gives run/a.b-analysis. front() relies on FILE being a required option.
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
    // One kind of file or the other: with 2 telescope files among 3 the counts differ and the run
    // stops, since one analysis sums all its files.
    if (telescopeFiles != myTrackFiles.size())
      throw std::invalid_argument(
          "the files mix the track file of four sensors and that of a telescope of any size; "
          "analyse each kind on its own");
    if (settings.chooseSensorUnderTest)
      throw std::invalid_argument(
          "--sensor-under-test does not apply to a telescope track file: every sensor under test "
          "of its description is measured");
    // The telescope analysis has a settings type of its own, so values are copied field by field;
    // a new setting reaches it only when it is added here.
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
  // Built only now, so that it gets the settings with chooseSensorUnderTest filled in above.
  const std::unique_ptr<TeloAnalysis> analysis = myAnalysis.analysis();
  teloCommandSteps::listFiles(out, analysis->run(out, myTrackFiles, dir, nullptr));
  analysis->warnings().print();
  return 0;
}
