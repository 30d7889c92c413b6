/*
 * Measures the efficiency over many runs at once and writes one common report. Each run's file is
 * first checked in a child process, then read for its geometry and track count, and sorted into
 * good and bad runs. The good ones get their telescope description, go into a TeloCampaignEngine,
 * and are processed by local threads or a Dask cluster. The results become one summary per sensor
 * under test and a report, written to a staging folder and committed at the end. Several vectors
 * run in parallel through these steps, so the order of the runs must stay the same from the list
 * to the report.
 */
#include "commands/TeloCampaignCommand.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "TeloCampaignEngine.h"
#include "TeloCampaignSummary.h"
#include "TeloEfficiencyMeasurement.h"
#include "TeloException.h"
#include "TeloRunList.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTelescopeTrackReader.h"
#include "TeloTrackFileCheck.h"
#include "analysis/TeloDescriptionAgreement.h"
#include "analysis/TeloRunChecks.h"
#include "campaign/TeloCampaignProgress.h"
#include "campaign/TeloCampaignReport.h"
#include "campaign/TeloDaskCampaign.h"
#include "cli/TeloOptionChecks.h"
#include "commands/TeloCommandSteps.h"
#include "support/TeloOutputPaths.h"
#include "support/TeloOutputSet.h"
#include "support/TeloPlainMessage.h"
#include "support/TeloProvenance.h"
#include "support/TeloRootQuiet.h"
#include "support/TeloWarnings.h"

namespace {

// Time allowed to the check of one track file.
constexpr double kCheckSeconds = 600.0;

// Used as the footer of this command in place of TeloAnalysisOptions::notes(), since the files
// written differ. The names are typed by hand and have to follow those of the report.
const char* const kNotes =
    "LIST is a text file with one track file per line; an optional first line\n"
    "'file NAME1 NAME2 ...' names run settings (bias, angle, ...), whose values\n"
    "follow each file as numbers; a unit in brackets may follow a name (bias[V])\n"
    "and labels its pictures. '#' starts a comment; relative files are taken\n"
    "from the list's folder. A file is one run, whatever path or link names it.\n"
    "Every run is checked first; a bad run stops the campaign before anything\n"
    "is written, unless --skip-bad leaves it out.\n"
    "\n"
    "The cuts are those of 'telo analyse'. Written into DIR: summary.json (every\n"
    "run, every setting value and the whole campaign, per threshold and pixel\n"
    "variant, with 68 % Clopper-Pearson intervals from summed counts),\n"
    "campaign.csv (one row per run), campaign.root (the histograms summed over\n"
    "runs and the campaign's TEfficiency curves), efficiency.png and\n"
    "efficiency_vs_SETTING.png for each setting.\n"
    "\n"
    "Telescope track files ('telo reconstruct' of any telescope) are measured\n"
    "per sensor under test as 'telo analyse' measures them; the runs of one\n"
    "campaign share one layout and one telescope (sensor ids and roles). With two\n"
    "sensors under test, summary.json has a block per sensor (sensorsUnderTest;\n"
    "the first one's numbers also under the usual keys), campaign.csv a row per\n"
    "sensor and run (first column 'sensor') and campaign.root each sensor's\n"
    "histograms, named with 'Sensor' and its id.\n"
    "\n"
    "--dask runs the per-entry work with ROOT's distributed RDataFrame on the\n"
    "Dask cluster whose scheduler listens at ADDRESS (the workers need ROOT, read\n"
    "the track files by the same paths and run one thread each: start them with\n"
    "--nthreads 1).\n";

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Text of blanks only has no first character to start from; without this return, substr would be
  // called with npos and throw std::out_of_range.
  if (first == std::string::npos) return "";
  // For " disk full\n" the first kept character is at 1 and the last at 9, so 9 - 1 + 1 = 9
  // characters are returned.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The checks of every run's file, as many at once as the campaign has
// threads: each reads its file whole, in a process of its own. Once the
// last has started, afterLastStart may use ROOT beside them.
std::vector<TeloTrackFileReport> checkAll(const TeloRunList& list, unsigned int threads,
                                          const std::function<void()>& afterLastStart) {
  // The files go in list order, because run() takes report i as the verdict on run i.
  std::vector<std::string> files;
  for (const auto& run : list.runs()) files.push_back(run.file);
  return checkTrackFiles(files, threads, kCheckSeconds, TeloReportCallback(), afterLastStart);
}

// What a run needs from its file (geometry, sensor under test, tracks),
// read for every run that passed its check; the message of a run that
// cannot be read goes into its problem instead. Read on the calling
// thread: ROOT keeps a reading thread's own copies of its collection
// proxies after the thread has ended.
struct RunReading {
  // Chooses which of the other fields are filled, and later which kind of engine is built; the
  // runs of a campaign must agree on it.
  bool telescope = false;       // a telescope track file ("teloTelescopeTracks")
  TeloCampaignKernel::Run run;  // of a four-slot file; only its file for a telescope one
  unsigned long long tracks = 0;
  // Empty when the file could be read; run() counts a run with any text here as bad.
  std::string problem;
  std::shared_ptr<const TeloTelescope> stored;  // the description the file keeps, or null
  // The text of the stored description, kept to record in the report which description was used.
  std::string storedText;
};

// Returns one reading per listed run, in list order. A run that failed its check keeps an empty
// reading, so the indices still match, and must be recognised by its entry in checked.
std::vector<RunReading> readAll(const TeloRunList& list, const std::vector<bool>& checked) {
  std::vector<RunReading> readings(list.runs().size());
  const TeloRootQuiet quiet;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    // A file that failed its check is not opened in this process, where a damaged one could end
    // the whole campaign.
    if (!checked[i]) continue;
    try {
      // The workers of a cluster need not share this folder.
      const std::string file =
          std::filesystem::absolute(list.runs()[i].file).lexically_normal().string();
      // The two layouts need different readers. A telescope file gives only its path and track
      // count here; its geometry comes later from a description.
      if (TeloTelescopeTrackReader::holdsTelescopeTracks(file)) {
        readings[i].telescope = true;
        readings[i].run.file = file;
        readings[i].tracks = TeloCampaignEngine::readTelescopeTracks(file);
      } else {
        // The second argument is filled by the call with the number of tracks.
        readings[i].run = TeloCampaignEngine::readRun(file, readings[i].tracks);
      }
      readings[i].stored = teloDescriptionAgreement::storedIn(file, readings[i].storedText);
    } catch (const TeloException& e) {
      // Only a TeloException makes a run bad; any other exception leaves this function and stops
      // the campaign, even with --skip-bad.
      readings[i].problem = e.what();
    }
  }
  return readings;
}

// Tells the two forms of the command line apart: a single argument that does not look like a ROOT
// file is read as a run list, and anything else must be track files throughout. So runs.txt alone
// is a list, while runs.txt with a.root is refused.
TeloRunList runListOf(const std::vector<std::string>& inputs) {
  if (inputs.size() == 1 && !TeloRunList::looksLikeRootFile(inputs.front()))
    return TeloRunList::readFile(inputs.front());
  for (const std::string& input : inputs)
    if (!TeloRunList::looksLikeRootFile(input))
      throw std::invalid_argument(input +
                                  " is not a track file (a run list must be the only argument)");
  return TeloRunList::ofFiles(inputs);
}

// Puts the description's geometry onto every run's sensors and gives each
// run the per-hit track error of its own telescope planes (every sensor
// but its sensor under test), as telo analyse does for each file.
void applyTelescope(const TeloTelescope& telescope, TeloCampaignKernel::Run& run) {
  {
    // The sensors vector owns the objects and list holds plain pointers to them in the same order,
    // as applyTo() takes pointers. Both follow the order of run.sensors, which the copy back at
    // the end relies on.
    std::vector<std::unique_ptr<TeloSensor>> sensors;
    std::vector<TeloSensor*> list;
    std::vector<unsigned int> telescopeIds;
    for (const auto& s : run.sensors) {
      sensors.push_back(
          std::make_unique<TeloSensor>(s.id, s.z, TeloPoint(s.shiftX, s.shiftY), s.phi));
      list.push_back(sensors.back().get());
      // The sensor under test stays out, because the track error describes the line through the
      // other sensors that predicts its crossing.
      if (s.id != run.sensorUnderTest) telescopeIds.push_back(s.id);
    }
    try {
      telescope.applyTo(list);
      run.trackError = telescope.trackError(telescopeIds);
      // The masks of the description replace those the run had. Without the clear, the old pixels
      // would stay masked beside the new ones.
      run.maskedPixels.clear();
      for (const TeloPixelMask& mask : telescope.masks())
        if (mask.sensorId == run.sensorUnderTest)
          for (const TeloPixelHit& p : maskedPixels(mask)) run.maskedPixels.push_back(p);
    } catch (const TeloException& e) {
      // The message gets the file's name here, since a campaign has many runs and the description
      // alone does not tell which one it failed on.
      throw TeloException(run.file + ": " + e.what());
    }
    // Reached only when the description could be applied, so a failure leaves the run's sensors as
    // they were. Entry i of list was made from entry i of run.sensors.
    for (std::size_t i = 0; i < list.size(); ++i)
      run.sensors[i] = {list[i]->id(), list[i]->zPosition(), list[i]->phi(),
                        list[i]->getAlignment().first, list[i]->getAlignment().second};
  }
}

// The sensors of a telescope and their roles, in words.
std::string sensorsAndRoles(const TeloTelescope& telescope) {
  // Serves both as a key for comparing telescopes and as text for the error message. Sensors 3, 1,
  // 2 and 7 with 7 under test give "sensors 1, 2, 3, 7, under test 7".
  std::string text = "sensors";
  std::vector<unsigned int> ids;
  for (const TeloSensorDescription& d : telescope.sensors()) ids.push_back(d.id);
  // Sorted so that two descriptions listing the same sensors in another order give the same text.
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : " ") + std::to_string(ids[i]);
  text += ", under test";
  const std::vector<unsigned int> underTest = telescope.underTestIds();
  for (std::size_t i = 0; i < underTest.size(); ++i)
    text += (i ? ", " : " ") + std::to_string(underTest[i]);
  return text;
}

// The telescope runs of a campaign, each with the description it is
// measured with: the one given, checked against the one the file keeps as
// telo analyse checks it, else the file's own. Every run must have the
// first's sensors in the same roles.
std::vector<TeloCampaignKernel::TelescopeRun> telescopeRunsOf(
    const std::vector<TeloCampaignKernel::Run>& runs,
    const std::vector<const RunReading*>& readings, const std::vector<std::string>& shownAs,
    const TeloTelescope* given, const std::string& geometryFile, bool forceGeometry,
    TeloWarnings& warnings) {
  // The arguments runs, readings and shownAs share the index k: one entry per usable run, with bad
  // runs already left out.
  std::vector<TeloCampaignKernel::TelescopeRun> telescopeRuns;
  std::string first;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const RunReading& reading = *readings[k];
    const std::string& file = shownAs[k];
    // A telescope track file was read without its geometry, so a run with neither a given nor a
    // stored description cannot be measured.
    if (!given && !reading.stored)
      throw std::runtime_error(file + " stores no telescope description: give one with --geometry");
    // The check needs both descriptions; a file that stores none takes the given one without a
    // comparison.
    if (given && reading.stored)
      teloDescriptionAgreement::refuseOrWarn(
          teloDescriptionAgreement::contradiction(*given, geometryFile, *reading.stored, file),
          true, geometryFile, file, forceGeometry, warnings);
    // Refers to the given description or to the one its reading owns; nothing is copied, so the
    // readings must live through this loop.
    const TeloTelescope& telescope = given ? *given : *reading.stored;
    const std::string roles = sensorsAndRoles(telescope);
    // The first run sets the pattern and each later one is compared with it. With --geometry all
    // runs get the same description, so the comparison can only fail between descriptions stored
    // in the files.
    if (k == 0)
      first = roles;
    else if (roles != first)
      throw std::runtime_error(file + " has another telescope (" + roles + ") than " +
                               shownAs.front() + " (" + first +
                               "): the runs of a campaign share one telescope");
    telescopeRuns.push_back({runs[k].file, telescope.text()});
  }
  return telescopeRuns;
}

// The slots of a run's file, for the comparison with a description given.
std::vector<teloDescriptionAgreement::Slot> slotsOf(const TeloCampaignKernel::Run& run) {
  // The run keeps its angle in radians while a slot takes degrees: 1.5708 becomes 90.
  std::vector<teloDescriptionAgreement::Slot> slots;
  for (const auto& s : run.sensors)
    slots.push_back({s.id, s.z, s.phi * 180.0 / M_PI, TeloPoint(s.shiftX, s.shiftY)});
  return slots;
}

}  // namespace

void TeloCampaignCommand::requireDistinctOutputs(const TeloRunList& listed,
                                                 const TeloOutputSet& output) const {
  // Gathers what the campaign reads: the run list if there is one, each listed track file, bad
  // ones included, and the given description. An output that fell on one of them would overwrite
  // the user's data.
  std::vector<teloOutputPaths::Named> inputs;
  // The same test as in runListOf(), so the argument is named a run list exactly when it is read
  // as one.
  if (myInputs.size() == 1 && !TeloRunList::looksLikeRootFile(myInputs.front()))
    inputs.push_back({"run list", myInputs.front()});
  for (const auto& run : listed.runs()) inputs.push_back({"track file", run.file});
  if (!myGeometry.empty()) inputs.push_back({"telescope description", myGeometry});
  teloOutputPaths::requireDistinct(inputs, output.outputs());
}

std::string TeloCampaignCommand::name() const { return "campaign"; }

std::string TeloCampaignCommand::summary() const {
  return "measure the efficiency over every run of a campaign, on all cores or on Dask";
}

void TeloCampaignCommand::define(CLI::App& command) {
  command.add_option("LIST|FILE", myInputs, "run list, or track files")->required();
  command
      .add_option("--threads", myThreads,
                  "threads on this machine (0: every core; 1: no multi-threading)")
      ->check(teloOptionChecks::wholeNumber(0, 1024u))
      ->capture_default_str();
  command.add_option("--dask", myDask, "run on the Dask cluster at ADDRESS (tcp://HOST:PORT)");
  command.add_option("--geometry", myGeometry,
                     "telescope description (TOML) for every run (default: the description each "
                     "run's file keeps); refused when it contradicts a run's");
  command.add_flag("--force-geometry", myForceGeometry,
                   "use --geometry even where it contradicts a run's description or geometry (a "
                   "warning instead of the error)");
  command.add_option("--out", myOut, "directory for the campaign's files")->capture_default_str();
  command.add_flag("--skip-bad", mySkipBad, "leave bad runs out instead of stopping");
  command.add_flag("--strict", myStrict, TeloWarnings::strictHelp());
  // The cuts are declared by the same object type as for telo analyse, so both commands have the
  // same options and limits.
  myAnalysis.define(command);
  command.footer(kNotes);
}

// Goes from the cheap refusals to the expensive work: options and description first, then the run
// list and output paths, then the file checks, and only then the measurement. Most failures leave
// as exceptions; 0 is returned once the files are committed.
int TeloCampaignCommand::run(std::ostream& out) {
  TeloEfficiencyCuts cuts = myAnalysis.settings().cuts;
  // Checked before a file is read, so that an invalid cut does not cost the time of checking a
  // whole campaign.
  TeloEfficiencyMeasurement::requireValid(cuts);
  std::unique_ptr<TeloTelescope> telescope;
  if (!myGeometry.empty())
    telescope = std::make_unique<TeloTelescope>(TeloTelescope::readFile(myGeometry));
  // Judged by the value: --threads 0 beside --dask is accepted, as it limits nothing.
  if (!myDask.empty() && myThreads != 0)
    throw std::invalid_argument("options --threads and --dask exclude each other");
  const TeloRunList listed = runListOf(myInputs);
  TeloOutputSet output;
  output.planFolder(myOut, TeloCampaignReport::outputNames(), "campaign file",
                    TeloCampaignReport::outputPatterns());
  // Has to follow planFolder(), which names the outputs to compare, and comes before the output is
  // opened.
  requireDistinctOutputs(listed, output);
  output.open();

  // hardware_concurrency() may return 0 when the number is unknown, hence the minimum of 1. This
  // number also sets how many file checks run at once, even when the work itself goes to Dask.
  const unsigned int threads =
      myThreads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : myThreads;

  // Every run is read before any work, so that a bad one stops the campaign
  // before anything is written.
  std::vector<std::size_t> good;
  // The vectors runs, usedReadings and tracks have one entry per usable run, and good holds its
  // index in the list. If the second of four runs is bad, good is 0, 2, 3 and runs[1] belongs to
  // listed run 2.
  std::vector<TeloCampaignKernel::Run> runs;
  // Points into readings below, which is const and lives to the end of run(), so the pointers stay
  // valid.
  std::vector<const RunReading*> usedReadings;
  std::vector<unsigned long long> tracks;
  std::vector<std::string> bad;
  // Each file is read whole by the import in a child process, so that a
  // damaged basket cannot take the campaign (or a worker) down. While the
  // last checks run, ROOT is made ready for this machine's engine.
  const std::vector<TeloTrackFileReport> reports =
      checkAll(listed, threads, myDask.empty() ? TeloCampaignEngine::prepareRoot : nullptr);
  // A file passes only with the verdict kOk; any other verdict makes its run bad.
  std::vector<bool> checked;
  for (const TeloTrackFileReport& report : reports)
    checked.push_back(report.verdict == TeloFileVerdict::kOk);
  const std::vector<RunReading> readings = readAll(listed, checked);
  for (std::size_t i = 0; i < listed.runs().size(); ++i) {
    const std::string& file = listed.runs()[i].file;
    // The verdict is asked first, since a run that failed its check was never read and its empty
    // problem would look like success.
    if (!checked[i])
      bad.push_back(file + ": " + teloVerdictName(reports[i].verdict) + " (" +
                    trimmed(teloPlainMessage(reports[i].reason)) + ")");
    else if (!readings[i].problem.empty())
      bad.push_back(file + ": " + teloPlainMessage(readings[i].problem));
    else {
      runs.push_back(readings[i].run);
      usedReadings.push_back(&readings[i]);
      tracks.push_back(readings[i].tracks);
      good.push_back(i);
    }
  }
  // All bad runs go into one message, so that the user can mend the list in one go rather than run
  // by run.
  if (!bad.empty() && !mySkipBad) {
    std::string message = std::to_string(bad.size()) + " bad run" + (bad.size() > 1 ? "s" : "") +
                          " (use --skip-bad to leave them out): ";
    for (std::size_t i = 0; i < bad.size(); ++i) message += (i ? "; " : "") + bad[i];
    throw std::runtime_error(message);
  }
  // Goes to the error stream, which keeps the report on out clean of it.
  for (const std::string& b : bad) std::cerr << "telo campaign: skipping bad run " << b << "\n";
  // With --skip-bad every run may have been left out. The code below takes the front of
  // usedReadings and needs at least one.
  if (runs.empty()) throw std::runtime_error("no run of the campaign is usable");
  const bool telescopeFiles = usedReadings.front()->telescope;
  // Compared after the bad runs are gone, so a skipped file of the other layout does not matter.
  for (const RunReading* reading : usedReadings)
    if (reading->telescope != telescopeFiles)
      throw std::runtime_error(
          "the runs mix four-slot track files (\"teloTracks\") and telescope track files "
          "(\"teloTelescopeTracks\"): a campaign takes files of one layout");
  // Four-slot runs measure one sensor under test.
  if (telescope && !telescopeFiles) telescope->onlySensorUnderTest("telo campaign " + myGeometry);

  // A description given must fit each run's own (its stored description,
  // else its slots); without one given, each run takes the one it keeps.
  TeloWarnings warnings("telo campaign", myStrict);
  // The description recorded in the report: the given one, else the first one found stored in a
  // usable run. It stays null when there is neither.
  std::unique_ptr<teloProvenance::Description> description;
  if (!myGeometry.empty())
    description = std::make_unique<teloProvenance::Description>(
        teloProvenance::descriptionOf(myGeometry, myGeometry));
  // The names as the user listed them, for messages; the runs themselves were read by absolute
  // paths.
  std::vector<std::string> shownAs;
  for (std::size_t i : good) shownAs.push_back(listed.runs()[i].file);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const RunReading& reading = *usedReadings[k];
    const std::string& file = shownAs[k];
    // For telescope files this loop only picks the description to record; telescopeRunsOf() checks
    // and assigns them when the engine is built.
    if (telescopeFiles) {
      if (!telescope && reading.stored && !description)
        description = std::make_unique<teloProvenance::Description>(teloProvenance::Description{
            file, reading.storedText, teloProvenance::kStoredDescription});
    } else if (telescope) {
      // The stored description is the better reference; only a file without one is compared
      // through the geometry of its slots. An empty geometry and a contradiction are told apart by
      // the call below.
      const std::string problem =
          reading.stored
              ? teloDescriptionAgreement::contradiction(*telescope, myGeometry, *reading.stored,
                                                        file)
              : teloDescriptionAgreement::contradiction(*telescope, myGeometry, slotsOf(runs[k]),
                                                        runs[k].sensorUnderTest, file);
      // Comes before applyTelescope(), which overwrites the sensor positions that the comparison
      // needs.
      teloDescriptionAgreement::refuseOrWarn(problem, reading.stored != nullptr, myGeometry, file,
                                             myForceGeometry, warnings);
      applyTelescope(*telescope, runs[k]);
    } else if (reading.stored) {
      // No comparison is needed with the file's own description. A four-slot run that has neither
      // kind keeps the geometry it was read with.
      applyTelescope(*reading.stored, runs[k]);
      if (!description)
        description = std::make_unique<teloProvenance::Description>(teloProvenance::Description{
            file, reading.storedText, teloProvenance::kStoredDescription});
    }
  }
  // Built only after the loop above, as the four-slot engine takes the runs with their final
  // geometry, track errors and masks.
  const TeloCampaignEngine engine =
      telescopeFiles
          ? TeloCampaignEngine(telescopeRunsOf(runs, usedReadings, shownAs, telescope.get(),
                                               myGeometry, myForceGeometry, warnings),
                               tracks, cuts)
          : TeloCampaignEngine(runs, tracks, cuts);
  // Declared outside the block because the results outlive the progress bar, whose scope ends
  // before the report is printed.
  TeloCampaignGraph::Results results;
  std::string engineName;
  {
    TeloCampaignProgress bar;
    const auto progress = [&bar](const TeloCampaignEngine::Progress& p) { bar.update(p); };
    if (!myDask.empty()) {
      const TeloDaskCampaign dask(engine, myDask);
      results = dask.run(progress);
      engineName = "Dask cluster at " + myDask;
    } else {
      results = engine.run(threads, progress);
      engineName = threads == 1 ? "one thread" : std::to_string(threads) + " threads";
    }
  }

  // Keeps the runs in the order of good, so index r means the same run in used, in runs and in the
  // results.
  const TeloRunList used = listed.only(good);
  // One summary per sensor under test; a four-slot campaign's one.
  const TeloCampaignGraph& graph = engine.graph();
  std::vector<unsigned int> underTest = graph.underTestIds();
  // A four-slot campaign has one summary whatever its sensor is called; the 0 only makes the loop
  // below run once. The true id is taken from each run.
  if (!graph.isTelescope()) underTest = {0};
  // Held by pointer so that the addresses stored in sensors stay valid when this vector grows.
  std::vector<std::unique_ptr<TeloCampaignSummary>> summaries;
  std::vector<TeloCampaignReport::SensorUnderTest> sensors;
  for (std::size_t d = 0; d < underTest.size(); ++d) {
    const std::string suffix = graph.isTelescope() ? graph.suffixOf(d) : "";
    summaries.push_back(
        std::make_unique<TeloCampaignSummary>(used, results, cuts.confidenceLevel, suffix));
    sensors.push_back({underTest[d], summaries.back().get(), suffix});
    // Each run is judged by itself, as a shift in one run could vanish in the mean over the
    // campaign. These warnings must be raised before reportSettings is made, which takes
    // warnings.json() as it stands then.
    for (std::size_t r = 0; r < used.runs().size(); ++r)
      teloWarnAboutDutResiduals(warnings,
                                graph.isTelescope() ? underTest[d] : runs[r].sensorUnderTest,
                                summaries.back()->residualMeans()[r], cuts.matchRadius,
                                "run " + used.runs()[r].file + ": ");
  }
  const TeloCampaignSummary& summary = *summaries.front();
  std::vector<teloProvenance::Input> inputs;
  // The run list counts as an input of its own, recorded ahead of the track files it names.
  if (myInputs.size() == 1 && !TeloRunList::looksLikeRootFile(myInputs.front()))
    inputs.push_back(teloProvenance::inputOf(myInputs.front(), myInputs.front()));  // the run list
  for (const auto& run : used.runs()) inputs.push_back(teloProvenance::inputOf(run.file, run.file));
  std::vector<unsigned int> sensorsUnderTest;
  for (const TeloCampaignKernel::Run& run : runs) sensorsUnderTest.push_back(run.sensorUnderTest);
  const TeloCampaignReport::Settings reportSettings{
      engineName,
      cuts,
      bad,
      teloProvenance::blockOf(description.get(), inputs),
      warnings.json(),
      sensorsUnderTest};
  const TeloCampaignReport report = graph.isTelescope()
                                        ? TeloCampaignReport(sensors, results, reportSettings)
                                        : TeloCampaignReport(summary, results, reportSettings);
  report.print(out);
  // The files are written to the staging folder, while myOut is passed along as their final place.
  // If writing throws, commit() is not reached.
  const std::vector<std::string> written = report.write(output.stagingFolder(myOut), myOut);
  output.commit();
  // Listed after commit(), so the user is not told of files that failed to reach their place.
  teloCommandSteps::listFiles(out, written);
  warnings.print();
  return 0;
}
