/*
 * Measures the efficiency of a sensor under test over one or more track files and writes plots, a
 * table and a summary. run plans the output set, lets runInto do the work and commits the set at
 * the end. runInto clears the sums of an earlier run; analyseFile then settles each file's sensor
 * under test and geometry, decides its tracks and merges the counts into shared sums such as
 * myResults and mySummedSensor. Only after the last file do warnAboutResults and writeOutputs read
 * those sums.
 */
#include "analysis/TeloAnalysis.h"

#include <TH1D.h>
#include <TH2F.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <streambuf>

#include "TeloException.h"
#include "TeloRootFileSniff.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTrackFileEntries.h"
#include "analysis/TeloAnalysisPlots.h"
#include "analysis/TeloClusterHistograms.h"
#include "analysis/TeloDescriptionAgreement.h"
#include "analysis/TeloRunChecks.h"
#include "analysis/TeloTrackPass.h"
#include "analysis/TeloUnderTestHits.h"
#include "support/TeloInterruption.h"
#include "support/TeloOutputDirectory.h"
#include "support/TeloOutputPaths.h"
#include "support/TeloOutputSet.h"
#include "support/TeloProgressBar.h"
#include "support/TeloRootQuiet.h"
#include "support/TeloWarnings.h"

namespace fs = std::filesystem;

namespace {

// Entries of each file whose telescope residuals are compared with and
// without the description given: enough for a mean to a fraction of a
// micrometre, at a small part of the analysis's time.
constexpr std::size_t kGeometryCheckEntries = 20000;

// Keeps the library's progress lines (on standard output) out of the
// program's report while it lives, unless they are wanted.
class TeloLibraryOutput {
 public:
  // Swaps the buffer of std::cout for the whole program, so a report sent there while this object
  // lives would be lost too. Its uses below therefore sit in scopes that end before printReport.
  explicit TeloLibraryOutput(bool shown) : myOriginal(nullptr) {
    if (!shown) myOriginal = std::cout.rdbuf(&myDiscard);
  }
  ~TeloLibraryOutput() {
    if (myOriginal) std::cout.rdbuf(myOriginal);
  }
  TeloLibraryOutput(const TeloLibraryOutput&) = delete;
  TeloLibraryOutput& operator=(const TeloLibraryOutput&) = delete;

 private:
  struct Discard : std::streambuf {
    // Accepts each character and reports success; returning end-of-file would put std::cout into a
    // failed state that outlasts this object.
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
  };
  Discard myDiscard;
  std::streambuf* myOriginal;
};

std::string idList(const std::vector<TeloSensor*>& sensors) {
  std::string ids;
  for (const TeloSensor* s : sensors) ids += (ids.empty() ? "" : ", ") + std::to_string(s->id());
  return ids;
}

// The sensor under test that a file's tracks name (their fourth sensor):
// that of the first entry naming one of the file's sensors, or 0 for none.
unsigned int firstFourthSensor(TeloTrackFileEntries& entries) {
  constexpr std::size_t kStretch = 4096;
  unsigned int found = 0;
  // Reads in stretches, so a file that names its sensor early is settled without a read of the
  // whole. Ids that belong to none of the file's sensors are passed over, and once found is set
  // the rest of the stretch changes nothing.
  for (std::size_t begin = 0; found == 0 && begin < entries.size(); begin += kStretch)
    entries.read(begin, begin + kStretch, 1,
                 [&](unsigned int, std::size_t, const TeloStoredTrack& values) {
                   if (found == 0 && teloHasSensor(entries.sensors(), values.fourthSensor))
                     found = values.fourthSensor;
                 });
  return found;
}

// The decisions of measurement on every track of a file of fakes, counted
// on a few threads; the file names its sensors as the run's does.
TeloEfficiencyResults fakeResultsOf(const std::string& file,
                                    const TeloEfficiencyMeasurement& measurement) {
  TeloRootQuiet quiet;
  TeloTrackFileEntries entries(file);
  constexpr unsigned int kThreads = 4;
  // One set of counts per thread, so the callbacks do not write to the same one and need no lock.
  // They are summed once read has returned.
  std::vector<TeloEfficiencyResults> counts(kThreads, measurement.emptyResults());
  entries.read(kThreads, [&](unsigned int thread, std::size_t, const TeloStoredTrack& values) {
    counts[thread].add(measurement.decide(values, TeloDecisionFields::kForCounting));
  });
  for (unsigned int t = 1; t < kThreads; ++t) counts[0].merge(counts[t]);
  return counts[0];
}

}  // namespace

std::string teloTrackFileProblem(const std::string& fileName) {
  return teloSniffRootFile(fileName).problem;
}

// Reads the description and checks the cuts at once, so a bad one is reported before any track
// file is opened. The body must use mySettings, as settings has been moved from.
TeloAnalysis::TeloAnalysis(TeloAnalysisSettings settings) : mySettings(std::move(settings)) {
  if (!mySettings.geometryFile.empty()) {
    myTelescope = std::make_unique<TeloTelescope>(TeloTelescope::readFile(mySettings.geometryFile));
    myTelescope->onlySensorUnderTest(mySettings.command + " " + mySettings.geometryFile);
    recordDescription(mySettings.geometryFile, mySettings.geometryFile);
  }
  TeloEfficiencyMeasurement::requireValid(mySettings.cuts);
  myWarnings = std::make_unique<TeloWarnings>(mySettings.command, mySettings.strict);
}

void TeloAnalysis::recordDescription(const std::string& path, const std::string& shownAs) {
  myDescription =
      std::make_unique<teloProvenance::Description>(teloProvenance::descriptionOf(path, shownAs));
}

TeloAnalysis::~TeloAnalysis() = default;

// The object exists from the constructor on, but runInto replaces it, so a reference taken before
// a run must not be used after it.
const TeloWarnings& TeloAnalysis::warnings() const { return *myWarnings; }

// Grows file by file: after a run that failed at a later file it holds the sum of the files before
// it. The next runInto deletes it, and references to it end there.
const TeloEfficiencyResults& TeloAnalysis::results() const {
  if (!myResults) throw std::logic_error("the analysis has not run");
  return *myResults;
}

// The names are planned and compared with the inputs first, then the set is opened, filled and
// committed. An exception on the way skips commit, so an incomplete analysis does not replace an
// older one.
std::vector<std::string> TeloAnalysis::run(std::ostream& out,
                                           const std::vector<std::string>& trackFiles,
                                           const std::string& dir, const TeloSimulationTruth* truth,
                                           const TeloTelescope* geometry) {
  if (trackFiles.empty()) throw std::invalid_argument("no track file given");
  TeloOutputSet set;
  set.planFolder(dir, outputNames(), "analysis file");
  std::vector<teloOutputPaths::Named> inputs;
  for (const std::string& file : trackFiles) inputs.push_back({"track file", file});
  // The description file of the settings counts as an input only when it is used: a geometry
  // passed in takes its place.
  if (!geometry && !mySettings.geometryFile.empty())
    inputs.push_back({"telescope description", mySettings.geometryFile});
  for (const std::string& file : mySettings.hitsFiles) inputs.push_back({"hits table", file});
  for (const std::string& file : mySettings.fakeFiles)
    inputs.push_back({"track file of fakes", file});
  // Comes before open, so that an output falling on one of the inputs is refused before the set is
  // opened.
  teloOutputPaths::requireDistinct(inputs, set.outputs());
  set.open();
  const std::vector<std::string> written = runInto(out, trackFiles, set, dir, truth, geometry);
  set.commit();
  return written;
}

std::vector<std::string> TeloAnalysis::runInto(std::ostream& out,
                                               const std::vector<std::string>& trackFiles,
                                               TeloOutputSet& set, const std::string& dir,
                                               const TeloSimulationTruth* truth,
                                               const TeloTelescope* geometry) {
  // The first file creates myResults and myFirstEntries, which the warnings and the outputs
  // dereference, so an empty list cannot go on.
  if (trackFiles.empty()) throw std::invalid_argument("no track file given");
  // A geometry passed in wins over the description file. With neither, myGeometry is null and each
  // file goes by the description stored in it, if there is one.
  myGeometry = geometry ? geometry : myTelescope.get();
  // Cleared so that a second run on the same object does not add to the first.
  myResults.reset();
  mySummedSensor.reset();
  myFirstEntries.reset();
  myResidualPlots.clear();
  myClusters.reset();
  myFiles.clear();
  myResidualsWithFiles.reset();
  myResidualsWithDescription.reset();
  myStoredDescription.reset();
  myWarnings = std::make_unique<TeloWarnings>(mySettings.command, mySettings.strict);
  const std::vector<std::string>& hitsFiles = mySettings.hitsFiles;
  // Tables and track files are paired by index, so equal numbers keep hitsFiles[k] below in range.
  // The same holds for the files of fakes.
  if (!hitsFiles.empty() && hitsFiles.size() != trackFiles.size())
    throw std::invalid_argument("--hits takes one hits table per track file, in their order (" +
                                std::to_string(trackFiles.size()) + " track files, " +
                                std::to_string(hitsFiles.size()) + " hits tables)");
  const std::vector<std::string>& fakeFiles = mySettings.fakeFiles;
  if (!fakeFiles.empty() && fakeFiles.size() != trackFiles.size())
    throw std::invalid_argument(
        "--fakes takes one track file of fakes per track file, in their "
        "order (" +
        std::to_string(trackFiles.size()) + " track files, " + std::to_string(fakeFiles.size()) +
        " files of fakes)");
  // An empty name tells analyseFile that there is no hits table or no file of fakes. The first
  // argument is the path that is read, the second the name shown for it in the summary.
  for (std::size_t k = 0; k < trackFiles.size(); ++k)
    analyseFile(trackFiles[k], set.finalPath(trackFiles[k]),
                hitsFiles.empty() ? std::string() : hitsFiles[k],
                fakeFiles.empty() ? std::string() : fakeFiles[k]);
  warnAboutResults();
  return writeOutputs(out, truth, set.stagingFolder(dir), dir);
}

// run plans the output set with this list, while writeOutputs returns the names the plots report
// back. A new output has to be added here too, or the check against the inputs does not cover it.
std::vector<std::string> TeloAnalysis::outputNames() {
  return {TeloAnalysisPlots::kRootFileName,
          "efficiency.png",
          "efficiency_xy.png",
          "efficiency_xy_mm.png",
          "in_pixel_efficiency.png",
          "group_efficiency.png",
          "inefficiency_xy.png",
          "residuals_dut.png",
          "fourth_hit_residuals.png",
          "residuals.png",
          "dead_area_mask.png",
          "residuals_by_cluster_size.png",
          "cluster_size_in_pixel.png",
          "efficiency.csv",
          "summary.json"};
}

// Takes one file from opening to merged counts. The order matters: the sensor under test is
// settled first, then the geometry is applied to the file's sensors, and only then is the
// measurement built on them, with the track error of that geometry.
void TeloAnalysis::analyseFile(const std::string& trackFile, const std::string& shownAs,
                               const std::string& hitsFile, const std::string& fakesFile) {
  std::unique_ptr<TeloTrackFileEntries> entries;
  try {
    TeloLibraryOutput libraryOutput(mySettings.verbose);
    TeloRootQuiet quiet;
    entries = std::make_unique<TeloTrackFileEntries>(trackFile);
  } catch (const TeloException& e) {
    // The file is looked at again for a plainer reason than the library's message; without one the
    // original exception goes on unchanged.
    const std::string problem = teloTrackFileProblem(trackFile);
    if (problem.empty()) throw;
    throw std::runtime_error(trackFile + ": " + problem + ": " + e.what());
  }
  const std::vector<TeloSensor*>& sensorList = entries->sensors();
  if (entries->size() == 0) throw std::runtime_error(trackFile + " holds no tracks");

  unsigned int underTest = mySettings.sensorUnderTestId;
  if (!mySettings.chooseSensorUnderTest) {
    underTest = firstFourthSensor(*entries);
    if (underTest == 0)
      throw std::runtime_error(trackFile +
                               " names no sensor under test: choose one with --sensor-under-test");
  }
  // Matters for an id chosen in the settings; one taken from the tracks was already matched with
  // the file's sensors.
  if (!teloHasSensor(sensorList, underTest))
    throw std::runtime_error("the sensor under test, id " + std::to_string(underTest) +
                             ", is not in " + trackFile + " (its sensors: " + idList(sensorList) +
                             ")");
  // The description given must fit the file's own (its stored description,
  // else its slots); without one given, the file's stored one is used.
  std::string storedText;
  const std::unique_ptr<TeloTelescope> stored =
      teloDescriptionAgreement::storedIn(trackFile, storedText);
  if (myGeometry) {
    const std::string givenName = myDescription ? myDescription->file : "the description given";
    const std::string problem =
        stored ? teloDescriptionAgreement::contradiction(*myGeometry, givenName, *stored, shownAs)
               : teloDescriptionAgreement::contradiction(
                     *myGeometry, givenName, teloDescriptionAgreement::slotsOf(sensorList),
                     mySettings.chooseSensorUnderTest ? 0 : underTest, shownAs);
    teloDescriptionAgreement::refuseOrWarn(problem, stored != nullptr, givenName, shownAs,
                                           mySettings.forceGeometry, *myWarnings);
  } else if (stored && !myStoredDescription) {
    // Only the first stored description met is recorded, though each file is measured with its
    // own.
    myStoredDescription = std::make_unique<teloProvenance::Description>(
        teloProvenance::Description{shownAs, storedText, teloProvenance::kStoredDescription});
  }
  const TeloTelescope* geometry = myGeometry ? myGeometry : stored.get();
  // A copy for this file alone: the track error set below depends on its geometry and must not
  // carry over to the next file.
  TeloEfficiencyCuts cuts = mySettings.cuts;
  if (geometry) {
    const TeloSensor* dut = nullptr;
    for (const TeloSensor* s : sensorList)
      if (s->id() == underTest) dut = s;
    // A description given is compared with the files' geometry on the
    // telescope's residuals; a stored one is the files' geometry.
    std::unique_ptr<TeloTelescopeResiduals> withFiles;
    if (myGeometry) {
      // Has to be filled before applyTo changes the sensors, or the file's own geometry would be
      // gone. withDescription later reads with the same entry limit, so the two can be compared.
      withFiles = std::make_unique<TeloTelescopeResiduals>(sensorList, dut);
      withFiles->addEntries(*entries, kGeometryCheckEntries);
    }
    geometry->applyTo(sensorList);
    if (myGeometry) {
      TeloTelescopeResiduals withDescription(sensorList, dut);
      withDescription.addEntries(*entries, kGeometryCheckEntries);
      if (!myResidualsWithFiles) {
        myResidualsWithFiles = std::make_unique<TeloTelescopeResiduals>(sensorList, dut);
        myResidualsWithDescription = std::make_unique<TeloTelescopeResiduals>(sensorList, dut);
      }
      myResidualsWithFiles->merge(*withFiles);
      myResidualsWithDescription->merge(withDescription);
    }
    std::vector<unsigned int> telescopeIds;
    for (const TeloSensor* s : sensorList)
      if (s->id() != underTest) telescopeIds.push_back(s->id());
    cuts.trackError = geometry->trackError(telescopeIds);
  }
  TeloEfficiencyMeasurement measurement(sensorList, underTest, cuts);
  // Crossings on or next to the description's masked pixels of the sensor
  // under test are not counted.
  if (geometry)
    for (const TeloPixelMask& mask : geometry->masks())
      if (mask.sensorId == underTest) measurement.maskPixels(maskedPixels(mask));
  // The first file sets up the sums. mySummedSensor takes that file's position and angle, and
  // myCutsUsed its cuts, whose match radius the warnings use for the whole run.
  if (!myResults) {
    myResults = std::make_unique<TeloEfficiencyResults>(measurement.emptyResults());
    const TeloSensor& dut = measurement.sensorUnderTest();
    mySummedSensor =
        std::make_unique<TeloSensor>(dut.id(), dut.zPosition(), dut.getAlignment(), dut.phi());
    myCutsUsed = cuts;
  } else if (myResults->sensorId() != underTest) {
    // A run sums one sensor only: with sensor 7 in the first file and 8 in the second it ends
    // here.
    throw std::runtime_error(trackFile + " has the sensor under test " + std::to_string(underTest) +
                             ", the files before it sensor " +
                             std::to_string(myResults->sensorId()));
  }

  // The accidental rate is sampled in a pass of its own over the entries,
  // in step with the hits table read piece by piece; its counts join the
  // file's after the per-track work.
  TeloEfficiencyResults accidentals = measurement.emptyResults();
  if (!hitsFile.empty()) {
    std::vector<unsigned int> ids;
    for (const TeloSensor* s : sensorList) ids.push_back(s->id());
    TeloRootQuiet quiet;
    TeloUnderTestHits underTestHits(hitsFile, ids, measurement.sensorUnderTest(), myGeometry,
                                    mySettings.pieceHits);
    underTestHits.sampleEntries(*entries, trackFile, measurement, accidentals);
  }
  TeloEfficiencyResults fileResults = measurement.emptyResults();
  {
    TeloProgressBar progress("analysing " + shownAs, entries->size());
    TeloLibraryOutput libraryOutput(mySettings.verbose);
    // The last argument is true when the id was taken from the tracks. A second sensor named
    // further on would make that choice arbitrary, so the check after the pass refuses the file.
    TeloTrackPass pass(measurement, *entries, *mySummedSensor, !mySettings.chooseSensorUnderTest);
    pass.run(progress);
    progress.finish();
    const std::pair<std::size_t, unsigned int> other = pass.otherFourthSensor();
    if (other.first != TeloTrackPass::kNone)
      throw std::runtime_error(trackFile + " names more than one sensor under test (ids " +
                               std::to_string(underTest) + " and " + std::to_string(other.second) +
                               "): choose one with --sensor-under-test");
    // fileResults gets the counts of this file alone, while the other three go on adding up over
    // the files. It follows the check above, so a refused file adds no counts.
    pass.collect(fileResults, myResidualPlots, *mySummedSensor, myClusters);
    if (!hitsFile.empty()) fileResults.merge(accidentals);
  }
  // Added before the merge below, so that both the file's own summary and the sum over the files
  // hold the fakes.
  if (!fakesFile.empty()) fileResults.addFakes(fakeResultsOf(fakesFile, measurement));
  // Read now because the next line may move entries away and leave it null. The first file's
  // entries are kept for their sensors, which writeOutputs hands to the plots.
  const std::uint64_t tracks = entries->size();
  if (!myFirstEntries) myFirstEntries = std::move(entries);
  // Must come before fileResults is moved into the file's summary.
  myResults->merge(fileResults);
  myFiles.push_back(
      FileSummary{shownAs, tracks, std::move(fileResults), teloProvenance::checksumOf(trackFile)});
}

// Judges the summed results, so an offset is weighed over the whole run and not file by file. The
// description is compared only when one was given, the one case in which analyseFile fills the two
// residual sums.
void TeloAnalysis::warnAboutResults() {
  const TeloEfficiencyResults& r = *myResults;
  teloWarnAboutDutResiduals(*myWarnings, r.sensorId(),
                            {r.residuals(0)->GetMean(), r.residuals(1)->GetMean()},
                            myCutsUsed.matchRadius);
  teloWarnAboutAccidentals(
      *myWarnings, r, TeloEfficiencyMeasurement::kAccidentalOffsetRadii * myCutsUsed.matchRadius);
  if (myGeometry && myResidualsWithFiles)
    teloWarnAboutDescription(*myWarnings, *myGeometry, myResidualsWithFiles->planes(),
                             myResidualsWithDescription->planes());
}

// Writes everything into staging but returns the paths the files have in dir, where they are found
// once the output set is committed.
std::vector<std::string> TeloAnalysis::writeOutputs(std::ostream& out,
                                                    const TeloSimulationTruth* truth,
                                                    const std::string& staging,
                                                    const std::string& dir) {
  std::vector<const TH2F*> residualPlots;
  for (const auto& p : myResidualPlots) residualPlots.push_back(p.second.get());
  std::vector<TeloSensor*> maskSensors;
  for (TeloSensor* s : myFirstEntries->sensors()) maskSensors.push_back(s);
  std::unique_ptr<TeloAnalysisPlots> made;
  {
    TeloLibraryOutput libraryOutput(mySettings.verbose);  // the mask says its name
    made = std::make_unique<TeloAnalysisPlots>(*myResults, residualPlots, maskSensors);
  }
  TeloAnalysisPlots& plots = *made;
  plots.addClusterHistograms(*myClusters);
  // Everything is written into the output set's staging folder, which
  // replaces the older analysis as a whole once complete.
  std::vector<std::string> names;
  try {
    plots.startPictures(staging);
    plots.addSensorHistograms(*mySummedSensor);
    printReport(out, truth);
    // finish gives paths, of which only the file names are kept and joined with dir below:
    // residuals.png in staging is reported as residuals.png in dir.
    for (const std::string& path : plots.finish(staging))
      names.push_back(fs::path(path).filename().string());
    writeEfficiencyCsv((fs::path(staging) / "efficiency.csv").string());
    names.push_back("efficiency.csv");
    // Named before it is written, so that the list of files passed to the summary includes the
    // summary itself.
    names.push_back("summary.json");
    std::vector<std::string> finalPaths;
    for (const std::string& name : names) finalPaths.push_back((fs::path(dir) / name).string());
    writeSummaryJson((fs::path(staging) / "summary.json").string(), finalPaths, plots);
    return finalPaths;
  } catch (...) {
    made.reset();  // its pictures finished
    throw;
  }
}
