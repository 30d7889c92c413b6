/*
 * Implements simulation, analysis and a demo that chains the two. Each command declares its
 * options, parses them, converts them to checked values and only then does the work, finishing
 * with a list of the files written. The demo shares the option declarations and the working steps
 * with the other two, and passes its data from simulation to analysis through the track file. It
 * also hands over the simulated truth, so that the results can be printed beside it. All reports
 * go to one output stream.
 */
#include "TeloCommands.h"

#include <climits>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "TeloAnalysisPlots.h"
#include "TeloBeamSimulation.h"
#include "TeloEfficiencyAnalysis.h"
#include "TeloEfficiencyTable.h"
#include "TeloOptions.h"
#include "TeloSensor.h"
#include "TeloSimulationTruth.h"

namespace {

// Every track stays in memory until the export: about a kilobyte each.
constexpr unsigned long kMaxTracks = 1000000;

// In the formula below, the efficiency at t = T50 is half the plateau, as erfc(0) is 1: with the
// default shaper curve, threshold 60 gives 0.495. Option names and sensor ids are repeated by
// hand, so a change to the options needs a change here.
const char* const kSimulationNotes =
    "The telescope has four sensors with the ids 1-4. The track file holds the\n"
    "nominal geometry (z and angles, no alignment shift); the sensors really sit\n"
    "shifted by --misalign, so the residuals show the misalignment. The sensor\n"
    "under test runs at the thresholds in turn, one block of the bunch crossings\n"
    "0-8191 each; its shaper (columns 0-83) and sampler (84-167) pixels fire with\n"
    "  efficiency(t) = PLATEAU * erfc((t - T50) / (sqrt(2) * WIDTH)) / 2.\n"
    "The other sensors fire with --telescope-efficiency; a track is written when\n"
    "all three of them recorded it, with 4 hits when the sensor under test fired\n"
    "and 3 when it did not.\n"
    "\n"
    "The truth (efficiencies per threshold and pixel variant, crossings, geometry\n"
    "with misalignments) is printed and saved as JSON in FILE.truth.json.\n";

// Options and output names are plain text here and must be kept in step with the options declared
// below and the files the analysis writes.
const char* const kAnalysisNotes =
    "For every track with a hit on each of the other sensors, the line through\n"
    "those three hits predicts where the sensor under test (the tracks' fourth\n"
    "sensor) was crossed. Tracks predicted in its dead area or within\n"
    "--edge-pixels pixels of the edge of a region or of the central band are not\n"
    "counted: the misalignment shifts the prediction. A track is confirmed when\n"
    "the sensor has a hit whose residual to the prediction is at most\n"
    "--match-radius, and missed at the predicted point otherwise. Residual plots\n"
    "are filled from the tracks with all four hits.\n"
    "\n"
    "Written into DIR: analysis.root (the sensor's efficiency curves, group\n"
    "efficiency, XY (in)efficiency maps, time stamps and fourth-hit residuals,\n"
    "the residuals of every sensor, the mutual dead-area mask, TEfficiency\n"
    "objects eEfficiencySensorN, eShaperEfficiencySensorN and\n"
    "eSamplerEfficiencySensorN with 68 % Clopper-Pearson intervals) and the\n"
    "pictures efficiency.png, efficiency_xy.png, inefficiency_xy.png,\n"
    "group_efficiency.png, residuals.png, fourth_hit_residuals.png and\n"
    "dead_area_mask.png.\n";

// Takes the values two at a time: 0,0,0.03,-0.02 gives the points (0, 0) and (0.03, -0.02).
// Writing the test as i + 1 < size keeps an empty list from underflowing, and a last value without
// a partner would be dropped.
std::vector<TeloPoint> pairsOf(const std::vector<double>& values) {
  std::vector<TeloPoint> pairs;
  for (std::size_t i = 0; i + 1 < values.size(); i += 2)
    pairs.emplace_back(values[i], values[i + 1]);
  return pairs;
}

// Reads plateau, midpoint and width, in that order.
TeloSCurve curveOf(const TeloOptions& options, const std::string& name) {
  const std::vector<double> v = options.numbers(name, 3);
  try {
    return TeloSCurve(v[0], v[1], v[2]);
  } catch (const std::invalid_argument& e) {
    // Adds the option's name, since the curve cannot know which option it came from. The type
    // stays std::invalid_argument, which the program treats as a usage error.
    throw std::invalid_argument("option --" + name + ": " + e.what());
  }
}

// The sensor's printed summary sets the stream's precision; restore it.
void printSummary(std::ostream& s, const TeloSensor& sensor) {
  const std::streamsize precision = s.precision();
  const std::ios::fmtflags flags = s.flags();
  s << "Efficiency summary of sensor " << sensor.id() << " (%):\n";
  sensor.printEfficiencies(s);
  s.precision(precision);
  s.flags(flags);
}

}  // namespace

// Only a reference to the stream is kept, so it must outlive this object.
TeloCommands::TeloCommands(std::ostream& out) : myOut(out) {}

// The number of tracks is a parameter because the commands differ in it: 10000 for simulate and
// 20000 for demo. The names declared here are looked up again as strings in simulationSettings, so
// both places must change together.
void TeloCommands::addSimulationOptions(TeloOptions& o, const std::string& defaultTracks) {
  o.add("tracks", "N", defaultTracks, "number of tracks to write");
  o.add("seed", "S", "1", "seed of the TRandom3 generator");
  o.add("z", "Z1,Z2,Z3,Z4", "0,50,100,150", "z positions of the sensors 1-4 (mm)");
  o.add("angles", "A1,A2,A3,A4", "0,90,180,0",
        "angles of the sensors about the beam axis (degrees)");
  // One x,y pair per sensor in the order 1 to 4; by default sensor 1 stays at 0,0 and sensor 2 is
  // shifted by 0.03,-0.02.
  o.add("misalign", "X1,Y1,...,X4,Y4", "0,0,0.03,-0.02,-0.03,0.02,0.02,0.01",
        "true alignment shifts of the sensors (mm)");
  o.add("sensor-under-test", "ID", "3", "id of the sensor under test");
  o.add("thresholds", "T1,T2,...", "20,30,40,50,60,70",
        "thresholds of the sensor under test, one block of bunch crossings each");
  o.add("shaper-curve", "PLATEAU,T50,WIDTH", "0.99,60,10", "efficiency of the shaper pixels");
  o.add("sampler-curve", "PLATEAU,T50,WIDTH", "0.97,45,12", "efficiency of the sampler pixels");
  o.add("beam-spot", "X,Y,SIGMA", "0,0,2", "beam spot centre and Gaussian spread (mm)");
  o.add("divergence", "MRAD", "1", "Gaussian spread of the track slopes (mrad)");
  o.add("telescope-efficiency", "E", "0.98", "firing probability of the other sensors");
}

void TeloCommands::addAnalysisOptions(TeloOptions& o) {
  o.add("match-radius", "MM", "0.2",
        "largest distance of a confirming hit from the predicted point (mm)");
  o.add("edge-pixels", "N", "2",
        "tracks predicted within N pixels of an edge of the sensor under test are not counted");
}

// Converts the parsed text into settings, with the count or range of each option given where it is
// read. It needs options that were declared by addSimulationOptions and already parsed.
TeloSimulationSettings TeloCommands::simulationSettings(const TeloOptions& o) {
  const std::vector<double> spot = o.numbers("beam-spot", 3);
  std::vector<unsigned int> thresholds;
  // The upper bound UINT_MAX makes the narrowing cast below lossless.
  for (unsigned long t : o.wholes("thresholds", 0, UINT_MAX))
    thresholds.push_back(static_cast<unsigned int>(t));
  // The values are matched to the settings by position alone. Several neighbours have the same
  // type, so swapping two of them, such as the curves or the beam spot coordinates, would still
  // compile.
  return TeloSimulationSettings{o.whole("tracks", 1, kMaxTracks),
                                o.whole("seed", 0, UINT_MAX),
                                o.numbers("z", 4),
                                o.numbers("angles", 4),
                                pairsOf(o.numbers("misalign", 8)),
                                static_cast<unsigned int>(o.whole("sensor-under-test", 1, 4)),
                                thresholds,
                                curveOf(o, "shaper-curve"),
                                curveOf(o, "sampler-curve"),
                                spot[0],
                                spot[1],
                                spot[2],
                                o.number("divergence", 0.0, 1000.0),
                                o.number("telescope-efficiency", 0.0, 1.0)};
}

int TeloCommands::simulate(const std::vector<std::string>& arguments) {
  TeloOptions o("telo simulate --out FILE [options]",
                "Simulates a beam test of a four-sensor telescope and writes its tracks into\n"
                "the track file FILE.");
  o.add("out", "FILE", "", "track file to write (required)");
  addSimulationOptions(o, "10000");
  o.addNotes(kSimulationNotes);
  // When parse returns false, the command ends with success and writes no files.
  if (!o.parse(arguments, myOut)) return 0;
  const std::string trackFile = o.text("out");
  // The settings are complete before simulateInto starts, so an option value rejected there leaves
  // no file behind.
  simulateInto(simulationSettings(o), trackFile);
  listFiles({trackFile, TeloSimulationTruth::pathFor(trackFile)});
  return 0;
}

int TeloCommands::analyse(const std::vector<std::string>& arguments) {
  TeloOptions o("telo analyse FILE [--out DIR] [options]",
                "Measures the efficiency of the sensor under test in the track file FILE.");
  o.setPositional("FILE", "track file to analyse", 1);
  o.add("out", "DIR", "FILE-analysis", "directory for analysis.root and the pictures");
  addAnalysisOptions(o);
  o.addNotes(kAnalysisNotes);
  if (!o.parse(arguments, myOut)) return 0;
  if (o.positional().empty()) throw std::invalid_argument("no track file given");
  const std::string trackFile = o.positional().front();
  // Without --out, the directory lies beside the track file: data/run7.root gives
  // data/run7-analysis. The default text declared above is only a description, which is why
  // given() is asked instead of using it.
  const std::string dir =
      o.given("out") ? o.text("out")
                     : std::filesystem::path(trackFile).replace_extension().string() + "-analysis";
  // The temporary analysis lives until the end of this statement, long enough for the paths to be
  // returned and listed. The null pointer means that there is no simulated truth to compare with.
  listFiles(analyseInto(*analysisOf(o), trackFile, dir, nullptr));
  return 0;
}

int TeloCommands::demo(const std::vector<std::string>& arguments) {
  TeloOptions o("telo demo [--out DIR] [--tracks N] [options]",
                "Simulates a small beam test into DIR/tracks.root, analyses it into DIR and\n"
                "prints the efficiencies found beside the simulated truth.");
  o.add("out", "DIR", "telo-demo", "directory for every file of the demo");
  addSimulationOptions(o, "20000");
  addAnalysisOptions(o);
  o.addNotes("The options are those of 'telo simulate' and 'telo analyse'.\n");
  if (!o.parse(arguments, myOut)) return 0;
  // Both sets of options are converted before the directory is created, so a bad analysis option
  // is reported at once and not after the whole simulation.
  const TeloSimulationSettings settings = simulationSettings(o);
  const std::unique_ptr<TeloEfficiencyAnalysis> analysis = analysisOf(o);
  const std::string dir = o.text("out");
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error)
    throw std::runtime_error("cannot create the directory " + dir + ": " + error.message());
  const std::string trackFile = (std::filesystem::path(dir) / "tracks.root").string();
  // The truth is kept here because the analysis needs it by pointer, while the simulation itself
  // ends with this call.
  const TeloSimulationTruth truth = simulateInto(settings, trackFile);
  std::vector<std::string> files{trackFile, TeloSimulationTruth::pathFor(trackFile)};
  // The simulation's two files are listed first, then those of the analysis.
  for (const std::string& f : analyseInto(*analysis, trackFile, dir, &truth)) files.push_back(f);
  listFiles(files);
  return 0;
}

// The simulation has to run before its tracks are exported and its truth is saved. The truth
// file's path is derived from the track file's by pathFor, which the callers use again for their
// lists. The truth is returned by value, since the simulation is local.
TeloSimulationTruth TeloCommands::simulateInto(const TeloSimulationSettings& settings,
                                               const std::string& trackFile) {
  TeloBeamSimulation simulation(settings);
  simulation.run();
  simulation.exportTo(trackFile);
  const std::string truthFile = TeloSimulationTruth::pathFor(trackFile);
  simulation.truth().save(truthFile, trackFile);
  simulation.truth().print(myOut, truthFile);
  return simulation.truth();
}

// Reads the options declared by addAnalysisOptions and limits the radius to 0-1000 mm and the edge
// to 0-20 pixels.
std::unique_ptr<TeloEfficiencyAnalysis> TeloCommands::analysisOf(const TeloOptions& o) {
  return std::make_unique<TeloEfficiencyAnalysis>(
      o.number("match-radius", 0.0, 1000.0),
      static_cast<unsigned int>(o.whole("edge-pixels", 0, 20)));
}

// The order matters: the import supplies the tracks, the run evaluates them, and the counts,
// summary, table and plots read the result. The table is built once and used for both the printout
// and the plots, so the two show the same numbers. A null truth is passed on to the table when the
// data has none.
std::vector<std::string> TeloCommands::analyseInto(TeloEfficiencyAnalysis& analysis,
                                                   const std::string& trackFile,
                                                   const std::string& dir,
                                                   const TeloSimulationTruth* truth) {
  analysis.importFile(trackFile);
  analysis.run();
  analysis.printTrackCounts(myOut);
  printSummary(myOut, analysis.sensorUnderTest());
  const TeloEfficiencyTable table(analysis.sensorUnderTest());
  table.print(myOut, truth);
  return TeloAnalysisPlots(analysis.sensorUnderTest(), analysis.sensors(), table).write(dir);
}

void TeloCommands::listFiles(const std::vector<std::string>& files) {
  myOut << "Files written:\n";
  for (const std::string& f : files) myOut << "  " << f << "\n";
}
