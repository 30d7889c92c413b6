/*
 * Turns the command line of a simulated beam test into settings, runs the simulation and puts its
 * output files in place together. Option parsing fills the members, settings() merges them with
 * the description and misalignment files, and run() hands the result to the track file or the hits
 * table branch. The paths are compared before any description is read, and the settings are
 * validated before any output is planned. One TeloOutputSet spans the whole write, so the files
 * take their final places only at its commit.
 */
#include "commands/TeloSimulateCommand.h"

#include <CLI/CLI.hpp>
#include <stdexcept>

#include "TeloTelescope.h"
#include "cli/TeloOptionChecks.h"
#include "commands/TeloCommandSteps.h"
#include "simulation/TeloBeamSimulation.h"
#include "support/TeloOutputPaths.h"
#include "support/TeloOutputSet.h"

TeloSimulateCommand::TeloSimulateCommand() : mySmearingUm(0.0), mySimulation(10000) {}

std::string TeloSimulateCommand::name() const { return "simulate"; }

std::string TeloSimulateCommand::summary() const {
  return "write a track file from a Monte-Carlo beam test";
}

void TeloSimulateCommand::define(CLI::App& c) {
  c.description(
      "Simulates a beam test and writes its tracks into the track file FILE (a\n"
      "telescope of four untilted sensors of the built-in type, one under test), or\n"
      "with --hits the pixel hits of any described telescope: 3 to 10 telescope\n"
      "planes and one or two sensors under test, of any types, tilted and misaligned.");
  c.add_option("--out", myTrackFile, "track file to write (required unless --write-geometry)")
      ->type_name("FILE");
  // Has to come before the get_option calls below: they look up options by name, and CLI11 throws
  // for a name not yet registered.
  mySimulation.define(c);
  CLI::Option* geometry =
      c.add_option("--geometry", myGeometryFile,
                   "telescope description (TOML) instead of --z, --angles and "
                   "--sensor-under-test; its [[misalignment]] tables give the true geometry")
          ->type_name("GEOM");
  CLI::Option* misalignment =
      c.add_option("--misalignment", myMisalignmentFile,
                   "file whose [[misalignment]] tables give the true geometry instead of "
                   "--misalign or those of --geometry")
          ->type_name("FILE");
  for (const char* nominal : {"--z", "--angles", "--sensor-under-test"})
    geometry->excludes(c.get_option(nominal));
  // Both files exclude --misalign but not each other: with --geometry and --misalignment together,
  // the first gives the nominal telescope and the second the true geometry.
  geometry->excludes(c.get_option("--misalign"));
  misalignment->excludes(c.get_option("--misalign"));
  c.add_option("--write-geometry", myWrittenGeometryFile,
               "writes the simulated telescope and its misalignment as a description")
      ->type_name("GEOM");
  c.add_option("--smearing", mySmearingUm,
               "Gaussian spread added to every crossing point before its pixel is found (um)")
      ->check(teloOptionChecks::number(0.0, 1000.0))
      ->type_name("UM")
      ->capture_default_str();
  // Relies on --out being registered above. The exclusion keeps a run to one main output, a track
  // file or a hits table, which the either-or branches of run() count on.
  myHits.define(c)->excludes(c.get_option("--out"));
  c.footer(std::string(TeloSimulationOptions::notes()) + "\n" + TeloHitSimulationOptions::notes() +
           "\n"
           "Every track's chi-square error is the hit resolution of its sensors (from\n"
           "the description; pitch/sqrt(12) otherwise) with --smearing added in\n"
           "quadrature; the straight tracks' divergence adds nothing.\n");
}

// Without a description or misalignment file the options alone decide. Otherwise the nominal
// telescope comes from the description, or is built from the options when only --misalignment is
// given.
TeloSimulationSettings TeloSimulateCommand::settings() const {
  TeloSimulationSettings settings = mySimulation.settings();
  settings.smearingUm = mySmearingUm;
  const bool fromFile = !myGeometryFile.empty();
  if (!fromFile && myMisalignmentFile.empty()) return settings;
  const TeloTelescope nominal = fromFile ? TeloTelescope::readFile(myGeometryFile)
                                         : TeloBeamSimulation::nominalTelescope(settings);
  // The misalignment file wins over the tables in the description. The second branch is reached
  // only with a description, since the early return has dealt with both names being empty.
  const std::vector<TeloSensorMisalignment> misalignments =
      !myMisalignmentFile.empty() ? TeloTelescope::readMisalignments(myMisalignmentFile)
                                  : TeloTelescope::readMisalignments(myGeometryFile);
  TeloBeamSimulation::takeGeometry(settings, nominal, misalignments);
  return settings;
}

// Also compares the names derived from the main output, which the user never typed. With --out,
// --write-geometry and more than single pixels that makes four outputs: track file, truth file,
// crossing points file and description. The flag is a parameter because run() calls this before
// settings() has built anything.
void TeloSimulateCommand::requireDistinctOutputs(bool singlePixel) const {
  std::vector<teloOutputPaths::Named> inputs, outputs;
  if (!myGeometryFile.empty()) inputs.push_back({"telescope description", myGeometryFile});
  if (!myMisalignmentFile.empty()) inputs.push_back({"misalignment file", myMisalignmentFile});
  if (!myTrackFile.empty()) {
    outputs.push_back({"track file", myTrackFile});
    outputs.push_back({"truth file", TeloSimulationTruth::pathFor(myTrackFile)});
    if (!singlePixel)
      outputs.push_back({"crossing points file", TeloSimulationTruth::pointsPathFor(myTrackFile)});
  } else if (myHits.wanted()) {
    outputs.push_back({"hits table", myHits.file()});
    outputs.push_back({"truth file", TeloSimulationTruth::pathFor(myHits.file())});
    if (!singlePixel)
      outputs.push_back(
          {"crossing points file", TeloSimulationTruth::pointsPathFor(myHits.file())});
  }
  if (!myWrittenGeometryFile.empty())
    outputs.push_back({"written description", myWrittenGeometryFile});
  teloOutputPaths::require(inputs, outputs);
}

int TeloSimulateCommand::run(std::ostream& out) {
  // --write-geometry alone is enough: the settings are still built and validated, but no
  // simulation runs.
  if (myTrackFile.empty() && myWrittenGeometryFile.empty() && !myHits.wanted())
    throw std::invalid_argument("--out is required (or --hits, or --write-geometry alone)");
  requireDistinctOutputs(mySimulation.singlePixel());
  const TeloSimulationSettings simulated = settings();
  TeloBeamSimulation::validate(simulated);
  if (!myTrackFile.empty()) {
    // An empty text means that the track file can hold this telescope. Only --out asks, so a hits
    // table is not held to that limit.
    const std::string refusal = TeloBeamSimulation::trackFileRefusal(simulated);
    if (!refusal.empty()) throw std::invalid_argument(refusal);
  }
  // The files are written as one set: a run that fails or is interrupted
  // leaves the older ones, not some of each. Their staging folders are
  // made before the work (a missing folder is refused, not made).
  TeloOutputSet set;
  std::vector<std::string> files;
  // Empty when only the description is written; nothing but that file is then planned.
  const std::string& mainFile = !myTrackFile.empty() ? myTrackFile : myHits.file();
  if (!mainFile.empty()) {
    set.planFile(mainFile, !myTrackFile.empty() ? "track file" : "hits table");
    set.planFile(TeloSimulationTruth::pathFor(mainFile), "truth file");
    if (!simulated.singlePixel)
      set.planFile(TeloSimulationTruth::pointsPathFor(mainFile), "crossing points file");
  }
  if (!myWrittenGeometryFile.empty()) set.planFile(myWrittenGeometryFile, "written description");
  // Called for its effect, the staged path being dropped; the writing steps ask the set for it
  // again.
  for (const teloOutputPaths::Named& planned : set.outputs()) set.staged(planned.path);
  if (!myTrackFile.empty()) {
    teloCommandSteps::simulateInto(out, simulated, myTrackFile, &set);
    files = {myTrackFile, TeloSimulationTruth::pathFor(myTrackFile)};
    if (!simulated.singlePixel) files.push_back(TeloSimulationTruth::pointsPathFor(myTrackFile));
  } else if (myHits.wanted()) {
    files = myHits.simulateInto(out, simulated, &set);
  }
  if (!myWrittenGeometryFile.empty()) {
    // Nominal telescope and misalignment go in separately, so that the file can serve as
    // --geometry in a later run, which reads both parts from it.
    TeloBeamSimulation::nominalTelescope(simulated).writeFile(
        set.staged(myWrittenGeometryFile), TeloBeamSimulation::misalignmentsOf(simulated));
    files.push_back(myWrittenGeometryFile);
  }
  // Comes after the last write, and the files are listed only once this has succeeded.
  set.commit();
  teloCommandSteps::listFiles(out, files);
  return 0;
}
