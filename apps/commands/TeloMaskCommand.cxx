/*
 * Finds noisy pixels in hits tables and writes a copy of the telescope description that masks
 * them. run checks the paths, reads the description, feeds every table to one finder and asks it
 * for the noisy pixels only after the last table. The new masks go into a second telescope object,
 * while the first stays unchanged and serves to tell which pixels were masked before. The report
 * is printed after the description has been written.
 */
#include "commands/TeloMaskCommand.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ostream>
#include <vector>

#include "TeloHitTable.h"
#include "TeloTelescope.h"
#include "cli/TeloOptionChecks.h"
#include "commands/TeloCommandSteps.h"
#include "support/TeloOutputPaths.h"

namespace {

// All three conditions must hold. With --min-frequency 0.001, --min-ratio 10 and --min-firings 5
// over 20000 crossings, a pixel whose neighbourhood median is 3 needs 20, 30 and 5 firings, so 30
// decides; with a median of 0 the ratio asks for 10, and 20 decides.
const char* const kNotes =
    "A pixel's firings are the bunch crossings (runs of consecutive hits with one\n"
    "bx, over all the tables) in which it fired, at most one per crossing; its\n"
    "frequency is its firings over the crossings. A pixel is noisy when\n"
    "  - its frequency is at least --min-frequency (the beam of a few particles\n"
    "    per crossing leaves about 1e-4 on the pixel at the centre of its spot),\n"
    "  - its firings are at least --min-ratio times the median firings of the\n"
    "    pixels within --neighbourhood columns and rows around it (itself left\n"
    "    out; at least --min-ratio firings where that median is 0): the beam's\n"
    "    profile is smooth, so a pixel in its centre fires about as often as its\n"
    "    neighbours and is not noisy,\n"
    "  - and it fired at least --min-firings times.\n"
    "Masked pixels are counted too: those found again are reported as already\n"
    "masked. GEOM2 is GEOM with one [[mask]] table added per sensor holding the\n"
    "noisy pixels GEOM does not mask yet; its sensors, misalignments and masks\n"
    "stay as they were.\n";

// A fraction of 0.0123 gives "1.23 %", and one below 0.00005 shows as "0.00 %" although the pixel
// fired.
std::string percentOf(double fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", 100.0 * fraction);
  return text;
}

// One decimal keeps the half of a median that lies between two whole numbers of firings, such as
// 2.5.
std::string ratioOf(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

TeloMaskCommand::TeloMaskCommand() = default;

std::string TeloMaskCommand::name() const { return "mask"; }

std::string TeloMaskCommand::summary() const {
  return "find noisy pixels in hits tables and mask them in a telescope description";
}

void TeloMaskCommand::define(CLI::App& c) {
  c.description(
      "Finds the noisy pixels of every sensor in the hits tables HITS (ROOT tree\n"
      "\"teloHits\", or CSV for a name ending in .csv) and writes the telescope\n"
      "description GEOM with them masked as GEOM2.");
  c.add_option("HITS", myHitsFiles, "hits tables to read")->required()->type_name("HITS...");
  c.add_option("--geometry", myGeometryFile, "telescope description (TOML)")
      ->required()
      ->type_name("GEOM");
  c.add_option("--out", myOutFile, "description with the noisy pixels masked, to write")
      ->required()
      ->type_name("GEOM2");
  c.add_option("--min-frequency", mySettings.minFrequency,
               "smallest fraction of the bunch crossings in which a noisy pixel fires")
      ->check(teloOptionChecks::number(0.0, 1.0, true))
      ->type_name("F")
      ->capture_default_str();
  // A ratio below 1 would let a pixel that fires less often than its neighbours meet this
  // condition, hence the lower limit.
  c.add_option("--min-ratio", mySettings.minLocalRatio,
               "smallest ratio of a noisy pixel's firings to the median of its neighbourhood")
      ->check(teloOptionChecks::number(1.0, 1e6))
      ->type_name("R")
      ->capture_default_str();
  // The value is a radius: 2 spans 5 by 5 pixels, which is 24 neighbours without the pixel itself,
  // and the largest value, 20, spans 41 by 41, or 1680 neighbours.
  c.add_option("--neighbourhood", mySettings.neighbourhoodRadius,
               "columns and rows on each side of a pixel that form its neighbourhood")
      ->check(teloOptionChecks::wholeNumber(1, 20))
      ->type_name("N")
      ->capture_default_str();
  c.add_option("--min-firings", mySettings.minFirings,
               "smallest number of bunch crossings in which a noisy pixel fires")
      ->check(teloOptionChecks::wholeNumber(1, 1000000000ul))
      ->type_name("N")
      ->capture_default_str();
  c.footer(kNotes);
}

int TeloMaskCommand::run(std::ostream& out) {
  // The output path is held against the description and all the hits tables before any of them is
  // read.
  std::vector<teloOutputPaths::Named> inputs{{"telescope description", myGeometryFile}};
  for (const std::string& hits : myHitsFiles) inputs.push_back({"hits table", hits});
  teloOutputPaths::require(inputs, {{"masked description", myOutFile}});
  const TeloTelescope telescope = TeloTelescope::readFile(myGeometryFile);
  // The misalignments are read on their own and handed back to writeFile below, so that GEOM2
  // keeps those of GEOM.
  const std::vector<TeloSensorMisalignment> misalignments =
      TeloTelescope::readMisalignments(myGeometryFile);
  // The sensors of the description set the ids for both the finder and the reading of each table.
  std::vector<unsigned int> ids;
  for (const TeloSensorDescription& s : telescope.sensors()) ids.push_back(s.id);
  TeloNoisyPixelFinder finder(ids, mySettings);
  // The counts add up over the tables, so find must wait for the last one: a pixel with 3 firings
  // in each of two tables is judged on 6.
  for (const std::string& file : myHitsFiles) finder.count(TeloHitTable::readFile(file, ids));
  const std::vector<TeloNoisySensor> noisy = finder.find();
  // withMasks returns a new telescope, and newMasks is given the old one to leave out pixels it
  // already masks.
  const TeloTelescope masked =
      telescope.withMasks(TeloNoisyPixelFinder::newMasks(noisy, telescope));
  masked.writeFile(myOutFile, misalignments);

  out << "Bunch crossings:\t" << finder.crossings() << "\n";
  for (const TeloNoisySensor& sensor : noisy) {
    std::size_t already = 0;
    // The test uses the telescope as read; with the masked one, every pixel listed here would
    // count as already masked.
    for (const TeloNoisyPixel& p : sensor.pixels)
      if (telescope.isMasked(sensor.sensorId, p.column, p.row)) ++already;
    out << "Sensor " << sensor.sensorId << ":\t" << sensor.pixels.size() << " noisy pixels ("
        << already << " already masked)\n";
    for (const TeloNoisyPixel& p : sensor.pixels)
      out << "  column " << p.column << ", row " << p.row << ":\t" << p.firings << " crossings ("
          << percentOf(p.frequency) << "), neighbourhood median " << ratioOf(p.localMedian)
          << (telescope.isMasked(sensor.sensorId, p.column, p.row) ? ", already masked" : "")
          << "\n";
  }
  teloCommandSteps::listFiles(out, {myOutFile});
  return 0;
}
