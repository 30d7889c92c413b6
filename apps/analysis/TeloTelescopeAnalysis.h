#ifndef TELO_APPS_TELESCOPE_ANALYSIS_H
#define TELO_APPS_TELESCOPE_ANALYSIS_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "TeloEfficiencyMeasurement.h"
#include "TeloEfficiencyResults.h"
#include "support/TeloProvenance.h"

class TeloAnalysisPlots;
class TeloClusterHistograms;
class TeloTelescope;
class TeloWarnings;

// How telo analyse measures a telescope track file: the cuts (the per-hit
// error of the chi-square comes from the description), an optional
// description that replaces the files' own, and the warnings' command.
struct TeloTelescopeAnalysisSettings {
  TeloEfficiencyCuts cuts;
  std::string geometryFile;  // empty: the description each file stores
  std::string command = "telo analyse";
  bool strict = false;         // warnings are errors, and nothing is written
  bool forceGeometry = false;  // a given description that contradicts a file's: a warning
};

// The efficiency analysis of telescope track files (any number of
// telescope planes, one or two sensors under test), summed over the files:
// every sensor under test measured by the library's measurement, with the
// straight line through the telescope planes alone, on the tracks rebuilt
// from each entry's hits (pixels, cluster positions and shapes) on the
// sensors of the description. Into an output directory: analysis.root
// (each sensor under test's efficiency curves, maps in pixels, in mm and in
// the pixel of its own type, group efficiencies, residuals, residuals by
// cluster size and the mean cluster size in the pixel, under the names of
// the four-sensor analysis), the pictures of each of them (those of the
// four-sensor analysis that show one sensor under test), efficiency.csv
// (one row per sensor, threshold and pixel variant) and summary.json (a
// block per sensor under test, and the first one's numbers under the keys
// of a four-sensor run's summary). With two sensors under test, every name
// in analysis.root and every picture's file name end in "_dut<ID>" (before
// ".png"). Each step fails with an exception that says what and where;
// nothing is left in the directory then.
class TeloTelescopeAnalysis {
 public:
  // Reads the description of geometryFile now, if given; throws
  // TeloException for a bad one.
  explicit TeloTelescopeAnalysis(TeloTelescopeAnalysisSettings settings);
  ~TeloTelescopeAnalysis();
  TeloTelescopeAnalysis(const TeloTelescopeAnalysis&) = delete;
  TeloTelescopeAnalysis& operator=(const TeloTelescopeAnalysis&) = delete;

  // Whether fileName holds telescope tracks (and no four-slot tree): a file
  // for this analysis rather than TeloAnalysis.
  static bool holdsTelescopeTracks(const std::string& fileName);

  // Analyses the files into dir (made when missing, replaced whole) and
  // prints the tables on out; returns the paths written. Throws
  // std::runtime_error or TeloException, writing nothing, for a file that
  // cannot be read, holds no tracks or no description (without
  // geometryFile), or whose description names other sensors under test than
  // the first file's.
  std::vector<std::string> run(std::ostream& out, const std::vector<std::string>& trackFiles,
                               const std::string& dir);

  // The results of each sensor under test, in the description's order.
  const std::vector<TeloEfficiencyResults>& results() const;
  // The ending of the names of a sensor under test's objects and pictures
  // among underTest sensors: "_dut<ID>" with two, empty with one.
  static std::string nameSuffix(unsigned int id, std::size_t underTest);
  // The names of the files an analysis may write into its directory, and
  // the patterns of the rest (one '*' for any text).
  static std::vector<std::string> outputNames();
  static std::vector<std::string> outputPatterns();
  // The warnings of the last run.
  const TeloWarnings& warnings() const;

 private:
  struct FileSummary {
    std::string file;
    std::uint64_t tracks;
    teloProvenance::Input input;
  };
  void analyseFile(const std::string& trackFile, const std::string& shownAs);
  void printReport(std::ostream& out) const;
  void writeEfficiencyCsv(const std::string& path) const;
  void writeSummaryJson(const std::string& path, const std::vector<std::string>& files,
                        const std::vector<std::unique_ptr<TeloAnalysisPlots>>& plots) const;

  TeloTelescopeAnalysisSettings mySettings;
  std::unique_ptr<TeloTelescope> myGiven;  // the description of geometryFile
  std::vector<unsigned int> myUnderTest;   // of the first file
  std::vector<TeloEfficiencyResults> myResults;
  std::vector<TeloEfficiencyCuts> myCuts;  // per sensor under test, as used
  // Per sensor under test: its residuals by cluster size and the mean
  // cluster size in the pixel.
  std::vector<std::unique_ptr<TeloClusterHistograms>> myClusters;
  std::vector<FileSummary> myFiles;
  std::unique_ptr<TeloWarnings> myWarnings;
  std::string myDescriptionSource;  // where the first file's description came from
  std::unique_ptr<teloProvenance::Description> myDescription;  // the first file's, as used
};

#endif
