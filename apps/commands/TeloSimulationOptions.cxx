/*
 * Holds the command-line options of a simulated beam test and turns them into a
 * TeloSimulationSettings. The constructor sets the defaults, define() binds the options to the
 * members by reference, and settings() reads those members, so it belongs after the command line
 * has been parsed and the object has to outlive the parse. List options stay flat vectors of
 * numbers until settings() cuts them into points, curves and beam values. The range of a single
 * value is checked while parsing; rules between several values, such as the three numbers of a
 * curve, are checked in settings().
 */
#include "commands/TeloSimulationOptions.h"

#include <CLI/CLI.hpp>
#include <climits>
#include <stdexcept>

#include "cli/TeloOptionChecks.h"

namespace {

// Takes x and y in turn: 0,0,0.03,-0.02 becomes (0,0) and (0.03,-0.02). The bound i + 1 < size
// keeps values[i + 1] inside the vector, so an odd last value is dropped and an empty list gives
// no pairs.
std::vector<TeloPoint> pairsOf(const std::vector<double>& values) {
  std::vector<TeloPoint> pairs;
  for (std::size_t i = 0; i + 1 < values.size(); i += 2)
    pairs.emplace_back(values[i], values[i + 1]);
  return pairs;
}

// The three values are plateau, T50 and width, in that order. A curve that TeloSCurve rejects is
// rethrown with the option's name, so the user sees which of the two curves is meant. A list
// shorter than three makes at() throw std::out_of_range, which this handler does not catch.
TeloSCurve curveOf(const std::vector<double>& v, const std::string& option) {
  try {
    return TeloSCurve(v.at(0), v.at(1), v.at(2));
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("option --" + option + ": " + e.what());
  }
}

// A comma-separated list of exactly count finite numbers.
CLI::Option* numberList(CLI::App& command, const std::string& flag, std::vector<double>& values,
                        std::size_t count, const std::string& valueName, const std::string& help) {
  // The delimiter splits one argument such as 0,50,100,150 into its values before they are
  // counted. The vector must already hold its default here, because capture_default_str() copies
  // the present value into the help text.
  return command.add_option(flag, values, help)
      ->delimiter(',')
      ->expected(static_cast<int>(count))
      ->check(teloOptionChecks::finite())
      ->type_name(valueName)
      ->capture_default_str();
}

}  // namespace

// The list lengths have to agree with the counts that define() demands (4, 4, 8 and 3), since
// those counts apply to what the user types and not to these defaults. The default misalignment
// reads as sensor 1 at (0,0), sensor 2 at (0.03,-0.02), sensor 3 at (-0.03,0.02) and sensor 4 at
// (0.02,0.01).
TeloSimulationOptions::TeloSimulationOptions(unsigned long defaultTracks)
    : myTracks(defaultTracks),
      mySeed(1),
      myZ{0, 50, 100, 150},
      myAnglesDeg{0, 90, 180, 0},
      myMisalign{0, 0, 0.03, -0.02, -0.03, 0.02, 0.02, 0.01},
      mySensorUnderTest(3),
      myThresholds{20, 30, 40, 50, 60, 70},
      myShaperCurve{0.99, 60, 10},
      mySamplerCurve{0.97, 45, 12},
      myBeamSpot{0, 0, 2},
      myDivergenceMrad(1),
      myTelescopeEfficiency(0.98),
      mySinglePixel(false) {}

void TeloSimulationOptions::define(CLI::App& c) {
  c.add_option("--tracks", myTracks, "number of tracks to write")
      ->check(teloOptionChecks::wholeNumber(1, kMaxTracks))
      ->type_name("N")
      ->capture_default_str();
  // The upper limit matches the 32-bit seed of TRandom3. ROOT gives the seed 0 a special meaning
  // there: the generator picks a unique seed, so such a run is not repeatable.
  c.add_option("--seed", mySeed, "seed of the TRandom3 generator")
      ->check(teloOptionChecks::wholeNumber(0, static_cast<unsigned long>(UINT_MAX)))
      ->type_name("S")
      ->capture_default_str();
  numberList(c, "--z", myZ, 4, "Z1,Z2,Z3,Z4", "z positions of the sensors 1-4 (mm)");
  numberList(c, "--angles", myAnglesDeg, 4, "A1,A2,A3,A4",
             "angles of the sensors about the beam axis (degrees)");
  numberList(c, "--misalign", myMisalign, 8, "X1,Y1,...,X4,Y4",
             "true alignment shifts of the sensors (mm)");
  c.add_option("--sensor-under-test", mySensorUnderTest, "id of the sensor under test")
      ->check(teloOptionChecks::wholeNumber(1, 4u))
      ->type_name("ID")
      ->capture_default_str();
  // The list may have any length here. That the thresholds are distinct and number at most 8192 is
  // checked later, by TeloBeamSimulation::validate().
  c.add_option("--thresholds", myThresholds,
               "thresholds of the sensor under test, one block of bunch crossings each")
      ->delimiter(',')
      ->check(teloOptionChecks::wholeNumber(0, UINT_MAX))
      ->type_name("T1,T2,...")
      ->capture_default_str();
  numberList(c, "--shaper-curve", myShaperCurve, 3, "PLATEAU,T50,WIDTH",
             "efficiency of the shaper pixels");
  numberList(c, "--sampler-curve", mySamplerCurve, 3, "PLATEAU,T50,WIDTH",
             "efficiency of the sampler pixels");
  numberList(c, "--beam-spot", myBeamSpot, 3, "X,Y,SIGMA",
             "beam spot centre at the first sensor and Gaussian spread (mm)");
  // Given in mrad and scaled by 1e-3 when a line is drawn: a slope of 1 mrad moves a track by 0.15
  // mm over the default 150 mm of telescope.
  c.add_option("--divergence", myDivergenceMrad, "Gaussian spread of the track slopes (mrad)")
      ->check(teloOptionChecks::number(0.0, 1000.0))
      ->type_name("MRAD")
      ->capture_default_str();
  // The strict bound above 0 is enforced by TeloBeamSimulation::validate(): with planes that never
  // fire, no track could be completed.
  c.add_option("--telescope-efficiency", myTelescopeEfficiency,
               "firing probability of the other sensors (above 0, at most 1)")
      ->check(teloOptionChecks::number(0.0, 1.0))
      ->type_name("E")
      ->capture_default_str();
  defineResponse(c);
}

void TeloSimulationOptions::defineResponse(CLI::App& c) {
  // The options bind straight to the fields of myResponse, whose own initial values therefore
  // serve as the defaults shown in the help. settings() copies the whole struct.
  TeloSensorResponseSettings& r = myResponse;
  c.add_flag("--single-pixel", mySinglePixel,
             "each crossing fires the one pixel containing it, without charge (binary pixels)");
  c.add_option("--charge-mpv", r.mpvElectrons,
               "most probable charge of a particle's Landau deposit (electrons)")
      ->check(teloOptionChecks::number(100.0, 1e7))
      ->type_name("E")
      ->capture_default_str();
  c.add_option("--charge-width", r.landauWidthElectrons,
               "width of the Landau deposit (electrons, at most the most probable charge)")
      ->check(teloOptionChecks::number(0.0, 1e7))
      ->type_name("E")
      ->capture_default_str();
  c.add_option("--diffusion", r.diffusionUm, "Gaussian sigma of the charge cloud (um)")
      ->check(teloOptionChecks::number(0.0, 100.0))
      ->type_name("UM")
      ->capture_default_str();
  c.add_option("--pixel-threshold", r.thresholdElectrons,
               "mean threshold of the pixels (electrons)")
      ->check(teloOptionChecks::number(0.0, 1e7))
      ->type_name("E")
      ->capture_default_str();
  c.add_option("--threshold-dispersion", r.thresholdDispersionElectrons,
               "Gaussian spread of the pixels' thresholds (electrons)")
      ->check(teloOptionChecks::number(0.0, 1e6))
      ->type_name("E")
      ->capture_default_str();
  c.add_option("--pixel-noise", r.noiseElectrons,
               "Gaussian noise per pixel and crossing (electrons)")
      ->check(teloOptionChecks::number(0.0, 1e6))
      ->type_name("E")
      ->capture_default_str();
  c.add_option("--noisy-pixels", r.noisyPixels, "noisy pixels per sensor")
      ->check(teloOptionChecks::wholeNumber(0, 10000))
      ->type_name("N")
      ->capture_default_str();
  c.add_option("--noisy-rate", r.noisyRate, "firing probability of a noisy pixel per crossing")
      ->check(teloOptionChecks::number(0.0, 1.0))
      ->type_name("P")
      ->capture_default_str();
  // This loop comes last because get_option() throws for a name that is not declared yet. A new
  // response option has to be added to the list too, or it would be accepted together with
  // --single-pixel and have no effect. Only options given by the user conflict, not their
  // defaults.
  for (const char* response :
       {"--charge-mpv", "--charge-width", "--diffusion", "--pixel-threshold",
        "--threshold-dispersion", "--pixel-noise", "--noisy-pixels", "--noisy-rate"})
    c.get_option("--single-pixel")->excludes(c.get_option(response));
}

TeloSimulationSettings TeloSimulationOptions::settings() const {
  // The values are positional, so their order must follow TeloSimulationSettings. The eight
  // misalignment numbers become four points, and the beam spot is split into x, y and sigma.
  TeloSimulationSettings settings{myTracks,
                                  mySeed,
                                  myZ,
                                  myAnglesDeg,
                                  pairsOf(myMisalign),
                                  mySensorUnderTest,
                                  myThresholds,
                                  curveOf(myShaperCurve, "shaper-curve"),
                                  curveOf(mySamplerCurve, "sampler-curve"),
                                  myBeamSpot.at(0),
                                  myBeamSpot.at(1),
                                  myBeamSpot.at(2),
                                  myDivergenceMrad,
                                  myTelescopeEfficiency};
  settings.singlePixel = mySinglePixel;
  settings.response = myResponse;
  // Checked here because the two options may come in any order, so neither can be compared while
  // parsing. The negated <= also refuses a NaN. With --single-pixel no charge is drawn and the
  // check is skipped.
  if (!mySinglePixel && !(myResponse.landauWidthElectrons <= myResponse.mpvElectrons))
    throw std::invalid_argument(
        "option --charge-width: the Landau width must be at most "
        "the most probable charge (--charge-mpv)");
  return settings;
}

bool TeloSimulationOptions::singlePixel() const { return mySinglePixel; }

const char* TeloSimulationOptions::notes() {
  return "The telescope has four sensors with the ids 1-4 (a --geometry description\n"
         "may hold 3 to 10 telescope planes and one or two sensors under test, of any\n"
         "types, tilted; its tracks come from --hits and telo reconstruct). The track\n"
         "file holds the nominal geometry (z and angles, no alignment shift); the\n"
         "sensors really sit shifted by --misalign, so the residuals show the\n"
         "misalignment. The sensor under test runs at the thresholds in turn, one\n"
         "block of the bunch crossings 0-8191 each; its shaper (columns 0-83) and\n"
         "sampler (84-167; a type's sampler-column on) pixels fire with\n"
         "  efficiency(t) = PLATEAU * erfc((t - T50) / (sqrt(2) * WIDTH)) / 2.\n"
         "The other sensors fire with --telescope-efficiency; a track is written when\n"
         "all three of them recorded it, with 4 hits when the sensor under test fired\n"
         "and 3 when it did not.\n"
         "\n"
         "Each sensor answers as a pixel sensor does: a particle deposits a Landau\n"
         "charge (--charge-mpv, --charge-width; 200 um of silicon), spread as a Gaussian\n"
         "cloud (--diffusion) over its pixel and the neighbours (a type of another\n"
         "thickness scales charge and cloud with it; a tilted sensor collects along the\n"
         "particle's path through its thickness); a pixel fires when its\n"
         "charge plus noise (--pixel-noise) passes its threshold (--pixel-threshold,\n"
         "spread over the pixels by --threshold-dispersion, fixed for the run). The\n"
         "sensor under test records a crossing with the probability above, and then\n"
         "at least its pixel of the most charge fires. A track's hit is the cluster's\n"
         "seed, its point the cluster's charge-weighted position. --noisy-pixels per\n"
         "sensor fire at --noisy-rate per crossing in the hits. --single-pixel records\n"
         "the one pixel containing each crossing instead, without charges.\n"
         "\n"
         "The truth (efficiencies per threshold and pixel variant, crossings, geometry\n"
         "with misalignments; the response, its noisy pixels and mean cluster sizes)\n"
         "is printed and saved as JSON in FILE.truth.json; every particle's true\n"
         "crossing point on every sensor goes into FILE.truth-points.csv.\n";
}
