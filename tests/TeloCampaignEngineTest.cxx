// The campaign's engine on this machine: what it makes ready in ROOT before
// RDataFrame first reads a tree.
#include <TROOT.h>
#include <gtest/gtest.h>
#include <ROOT/RDataFrame.hxx>
#include <ROOT/RVec.hxx>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TeloCampaignEngine.h"
#include "TeloFixture.h"
#include "TeloTestSupport.h"
#include "TeloTrack.h"
#include "TeloTrackManager.h"

namespace {

// The hash-table classes that ROOT knows in this process.
std::set<std::string> hashTableClasses() {
  std::set<std::string> names;
  for (const TObject* c : *gROOT->GetListOfClasses()) {
    const std::string name = c->GetName();
    if (name.rfind("unordered_map<", 0) == 0) names.insert(name);
  }
  return names;
}

}  // namespace

// Before it reads a column, RDataFrame looks for a table of masked columns
// in the tree's folder, and ROOT's interpreter makes that table's class the
// first time (some 0.8 s, during which every other thread of the reading
// waits). Once prepareRoot has run, the first reading of a track file makes
// no such class: a ROOT that asks for another table shows here.
TEST(TeloCampaignEngine, PreparesTheClassThatTheFirstReadingWouldMake) {
  TeloFixtureTelescope t;
  const auto tracks = t.run();
  TeloTrackManager manager(t.sensors());
  for (const auto& track : tracks) manager.addTrack(track.get());
  const std::string file = teloTempDir() + "/run.root";
  teloCoutOf([&] { manager.exportToRootFile(file.c_str()); });

  TeloCampaignEngine::prepareRoot();
  const std::set<std::string> prepared = hashTableClasses();
  ROOT::RDataFrame frame("teloTracks", file);
  auto hits =
      frame
          .Define("hits",
                  [](int nHits, const ROOT::RVec<int>& xHit) { return nHits + xHit.size(); },
                  {"nHits", "xHit"})
          .Sum<std::size_t>("hits");
  std::size_t stored = 0;
  for (const auto& track : tracks) stored += 2 * track->getHits().size();
  EXPECT_EQ(*hits, stored);
  EXPECT_EQ(hashTableClasses(), prepared);
}

// The sensor under test of a run is that of its first entry that names one
// of the file's sensors, however far into the file, as telo analyse takes
// it: entries without one, or naming a sensor the file does not hold, come
// before it. The sensors are those of the first entry.
TEST(TeloCampaignEngine, FindsTheSensorUnderTestWhereverItsFirstEntryIs) {
  TeloFixtureTelescope t;
  TeloSensor stranger(9, 40.0, 0.0);
  const std::string dir = teloTempDir();
  struct Case {
    const char* name;
    std::vector<TeloSensor*> fourthSensors;  // of the entries, in order
    std::string error;                       // empty: sensor 4 found
  };
  const Case cases[] = {
      {"after two entries without one", {nullptr, nullptr, &t.s4, nullptr}, ""},
      {"after an entry naming another sensor", {&stranger, &t.s4}, ""},
      {"at the last entry", {nullptr, nullptr, nullptr, &t.s4}, ""},
      {"nowhere", {nullptr, &stranger, nullptr}, " names no sensor under test"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TeloTrack>> tracks;
    TeloTrackManager manager(t.sensors());
    for (TeloSensor* fourth : c.fourthSensors) {
      const TeloHitMap hits{{&t.s1, {10, 20}}, {&t.s2, {12, 23}}, {&t.s3, {150, 31}}};
      tracks.push_back(std::make_unique<TeloTrack>(7, hits, fourth, fourth ? 20 : 0));
      manager.addTrack(tracks.back().get());
    }
    const std::string file = dir + "/run" + std::to_string(k++) + ".root";
    teloCoutOf([&] { manager.exportToRootFile(file.c_str()); });
    manager.getTracks().clear();
    manager.getSensors().clear();
    unsigned long long count = 0;
    if (!c.error.empty()) {
      EXPECT_EQ(teloErrorOf([&] { TeloCampaignEngine::readRun(file, count); }), file + c.error);
      continue;
    }
    const TeloCampaignKernel::Run run = TeloCampaignEngine::readRun(file, count);
    EXPECT_EQ(run.file, file);
    EXPECT_EQ(run.sensorUnderTest, 4u);
    EXPECT_EQ(count, c.fourthSensors.size());
    ASSERT_EQ(run.sensors.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      const TeloSensor& s = *t.sensors()[i];
      EXPECT_EQ(run.sensors[i].id, s.id());
      EXPECT_EQ(run.sensors[i].z, s.zPosition());
      EXPECT_EQ(run.sensors[i].phi, s.phi());
      EXPECT_EQ(TeloPoint(run.sensors[i].shiftX, run.sensors[i].shiftY), s.getAlignment());
    }
  }
}

// A run of three sensors leaves its fourth slot unused: the run holds the
// three, and the campaign reads all of its tracks.
TEST(TeloCampaignEngine, ARunOfThreeSensorsHoldsThoseThree) {
  TeloFixtureTelescope t;
  TeloTrackManager manager({&t.s1, &t.s2, &t.s4});
  std::vector<std::unique_ptr<TeloTrack>> tracks;
  for (int i = 0; i < 50; ++i) {
    const TeloHitMap hits{{&t.s1, {10 + i, 20}}, {&t.s2, {10 + i, 20}}, {&t.s4, {10 + i, 21}}};
    tracks.push_back(std::make_unique<TeloTrack>(7, hits, &t.s4, 20));
    manager.addTrack(tracks.back().get());
  }
  const std::string file = teloTempDir() + "/three.root";
  teloCoutOf([&] { manager.exportToRootFile(file.c_str()); });
  manager.getTracks().clear();
  manager.getSensors().clear();
  unsigned long long count = 0;
  const TeloCampaignKernel::Run run = TeloCampaignEngine::readRun(file, count);
  ASSERT_EQ(run.sensors.size(), 3u);
  const TeloSensor* expected[] = {&t.s1, &t.s2, &t.s4};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.sensors[i].id, expected[i]->id());
    EXPECT_EQ(run.sensors[i].z, expected[i]->zPosition());
  }
  EXPECT_EQ(run.sensorUnderTest, 4u);
  const TeloCampaignEngine engine({run}, {count}, TeloEfficiencyCuts());
  TeloCampaignEngine::Progress last{0, 0, 0, 0};
  engine.run(1, [&](const TeloCampaignEngine::Progress& p) { last = p; });
  EXPECT_EQ(last.runsDone, 1u);
  EXPECT_EQ(last.tracksDone, 50u);
}
