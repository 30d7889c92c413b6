// The campaign's per-entry work: its decisions are the efficiency
// measurement's of the same stored values, with the geometry and the cuts
// of its description to the last digit, and it names a run whose entries
// disagree on the sensor under test.
#include <gtest/gtest.h>
#include <ROOT/RVec.hxx>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeloCampaignKernel.h"
#include "TeloEfficiencyMeasurement.h"
#include "TeloFixture.h"
#include "TeloSensor.h"
#include "TeloTelescopeRun.h"
#include "TeloTrack.h"

namespace {

const std::string kFile = "/data/scan/run 7.root";

// The fixture's sensors with a geometry that needs every digit of its
// numbers; sensor 4 is the sensor under test.
TeloCampaignKernel::Run fineRun() {
  return {kFile,
          4,
          {{1, 0.0, 0.0, 0.0, 0.0},
           {2, 10.0 + 1.0 / 3, 0.0, 1.0 / 30, -1.0 / 70},
           {3, 20.0 + 1.0 / 7, M_PI / 2, 0.1 + 1.0 / 300, -0.2},
           {4, 30.0 + 1.0 / 9, 1.0 / 700, -0.05 + 1.0 / 900, 0.03}},
          std::nullopt};
}

// Cuts of as many digits, none of which removes the fixture's tracks.
TeloEfficiencyCuts fineCuts() {
  TeloEfficiencyCuts cuts;
  cuts.matchRadius = 0.2 + 1.0 / 3000;
  cuts.edgePixels = 1;
  cuts.minProb = 0;
  cuts.maxSlopeMrad = 1000.0 / 3;
  cuts.confidenceLevel = 2.0 / 3;
  cuts.trackError = {0.1 / 3, 0.1 / 7};
  return cuts;
}

// A track file entry's stored columns, as RDataFrame hands them over.
struct Entry {
  int bx, fourthSensor, threshold;
  ROOT::RVec<int> ids, columns, rows;
  ROOT::RVec<double> clusterX, clusterY;  // empty: the hits are their pixels' centres

  explicit Entry(const TeloTrack& track)
      : bx(static_cast<int>(track.timeStamp())),
        fourthSensor(track.fourthSensor() ? static_cast<int>(track.fourthSensor()->id()) : 0),
        threshold(static_cast<int>(track.fourthSensorThresh())) {
    for (const auto& hit : track.getHits()) {
      ids.push_back(static_cast<int>(hit.first->id()));
      columns.push_back(hit.second.first);
      rows.push_back(hit.second.second);
    }
  }
  TeloStoredTrack stored() const {
    return {static_cast<unsigned int>(bx),
            static_cast<unsigned int>(fourthSensor),
            static_cast<unsigned int>(threshold),
            static_cast<unsigned int>(ids.size()),
            ids.data(),
            columns.data(),
            rows.data(),
            clusterX.empty() ? nullptr : clusterX.data(),
            clusterY.empty() ? nullptr : clusterY.data()};
  }
  TeloCampaignOutcome decide(int run) const {
    return TeloCampaignKernel::decide(run, bx, fourthSensor, threshold,
                                      static_cast<int>(ids.size()), ids, columns, rows, clusterX,
                                      clusterY);
  }
};

// The measurement of run with cuts, on sensors of its own.
struct Library {
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  std::unique_ptr<TeloEfficiencyMeasurement> measurement;

  Library(const TeloCampaignKernel::Run& run, const TeloEfficiencyCuts& cuts) {
    std::vector<TeloSensor*> list;
    for (const auto& s : run.sensors) {
      sensors.push_back(
          std::make_unique<TeloSensor>(s.id, s.z, TeloPoint(s.shiftX, s.shiftY), s.phi));
      list.push_back(sensors.back().get());
    }
    measurement = std::make_unique<TeloEfficiencyMeasurement>(list, run.sensorUnderTest, cuts);
    std::vector<TeloPixelHit> masked;
    for (const auto& p : run.maskedPixels) masked.emplace_back(p.first, p.second);
    measurement->maskPixels(masked);
  }
  TeloTrackDecision decide(const Entry& e) const {
    return measurement->decide(e.stored(), TeloDecisionFields::kForCounting);
  }
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectSameDecision(const TeloCampaignOutcome& o, const TeloTrackDecision& d) {
  EXPECT_EQ(o.threshold, d.threshold);
  EXPECT_TRUE(sameBits(o.x, d.predicted.first)) << o.x << " " << d.predicted.first;
  EXPECT_TRUE(sameBits(o.y, d.predicted.second)) << o.y << " " << d.predicted.second;
  EXPECT_EQ(o.hasHit, d.hasHit ? 1 : 0);
  if (d.crossing == TeloCrossing::kNotCounted) {
    EXPECT_EQ(o.code, TeloCampaignKernel::codeOf(d.reason));
    return;
  }
  const bool confirmed = o.code == TeloCampaignKernel::kConfirmedShaper ||
                         o.code == TeloCampaignKernel::kConfirmedSampler;
  EXPECT_EQ(confirmed, d.crossing == TeloCrossing::kConfirmed) << o.code;
  EXPECT_EQ(TeloPixelHit(o.column, o.row), d.countedPixel());
  if (d.hasHit) {
    EXPECT_TRUE(sameBits(o.residualX, d.residual.first));
    EXPECT_TRUE(sameBits(o.residualY, d.residual.second));
  }
}

}  // namespace

// Every entry of the fixture's run is decided as the library decides it,
// with the description's geometry and cuts to the last bit; so is every
// track whose hit lies exactly on the match radius, each in a campaign whose
// radius is that hit's distance from its prediction.
TEST(TeloCampaignKernel, DecidesAsTheLibraryWithEveryDigitOfTheGeometryAndCuts) {
  TeloFixtureTelescope t;
  const auto tracks = t.run(20);
  std::vector<Entry> entries;
  for (const auto& track : tracks) entries.emplace_back(*track);
  const TeloCampaignKernel::Run run = fineRun();

  TeloCampaignKernel::setUp(TeloCampaignKernel::describe({run}, fineCuts()));
  const Library library(run, fineCuts());
  std::size_t counted = 0, onRadius = 0;
  for (const Entry& e : entries) {
    const TeloTrackDecision d = library.decide(e);
    expectSameDecision(e.decide(0), d);
    counted += d.crossing != TeloCrossing::kNotCounted;
    if (d.crossing == TeloCrossing::kNotCounted || !d.hasHit) continue;
    TeloEfficiencyCuts exactly = fineCuts();
    exactly.matchRadius = std::hypot(d.residual.first, d.residual.second);
    TeloCampaignKernel::setUp(TeloCampaignKernel::describe({run}, exactly));
    const TeloTrackDecision onTheCut = Library(run, exactly).decide(e);
    EXPECT_EQ(onTheCut.crossing, TeloCrossing::kConfirmed);
    expectSameDecision(e.decide(0), onTheCut);
    TeloCampaignKernel::setUp(TeloCampaignKernel::describe({run}, fineCuts()));
    ++onRadius;
  }
  EXPECT_GE(counted, 40u);
  EXPECT_GE(onRadius, 20u);
}

// An entry of a file with cluster branches is decided at its hits' measured
// points, as the library decides it: each hit moved by a few microns within
// its pixel, the sensor under test's by up to the match radius.
TEST(TeloCampaignKernel, DecidesAtTheClustersPositionsWhereTheFileHoldsThem) {
  TeloFixtureTelescope t;
  const auto tracks = t.run(20);
  const TeloCampaignKernel::Run run = fineRun();
  TeloCampaignKernel::setUp(TeloCampaignKernel::describe({run}, fineCuts()));
  const Library library(run, fineCuts());
  std::size_t changed = 0;
  for (const auto& track : tracks) {
    Entry e(*track);
    const TeloTrackDecision atCentres = library.decide(e);
    for (std::size_t k = 0; k < e.ids.size(); ++k) {
      TeloPoint centre;
      t.s1.convertHitToLocal({e.columns[k], e.rows[k]}, centre);  // one local frame for all
      const bool underTest = e.ids[k] == e.fourthSensor;
      e.clusterX.push_back(centre.first + (underTest ? 0.15 : 0.004 * static_cast<double>(k)));
      e.clusterY.push_back(centre.second - (underTest ? 0.15 : 0.003));
    }
    const TeloTrackDecision d = library.decide(e);
    expectSameDecision(e.decide(0), d);
    changed += d.crossing != atCentres.crossing;
  }
  EXPECT_GE(changed, 3u);
  Entry shortOne(*tracks.front());
  shortOne.clusterX = {0.0};
  shortOne.clusterY = {0.0};
  EXPECT_EQ(teloErrorOf([&] { shortOne.decide(0); }),
            std::string(run.file) + ": an entry holds fewer cluster positions than its nHits");
}

// An entry naming another of the run's sensors as its sensor under test is
// refused, naming the file and both ids; one naming no sensor of the run
// (0, or an id the run does not hold) is decided as a track without a
// sensor under test, as telo analyse decides it.
TEST(TeloCampaignKernel, RefusesAnEntryNamingAnotherOfItsSensorsUnderTest) {
  TeloFixtureTelescope t;
  const std::unique_ptr<TeloTrack> track =
      t.fourHitTrack(5, {80, 90}, {81, 92}, {60, 100}, {84, 93});
  const TeloCampaignKernel::Run run = fineRun();
  TeloCampaignKernel::setUp(TeloCampaignKernel::describe({run}, fineCuts()));
  const Library library(run, fineCuts());
  struct Case {
    int fourthSensor;
    std::string error;  // empty: decided
  };
  const Case cases[] = {
      {4, ""},
      {0, ""},
      {9, ""},
      {2, kFile + " names more than one sensor under test (ids 4 and 2)"},
      {1, kFile + " names more than one sensor under test (ids 4 and 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fourth sensor " + std::to_string(c.fourthSensor));
    Entry e(*track);
    e.fourthSensor = c.fourthSensor;
    if (c.error.empty()) {
      expectSameDecision(e.decide(0), library.decide(e));
    } else {
      EXPECT_EQ(teloErrorOf([&] { e.decide(0); }), c.error);
    }
  }
}

// A run's masked pixels travel with its description: the entries predicted
// on or next to them are not counted for that reason, as the library with
// the same masks decides, and the others are decided as before. A masked
// line that does not hold its pixels is refused.
TEST(TeloCampaignKernel, MaskedPixelsOfTheSensorUnderTestTravelWithTheRun) {
  TeloFixtureTelescope t;
  const auto tracks = t.run(20);
  std::vector<Entry> entries;
  for (const auto& track : tracks) entries.emplace_back(*track);
  TeloCampaignKernel::Run run = fineRun();
  const Library plain(run, fineCuts());
  // The predicted pixels of the first three counted entries.
  for (const Entry& e : entries) {
    const TeloTrackDecision d = plain.decide(e);
    if (d.crossing != TeloCrossing::kNotCounted && run.maskedPixels.size() < 3)
      run.maskedPixels.emplace_back(d.predictedPixel.first, d.predictedPixel.second);
  }
  ASSERT_EQ(run.maskedPixels.size(), 3u);
  TeloCampaignKernel::setUp(TeloCampaignKernel::describe({run}, fineCuts()));
  const Library library(run, fineCuts());
  std::size_t masked = 0;
  for (const Entry& e : entries) {
    const TeloTrackDecision d = library.decide(e);
    expectSameDecision(e.decide(0), d);
    masked += d.reason == TeloSkipReason::kMasked;
  }
  EXPECT_GE(masked, 3u);
  std::string description = TeloCampaignKernel::describe({run}, fineCuts());
  const std::size_t line = description.find("masked 3 ");
  ASSERT_NE(line, std::string::npos);
  description.replace(line, 9, "masked 4 ");
  EXPECT_EQ(teloErrorOf([&] {
              TeloCampaignKernel::setUp(description);
            }).rfind("campaign description: bad masked line \"masked 4 ", 0),
            0u);
}

// A telescope run's entries are found by their tree's sample and decided
// per sensor under test; what cannot be decided is refused naming the
// file: a hit on a sensor the description does not name, arrays shorter
// than nHits, a sensor under test the run does not have, a pixel outside
// its sensor's matrix, and a four-slot entry of a telescope run.
TEST(TeloCampaignKernel, RefusesWhatATelescopeRunCannotDecide) {
  const std::string file = "/data/six planes.root";
  TeloCampaignKernel::setUp(TeloCampaignKernel::describe(
      {TeloCampaignKernel::TelescopeRun{file, telescopeRunDescription()}}, fineCuts()));
  EXPECT_EQ(TeloCampaignKernel::runOf(file + "/teloTelescopeTracks"), 0);
  EXPECT_EQ(teloErrorOf([&] { TeloCampaignKernel::runOf(file + "/teloTracks"); }),
            "the track file " + file + "/teloTracks is not a run of the campaign");
  // A track through every sensor; the fine planes' pixels lie beyond the
  // built-in matrix.
  struct Entry {
    ROOT::RVec<unsigned int> ids{1, 2, 3, 7, 8, 4, 5, 6};
    ROOT::RVec<int> columns{600, 600, 600, 84, 84, 600, 600, 600};
    ROOT::RVec<int> rows{300, 300, 300, 84, 84, 300, 300, 300};
    ROOT::RVec<double> x = ROOT::RVec<double>(8, 0.0), y = ROOT::RVec<double>(8, 0.0);
    ROOT::RVec<unsigned int> sizes = ROOT::RVec<unsigned int>(8, 1u);
    unsigned int hits = 8;
    int sensorUnderTest = 0;
    TeloCampaignOutcome decide() const {
      return TeloCampaignKernel::decideTelescope(0, sensorUnderTest, 3, 40, hits, ids, columns,
                                                 rows, x, y, sizes, sizes, sizes);
    }
  };
  EXPECT_EQ(Entry().decide().threshold, 40u);
  struct Case {
    const char* what;
    std::function<void(Entry&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"unnamed sensor", [](Entry& e) { e.ids[2] = 9; },
       file + ": a track has a hit on sensor 9, which its description does not name"},
      {"short arrays", [](Entry& e) { e.hits = 9; },
       file + ": an entry holds fewer hits than its nHits"},
      {"third sensor under test", [](Entry& e) { e.sensorUnderTest = 2; },
       file + ": no sensor under test of index 2"},
      {"outside the matrix", [](Entry& e) { e.columns[3] = 600; },
       file + ": TeloTrack::TeloTrack(unsigned int, std::map<TeloSensor*, std::pair<int, int> >, "
              "TeloSensor*, unsigned int): pixel (600, 84) of sensor id 7 is outside the 168 x 168 "
              "pixel matrix."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Entry e;
    c.change(e);
    EXPECT_EQ(teloErrorOf([&] { e.decide(); }), c.error);
  }
  const ROOT::RVec<int> none;
  EXPECT_EQ(
      teloErrorOf([&] { TeloCampaignKernel::decide(0, 3, 7, 40, 0, none, none, none, {}, {}); }),
      file + " is a telescope track file, not a four-slot one");
}

// The runs of one description share their sensors under test, and each
// run's telescope travels whole.
TEST(TeloCampaignKernel, RefusesTelescopeRunsOfOtherSensorsUnderTest) {
  std::string other = telescopeRunDescription();
  other.replace(other.find("role = \"under-test\"\ntilt"), 19, "role = \"telescope\"");
  const std::string description = TeloCampaignKernel::describe(
      {{"/data/a.root", telescopeRunDescription()}, {"/data/b.root", other}}, fineCuts());
  EXPECT_EQ(teloErrorOf([&] { TeloCampaignKernel::setUp(description); }),
            "/data/b.root: its sensors under test are not those of the first run");
  const std::string cut = description.substr(0, description.size() - 40);
  EXPECT_EQ(teloErrorOf([&] { TeloCampaignKernel::setUp(cut); }),
            "campaign description: the telescope of /data/b.root is cut short");
}
