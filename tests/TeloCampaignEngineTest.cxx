// The campaign's engine on this machine: what it makes ready in ROOT before
// RDataFrame first reads a tree.
#include <TROOT.h>
#include <gtest/gtest.h>
#include <ROOT/RDataFrame.hxx>
#include <ROOT/RVec.hxx>

#include <set>
#include <string>

#include "TeloCampaignEngine.h"
#include "TeloFixture.h"
#include "TeloTestSupport.h"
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
