/*
 * Adds the hits table options to a command and carries out the simulation they describe. define
 * binds the fields to the options, wanted tells the caller whether a hits file was named, and
 * simulateInto then combines the beam settings with these fields. It writes hits, truth and,
 * unless single pixels are simulated, crossing points, and returns their final paths even when an
 * output set stages them.
 */
#include "commands/TeloHitSimulationOptions.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "cli/TeloOptionChecks.h"
#include "simulation/TeloHitSimulation.h"
#include "support/TeloOutputSet.h"

// With these defaults a pixel collects on average 10000 x 1e-5 = 0.1 noise hits in the whole run,
// so a matrix of 1000 pixels gets about 100.
TeloHitSimulationOptions::TeloHitSimulationOptions()
    : myCrossings(10000), myParticlesPerCrossing(1.0), myNoise(1e-5) {}

// The option is handed back so that the caller can relate it to options of its own.
CLI::Option* TeloHitSimulationOptions::define(CLI::App& c) {
  CLI::Option* hits =
      c.add_option("--hits", myHitsFile,
                   "hits table to write instead of tracks (ROOT tree \"teloHits\", or CSV for a "
                   "name ending in .csv)")
          ->type_name("FILE");
  c.add_option("--crossings", myCrossings, "bunch crossings of the hits table")
      ->check(teloOptionChecks::wholeNumber(1, 100000000ul))
      ->type_name("N")
      ->capture_default_str();
  // The lower limit keeps the mean above 0, while the noise below may be switched off with 0.
  c.add_option("--particles-per-crossing", myParticlesPerCrossing,
               "mean (Poisson) number of beam particles per bunch crossing")
      ->check(teloOptionChecks::number(1e-6, 100.0))
      ->type_name("MEAN")
      ->capture_default_str();
  c.add_option("--noise", myNoise, "noise hits per pixel and bunch crossing")
      ->check(teloOptionChecks::number(0.0, 0.01))
      ->type_name("OCC")
      ->capture_default_str();
  return hits;
}

bool TeloHitSimulationOptions::wanted() const { return !myHitsFile.empty(); }

const std::string& TeloHitSimulationOptions::file() const { return myHitsFile; }

std::vector<std::string> TeloHitSimulationOptions::simulateInto(std::ostream& out,
                                                                const TeloSimulationSettings& beam,
                                                                TeloOutputSet* set) const {
  // The beam settings are copied because the track count is replaced by the number of crossings,
  // and the caller's settings must stay as they are.
  TeloSimulationSettings settings = beam;
  settings.tracks = myCrossings;
  TeloHitSimulation simulation(
      TeloHitSimulationSettings{settings, myCrossings, myParticlesPerCrossing, myNoise});
  // The hits and crossing points are written as they are made.
  const std::string pointsFile = TeloSimulationTruth::pointsPathFor(myHitsFile);
  // An empty path stands for no crossing points, and the list of files below leaves them out under
  // the same condition.
  simulation.runInto(
      set ? set->staged(myHitsFile) : myHitsFile,
      settings.singlePixel ? std::string() : (set ? set->staged(pointsFile) : pointsFile));
  const std::string truthFile = TeloSimulationTruth::pathFor(myHitsFile);
  // The truth is written to staging when there is a set, but is given the final name of the hits
  // file.
  simulation.truth().save(set ? set->staged(truthFile) : truthFile, myHitsFile);
  std::vector<std::string> files{myHitsFile, truthFile};
  if (!settings.singlePixel) files.push_back(pointsFile);
  // The counts are read after runInto has made the hits, and the text names the final path, not
  // the staged one.
  out << "Bunch crossings: " << myCrossings << "\n"
      << "Particles: " << simulation.particles() << ", with a hit of their own on every "
      << "telescope plane: " << simulation.reconstructible() << "\n"
      << "Hits: " << simulation.hitsMade() << " in " << myHitsFile << "\n";
  simulation.truth().print(out, truthFile);
  return files;
}

// By the rule in this text, the default 10000 crossings run through bx 0 to 8191 and then 0 to
// 1807, so a bx alone does not identify a crossing.
const char* TeloHitSimulationOptions::notes() {
  return "With --hits, the beam test is written as the pixel hits its data acquisition\n"
         "would record: bunch crossing k (from 0) has bx k mod 8192 and a Poisson\n"
         "number of particles (--particles-per-crossing); every sensor also gets\n"
         "noise hits on random pixels (--noise per pixel and crossing). A pixel hit\n"
         "twice in a crossing gives one hit (the charges add up). Each hit carries the\n"
         "threshold of the sensor under test at its crossing, its charge (electrons;\n"
         "not with --single-pixel) and, as truth, its particle (numbered from 0; -1\n"
         "for noise). The truth in FILE.truth.json counts the particles with a hit of\n"
         "their own on every telescope plane.\n";
}
