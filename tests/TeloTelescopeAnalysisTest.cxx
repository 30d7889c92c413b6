/*
 * Runs the telescope analysis end to end on track files written afresh for each test, and checks
 * its counts, its output files and its refusals. The fixture writes 3000 generated tracks with
 * their telescope description into a ROOT file and keeps the same tracks in memory. The first test
 * measures those in-memory tracks directly and demands equal results from the analysis of the
 * file. The other two vary where the geometry comes from: none stored, one given by hand, and one
 * given that disagrees with the stored one.
 */
#include "analysis/TeloTelescopeAnalysis.h"

#include <TH1D.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TeloEfficiencyMeasurement.h"
#include "TeloEfficiencyResults.h"
#include "TeloFixture.h"
#include "TeloTelescope.h"
#include "TeloTelescopeRun.h"
#include "TeloTelescopeTrackWriter.h"
#include "TeloTestSupport.h"
#include "support/TeloWarnings.h"

namespace {

// The six-plane run with its two sensors under test, written into a
// telescope track file with its description.
class TelescopeAnalysis : public ::testing::Test {
 protected:
  // The tracks are kept in myTracks after the write, because measuredDirectly needs the same
  // objects the file was made from. The description goes into the file too, so an analysis with
  // default settings finds its geometry there. The writer is committed here, before a test body
  // opens the file.
  void SetUp() override {
    myDir = teloTempDir();
    myFile = myDir + "/tracks.root";
    myTracks = myRun.tracks(3000);
    TeloTelescopeTrackWriterSettings settings;
    settings.path = myFile;
    settings.sensors = myRun.sensors();
    settings.underTestIds = TeloTelescopeRun::underTestIds();
    settings.description = telescopeRunDescription();
    TeloTelescopeTrackWriter writer(settings);
    writer.write(constPointersOf(myTracks));
    writer.commit();
  }
  void TearDown() override { std::filesystem::remove_all(myDir); }

  // The results of the library's measurement of sensor id on the tracks
  // themselves, through the telescope planes alone.
  TeloEfficiencyResults measuredDirectly(unsigned int id, TeloEfficiencyCuts cuts) const {
    // The list holds the six telescope planes and then the one sensor to measure. The other sensor
    // under test is left out, so it can neither steer the track fit nor be required to have a hit.
    std::vector<TeloSensor*> list;
    for (TeloSensor* s : myRun.sensors())
      if (s->id() != 7 && s->id() != 8) list.push_back(s);
    list.push_back(myRun.sensor(id));
    TeloEfficiencyMeasurement measurement(list, id, cuts);
    TeloEfficiencyResults results = measurement.emptyResults();
    for (const auto& track : myTracks) {
      // The sensor under test as the track's fourth sensor, with its threshold.
      TeloHitMap hits = track->getHits();
      // The run builds its tracks with sensor 7 as the fourth sensor, so measuring sensor 8 needs
      // a track rebuilt around sensor(id). The constructor takes the pixel hits alone; the cluster
      // positions and shapes that every third track carries must be copied over by the two loops
      // below.
      TeloTrack asMeasured(track->timeStamp(), hits, myRun.sensor(id), track->fourthSensorThresh());
      for (const auto& point : track->localPositions())
        asMeasured.setLocalPosition(point.first, point.second);
      for (const auto& shape : track->clusterShapes())
        asMeasured.setClusterShape(shape.first, shape.second);
      results.add(measurement.decide(asMeasured));
    }
    return results;
  }

  // Owns the sensors that the tracks in myTracks point to. It is declared first, so it is
  // destroyed last and the tracks never outlive their sensors.
  TeloTelescopeRun myRun;
  std::vector<std::unique_ptr<TeloTrack>> myTracks;
  std::string myDir;
  std::string myFile;
};

// A missing or empty summary makes the parse throw, which fails the test that asked for it.
nlohmann::json summaryOf(const std::string& dir) {
  std::ifstream in(dir + "/summary.json");
  return nlohmann::json::parse(in);
}

}  // namespace

TEST_F(TelescopeAnalysis, EachSensorUnderTestCountsAsTheMeasurementOfItsTracks) {
  TeloTelescopeAnalysis analysis({});
  std::ostringstream out;
  analysis.run(out, {myFile}, myDir + "/out");
  ASSERT_EQ(analysis.results().size(), 2u);
  // The description's per-hit error of the telescope planes, as the analysis takes it.
  const std::string description = myDir + "/run.toml";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // readFile opens it.
  std::ofstream(description) << telescopeRunDescription();
  const TeloTelescope telescope = TeloTelescope::readFile(description);
  TeloEfficiencyCuts cuts;
  // The direct measurement must cut with the same track error as the analysis, or tracks near a
  // cut would be decided differently and the counts would part.
  cuts.trackError = telescope.trackError(telescope.telescopePlaneIds());
  for (std::size_t d = 0; d < 2; ++d) {
    const unsigned int id = TeloTelescopeRun::underTestIds()[d];
    SCOPED_TRACE("sensor " + std::to_string(id));
    const TeloEfficiencyResults& read = analysis.results()[d];
    const TeloEfficiencyResults direct = measuredDirectly(id, cuts);
    EXPECT_EQ(read.sensorId(), id);
    for (TeloCrossing c : {TeloCrossing::kConfirmed, TeloCrossing::kMissed})
      EXPECT_EQ(read.count(c), direct.count(c));
    // Skips are compared reason by reason, so a track skipped for the wrong cause shows up even
    // where the totals agree.
    for (const auto& skip : TeloSkipReasons::kReasons)
      EXPECT_EQ(read.countSkipped(skip.reason), direct.countSkipped(skip.reason)) << skip.key;
    ASSERT_EQ(read.thresholds(), direct.thresholds());
    for (unsigned int t : read.thresholds())
      for (TeloPixelVariant v : kTeloPixelVariants)
        EXPECT_EQ(read.counts(t, v), direct.counts(t, v));
    // EXPECT_EQ leaves no tolerance on the mean: the positions must come back from the file
    // without rounding.
    EXPECT_EQ(read.residuals(0)->GetMean(), direct.residuals(0)->GetMean());
  }
  // Sensor 7 sees every track; sensor 8 misses every fifth, which the run leaves out.
  EXPECT_EQ(analysis.results()[0].count(TeloCrossing::kMissed), 0u);
  const TeloEfficiencyResults& tilted = analysis.results()[1];
  // Taken as double so that the ratio below is no integer division. Of 3000 tracks 600 have index
  // % 5 == 4 and miss sensor 8, which gives 600 / 3000 = 0.2; the tolerance of 0.02 leaves room
  // for tracks the measurement skips.
  const double missed = double(tilted.count(TeloCrossing::kMissed));
  EXPECT_NEAR(missed / double(missed + tilted.count(TeloCrossing::kConfirmed)), 0.2, 0.02);

  // summary.json: a block per sensor under test, the first under the old keys.
  const nlohmann::json summary = summaryOf(myDir + "/out");
  EXPECT_EQ(summary["layout"], "teloTelescopeTracks");
  EXPECT_EQ(summary["tracks"], 3000);
  ASSERT_EQ(summary["sensorsUnderTest"].size(), 2u);
  EXPECT_EQ(summary["sensorsUnderTest"][1]["sensor"], 8);
  EXPECT_EQ(summary["sensorsUnderTest"][1]["missed"], tilted.count(TeloCrossing::kMissed));
  EXPECT_EQ(summary["sensorUnderTest"], 7);
  EXPECT_EQ(summary["confirmed"], analysis.results()[0].count(TeloCrossing::kConfirmed));
  EXPECT_EQ(summary["cuts"]["descriptionFrom"], "stored in " + myFile);
  EXPECT_EQ(summary["provenance"]["description"]["text"], telescopeRunDescription());
  // efficiency.csv: the sensor first in every row.
  std::ifstream csv(myDir + "/out/efficiency.csv");
  std::string header, row;
  std::getline(csv, header);
  EXPECT_EQ(header.rfind("sensor,threshold,pixels,confirmed,crossings,", 0), 0u);
  std::size_t rows = 0, rowsOf8 = 0;
  while (std::getline(csv, row)) {
    ++rows;
    // rfind from position 0 matches the start of the row only, so an 8 in a later column does not
    // count as sensor 8.
    rowsOf8 += row.rfind("8,", 0) == 0 ? 1 : 0;
  }
  // Three rows are due for each threshold of each sensor, and the two sensors may have different
  // numbers of thresholds.
  EXPECT_EQ(rows, 3 * (analysis.results()[0].thresholds().size() + tilted.thresholds().size()));
  EXPECT_EQ(rowsOf8, 3 * tilted.thresholds().size());
}

TEST_F(TelescopeAnalysis, AFileWithoutADescriptionNeedsOneAndWritesNothingWithout) {
  const std::string bare = myDir + "/bare.root";
  TeloTelescopeTrackWriterSettings settings;
  settings.path = bare;
  settings.sensors = myRun.sensors();
  settings.underTestIds = TeloTelescopeRun::underTestIds();
  // The description in the settings is left empty, which is what makes the file a bare one.
  TeloTelescopeTrackWriter writer(settings);
  writer.write(constPointersOf(myTracks));
  writer.commit();
  TeloTelescopeAnalysis analysis({});
  std::ostringstream out;
  try {
    analysis.run(out, {bare}, myDir + "/none");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              bare + " stores no telescope description: give one with --geometry");
  }
  // The refusal has to come before the output directory is made, so that a failed run leaves
  // nothing behind.
  EXPECT_FALSE(std::filesystem::exists(myDir + "/none"));
  // Given one, it measures as with the stored one.
  const std::string description = myDir + "/run.toml";
  std::ofstream(description) << telescopeRunDescription();
  TeloTelescopeAnalysisSettings given;
  given.geometryFile = description;
  TeloTelescopeAnalysis withGeometry(given);
  withGeometry.run(out, {bare}, myDir + "/given");
  TeloTelescopeAnalysis stored({});
  stored.run(out, {myFile}, myDir + "/stored");
  // Threshold 100 is one the run holds: its tracks cycle through 100 to 106.
  for (std::size_t d = 0; d < 2; ++d)
    EXPECT_EQ(withGeometry.results()[d].counts(100, TeloPixelVariant::kAll),
              stored.results()[d].counts(100, TeloPixelVariant::kAll));
  EXPECT_TRUE(TeloTelescopeAnalysis::holdsTelescopeTracks(myFile));
  // A text file is answered with false and not with an error, so the question can be put to any
  // input path.
  EXPECT_FALSE(TeloTelescopeAnalysis::holdsTelescopeTracks(description));
}

TEST_F(TelescopeAnalysis, AGivenDescriptionThatContradictsTheStoredOneIsRefusedUnlessForced) {
  // Sensor 8 shifted by 5 mm: beyond what an alignment moves a sensor.
  std::string text = telescopeRunDescription();
  const std::string from = "id = 8\nshift = [0.02, -0.01]";
  // If the wording of the run's description changes, find returns npos and replace throws
  // std::out_of_range: the test then fails instead of passing an unmoved geometry.
  text.replace(text.find(from), from.size(), "id = 8\nshift = [5.02, -0.01]");
  const std::string description = myDir + "/moved.toml";
  std::ofstream(description) << text;
  TeloTelescopeAnalysisSettings given;
  given.geometryFile = description;
  std::ostringstream out;
  try {
    TeloTelescopeAnalysis(given).run(out, {myFile}, myDir + "/refused");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(contains(e.what(), description)) << e.what();
    EXPECT_TRUE(contains(e.what(), "sensor 8")) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(myDir + "/refused"));
  // The same contradiction is now let through, but has to leave exactly one warning as its trace.
  given.forceGeometry = true;
  TeloTelescopeAnalysis forced(given);
  forced.run(out, {myFile}, myDir + "/forced");
  ASSERT_EQ(forced.warnings().all().size(), 1u);
  EXPECT_EQ(forced.warnings().all()[0].code, "geometry-contradicts-file");
}
