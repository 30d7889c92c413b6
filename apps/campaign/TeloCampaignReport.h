#ifndef TELO_APPS_CAMPAIGN_REPORT_H
#define TELO_APPS_CAMPAIGN_REPORT_H

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TeloCampaignGraph.h"
#include "TeloCampaignSummary.h"
#include "TeloEfficiencyMeasurement.h"

// What telo campaign writes: summary.json (every run, every setting value
// and the whole campaign with their efficiencies and intervals),
// campaign.csv (one row per run), campaign.root (the summed histograms
// and the campaign's TEfficiency curves) and the pictures of the
// efficiency against threshold, against each run setting, and by pixel.
// Each file appears whole or not at all. A campaign of telescope track
// files reports each of its sensors under test: summary.json a block per
// sensor ("sensorsUnderTest") beside the first one's numbers under the
// keys of a four-slot campaign, and with two or more sensors campaign.csv
// a row per sensor and run (its first column "sensor"), campaign.root the
// curves of each (named with its histograms' suffix) and the table each
// sensor's; the pictures show the first.
class TeloCampaignReport {
 public:
  struct Settings {
    std::string engine;  // how the campaign ran, for the summary
    TeloEfficiencyCuts cuts;
    std::vector<std::string> skipped;   // bad runs left out, "FILE: reason"
    nlohmann::ordered_json provenance;  // the summary's provenance block
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();  // the summary's warnings
    // The sensor under test of each run of the summary's list, in its order.
    std::vector<unsigned int> sensorsUnderTest = {};
  };

  // One sensor under test of a campaign of telescope track files: its id,
  // its summary and the suffix of its histograms (TeloCampaignGraph::suffixOf).
  struct SensorUnderTest {
    unsigned int id;
    const TeloCampaignSummary* summary;
    std::string suffix;
  };

  TeloCampaignReport(const TeloCampaignSummary& summary, const TeloCampaignGraph::Results& results,
                     Settings settings);
  // The report of a campaign of telescope track files, of every sensor
  // under test in sensors (at least one; the first's summary is the
  // campaign's).
  TeloCampaignReport(std::vector<SensorUnderTest> sensors,
                     const TeloCampaignGraph::Results& results, Settings settings);

  // Writes every file into the folder staging, from which they go to dir
  // as a whole (TeloOutputSet); returns their paths in dir. Throws
  // std::runtime_error when a file cannot be written.
  std::vector<std::string> write(const std::string& staging, const std::string& dir) const;
  // The names of the files write() writes into dir, and the patterns of
  // those it may write (one '*' for any text).
  static std::vector<std::string> outputNames();
  static std::vector<std::string> outputPatterns();
  // The campaign's table on the terminal.
  void print(std::ostream& s) const;

  // A file-name piece for a setting name: letters, digits, "-" and "_";
  // anything else becomes "_".
  static std::string safeName(const std::string& setting);

 private:
  void writeJson(std::ostream& s) const;
  // A block per sensor under test of the runs, in the order of its first
  // run: its runs, tracks, counts and efficiencies as the analyses' blocks.
  nlohmann::json sensorBlocks() const;
  void writeCsv(std::ostream& s) const;
  void writeRoot(const std::string& path) const;
  std::vector<std::string> writePictures(const std::string& dir) const;
  // The pictures of one sensor under test's summary, their file names and
  // titles ending in the suffixes given.
  std::vector<std::string> writePicturesOf(const std::string& dir,
                                           const TeloCampaignSummary& summary,
                                           const std::string& nameSuffix,
                                           const std::string& titleSuffix) const;

  const TeloCampaignSummary& mySummary;  // of the first sensor under test
  const TeloCampaignGraph::Results& myResults;
  Settings mySettings;
  std::vector<SensorUnderTest> mySensors;  // empty for a four-slot campaign
};

#endif
