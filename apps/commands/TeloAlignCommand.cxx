#include "commands/TeloAlignCommand.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TeloAlignment.h"
#include "TeloTelescope.h"
#include "TeloTextFile.h"
#include "TeloTrackFileStreamReader.h"
#include "analysis/TeloAlignmentReport.h"
#include "analysis/TeloDescriptionAgreement.h"
#include "cli/TeloOptionChecks.h"
#include "commands/TeloCommandSteps.h"
#include "support/TeloOutputPaths.h"
#include "support/TeloOutputSet.h"
#include "support/TeloRootQuiet.h"
#include "support/TeloWarnings.h"

namespace {

const char* const kNotes =
    "For every sensor that is not fixed (by default the two outermost in z, which\n"
    "pin the frame), the alignment finds the shift in x and y and the angle about\n"
    "the beam axis that minimise the residuals of its hits against the line\n"
    "through the other hits of each track. Step 0 moves each sensor by the median\n"
    "of its residuals against the line through the fixed sensors; each further\n"
    "step refits the tracks in the current geometry, leaves out those whose\n"
    "chi-square probability in x or y lies below --min-prob (errors from the\n"
    "resolutions in GEOM) and moves every sensor by the least-squares solution,\n"
    "until no sensor moves by more than 0.1 um or turns by more than 0.01 mrad,\n"
    "or after --iterations steps. Each row gives the change of the step (dx, dy\n"
    "in um, dphi in mrad) and the mean and RMS residual (um) of the tracks it\n"
    "used, before the change. Every hit counts at its cluster's position, weighted\n"
    "by its cluster's error by width (cluster_errors in GEOM, else pitch/sqrt(12)\n"
    "for one pixel and pitch/(2 sqrt(12)) for more); tracks of clusters of two\n"
    "pixels or more also give the telescope planes' cluster errors by width from\n"
    "the residuals, printed and written into GEOM2 as their cluster_errors.\n"
    "\n"
    "Written: the aligned description GEOM2 and one picture per sensor in DIR,\n"
    "alignment_sensorN.png, with its x and y residuals before and after, a\n"
    "Gaussian fit and its mean and sigma.\n";

}  // namespace

TeloAlignCommand::TeloAlignCommand()
    : myIterations(TeloAlignmentSettings().maxIterations), myMinProb(0.01) {}

std::string TeloAlignCommand::name() const { return "align"; }

std::string TeloAlignCommand::summary() const {
  return "align the telescope description on the tracks of a track file";
}

void TeloAlignCommand::define(CLI::App& c) {
  c.description(
      "Aligns the telescope described in GEOM on the tracks of the track file FILE\n"
      "and writes the aligned description.");
  c.add_option("FILE", myTrackFile, "track file")->required()->type_name("FILE");
  c.add_option("--geometry", myGeometryFile,
               "telescope description to start from (default: the description FILE keeps); "
               "refused when it contradicts FILE's")
      ->type_name("GEOM");
  c.add_flag("--force-geometry", myForceGeometry,
             "start from GEOM even where it contradicts FILE's description or geometry (a "
             "warning instead of the error)");
  c.add_option("--fix", myFixedIds,
               "ids of the sensors that keep their geometry (default: the two outermost)")
      ->delimiter(',')
      ->type_name("ID...");
  c.add_option("--iterations", myIterations, "steps after the first at most")
      ->check(teloOptionChecks::wholeNumber(1, 1000u))
      ->type_name("K")
      ->capture_default_str();
  c.add_option("--min-prob", myMinProb,
               "tracks with a chi-square probability below P in x or y are left out")
      ->check(teloOptionChecks::number(0.0, 0.999))
      ->type_name("P")
      ->capture_default_str();
  c.add_option("--max-tracks", myMaxTracks,
               "tracks of the file aligned on at most: a longer file is aligned on its first N")
      ->check(teloOptionChecks::wholeNumber(1, 10000000000ull))
      ->type_name("N")
      ->capture_default_str();
  c.add_option("--out", myOutFile,
               "aligned description to write (default: FILE without its extension, followed by "
               "-aligned.toml)")
      ->type_name("GEOM2");
  c.add_option("--plots", myPlotDir,
               "directory for the pictures (default: FILE without its extension, followed by "
               "-alignment)")
      ->type_name("DIR");
  c.footer(kNotes);
}

int TeloAlignCommand::run(std::ostream& out) {
  const std::string stem = std::filesystem::path(myTrackFile).replace_extension().string();
  const std::string outFile = myOutFile.empty() ? stem + "-aligned.toml" : myOutFile;
  const std::string plotDir = myPlotDir.empty() ? stem + "-alignment" : myPlotDir;
  std::vector<teloOutputPaths::Named> inputs{{"track file", myTrackFile}};
  if (!myGeometryFile.empty()) inputs.push_back({"telescope description", myGeometryFile});
  TeloOutputSet output;
  output.planFile(outFile, "aligned description");
  teloOutputPaths::requireDistinct(inputs, output.outputs());
  TeloWarnings warnings("telo align", false);
  const TeloTelescope start = startingDescription(warnings);
  start.onlySensorUnderTest("telo align " +
                            (myGeometryFile.empty() ? myTrackFile : myGeometryFile));
  std::vector<std::string> pictures;
  for (const TeloSensorDescription& d : start.sensors())
    pictures.push_back(teloAlignmentReport::pictureName(d.id));
  output.planFolder(plotDir, pictures, "alignment picture",
                    {teloAlignmentReport::picturePattern()});
  teloOutputPaths::requireDistinct(inputs, output.outputs());
  output.open();
  TeloAlignmentSettings settings;
  settings.fixedIds = myFixedIds;
  settings.maxIterations = myIterations;
  settings.minProb = myMinProb;
  std::vector<std::string> files;
  const TeloTelescope aligned = teloAlignmentReport::alignInto(
      out, start, myTrackFile, settings, output.stagingFolder(plotDir), files, myMaxTracks);
  aligned.writeFile(output.staged(outFile));
  for (std::string& file : files) file = output.finalPath(file);
  output.commit();
  files.insert(files.begin(), outFile);
  teloCommandSteps::listFiles(out, files);
  warnings.print();
  return 0;
}

TeloTelescope TeloAlignCommand::startingDescription(TeloWarnings& warnings) const {
  // Looked at without opening it: opening a FIFO would wait for a writer.
  const std::string fileProblem = teloRegularFileProblem(myTrackFile);
  if (!fileProblem.empty())
    throw std::runtime_error("cannot read the track file " + myTrackFile + ": it " + fileProblem);
  std::string storedText;
  std::unique_ptr<TeloTelescope> stored =
      teloDescriptionAgreement::storedIn(myTrackFile, storedText);
  if (myGeometryFile.empty()) {
    if (!stored)
      throw std::invalid_argument(myTrackFile +
                                  " keeps no telescope description: give one with --geometry");
    return *stored;
  }
  TeloTelescope given = TeloTelescope::readFile(myGeometryFile);
  std::string problem;
  if (stored) {
    problem = teloDescriptionAgreement::contradiction(given, myGeometryFile, *stored, myTrackFile);
  } else {
    TeloTrackFileStreamReaderSettings reading;
    reading.path = myTrackFile;
    TeloRootQuiet quiet;
    const TeloTrackFileStreamReader file(reading);
    problem = teloDescriptionAgreement::contradiction(
        given, myGeometryFile, teloDescriptionAgreement::slotsOf(file.sensors()), 0, myTrackFile);
  }
  teloDescriptionAgreement::refuseOrWarn(problem, stored != nullptr, myGeometryFile, myTrackFile,
                                         myForceGeometry, warnings);
  return given;
}
