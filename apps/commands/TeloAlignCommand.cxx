/*
 * Carries out "telo align": it picks one of three ways by what the input file holds, aligns a
 * starting description and writes the result. A hits table goes to runFromHits, a telescope track
 * file to runFromTelescopeTracks, and anything else is treated as a four-slot track file in run
 * itself. Both track ways get their start from startingDescription, while a hits table needs
 * --geometry. Each way plans its outputs, checks them against the inputs, opens the output set,
 * aligns, writes to staged paths and commits. Only then does it list the files, print the warnings
 * and return 0 or kNotConverged.
 */
#include "commands/TeloAlignCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TeloAlignment.h"
#include "TeloHitTable.h"
#include "TeloTelescope.h"
#include "TeloTelescopeTrackReader.h"
#include "TeloTextFile.h"
#include "TeloTrack.h"
#include "TeloTrackFileStreamReader.h"
#include "analysis/TeloAlignmentFromHits.h"
#include "analysis/TeloAlignmentReport.h"
#include "analysis/TeloDescriptionAgreement.h"
#include "cli/TeloOptionChecks.h"
#include "commands/TeloCommandSteps.h"
#include "support/TeloOutputPaths.h"
#include "support/TeloOutputSet.h"
#include "support/TeloRootQuiet.h"
#include "support/TeloWarnings.h"

namespace {

// Shown as the footer of the command's help. The limits quoted here are plain text and do not
// follow the alignment's settings, so a change there needs the same change here.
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
    "Gaussian fit and its mean and sigma.\n"
    "\n"
    "From a hits table (HITS: ROOT tree \"teloHits\", or CSV for a name ending\n"
    "in .csv) it needs no tracks; the fixed sensors are telescope planes (by\n"
    "default the two outermost telescope planes). Step 0 prealigns every sensor but the first\n"
    "fixed one from the hits' correlations (shifts up to 3 mm apart). Each\n"
    "further step finds the tracks through the telescope planes and aligns the\n"
    "planes that are not fixed on them, then each sensor under test (one or two)\n"
    "alone on its residuals against those tracks: first with wide cuts (road 1 mm, slope\n"
    "50 mrad, no chi-square cut) until a step turns no plane by more than 2 mrad\n"
    "nor moves one by more than 20 um, then with the cuts of telo reconstruct and --min-prob until "
    "a step moves no\n"
    "sensor by more than 0.1 um or 0.01 mrad. The steps up to then read the\n"
    "first 5000 bunch crossings; steps on all of them follow until one settles\n"
    "there too. Each stage takes --iterations steps at most. Each step prints\n"
    "one line: the tracks found, those the telescope planes' alignment kept and\n"
    "those with a hit of the sensor under test (of each, with two), and the\n"
    "largest shift and turn. A tilted sensor under test is predicted where the\n"
    "tracks cross its tilted plane and found in shift and angle; its tilts and\n"
    "z stay as described.\n"
    "With --align-z every step with tight cuts also moves each plane that is not\n"
    "fixed, and each untilted sensor under test, in z by the correlation of its residuals\n"
    "with the tracks' slopes (dx = -slope dz), where the slopes spread enough to\n"
    "measure z within 50 um; otherwise z stays and a warning gives the error.\n"
    "No pictures are drawn.\n"
    "\n"
    "A telescope track file (tree \"teloTelescopeTracks\", of telo reconstruct for\n"
    "telescopes the four-slot file cannot hold) is aligned the same way on its\n"
    "stored tracks, rebuilt from their hits, without prealignment or finding:\n"
    "the telescope planes that are not fixed (by default all but the two outermost\n"
    "telescope planes), then each sensor under test alone, in one step of at most\n"
    "--iterations fine steps each. The tracks are those the file's cuts kept in\n"
    "its description: reconstruct with the result and align again when it moved\n"
    "sensors by more than their resolution. No pictures are drawn.\n"
    "\n"
    "Exit code 0: converged; 3: not converged (the aligned description of the\n"
    "last step is written all the same); 2: an error, nothing written.\n";

// Says that outFile holds the geometry, so it may be printed only after the commit. The 3 is
// spelled out here while the callers return kNotConverged; the two must agree.
std::string notConvergedNote(const std::string& outFile) {
  return "Not converged: " + outFile +
         " holds the geometry of the last step all the same; the exit code is 3.\n";
}

}  // namespace

// The defaults must be in place before define runs, because capture_default_str copies the
// members' current values into the help. The iterations start from TeloAlignmentSettings, so a new
// default there shows up here.
TeloAlignCommand::TeloAlignCommand()
    : myIterations(TeloAlignmentSettings().maxIterations), myMinProb(0.01) {}

std::string TeloAlignCommand::name() const { return "align"; }

std::string TeloAlignCommand::summary() const {
  return "align the telescope description on the tracks of a track file or on a hits table";
}

// Binds each option to a member, which keeps its earlier value when the option is not given. For
// the two paths --out and --plots an empty text then stands for "not given", and the run methods
// derive the name from FILE.
void TeloAlignCommand::define(CLI::App& c) {
  c.description(
      "Aligns the telescope described in GEOM on the tracks of the track file FILE,\n"
      "or from the hits of the hits table FILE (finding the tracks itself), and\n"
      "writes the aligned description.");
  c.add_option("FILE", myTrackFile, "track file, or hits table (HITS)")
      ->required()
      ->type_name("FILE");
  c.add_option("--geometry", myGeometryFile,
               "telescope description to start from (default: the description a track file "
               "keeps; a hits table needs one); refused when it contradicts FILE's")
      ->type_name("GEOM");
  c.add_flag("--force-geometry", myForceGeometry,
             "start from GEOM even where it contradicts FILE's description or geometry (a "
             "warning instead of the error)");
  // The comma delimiter also puts this option under teloOptionChecks::refuseEmptyListElements, so
  // "--fix 0,,5" is refused instead of being read as 0 and 5.
  c.add_option("--fix", myFixedIds,
               "ids of the sensors that keep their geometry (default: the two outermost)")
      ->delimiter(',')
      ->type_name("ID...");
  c.add_option("--iterations", myIterations,
               "steps after the first at most (from a hits table: steps per stage)")
      ->check(teloOptionChecks::wholeNumber(1, 1000u))
      ->type_name("K")
      ->capture_default_str();
  c.add_option("--min-prob", myMinProb,
               "tracks with a chi-square probability below P in x or y are left out")
      ->check(teloOptionChecks::number(0.0, 0.999))
      ->type_name("P")
      ->capture_default_str();
  // The upper limit lies above 4294967295, the largest 32-bit value, so the member bound here has
  // to be a 64-bit type to take everything the check lets through.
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
  c.add_flag("--align-z", myAlignZ,
             "from a hits table: also align the z of every plane that is not fixed, where the "
             "tracks' slopes spread enough");
  c.footer(kNotes);
}

// The order of the tests matters. Hits tables leave first, as the only input for which --align-z
// is allowed; the refusal after them then covers both kinds of track file. What follows the second
// test is the alignment of a four-slot track file, the one way that draws pictures.
int TeloAlignCommand::run(std::ostream& out) {
  if (TeloAlignmentFromHits::holdsHitsTable(myTrackFile)) return runFromHits(out);
  if (myAlignZ)
    throw std::invalid_argument("--align-z aligns from a hits table; " + myTrackFile +
                                " is a track file");
  if (TeloTelescopeTrackReader::holdsTelescopeTracks(myTrackFile))
    return runFromTelescopeTracks(out);
  // Only the last extension goes and the folder stays: "runs/a.b.root" gives "runs/a.b", so by
  // default the description becomes "runs/a.b-aligned.toml", beside the input.
  const std::string stem = std::filesystem::path(myTrackFile).replace_extension().string();
  const std::string outFile = myOutFile.empty() ? stem + "-aligned.toml" : myOutFile;
  const std::string plotDir = myPlotDir.empty() ? stem + "-alignment" : myPlotDir;
  std::vector<teloOutputPaths::Named> inputs{{"track file", myTrackFile}};
  if (!myGeometryFile.empty()) inputs.push_back({"telescope description", myGeometryFile});
  TeloOutputSet output;
  output.planFile(outFile, "aligned description");
  // A first check of the description's path, before any input is read. It is repeated once the
  // pictures are planned, since their names need the sensor ids of the description.
  teloOutputPaths::requireDistinct(inputs, output.outputs());
  TeloWarnings warnings("telo align", false);
  const TeloTelescope start = startingDescription(warnings);
  // The result is not used; the call stands here for its check of the description, with the name
  // of the file it came from for the message.
  start.onlySensorUnderTest("telo align " +
                            (myGeometryFile.empty() ? myTrackFile : myGeometryFile));
  std::vector<std::string> pictures;
  for (const TeloSensorDescription& d : start.sensors())
    pictures.push_back(teloAlignmentReport::pictureName(d.id));
  output.planFolder(plotDir, pictures, "alignment picture",
                    {teloAlignmentReport::picturePattern()});
  teloOutputPaths::requireDistinct(inputs, output.outputs());
  // Opened only now, when the description has been read and every output path checked, so that a
  // refusal up to here comes before any output is begun.
  output.open();
  TeloAlignmentSettings settings;
  settings.fixedIds = myFixedIds;
  settings.maxIterations = myIterations;
  settings.minProb = myMinProb;
  std::vector<std::string> files;
  bool converged = false;
  // Takes the staging folder for the pictures, adds their paths to files and reports through the
  // last argument whether the steps settled. The aligned geometry comes back in either case.
  const TeloTelescope aligned =
      teloAlignmentReport::alignInto(out, start, myTrackFile, settings,
                                     output.stagingFolder(plotDir), files, myMaxTracks, &converged);
  aligned.writeFile(output.staged(outFile));
  // The pictures were recorded under their staging paths; the list printed at the end has to give
  // the names they bear after the commit.
  for (std::string& file : files) file = output.finalPath(file);
  // Comes after the description and the pictures are complete. An exception before this line skips
  // the commit, which the help's promise of "an error, nothing written" rests on.
  output.commit();
  files.insert(files.begin(), outFile);
  if (!converged) out << notConvergedNote(outFile);
  teloCommandSteps::listFiles(out, files);
  warnings.print();
  // A run that did not settle is a result and not an error: its files are committed like the
  // others, and only the note and the exit code tell them apart.
  return converged ? 0 : kNotConverged;
}

// Aligns from hits alone, finding the tracks on the way. The table brings no description, so
// --geometry is required, and startingDescription with its comparison is not used. The start stays
// unchanged throughout, because the report at the end gives the found geometry against it.
int TeloAlignCommand::runFromHits(std::ostream& out) {
  const std::string& hitsFile = myTrackFile;
  const std::string stem = std::filesystem::path(hitsFile).replace_extension().string();
  const std::string outFile = myOutFile.empty() ? stem + "-aligned.toml" : myOutFile;
  const std::vector<teloOutputPaths::Named> inputs{{"hits table", hitsFile},
                                                   {"telescope description", myGeometryFile}};
  TeloOutputSet output;
  output.planFile(outFile, "aligned description");
  teloOutputPaths::requireDistinct(inputs, output.outputs());
  if (myGeometryFile.empty())
    throw std::invalid_argument("the hits table " + hitsFile +
                                " keeps no telescope description: give one with --geometry");
  const TeloTelescope start = TeloTelescope::readFile(myGeometryFile);
  std::vector<unsigned int> ids;
  for (const TeloSensorDescription& d : start.sensors()) ids.push_back(d.id);
  const TeloHitTable hits =
      TeloHitTable::readFile(hitsFile, teloCommandSteps::hitTableSensorsOf(start));
  TeloAlignmentFromHitsSettings settings;
  settings.fixedIds = myFixedIds;
  // Here --iterations limits the steps of a stage. The same member goes to maxIterations in run
  // and to alignmentIterations in runFromTelescopeTracks.
  settings.maxSteps = myIterations;
  settings.minProb = myMinProb;
  settings.alignZ = myAlignZ;
  TeloAlignmentFromHits alignment(start, hits, settings);
  output.open();
  out << "Alignment of " << hits.size() << " hits, fixed sensors";
  // Asked of the alignment and not taken from myFixedIds, so that the line shows the sensors
  // really held fixed when --fix is left out.
  for (unsigned int id : alignment.fixedIds()) out << " " << id;
  out << ":\n";
  alignment.run(&out);
  std::vector<unsigned int> moved;
  // Only the first fixed sensor is left out, since the prealignment of step 0 may move the other
  // fixed ones. With sensors 0 to 5 and 0 and 5 fixed, the report covers 1 to 5, whereas
  // runFromTelescopeTracks would report 1 to 4.
  for (unsigned int id : ids)
    if (id != alignment.fixedIds().front()) moved.push_back(id);
  // The first entry of steps() is step 0, which --iterations does not count, so 7 entries are
  // reported as 6 steps. The list must not be empty, or the unsigned subtraction would wrap.
  teloAlignmentReport::printFoundAgainst(
      out, start, alignment.geometry(), moved, alignment.converged(),
      static_cast<unsigned int>(alignment.steps().size() - 1), myIterations);
  TeloWarnings warnings("telo " + name(), false);
  // A correlation can be rated good and its turn still be listed as unmeasured. Printing the
  // rating would then explain nothing, so the message names the tracks' spread instead.
  for (const TeloPrealignmentResult& r : alignment.unmeasuredFixedTurns())
    warnings.warn("fixed-plane-turn",
                  "the fixed sensor " + std::to_string(r.sensorId) +
                      " keeps its described angle: its turn could not be measured from the hits' "
                      "correlations (" +
                      (r.quality == TeloPrealignmentQuality::kGood ? "the tracks' spread blurs it"
                                                                   : toString(r.quality)) +
                      "), and tracks cannot see a turn of a fixed plane (it twists the frame); "
                      "describe its angle or fix another plane");
  // Each measurement completes the line begun with its sensor's id. When z was applied, two
  // numbers follow: the whole shift against the starting description and dz, the change of the
  // last step alone, which can be tiny although the whole shift is large.
  for (const TeloZMeasurement& z : alignment.zMeasurements()) {
    out << "  sensor " << z.sensorId << ": z ";
    if (z.applied) {
      out << "found at "
          << teloAlignmentReport::zText(alignment.geometry().sensor(z.sensorId).z -
                                        start.sensor(z.sensorId).z)
          << " against the description, last step " << teloAlignmentReport::zText(z.dz) << " +- "
          << teloAlignmentReport::zText(z.error) << "\n";
      continue;
    }
    // The long form goes to the warnings at the end of the run, the short one into the report
    // right here. The limit is read from the settings the alignment was given, so the text quotes
    // the value in force.
    const std::string text = "the z of sensor " + std::to_string(z.sensorId) +
                             " is not aligned: the tracks' slopes spread by " +
                             teloAlignmentReport::slopeText(z.slopeSpread) +
                             ", which measures it only to +- " +
                             teloAlignmentReport::zText(z.error) + " (at most " +
                             teloAlignmentReport::zText(settings.maxZError) + " is applied)";
    out << "not aligned (slopes spread by " << teloAlignmentReport::slopeText(z.slopeSpread)
        << ", z error " << teloAlignmentReport::zText(z.error) << ")\n";
    warnings.warn("z-not-measured", text);
  }
  // Reached without convergence too: the geometry of the last step is written and committed all
  // the same.
  alignment.geometry().writeFile(output.staged(outFile));
  output.commit();
  if (!alignment.converged()) out << notConvergedNote(outFile);
  teloCommandSteps::listFiles(out, {outFile});
  warnings.print();
  return alignment.converged() ? 0 : kNotConverged;
}

// Aligns on the tracks stored in the file, so nothing is prealigned or searched for. The tracks
// are rebuilt on sensors made from the starting description, up to --max-tracks of them, and
// handed over together. --plots is refused because this way draws no pictures; --align-z was
// already refused in run.
int TeloAlignCommand::runFromTelescopeTracks(std::ostream& out) {
  if (!myPlotDir.empty())
    throw std::invalid_argument("--plots draws the alignment of a four-sensor track file; " +
                                myTrackFile + " is a telescope track file");
  const std::string stem = std::filesystem::path(myTrackFile).replace_extension().string();
  const std::string outFile = myOutFile.empty() ? stem + "-aligned.toml" : myOutFile;
  std::vector<teloOutputPaths::Named> inputs{{"track file", myTrackFile}};
  if (!myGeometryFile.empty()) inputs.push_back({"telescope description", myGeometryFile});
  TeloOutputSet output;
  output.planFile(outFile, "aligned description");
  teloOutputPaths::requireDistinct(inputs, output.outputs());
  TeloWarnings warnings("telo align", false);
  const TeloTelescope start = startingDescription(warnings);
  TeloAlignmentFromHitsSettings settings;
  settings.fixedIds = myFixedIds;
  settings.minProb = myMinProb;
  settings.alignmentIterations = myIterations;
  // The alignment is constructed with a hit table, but here its input is the tracks passed to
  // runOnTracks, so the table stays empty.
  const TeloHitTable noHits;
  TeloAlignmentFromHits alignment(start, noHits, settings);
  // Each stored track rebuilt on sensors of the description, as every
  // reader of the layout rebuilds it.
  const std::vector<std::unique_ptr<TeloSensor>> sensors = start.makeSensors();
  // Plain pointers into sensors, which owns the objects and therefore has to live as long as this
  // list is used.
  std::vector<TeloSensor*> sensorList;
  for (const auto& s : sensors) sensorList.push_back(s.get());
  // Looks a sensor up by its id, not by its place in the list, and never returns null: an id the
  // description lacks ends the command with an error naming the file.
  const auto sensorOf = [&](unsigned int id) -> TeloSensor* {
    for (TeloSensor* s : sensorList)
      if (s->id() == id) return s;
    throw std::runtime_error(myTrackFile + ": a track has a hit on sensor " + std::to_string(id) +
                             ", which its description does not name");
  };
  // With two sensors under test, the first one listed is passed on for every track.
  TeloSensor* const firstUnderTest = sensorOf(start.underTestIds().front());
  std::vector<std::unique_ptr<TeloTrack>> tracks;
  {
    // The block ends the reader and the quieting of ROOT before the alignment starts; only the
    // rebuilt tracks outlive it.
    TeloTelescopeTrackReaderSettings reading;
    reading.path = myTrackFile;
    TeloRootQuiet quiet;
    TeloTelescopeTrackReader reader(reading);
    std::vector<TeloTelescopeTrack> batch;
    // The limit is tested before next, so no further batch is read once it is reached. It is
    // tested again inside, because a batch can overshoot: with a limit of 1000 and batches of 300,
    // the fourth stops after 100 entries.
    while (tracks.size() < myMaxTracks && reader.next(batch))
      for (const TeloTelescopeTrack& entry : batch) {
        if (tracks.size() == myMaxTracks) break;
        // Called for its exception alone: an unknown sensor must fail with the message of sensorOf
        // before the entry reaches teloTrackOfEntry.
        for (const TeloTelescopeHit& h : entry.hits) sensorOf(h.sensor);  // in the file's words
        tracks.push_back(teloTrackOfEntry(entry, sensorList, firstUnderTest));
      }
  }
  // The tracks stay owned by the vector above, which must not change while the alignment works on
  // these pointers.
  std::vector<TeloTrack*> list;
  for (const auto& t : tracks) list.push_back(t.get());
  output.open();
  out << "Alignment of " << list.size() << " tracks, fixed sensors";
  for (unsigned int id : alignment.fixedIds()) out << " " << id;
  out << ":\n";
  alignment.runOnTracks(list);
  const TeloAlignmentFromHitsStep& step = alignment.steps().back();
  out << "Tracks: " << step.found << " read, " << step.kept << " kept";
  // Without counts by sensor the single total is printed; otherwise the loop below prints one
  // count for each sensor under test, so exactly one of the two forms appears.
  if (step.underTestTracks.empty()) out << ", " << step.underTest << " with the sensor under test";
  for (const auto& [id, used] : step.underTestTracks)
    out << ", " << used << " with sensor under test " << id;
  out << "\n";
  std::vector<unsigned int> moved;
  // Every fixed sensor is left out, not just the first as in runFromHits, since no prealignment
  // takes place that could have moved the others.
  for (const TeloSensorDescription& d : start.sensors())
    if (std::find(alignment.fixedIds().begin(), alignment.fixedIds().end(), d.id) ==
        alignment.fixedIds().end())
      moved.push_back(d.id);
  // The 1 is the number of steps reported: the alignment on stored tracks is a single step, and
  // --iterations limits the fine steps within it.
  teloAlignmentReport::printFoundAgainst(out, start, alignment.geometry(), moved,
                                         alignment.converged(), 1, myIterations);
  alignment.geometry().writeFile(output.staged(outFile));
  output.commit();
  if (!alignment.converged()) out << notConvergedNote(outFile);
  teloCommandSteps::listFiles(out, {outFile});
  warnings.print();
  return alignment.converged() ? 0 : kNotConverged;
}

// Chooses the geometry to start from. Without --geometry it is the description kept in the track
// file, and a file that keeps none is refused. With --geometry the given description is returned,
// but only after a comparison with what the file says about itself. Warnings are collected in the
// caller's object, which prints them after the files are listed.
TeloTelescope TeloAlignCommand::startingDescription(TeloWarnings& warnings) const {
  // Looked at without opening it: opening a FIFO would wait for a writer.
  const std::string fileProblem = teloRegularFileProblem(myTrackFile);
  if (!fileProblem.empty())
    throw std::runtime_error("cannot read the track file " + myTrackFile + ": it " + fileProblem);
  std::string storedText;
  // Null when the file keeps no description; both branches below depend on this.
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
    // With no stored description to compare against, the sensors read from the track file itself
    // take its place.
    TeloTrackFileStreamReaderSettings reading;
    reading.path = myTrackFile;
    TeloRootQuiet quiet;
    const TeloTrackFileStreamReader file(reading);
    problem = teloDescriptionAgreement::contradiction(
        given, myGeometryFile, teloDescriptionAgreement::slotsOf(file.sensors()), 0, myTrackFile);
  }
  // Without --force-geometry a contradiction ends the command here; with it, the contradiction
  // becomes a warning and the given description is used. The second argument tells whether the
  // comparison was with a stored description or with the file's sensors.
  teloDescriptionAgreement::refuseOrWarn(problem, stored != nullptr, myGeometryFile, myTrackFile,
                                         myForceGeometry, warnings);
  return given;
}
