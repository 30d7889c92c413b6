// The reports of TeloAnalysis: the text on the terminal, efficiency.csv and
// summary.json.
#include "analysis/TeloAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "TeloSensor.h"
#include "analysis/TeloAnalysisPlots.h"
#include "analysis/TeloEfficiencyRows.h"
#include "analysis/TeloEfficiencyTable.h"
#include "analysis/TeloSummarySchema.h"
#include "support/TeloOutputFiles.h"
#include "support/TeloProvenance.h"
#include "support/TeloReportNumbers.h"
#include "support/TeloTextTable.h"
#include "support/TeloWarnings.h"

namespace {

using teloReportNumbers::fraction;
using teloReportNumbers::jsonNumber;

// The sensor's printed summary sets the stream's precision; restore it.
void printSensorSummary(std::ostream& s, const TeloSensor& sensor) {
  // Both the precision and the format flags are saved because printReport goes on writing to the
  // same stream afterwards; a leftover fixed or precision setting would change how later
  // floating-point numbers print.
  const std::streamsize precision = s.precision();
  const std::ios::fmtflags flags = s.flags();
  s << "Efficiency summary of sensor " << sensor.id() << " (%):\n";
  sensor.printEfficiencies(s);
  s.precision(precision);
  s.flags(flags);
}

}  // namespace

// Rows of the first table use each file's own results, whereas the counts and the closing
// efficiency table use myResults. myResults and mySummedSensor are dereferenced without a check,
// so both must be set before this is called. truth is only handed on to the closing table.
void TeloAnalysis::printReport(std::ostream& out, const TeloSimulationTruth* truth) const {
  const TeloEfficiencyResults& r = *myResults;
  const std::vector<unsigned int> thresholds = r.thresholds();
  out << "Efficiency of sensor " << r.sensorId() << " (all pixels) per file and threshold:\n";
  // The first column fits the longest file name plus two spaces, and is at least 6 wide: a longest
  // name of 20 characters gives 22.
  std::size_t width = 6;
  for (const FileSummary& f : myFiles) width = std::max(width, f.file.size() + 2);
  std::vector<std::size_t> widths{width, 10};
  // One column of width 10 per threshold, so three thresholds give five widths. The header and
  // every row below must push their cells in this same order.
  widths.insert(widths.end(), thresholds.size(), 10);
  const TeloTextTable table(widths);
  std::vector<std::string> header{"file", "tracks"};
  for (unsigned int t : thresholds) header.push_back("t=" + std::to_string(t));
  table.printRow(out, header);
  for (const FileSummary& f : myFiles) {
    std::vector<std::string> row{f.file, std::to_string(f.tracks)};
    // The threshold list comes from myResults and is used to query every file's results, which
    // keeps the columns aligned across files.
    for (unsigned int t : thresholds)
      row.push_back(fraction(f.results.efficiency(t, TeloPixelVariant::kAll)));
    table.printRow(out, row);
  }
  std::uint64_t tracks = 0;
  for (const FileSummary& f : myFiles) tracks += f.tracks;
  out << "Tracks: " << tracks << "\n"
      << "  confirmed by sensor " << r.sensorId() << ":\t" << r.count(TeloCrossing::kConfirmed)
      << "\n"
      << "  missed by sensor " << r.sensorId() << ":\t" << r.count(TeloCrossing::kMissed) << "\n";
  // Looping over kReasons gives a newly added skip reason its line here without a change to this
  // method.
  for (const auto& skip : TeloSkipReasons::kReasons)
    out << "  not counted, " << skip.text << ":\t" << r.countSkipped(skip.reason) << "\n";
  printSensorSummary(out, *mySummedSensor);
  TeloEfficiencyTable(r, mySettings.correctAccidentals).print(out, truth);
}

// The rows are composed in memory first, so the callback given to writeWhole only copies finished
// text.
void TeloAnalysis::writeEfficiencyCsv(const std::string& path) const {
  std::ostringstream s;
  // Ten significant digits instead of the stream's default six, so 0.123456789 is not shortened to
  // 0.123457.
  s << std::setprecision(10) << teloEfficiencyRows::kHeader << "\n";
  teloEfficiencyRows::write(s, *myResults, mySettings.correctAccidentals, "");
  teloOutputFiles::writeWhole(path, [&](std::ostream& out) { out << s.str(); });
}

// Builds the whole document in memory, then writes it in one go. ordered_json keeps the keys in
// the order they are inserted, so the order of the entries below is the order in the written file.
void TeloAnalysis::writeSummaryJson(const std::string& path, const std::vector<std::string>& files,
                                    const TeloAnalysisPlots& plots) const {
  const TeloEfficiencyResults& r = *myResults;
  // Created explicitly as an array so that an analysis without files yields [] and not null.
  nlohmann::ordered_json perFile = nlohmann::ordered_json::array();
  std::vector<teloProvenance::Input> inputs;
  std::uint64_t tracks = 0;
  for (const FileSummary& f : myFiles) {
    tracks += f.tracks;
    inputs.push_back({f.file, f.checksum});
    perFile.push_back(
        {{"file", f.file},
         {"tracks", f.tracks},
         {"confirmed", f.results.count(TeloCrossing::kConfirmed)},
         {"missed", f.results.count(TeloCrossing::kMissed)},
         {"thresholds", teloEfficiencyRows::json(f.results, mySettings.correctAccidentals)}});
  }
  // The cuts reported are those kept in myCutsUsed, not values read from mySettings.
  const TeloEfficiencyCuts& c = myCutsUsed;
  // The one sensor under test's block, whose numbers the top level repeats
  // under the keys they always had.
  const nlohmann::ordered_json sensor =
      teloSummarySchema::sensorBlock(r, mySettings.correctAccidentals, c.trackError, plots);
  // The repeated top-level values are copied out of the sensor block, not computed again, so the
  // two places cannot disagree. Indexing a const JSON object requires the key to exist: a key
  // renamed in sensorBlock must be renamed here too. A default-constructed value is written as
  // null, which is how an absent accidental offset or geometry file appears.
  const nlohmann::ordered_json summary = {
      {"schema", teloSummarySchema::kName},
      {"command", mySettings.command},
      {"sensorUnderTest", r.sensorId()},
      {"trackFiles", perFile},
      {"tracks", tracks},
      {"cuts",
       {{"matchRadiusMm", c.matchRadius},
        {"edgePixels", c.edgePixels},
        {"minProb", c.minProb},
        {"maxSlopeMrad", jsonNumber(c.maxSlopeMrad)},
        {"accidentalOffsetMm",
         r.hasAccidentals() ? nlohmann::ordered_json(
                                  TeloEfficiencyMeasurement::kAccidentalOffsetRadii * c.matchRadius)
                            : nlohmann::ordered_json()},
        {"trackErrorMm", {c.trackError.first, c.trackError.second}},
        {"geometryFile", mySettings.geometryFile.empty()
                             ? nlohmann::ordered_json()
                             : nlohmann::ordered_json(mySettings.geometryFile)}}},
      {"confidenceLevel", r.confidenceLevel()},
      {"confirmed", sensor["confirmed"]},
      {"missed", sensor["missed"]},
      {"notCounted", sensor["notCounted"]},
      {"thresholds", sensor["thresholds"]},
      {"sCurves", sensor["sCurves"]},
      {"residuals", sensor["residuals"]},
      {"sensorsUnderTest", nlohmann::ordered_json::array({sensor})},
      {"warnings", myWarnings->json()},
      {"files", files},
      {"provenance", teloProvenance::blockOf(
                         myDescription ? myDescription.get() : myStoredDescription.get(), inputs)}};
  // Non-ASCII text is written as UTF-8, not as escapes. With the replace handler, bytes that are
  // not valid UTF-8, for instance in a file name or the command, become the replacement character;
  // the default handler would throw and no summary would be written.
  teloOutputFiles::writeWhole(path, [&](std::ostream& out) {
    out << summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  });
}
