#include "analysis/TeloTelescopeAnalysis.h"

#include <TEfficiency.h>
#include <TFile.h>
#include <TH1D.h>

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
#include "analysis/TeloDescriptionAgreement.h"
#include "analysis/TeloEfficiencyRows.h"
#include "analysis/TeloEfficiencyTable.h"
#include "analysis/TeloSCurveFit.h"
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

const char* const kRootFileName = "analysis.root";

// The sensor of id among sensors.
TeloSensor* sensorOf(const std::vector<std::unique_ptr<TeloSensor>>& sensors, unsigned int id) {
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
  for (const TeloTelescopeHit& h : entry.hits)
    if (std::none_of(sensors.begin(), sensors.end(),
                     [&h](const TeloSensor* s) { return s->id() == h.sensor; }))
      throw std::runtime_error(file + ": a track has a hit on sensor " + std::to_string(h.sensor) +
                               ", which its description does not name");
  return teloTrackOfEntry(entry, sensors, underTest);
}

// One sensor under test's block of summary.json.
json sensorJson(const TeloEfficiencyResults& r, const TeloEfficiencyCuts& cuts) {
  json notCounted;
  for (const auto& skip : TeloSkipReasons::kReasons)
    notCounted[skip.key] = r.countSkipped(skip.reason);
  json curves;
  for (TeloPixelVariant v : kTeloPixelVariants)
    curves[teloPixelVariantName(v)] = TeloSCurveFit::of(r, v).json();
  json residuals;
  for (unsigned int k = 0; k < 2; ++k) {
    const auto h = r.residuals(k);
    residuals[k == 0 ? "x" : "y"] = {{"entries", static_cast<std::uint64_t>(h->GetEntries())},
                                     {"meanUm", jsonNumber(h->GetMean() * 1000)},
                                     {"rmsUm", jsonNumber(h->GetStdDev() * 1000)}};
  }
  return {{"sensor", r.sensorId()},
          {"trackErrorMm", {cuts.trackError.first, cuts.trackError.second}},
          {"confirmed", r.count(TeloCrossing::kConfirmed)},
          {"missed", r.count(TeloCrossing::kMissed)},
          {"notCounted", notCounted},
          {"thresholds", teloEfficiencyRows::json(r, false)},
          {"sCurves", curves},
          {"residuals", residuals}};
}

}  // namespace

TeloTelescopeAnalysis::TeloTelescopeAnalysis(TeloTelescopeAnalysisSettings settings)
    : mySettings(std::move(settings)) {
  if (!mySettings.geometryFile.empty())
    myGiven = std::make_unique<TeloTelescope>(TeloTelescope::readFile(mySettings.geometryFile));
  TeloEfficiencyMeasurement::requireValid(mySettings.cuts);
  myWarnings = std::make_unique<TeloWarnings>(mySettings.command, mySettings.strict);
}

TeloTelescopeAnalysis::~TeloTelescopeAnalysis() = default;

bool TeloTelescopeAnalysis::holdsTelescopeTracks(const std::string& fileName) {
  return TeloTelescopeTrackReader::holdsTelescopeTracks(fileName);
}

const std::vector<TeloEfficiencyResults>& TeloTelescopeAnalysis::results() const {
  return myResults;
}

const TeloWarnings& TeloTelescopeAnalysis::warnings() const { return *myWarnings; }

std::vector<std::string> TeloTelescopeAnalysis::run(std::ostream& out,
                                                    const std::vector<std::string>& trackFiles,
                                                    const std::string& dir) {
  if (trackFiles.empty()) throw std::invalid_argument("no track file given");
  const std::vector<std::string> names{kRootFileName, "efficiency.csv", "summary.json"};
  TeloOutputSet set;
  set.planFolder(dir, names, "analysis file");
  std::vector<teloOutputPaths::Named> inputs;
  for (const std::string& file : trackFiles) inputs.push_back({"track file", file});
  if (!mySettings.geometryFile.empty())
    inputs.push_back({"telescope description", mySettings.geometryFile});
  teloOutputPaths::requireDistinct(inputs, set.outputs());
  set.open();
  myResults.clear();
  myCuts.clear();
  myUnderTest.clear();
  myFiles.clear();
  myWarnings = std::make_unique<TeloWarnings>(mySettings.command, mySettings.strict);
  for (const std::string& file : trackFiles) analyseFile(file, set.finalPath(file));
  printReport(out);
  const std::string staging = set.stagingFolder(dir);
  const auto path = [&](const std::string& name) {
    return (std::filesystem::path(staging) / name).string();
  };
  std::vector<std::string> written;
  for (const std::string& name : names)
    written.push_back((std::filesystem::path(dir) / name).string());
  writeRootFile(path(kRootFileName));
  writeEfficiencyCsv(path("efficiency.csv"));
  writeSummaryJson(path("summary.json"), written);
  set.commit();
  return written;
}

void TeloTelescopeAnalysis::analyseFile(const std::string& trackFile, const std::string& shownAs) {
  TeloTelescopeTrackReaderSettings readerSettings;
  readerSettings.path = trackFile;
  std::unique_ptr<TeloTelescopeTrackReader> reader;
  {
    TeloRootQuiet quiet;
    reader = std::make_unique<TeloTelescopeTrackReader>(readerSettings);
  }
  if (reader->entries() == 0) throw std::runtime_error(trackFile + " holds no tracks");
  std::unique_ptr<TeloTelescope> stored;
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
  const TeloTelescope& telescope = myGiven ? *myGiven : *stored;
  if (myFiles.empty()) {
    myDescriptionSource = myGiven ? mySettings.geometryFile : "stored in " + shownAs;
    myDescription = std::make_unique<teloProvenance::Description>(
        myGiven ? teloProvenance::descriptionOf(mySettings.geometryFile, mySettings.geometryFile)
                : teloProvenance::Description{shownAs, reader->description(),
                                              teloProvenance::kStoredDescription});
  }
  const std::vector<unsigned int> underTest = telescope.underTestIds();
  if (myUnderTest.empty()) {
    myUnderTest = underTest;
  } else if (underTest != myUnderTest) {
    throw std::runtime_error(trackFile + " has other sensors under test than the files before it");
  }

  const std::vector<std::unique_ptr<TeloSensor>> sensors = telescope.makeSensors();
  std::vector<TeloSensor*> sensorList;
  for (const auto& s : sensors) sensorList.push_back(s.get());
  const std::vector<unsigned int> planes = telescope.telescopePlaneIds();
  std::vector<std::unique_ptr<TeloEfficiencyMeasurement>> measurements;
  for (unsigned int id : underTest) {
    // Each sensor under test is measured by the telescope planes alone.
    std::vector<TeloSensor*> list;
    for (unsigned int plane : planes) list.push_back(sensorOf(sensors, plane));
    list.push_back(sensorOf(sensors, id));
    TeloEfficiencyCuts cuts = mySettings.cuts;
    cuts.trackError = telescope.trackError(planes);
    measurements.push_back(std::make_unique<TeloEfficiencyMeasurement>(list, id, cuts));
    for (const TeloPixelMask& mask : telescope.masks())
      if (mask.sensorId == id)
        measurements.back()->maskPixels(maskedPixels(mask, telescope.typeOf(id)));
    if (myResults.size() < underTest.size()) {
      myResults.push_back(measurements.back()->emptyResults());
      myCuts.push_back(cuts);
    }
  }

  TeloProgressBar progress("analysing " + shownAs, reader->entries());
  std::vector<TeloTelescopeTrack> batch;
  std::uint64_t done = 0;
  while (reader->next(batch)) {
    for (const TeloTelescopeTrack& entry : batch)
      for (std::size_t d = 0; d < measurements.size(); ++d) {
        TeloSensor* dut = sensorOf(sensors, underTest[d]);
        const std::unique_ptr<TeloTrack> track = trackOf(entry, sensorList, dut, trackFile);
        myResults[d].add(measurements[d]->decide(*track));
      }
    done += batch.size();
    progress.update(done);
  }
  progress.finish();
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
  s << std::setprecision(10) << "sensor," << teloEfficiencyRows::kHeader << "\n";
  for (const TeloEfficiencyResults& r : myResults)
    teloEfficiencyRows::write(s, r, false, std::to_string(r.sensorId()) + ",");
  teloOutputFiles::writeWhole(path, [&](std::ostream& o) { o << s.str(); });
}

void TeloTelescopeAnalysis::writeSummaryJson(const std::string& path,
                                             const std::vector<std::string>& files) const {
  json perFile = json::array();
  std::vector<teloProvenance::Input> inputs;
  std::uint64_t tracks = 0;
  for (const FileSummary& f : myFiles) {
    tracks += f.tracks;
    inputs.push_back(f.input);
    perFile.push_back({{"file", f.file}, {"tracks", f.tracks}});
  }
  json sensors = json::array();
  for (std::size_t d = 0; d < myResults.size(); ++d)
    sensors.push_back(sensorJson(myResults[d], myCuts[d]));
  const TeloEfficiencyCuts& c = mySettings.cuts;
  // The first sensor under test's numbers under the keys of a four-sensor
  // run's summary, so that a reader of those finds them here too.
  const json& first = sensors.front();
  const json summary = {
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
      {"sensorsUnderTest", sensors},
      {"warnings", myWarnings->json()},
      {"files", files},
      {"provenance", teloProvenance::blockOf(myDescription.get(), inputs)}};
  teloOutputFiles::writeWhole(path, [&](std::ostream& o) {
    o << summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  });
}

void TeloTelescopeAnalysis::writeRootFile(const std::string& path) const {
  teloOutputFiles::writeRootWhole(path, [this](TFile& file) {
    bool ok = true;
    for (const TeloEfficiencyResults& r : myResults) {
      for (TeloPixelVariant v : kTeloPixelVariants)
        ok = file.WriteTObject(r.efficiencyCurve(v).get()) > 0 && ok;
      ok = file.WriteTObject(r.efficiencyMap().get()) > 0 && ok;
      ok = file.WriteTObject(r.efficiencyMapMm().get()) > 0 && ok;
      ok = file.WriteTObject(r.inPixelMap().get()) > 0 && ok;
      for (unsigned int k = 0; k < 2; ++k) ok = file.WriteTObject(r.residuals(k).get()) > 0 && ok;
    }
    return ok;
  });
}
