/*
 * Measures the efficiency of one or more sensors under test from files of telescope tracks and
 * writes plots, a table and a summary. A run plans its outputs, then takes the track files one
 * after the other: each is checked against the geometry, its tracks are rebuilt and judged once
 * per sensor under test, and the decisions add up in results shared by all files. Results, cuts,
 * cluster histograms and sensor ids are parallel lists with one position per sensor, so their
 * order must stay the same throughout a run. Report and output files are made from these sums once
 * every track file has been read.
 */
#include "analysis/TeloTelescopeAnalysis.h"

#include <TFile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTelescopeTrackReader.h"
#include "TeloTrack.h"
#include "analysis/TeloAnalysisPlots.h"
#include "analysis/TeloClusterHistograms.h"
#include "analysis/TeloDescriptionAgreement.h"
#include "analysis/TeloEfficiencyRows.h"
#include "analysis/TeloEfficiencyTable.h"
#include "analysis/TeloSummarySchema.h"
#include "support/TeloOutputFiles.h"
#include "support/TeloOutputPaths.h"
#include "support/TeloOutputSet.h"
#include "support/TeloProgressBar.h"
#include "support/TeloProvenance.h"
#include "support/TeloReportNumbers.h"
#include "support/TeloRootQuiet.h"
#include "support/TeloWarnings.h"

namespace {

using json = nlohmann::ordered_json;
using teloReportNumbers::jsonNumber;

// The sensor of id among sensors.
TeloSensor* sensorOf(const std::vector<std::unique_ptr<TeloSensor>>& sensors, unsigned int id) {
  // The vector keeps ownership, so the pointer is good as long as the vector's sensors live. An id
  // that is not there gives null.
  for (const auto& s : sensors)
    if (s->id() == id) return s.get();
  return nullptr;
}

// The track of a stored entry on the run's sensors (the library's rebuilding
// of an entry), the given sensor under test its fourth sensor: a hit on a
// sensor that the description does not name is refused in the file's words.
std::unique_ptr<TeloTrack> trackOf(const TeloTelescopeTrack& entry,
                                   const std::vector<TeloSensor*>& sensors, TeloSensor* underTest,
                                   const std::string& file) {
  // Checked before the track is rebuilt, so that the error can name the file and the sensor.
  for (const TeloTelescopeHit& h : entry.hits)
    if (std::none_of(sensors.begin(), sensors.end(),
                     [&h](const TeloSensor* s) { return s->id() == h.sensor; }))
      throw std::runtime_error(file + ": a track has a hit on sensor " + std::to_string(h.sensor) +
                               ", which its description does not name");
  return teloTrackOfEntry(entry, sensors, underTest);
}

}  // namespace

// The given description is read and the cuts are checked here, so that a mistake in either throws
// before a run has planned or opened any output. The warnings exist from here on, because
// warnings() dereferences them even if no run has taken place.
TeloTelescopeAnalysis::TeloTelescopeAnalysis(TeloTelescopeAnalysisSettings settings)
    : mySettings(std::move(settings)) {
  if (!mySettings.geometryFile.empty())
    myGiven = std::make_unique<TeloTelescope>(TeloTelescope::readFile(mySettings.geometryFile));
  TeloEfficiencyMeasurement::requireValid(mySettings.cuts);
  myWarnings = std::make_unique<TeloWarnings>(mySettings.command, mySettings.strict);
}

// Defined here, where the types held by the unique_ptr members are complete, as their deletion
// requires.
TeloTelescopeAnalysis::~TeloTelescopeAnalysis() = default;

bool TeloTelescopeAnalysis::holdsTelescopeTracks(const std::string& fileName) {
  return TeloTelescopeTrackReader::holdsTelescopeTracks(fileName);
}

// The reference is to the live list: the next run clears and refills it.
const std::vector<TeloEfficiencyResults>& TeloTelescopeAnalysis::results() const {
  return myResults;
}

// Keeps the picture names of several sensors apart: id 7 gives "_dut7" when two sensors are under
// test and an empty suffix when it is the only one.
std::string TeloTelescopeAnalysis::nameSuffix(unsigned int id, std::size_t underTest) {
  return underTest > 1 ? "_dut" + std::to_string(id) : std::string();
}

std::vector<std::string> TeloTelescopeAnalysis::outputNames() {
  // The names that are the same in every run; the pictures' names depend on the sensors under test
  // and are covered by outputPatterns().
  return {TeloAnalysisPlots::kRootFileName, "efficiency.csv", "summary.json"};
}

std::vector<std::string> TeloTelescopeAnalysis::outputPatterns() {
  // Both forms of name are listed, without suffix and with "_dut" and a wildcard, because the
  // sensors under test are not known until the track files are read.
  std::vector<std::string> patterns = TeloAnalysisPlots::ownPictureNames("");
  for (const std::string& name : TeloAnalysisPlots::ownPictureNames("_dut*"))
    patterns.push_back(name);
  return patterns;
}

// A run replaces the object, so a reference taken before it must not be used afterwards.
const TeloWarnings& TeloTelescopeAnalysis::warnings() const { return *myWarnings; }

std::vector<std::string> TeloTelescopeAnalysis::run(std::ostream& out,
                                                    const std::vector<std::string>& trackFiles,
                                                    const std::string& dir) {
  if (trackFiles.empty()) throw std::invalid_argument("no track file given");
  TeloOutputSet set;
  set.planFolder(dir, outputNames(), "analysis file", outputPatterns());
  // The inputs are compared with the planned outputs before the set is opened and before the last
  // run's results are cleared, so a refusal leaves those results as they were.
  std::vector<teloOutputPaths::Named> inputs;
  for (const std::string& file : trackFiles) inputs.push_back({"track file", file});
  if (!mySettings.geometryFile.empty())
    inputs.push_back({"telescope description", mySettings.geometryFile});
  teloOutputPaths::requireDistinct(inputs, set.outputs());
  set.open();
  // A run must start from empty lists. Otherwise it would add to the sums of the run before, and
  // analyseFile(), which takes empty lists as the sign of the first file, would keep the old
  // description and sensors under test.
  myResults.clear();
  myCuts.clear();
  myClusters.clear();
  myUnderTest.clear();
  myFiles.clear();
  myWarnings = std::make_unique<TeloWarnings>(mySettings.command, mySettings.strict);
  for (const std::string& file : trackFiles) analyseFile(file, set.finalPath(file));
  printReport(out);
  // From here on files are written below the staging folder, while the paths reported to the
  // caller and in the summary are those in dir.
  const std::string staging = set.stagingFolder(dir);
  const auto path = [&](const std::string& name) {
    return (std::filesystem::path(staging) / name).string();
  };
  // Each sensor under test's objects and pictures, the pictures drawn in
  // child processes while analysis.root is written.
  std::vector<std::unique_ptr<TeloAnalysisPlots>> plots;
  // All pictures are started before the ROOT file is written and collected after it, so that the
  // two can overlap.
  for (std::size_t d = 0; d < myResults.size(); ++d) {
    plots.push_back(std::make_unique<TeloAnalysisPlots>(
        myResults[d], nameSuffix(myResults[d].sensorId(), myResults.size())));
    plots.back()->addClusterHistograms(*myClusters[d]);
    plots.back()->startPictures(staging);
  }
  teloOutputFiles::writeRootWhole(path(TeloAnalysisPlots::kRootFileName), [&plots](TFile& file) {
    bool ok = true;
    // writeObjects() stands to the left of && so that it is called for every sensor, even after
    // one has failed.
    for (const auto& p : plots) ok = p->writeObjects(file) && ok;
    return ok;
  });
  std::vector<std::string> names{TeloAnalysisPlots::kRootFileName};
  for (const auto& p : plots)
    for (const std::string& picture : p->finishPictures(staging))
      names.push_back(std::filesystem::path(picture).filename().string());
  names.push_back("efficiency.csv");
  names.push_back("summary.json");
  // The list has to be complete before the summary is written, because the summary contains it,
  // its own path included.
  std::vector<std::string> written;
  for (const std::string& name : names)
    written.push_back((std::filesystem::path(dir) / name).string());
  writeEfficiencyCsv(path("efficiency.csv"));
  writeSummaryJson(path("summary.json"), written, plots);
  // Comes last, after every output has been written to the staging folder; an exception earlier on
  // skips it.
  set.commit();
  return written;
}

// The file is opened as trackFile, while progress, summary and provenance name it as shownAs.
void TeloTelescopeAnalysis::analyseFile(const std::string& trackFile, const std::string& shownAs) {
  TeloTelescopeTrackReaderSettings readerSettings;
  readerSettings.path = trackFile;
  std::unique_ptr<TeloTelescopeTrackReader> reader;
  {
    // The inner block ends the quiet period as soon as the reader is open, so ROOT's messages are
    // not held back during the analysis.
    TeloRootQuiet quiet;
    reader = std::make_unique<TeloTelescopeTrackReader>(readerSettings);
  }
  if (reader->entries() == 0) throw std::runtime_error(trackFile + " holds no tracks");
  std::unique_ptr<TeloTelescope> stored;
  // Parsed even when a description was given, because the two are compared below.
  if (!reader->description().empty())
    stored = std::make_unique<TeloTelescope>(
        TeloTelescope::fromText(reader->description(), "the description stored in " + trackFile));
  if (!myGiven && !stored)
    throw std::runtime_error(trackFile +
                             " stores no telescope description: give one with --geometry");
  if (myGiven && stored)
    teloDescriptionAgreement::refuseOrWarn(
        teloDescriptionAgreement::contradiction(*myGiven, mySettings.geometryFile, *stored,
                                                trackFile),
        true, mySettings.geometryFile, trackFile, mySettings.forceGeometry, *myWarnings);
  // A given description takes precedence over the stored one. The reference may point into stored,
  // which therefore has to live to the end of the method.
  const TeloTelescope& telescope = myGiven ? *myGiven : *stored;
  // Recorded for the first file alone: myFiles gets its entry at the end of this method and is
  // still empty here during the first call.
  if (myFiles.empty()) {
    myDescriptionSource = myGiven ? mySettings.geometryFile : "stored in " + shownAs;
    myDescription = std::make_unique<teloProvenance::Description>(
        myGiven ? teloProvenance::descriptionOf(mySettings.geometryFile, mySettings.geometryFile)
                : teloProvenance::Description{shownAs, reader->description(),
                                              teloProvenance::kStoredDescription});
  }
  const std::vector<unsigned int> underTest = telescope.underTestIds();
  if (myUnderTest.empty()) {
    // The lists are compared with their order, so 3, 4 after 4, 3 is refused as well. Results are
    // added by position, and a different order would credit one sensor's crossings to another.
    myUnderTest = underTest;
  } else if (underTest != myUnderTest) {
    throw std::runtime_error(trackFile + " has other sensors under test than the files before it");
  }

  // Sensors and measurements are built anew for each file, since each file may bring its own
  // geometry; what outlives the file is in the member lists. The raw pointers taken below are
  // valid while this vector lives.
  const std::vector<std::unique_ptr<TeloSensor>> sensors = telescope.makeSensors();
  std::vector<TeloSensor*> sensorList;
  for (const auto& s : sensors) sensorList.push_back(s.get());
  const std::vector<unsigned int> planes = telescope.telescopePlaneIds();
  std::vector<std::unique_ptr<TeloEfficiencyMeasurement>> measurements;
  for (unsigned int id : underTest) {
    // Each sensor under test is measured by the telescope planes alone.
    std::vector<TeloSensor*> list;
    // With planes 0, 1, 2 and sensors under test 3 and 4, the lists are 0, 1, 2, 3 and 0, 1, 2, 4:
    // the other sensor under test has no part in the measurement.
    for (unsigned int plane : planes) list.push_back(sensorOf(sensors, plane));
    list.push_back(sensorOf(sensors, id));
    // A copy, because the track error follows from this file's description and must not change the
    // settings shared by all files.
    TeloEfficiencyCuts cuts = mySettings.cuts;
    cuts.trackError = telescope.trackError(planes);
    measurements.push_back(std::make_unique<TeloEfficiencyMeasurement>(list, id, cuts));
    // Masks belong to the description, so they are applied again for every file.
    for (const TeloPixelMask& mask : telescope.masks())
      if (mask.sensorId == id)
        measurements.back()->maskPixels(maskedPixels(mask, telescope.typeOf(id)));
    // True for each sensor of the first file, as the list grows by one per turn: with two sensors
    // the sizes met are 0 and 1. For later files it is already full, and their decisions go into
    // the same results.
    if (myResults.size() < underTest.size()) {
      myResults.push_back(measurements.back()->emptyResults());
      myCuts.push_back(cuts);
      const TeloSensorType::Layout& pixels = telescope.typeOf(id).layout();
      myClusters.push_back(std::make_unique<TeloClusterHistograms>(
          std::vector<unsigned int>{id}, id, std::make_pair(pixels.pitchMm, pixels.pitchYMm)));
    }
  }

  TeloProgressBar progress("analysing " + shownAs, reader->entries());
  std::vector<TeloTelescopeTrack> batch;
  std::uint64_t done = 0;
  while (reader->next(batch)) {
    for (const TeloTelescopeTrack& entry : batch)
      for (std::size_t d = 0; d < measurements.size(); ++d) {
        // Each entry is rebuilt and judged once per sensor under test, so 1000 entries with two
        // sensors give 2000 decisions, while the track count stays 1000.
        TeloSensor* dut = sensorOf(sensors, underTest[d]);
        const std::unique_ptr<TeloTrack> track = trackOf(entry, sensorList, dut, trackFile);
        const TeloTrackDecision decision = measurements[d]->decide(*track);
        // Added before the filter below, so that crossings not counted reach the results with
        // their reason.
        myResults[d].add(decision);
        // The residuals by the cluster size of the hit, of the crossings
        // whose residuals the results hold.
        if (decision.crossing == TeloCrossing::kNotCounted || !decision.hasHit) continue;
        // Missed crossings get this far when they have a hit, so their residuals are included; the
        // size by position in the pixel is kept for confirmed ones.
        const unsigned int size = track->clusterShapeOf(dut).size;
        myClusters[d]->addResidual(underTest[d], size, decision.residual);
        if (decision.crossing == TeloCrossing::kConfirmed)
          myClusters[d]->addSizeInPixel(decision.inPixel, size);
      }
    done += batch.size();
    progress.update(done);
  }
  progress.finish();
  // Added once the file has been read to its end, so a file that throws on the way is not listed.
  myFiles.push_back(
      FileSummary{shownAs, reader->entries(), teloProvenance::inputOf(trackFile, shownAs)});
}

void TeloTelescopeAnalysis::printReport(std::ostream& out) const {
  std::uint64_t tracks = 0;
  for (const FileSummary& f : myFiles) tracks += f.tracks;
  out << "Tracks: " << tracks << "\n";
  for (const TeloEfficiencyResults& r : myResults) {
    out << "Sensor under test " << r.sensorId() << ":\n"
        << "  confirmed:\t" << r.count(TeloCrossing::kConfirmed) << "\n"
        << "  missed:\t" << r.count(TeloCrossing::kMissed) << "\n";
    for (const auto& skip : TeloSkipReasons::kReasons)
      out << "  not counted, " << skip.text << ":\t" << r.countSkipped(skip.reason) << "\n";
    TeloEfficiencyTable(r).print(out, nullptr);
  }
}

void TeloTelescopeAnalysis::writeEfficiencyCsv(const std::string& path) const {
  std::ostringstream s;
  // The sensor id is an extra first column, in the header here and as the prefix of each row
  // below, so that the rows of several sensors fit in one table.
  s << std::setprecision(10) << "sensor," << teloEfficiencyRows::kHeader << "\n";
  for (const TeloEfficiencyResults& r : myResults)
    teloEfficiencyRows::write(s, r, false, std::to_string(r.sensorId()) + ",");
  teloOutputFiles::writeWhole(path, [&](std::ostream& o) { o << s.str(); });
}

void TeloTelescopeAnalysis::writeSummaryJson(
    const std::string& path, const std::vector<std::string>& files,
    const std::vector<std::unique_ptr<TeloAnalysisPlots>>& plots) const {
  json perFile = json::array();
  std::vector<teloProvenance::Input> inputs;
  std::uint64_t tracks = 0;
  for (const FileSummary& f : myFiles) {
    tracks += f.tracks;
    inputs.push_back(f.input);
    perFile.push_back({{"file", f.file}, {"tracks", f.tracks}});
  }
  json sensors = json::array();
  // One index serves results, cuts and plots, which all follow the order of the sensors under
  // test.
  for (std::size_t d = 0; d < myResults.size(); ++d)
    sensors.push_back(
        teloSummarySchema::sensorBlock(myResults[d], false, myCuts[d].trackError, *plots[d]));
  // The cuts as set by the user, the same for all sensors; the track error differs per sensor and
  // is in each sensor's block.
  const TeloEfficiencyCuts& c = mySettings.cuts;
  // The first sensor under test's numbers under the keys of a four-sensor
  // run's summary, so that a reader of those finds them here too.
  const json& first = sensors.front();
  const json summary = {
      {"schema", teloSummarySchema::kName},
      {"command", mySettings.command},
      {"layout", "teloTelescopeTracks"},
      {"sensorUnderTest", first["sensor"]},
      {"trackFiles", perFile},
      {"tracks", tracks},
      {"cuts",
       {{"matchRadiusMm", c.matchRadius},
        {"edgePixels", c.edgePixels},
        {"minProb", c.minProb},
        {"maxSlopeMrad", jsonNumber(c.maxSlopeMrad)},
        {"geometryFile", mySettings.geometryFile.empty() ? json() : json(mySettings.geometryFile)},
        {"descriptionFrom", myDescriptionSource}}},
      {"confidenceLevel", myResults.front().confidenceLevel()},
      {"confirmed", first["confirmed"]},
      {"missed", first["missed"]},
      {"notCounted", first["notCounted"]},
      {"thresholds", first["thresholds"]},
      {"sCurves", first["sCurves"]},
      {"residuals", first["residuals"]},
      {"sensorsUnderTest", sensors},
      {"warnings", myWarnings->json()},
      {"files", files},
      {"provenance", teloProvenance::blockOf(myDescription.get(), inputs)}};
  teloOutputFiles::writeWhole(path, [&](std::ostream& o) {
    // File names need not be valid UTF-8. The replace handler writes a substitute character for
    // bad bytes, where the default would throw and lose the summary.
    o << summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  });
}
