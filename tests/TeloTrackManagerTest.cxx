// The track manager: its lists, the export of a run into the track file and
// the import of a run from it.
#include <TBranch.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TFileMerger.h>
#include <TH1.h>
#include <TH2F.h>
#include <TLeaf.h>
#include <TMemFile.h>
#include <TObjArray.h>
#include <TROOT.h>
#include <TTree.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloSensor.h"
#include "TeloTelescopeRun.h"
#include "TeloTelescopeTrackReader.h"
#include "TeloTelescopeTrackWriter.h"
#include "TeloTestSupport.h"
#include "TeloTrack.h"
#include "TeloTrackManager.h"
#include "io/TeloStoredDescription.h"
#include "io/TeloTelescopeTrackLayout.h"

namespace {

// ------------------------------------------------------------------ helpers

const auto coutOf = teloCoutOf;

// Gives the directory's entries sorted, since readdir promises no order and callers compare the
// result with a literal list. "." and ".." are dropped. A directory that cannot be opened yields
// an empty list, just as an empty one does, so a test that expects emptiness has to know that the
// directory exists.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    // The entry belongs to the directory stream and may be overwritten by the next readdir, so its
    // name is copied into a string at once.
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Number of residuals a sensor has recorded.
double recordedResiduals(const TeloSensor& s) {
  // The entry count is read off a copy of the sensor's plot. Unlike an integral over the axes it
  // also includes fills that fell outside their range, so a far-off residual still counts as
  // recorded.
  TH2F plot;
  s.getResidualXYPlot(plot);
  // ROOT may list a histogram in the current directory. This one lives on the stack, so it is
  // detached and no directory lists or owns it.
  plot.SetDirectory(nullptr);
  return plot.GetEntries();
}

// Takes over the sensors and tracks that imports handed to a caller, and
// deletes them at the end.
struct Keeper {
  // Declared before the tracks so that it is destroyed after them: tracks hold pointers to the
  // sensors they hit, and those must not go first.
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  std::vector<std::unique_ptr<TeloTrack>> tracks;
  // Turns the manager's raw pointers into owned ones. Call it once for each successful import: a
  // second call on the same lists would give each object two owners and delete it twice. The
  // manager's lists keep the pointers, which dangle once the keeper is gone.
  void take(TeloTrackManager& m) {
    for (TeloSensor* s : m.getSensors()) sensors.emplace_back(s);
    for (TeloTrack* t : m.getTracks()) tracks.emplace_back(t);
  }
};

// Imports path into m quietly; the keeper takes what it hands over.
void importInto(TeloTrackManager& m, const std::string& path, Keeper& keeper) {
  // The printed text is caught and dropped. If the import throws, take is not reached, so the
  // keeper never owns sensors or tracks that the manager held before the failed import.
  coutOf([&] { m.recreateFromRootFile(path.c_str()); });
  keeper.take(m);
}

// The fixture telescope with its run, or copies of it, handed to a manager.
struct FixtureRun {
  // The member order matters. The tracks are made from this telescope and the manager is built
  // from its sensors, so it has to be constructed first and destroyed last. The manager holds
  // plain pointers to sensors and tracks and owns neither.
  TeloFixtureTelescope t;
  std::vector<std::unique_ptr<TeloTrack>> tracks;
  TeloTrackManager manager{t.sensors()};
  std::string dir = teloTempDir();

  // One copy is six tracks, so 2000 copies give 12000. The tracks go to the manager in the order
  // of the vector, which lets tests match file entry i with tracks[i].
  explicit FixtureRun(std::size_t copies = 1) : tracks(t.run(copies)) {
    for (auto& track : tracks) manager.addTrack(track.get());
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // Exports quietly into dir/name and gives the path.
  std::string exportAs(const std::string& name) {
    // Using the same name twice writes to the same path, which the replacement test relies on.
    const std::string p = path(name);
    coutOf([&] { manager.exportToRootFile(p.c_str()); });
    return p;
  }
};

// Compares two files' entries in order and bit by bit. NaN in an unused sensor slot equals the
// same NaN here, which == would deny, while 0.0 and -0.0 differ. Unused array elements and padding
// take part too, so both sides must have been filled in the same way, as entriesOf does for both.
bool sameEntries(const std::vector<StoredEntry>& a, const std::vector<StoredEntry>& b) {
  // The sizes are compared first because std::equal with three iterators trusts b to be at least
  // as long as a and would otherwise read past its end.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const StoredEntry& x, const StoredEntry& y) {
           return std::memcmp(&x, &y, sizeof x) == 0;
         });
}

// Name, title and content of a residual histogram in a track file.
struct StoredHistogram {
  std::string title;
  // One value per cell in ROOT's global bin order, underflow and overflow cells included, so a
  // residual outside the axes shows up in a comparison as well.
  std::vector<double> content;
  double entries = 0;
};

// Reads the file's histograms into plain values keyed by name. The histograms themselves go away
// with the opened file, so nothing that points to them may be returned.
std::map<std::string, StoredHistogram> histogramsOf(const std::string& path) {
  OpenedFile opened(path);
  std::map<std::string, StoredHistogram> histograms;
  for (TObject* key : *opened.file->GetListOfKeys()) {
    auto* h = dynamic_cast<TH2F*>(opened.file->Get(key->GetName()));
    // The keys also name the track tree, and the cast yields null for it. Objects other than a
    // TH2F are skipped rather than treated as an error.
    if (!h) continue;
    StoredHistogram& stored = histograms[h->GetName()];
    stored.title = h->GetTitle();
    stored.entries = h->GetEntries();
    // GetNcells counts the border cells too: a plot of 10 by 10 bins has 12 times 12, or 144
    // cells.
    for (int bin = 0; bin < h->GetNcells(); ++bin) stored.content.push_back(h->GetBinContent(bin));
  }
  return histograms;
}

// The counterpart of histogramsOf for a live sensor. It walks the cells in the same order, so the
// two content vectors can be compared directly.
StoredHistogram residualPlotOf(const TeloSensor& s) {
  TH2F plot;
  s.getResidualXYPlot(plot);
  plot.SetDirectory(nullptr);
  StoredHistogram h;
  h.title = plot.GetTitle();
  h.entries = plot.GetEntries();
  for (int bin = 0; bin < plot.GetNcells(); ++bin) h.content.push_back(plot.GetBinContent(bin));
  return h;
}

// ------------------------------------------------------------ the manager

TEST(TeloTrackManagerLists, ConstructorsAndAccessors) {
  TeloFixtureTelescope t;
  TeloTrackManager empty;
  EXPECT_TRUE(empty.getSensors().empty());
  EXPECT_TRUE(empty.getTracks().empty());

  TeloTrackManager manager(t.sensors());
  EXPECT_EQ(manager.getSensors(), t.sensors());
  EXPECT_TRUE(manager.getTracks().empty());
  auto track = t.threeHitTrack(1, {1, 1}, {2, 2}, {3, 3});
  manager.addTrack(track.get());
  // The same pointer is added a second time on purpose: the list keeps duplicates and does not
  // merge them, and the export test for a track added twice builds on that.
  manager.addTrack(track.get());
  EXPECT_EQ(manager.getTracks(), (std::vector<TeloTrack*>{track.get(), track.get()}));
  // setSensors replaces the whole list, while addSensor appends to what is there: four sensors
  // become {s2} and then {s2, s3}.
  manager.setSensors({&t.s2});
  EXPECT_EQ(manager.getSensors(), std::vector<TeloSensor*>{&t.s2});
  manager.addSensor(&t.s3);
  EXPECT_EQ(manager.getSensors(), (std::vector<TeloSensor*>{&t.s2, &t.s3}));
}

TEST(TeloTrackManagerLists, NullPointersAreRefusedAndNothingIsAppended) {
  TeloFixtureTelescope t;
  TeloTrackManager manager(t.sensors());
  // The message has to name the method that refused. The two checks after it show that the refused
  // null was not appended before the throw.
  EXPECT_TRUE(contains(errorOf([&] { manager.addSensor(nullptr); }), "addSensor"));
  EXPECT_TRUE(contains(errorOf([&] { manager.addTrack(nullptr); }), "addTrack"));
  EXPECT_EQ(manager.getSensors(), t.sensors());
  EXPECT_TRUE(manager.getTracks().empty());
  // The manager is built inside the lambda so that errorOf can catch what its constructor throws.
  // The index in the message counts from zero: the null is the second element and is reported as
  // sensor 1.
  const std::string error = errorOf([&] {
    TeloTrackManager bad(std::vector<TeloSensor*>{&t.s1, nullptr});
  });
  EXPECT_TRUE(contains(error, "sensor 1 of the list is a null pointer")) << error;
}

// ----------------------------------------------------------- file layout

TEST(TeloTrackFileLayout, TreeBranchesLeavesBasketsAndCompression) {
  FixtureRun r;
  OpenedFile opened(r.exportAs("run.root"));
  // ROOT packs the compression settings into one number, 100 times the algorithm plus the level. 1
  // therefore means algorithm 0, which leaves the choice to ROOT's default, and level 1, which the
  // next line checks by itself.
  EXPECT_EQ(opened.file->GetCompressionSettings(), 1);
  EXPECT_EQ(opened.file->GetCompressionLevel(), 1);
  TTree& tree = *opened.tree;
  EXPECT_STREQ(tree.GetTitle(), "Telo Tracks");
  EXPECT_EQ(tree.GetEntries(), 6);
  TObjArray& branches = *tree.GetListOfBranches();
  // Fatal because the loop indexes both the branch list and kLayout up to 29, and a shorter list
  // would give a null branch. Thirty is the count for a run without clusters; a run with clusters
  // adds five more.
  ASSERT_EQ(branches.GetEntries(), 30);
  for (int i = 0; i < 30; ++i) {
    const ExpectedBranch& expected = kLayout[i];
    auto& branch = static_cast<TBranch&>(*branches.At(i));
    SCOPED_TRACE(expected.name);
    EXPECT_STREQ(branch.GetName(), expected.name);
    EXPECT_STREQ(branch.GetTitle(), expected.leafList);
    EXPECT_EQ(branch.GetBasketSize(), 32000);
    ASSERT_EQ(branch.GetListOfLeaves()->GetEntries(), 1);
    auto& leaf = static_cast<TLeaf&>(*branch.GetListOfLeaves()->At(0));
    EXPECT_STREQ(leaf.GetName(), expected.leafName);
    const std::string leafList = expected.leafList;
    // A leaf's title is the leaf list without its type: "name[count]/D" gives "name[count]". A
    // list with no slash would be compared whole, as find then returns npos.
    EXPECT_EQ(leaf.GetTitle(), leafList.substr(0, leafList.find('/')));
    EXPECT_STREQ(leaf.GetTypeName(), expected.leafType);
  }
  // Both arrays have a variable length. sensorHit stores nHits elements, and fourthHitX stores
  // fourthHitPresent elements, that is one or none, so a three-hit entry takes no space for
  // fourth-hit values.
  EXPECT_STREQ(tree.GetLeaf("sensorHit")->GetLeafCount()->GetName(), "nHits");
  EXPECT_STREQ(tree.GetLeaf("fourthHitX")->GetLeafCount()->GetName(), "fourthHitPresent");
}

// A reader on several threads shares a tree out by clusters: a run holds
// one per 10^4 entries (with ROOT's default, a file of 10^5 tracks would be
// one), and the import reads across their borders.
TEST(TeloTrackFileLayout, EntriesAreStoredInClustersOfTenThousand) {
  FixtureRun r(2000);  // 12000 tracks
  const std::string path = r.exportAs("run.root");
  {
    OpenedFile opened(path);
    TTree& tree = *opened.tree;
    // A positive value counts entries. ROOT reads a negative one as a number of bytes, and then
    // the cluster borders would depend on the size of the data.
    EXPECT_EQ(tree.GetAutoFlush(), 10000);
    std::vector<Long64_t> starts;
    auto clusters = tree.GetClusterIterator(0);
    // Calling the iterator gives the start of the next cluster, and a value no smaller than the
    // entry count once none is left, which ends the loop. 12000 entries flushed every 10000 give
    // the starts 0 and 10000, the second cluster holding 2000.
    for (Long64_t start = clusters(); start < tree.GetEntries(); start = clusters())
      starts.push_back(start);
    EXPECT_EQ(starts, (std::vector<Long64_t>{0, 10000}));
  }
  TeloTrackManager in;
  Keeper keeper;
  importInto(in, path, keeper);
  ASSERT_EQ(in.getTracks().size(), r.tracks.size());
  // The last entry of the first cluster, the first entry of the second and the last of the file:
  // the places where an import that lost or swapped entries at a border would show it.
  for (std::size_t i : {9999u, 10000u, 11999u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(in.getTracks()[i]->timeStamp(), r.tracks[i]->timeStamp());
    EXPECT_EQ(in.getTracks()[i]->getHits().size(), r.tracks[i]->getHits().size());
  }
}

// The fixture run, and a run long enough to go through the export and the
// import in many batches, on two threads.
class TeloRunLength : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Copies, TeloRunLength, ::testing::Values(1, 500),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // gtest needs a distinct name for each parameter value. A third value
                           // would also be called ManyBatches and clash, so this choice has to
                           // grow with the list of values. 500 copies of six tracks give 3000.
                           return info.param == 1 ? "FixtureRun" : "ManyBatches";
                         });

TEST_P(TeloRunLength, EveryEntryHoldsItsTracksValues) {
  FixtureRun r(GetParam());
  const std::vector<StoredEntry> entries = entriesOf(r.exportAs("run.root"));
  // Fatal, since the loop below pairs entry i with track i. That pairing also checks that the
  // export keeps the order of the manager's list, however it splits the run into batches.
  ASSERT_EQ(entries.size(), r.tracks.size());
  const std::vector<TeloSensor*> sensors = r.t.sensors();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const StoredEntry& e = entries[i];
    const TeloTrack& track = *r.tracks[i];
    for (int k = 0; k < 4; ++k) {
      // Values are compared for exact equality here and below, with no tolerance: the doubles must
      // reach the file without being narrowed or computed anew in another way. The sensor slots
      // repeat in each entry, in the order of the run's sensor list.
      EXPECT_EQ(e.sensorIds[k], sensors[k]->id());
      EXPECT_EQ(e.sensorZs[k], sensors[k]->zPosition());
      EXPECT_EQ(e.sensorPhis[k], sensors[k]->phi());
      EXPECT_EQ(e.xAlign[k], sensors[k]->getAlignment().first);
      EXPECT_EQ(e.yAlign[k], sensors[k]->getAlignment().second);
    }
    EXPECT_EQ(e.bx, track.timeStamp());
    EXPECT_EQ(e.fourthSensor, track.fourthSensor() ? track.fourthSensor()->id() : 0u);
    EXPECT_EQ(e.fourthSensorThresh, track.fourthSensor() ? track.fourthSensorThresh() : 0u);
    ASSERT_EQ(e.nHits, track.getHits().size());
    int k = 0;
    // Slot k is expected to hold the k-th hit in the track's own iteration order. hitsById further
    // down sorts by sensor id instead, so this loop relies on the two orders agreeing for the
    // fixture's sensors.
    for (const auto& hit : track.getHits()) {
      EXPECT_EQ(e.sensorHit[k], hit.first->id());
      // The file stores pixel numbers unsigned, while the track gives them as int; the cast keeps
      // the comparison signed on both sides.
      EXPECT_EQ(static_cast<int>(e.xHit[k]), hit.second.first);
      EXPECT_EQ(static_cast<int>(e.yHit[k]), hit.second.second);
      EXPECT_EQ(e.physX[k], track.getGlobalHits().at(hit.first).first);
      EXPECT_EQ(e.physY[k], track.getGlobalHits().at(hit.first).second);
      ++k;
    }
    EXPECT_EQ(e.chiX, track.chiSq(0));
    EXPECT_EQ(e.chiY, track.chiSq(1));
    EXPECT_EQ(e.chiXProb, track.chiSqProb(0));
    EXPECT_EQ(e.chiYProb, track.chiSqProb(1));
    EXPECT_EQ(e.theta, track.theta());
    EXPECT_EQ(e.meanX, track.meanX());
    EXPECT_EQ(e.meanY, track.meanY());
    EXPECT_EQ(e.p0, track.fitParameters(0).first);
    EXPECT_EQ(e.p1, track.fitParameters(0).second);
    EXPECT_EQ(e.q0, track.fitParameters(1).first);
    EXPECT_EQ(e.q1, track.fitParameters(1).second);
    if (e.nHits == 4) {
      EXPECT_EQ(e.fourthHitPresent, 1u);
      // Repeats the derivation the stored values must match: make3HitTrack fills a second track,
      // and the residual of the fourth hit is taken against that one. The two stored three-hit
      // probabilities are also those of the second track, not of the full four-hit fit.
      TeloTrack threeHits;
      track.make3HitTrack(threeHits);
      std::pair<double, double> resid;
      // A return value of 0 means success. The check is fatal because resid would not hold a
      // result otherwise, and the comparisons that follow would mean nothing.
      ASSERT_EQ(track.getFourthHitResidual(threeHits, resid), 0u);
      EXPECT_EQ(e.residFourthX[0], resid.first);
      EXPECT_EQ(e.residFourthY[0], resid.second);
      EXPECT_EQ(e.chiSqProbX3Hit[0], threeHits.chiSqProb(0));
      EXPECT_EQ(e.chiSqProbY3Hit[0], threeHits.chiSqProb(1));
    } else {
      EXPECT_EQ(e.fourthHitPresent, 0u);
      // The array has fourthHitPresent elements, here none, so ROOT reads nothing into this slot
      // and 0.0 is what entriesOf left in it.
      EXPECT_EQ(e.residFourthX[0], 0.0) << "a three-hit entry stores no fourth-hit values";
    }
  }
  // The three-hit track that s4 missed still names it; the one without a
  // fourth sensor stores 0 for it and its threshold.
  EXPECT_EQ(entries[1].fourthSensor, 4u);
  EXPECT_EQ(entries[1].fourthSensorThresh, 30u);
  EXPECT_EQ(entries[3].fourthSensor, 0u);
  EXPECT_EQ(entries[3].fourthSensorThresh, 0u);
}

TEST_P(TeloRunLength, OneResidualHistogramPerSensorWithTheRecordedResiduals) {
  FixtureRun r(GetParam());
  const auto histograms = histogramsOf(r.exportAs("run.root"));
  ASSERT_EQ(histograms.size(), 4u);
  for (const TeloSensor* s : r.t.sensors()) {
    const std::string id = std::to_string(s->id());
    SCOPED_TRACE(id);
    const auto found = histograms.find("hResidualsSensor" + id);
    ASSERT_NE(found, histograms.end());
    EXPECT_EQ(found->second.title, "Residuals for sensor " + id);
    // The expected content comes from the live sensor after the export, so this compares the file
    // with what the export fed to the sensor. The entry count is checked separately, against the
    // tracks.
    const StoredHistogram expected = residualPlotOf(*s);
    EXPECT_EQ(found->second.content, expected.content);
    // Every track of the fixture run reports, once, to each of its sensors.
    const auto hitsOn = std::count_if(r.tracks.begin(), r.tracks.end(), [&](const auto& t) {
      // The hit map's key is a pointer to a non-const sensor, so the lookup needs the cast; count
      // changes nothing. s2, which all six tracks hit, gives 6 for one copy and 3000 for 500.
      return t->getHits().count(const_cast<TeloSensor*>(s));
    });
    EXPECT_EQ(found->second.entries, static_cast<double>(hitsOn));
  }
}

TEST(TeloTrackFileLayout, UnusedSlotsAreMarkedAndOnlyTheFirstFourSensorsAreStored) {
  TeloFixtureTelescope t;
  TeloSensor s5(5, 40.0, {0.2, 0.3}, 0.1);
  // Its hits lie on sensors among s1 to s3, which both lists below contain within their first
  // four. A hit on a sensor outside the stored slots would make the export refuse the run.
  auto track = t.threeHitTrack(7, {1, 2}, {3, 4}, {5, 6});
  struct Case {
    std::vector<TeloSensor*> sensors;
    std::vector<unsigned int> ids;
    std::size_t histograms;
  };
  // With three sensors the fourth slot is marked by the largest 32-bit unsigned id, since 0 is a
  // valid id. With five, the slots hold the first four ids, yet the file still gets a histogram
  // for each of the five.
  const std::vector<Case> cases = {
      {{&t.s1, &t.s2, &t.s3}, {1, 2, 3, 4294967295u}, 3},
      {{&t.s1, &t.s2, &t.s3, &t.s4, &s5}, {1, 2, 3, 4}, 5},
  };
  const std::string dir = teloTempDir();
  for (const Case& c : cases) {
    TeloTrackManager manager(c.sensors);
    manager.addTrack(track.get());
    const std::string path = dir + "/run" + std::to_string(c.sensors.size()) + ".root";
    coutOf([&] { manager.exportToRootFile(path.c_str()); });
    const StoredEntry e = entriesOf(path).at(0);
    EXPECT_EQ(std::vector<unsigned int>(e.sensorIds, e.sensorIds + 4), c.ids);
    // Runs for slot 3 with three sensors and not at all with five, where k starts at 5. isnan is
    // needed because NaN compares unequal even to itself.
    for (std::size_t k = c.sensors.size(); k < 4; ++k) {
      EXPECT_TRUE(std::isnan(e.sensorZs[k]));
      EXPECT_TRUE(std::isnan(e.sensorPhis[k]));
      EXPECT_TRUE(std::isnan(e.xAlign[k]));
      EXPECT_TRUE(std::isnan(e.yAlign[k]));
    }
    EXPECT_EQ(histogramsOf(path).size(), c.histograms);
  }
}

// ------------------------------------------------------------ export pass

TEST(TeloTrackManagerExport, PrintsItsProgress) {
  FixtureRun r;
  const std::string path = r.path("run.root");
  const std::string printed = coutOf([&] { r.manager.exportToRootFile(path.c_str()); });
  std::string expected = "Created file and tree...\nDefining branches...\nPopulating sensors...\n";
  // The sensor lines are built from the live sensors in list order, so the test also fixes the
  // order in which they are exported.
  for (const TeloSensor* s : r.t.sensors()) expected += "\tExporting: " + textOf(*s) + "\n";
  // The output is compared as a whole, so spelling, tabs and the space before "anomolies" belong
  // to what the export must print. The 3 counts the fixture tracks with four hits out of the 6
  // written.
  expected += "Writing tracks: 6\n\tFound 3 4 hit tracks.\nok: \t6,\t anomolies: \t0\n";
  EXPECT_EQ(printed, expected);
}

TEST(TeloTrackManagerExport, EmptyRunWritesAnEmptyTreeAndTheHistograms) {
  TeloFixtureTelescope t;
  TeloTrackManager manager(t.sensors());
  const std::string path = teloTempDir() + "/empty.root";
  // A run without tracks is not an error, unlike a track without hits. The file still gets its
  // tree, with no entries, and one histogram for each sensor.
  const std::string printed = coutOf([&] { manager.exportToRootFile(path.c_str()); });
  EXPECT_TRUE(contains(printed,
                       "Writing tracks: 0\n\tFound 0 4 hit tracks.\nok: \t0,\t "
                       "anomolies: \t0\n"));
  EXPECT_EQ(OpenedFile(path).tree->GetEntries(), 0);
  EXPECT_EQ(histogramsOf(path).size(), 4u);
}

TEST(TeloTrackManagerExport, NonFiniteFitValuesCountAsAnomalies) {
  TeloFixtureTelescope t;
  // All hits at one z: no line, the fit values are not finite.
  TeloSensor twin(9, t.s1.zPosition(), {0.5, 0.5}, 0.0);
  // Two hits on sensors of the same z leave a line fit with no lever arm: the spread in z is zero,
  // and dividing by it gives no finite slope.
  TeloHitMap hits{{&t.s1, {10, 10}}, {&twin, {10, 10}}};
  TeloTrack degenerate(5, hits, nullptr, 0);
  auto good = t.threeHitTrack(6, {10, 20}, {12, 23}, {150, 31});
  TeloTrackManager manager({&t.s1, &twin, &t.s2, &t.s3});
  manager.setRequiredLeftSensor(&t.s3);  // the degenerate track reports nothing
  // With both ends set, a track reports when it hits both. s4 is not in this manager's list, so no
  // track here can hit it and still be accepted; without the pair, the degenerate track would have
  // to report residuals it cannot compute.
  manager.setRequiredRightSensor(&t.s4);
  manager.addTrack(&degenerate);
  manager.addTrack(good.get());
  const std::string path = teloTempDir() + "/anomaly.root";
  const std::string printed = coutOf([&] { manager.exportToRootFile(path.c_str()); });
  // Each track is counted once, as ok or as an anomaly, so the good track gives the 1 in front and
  // the degenerate one the 1 behind.
  EXPECT_TRUE(contains(printed, "ok: \t1,\t anomolies: \t1\n")) << printed;
}

TEST(TeloTrackManagerExport, ExportingTwiceGivesTheSameFileContentAndRecordsResidualsOnce) {
  FixtureRun r;
  const std::string first = r.exportAs("first.root");
  // The counts are taken between the two exports. A track remembers that it has reported, so the
  // second export must leave them as they are while still writing histograms with the same
  // content.
  std::vector<double> recorded;
  for (const TeloSensor* s : r.t.sensors()) recorded.push_back(recordedResiduals(*s));
  const std::string second = r.exportAs("second.root");
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(recordedResiduals(*r.t.sensors()[k]), recorded[k]);
  EXPECT_TRUE(sameEntries(entriesOf(first), entriesOf(second)));
  const auto histogramsFirst = histogramsOf(first);
  const auto histogramsSecond = histogramsOf(second);
  ASSERT_EQ(histogramsFirst.size(), histogramsSecond.size());
  for (const auto& h : histogramsFirst)
    EXPECT_EQ(h.second.content, histogramsSecond.at(h.first).content) << h.first;
}

TEST(TeloTrackManagerExport, ASecondExportReplacesTheFile) {
  FixtureRun r;
  const std::string path = r.exportAs("run.root");
  // Shortens the manager's own list through the reference that getTracks returns. The four dropped
  // tracks stay alive, as the fixture owns them.
  r.manager.getTracks().resize(2);
  r.exportAs("run.root");
  EXPECT_EQ(entriesOf(path).size(), 2u);
  // The directory listing shows that the second export left no extra file beside the target, such
  // as one under a temporary name.
  EXPECT_EQ(filesIn(r.dir), std::vector<std::string>{"run.root"});
}

TEST(TeloTrackManagerExport, TrackAddedTwiceGivesTwoEntriesAndReportsOnce) {
  TeloFixtureTelescope t;
  auto track = t.fourHitTrack(9, {10, 20}, {12, 23}, {150, 31}, {15, 25});
  TeloTrackManager manager(t.sensors());
  manager.addTrack(track.get());
  manager.addTrack(track.get());
  const std::string path = teloTempDir() + "/twice.root";
  coutOf([&] { manager.exportToRootFile(path.c_str()); });
  const auto entries = entriesOf(path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(std::memcmp(&entries[0], &entries[1], sizeof(StoredEntry)), 0);
  // Writing and reporting are separate: the track fills two entries, but its second turn finds it
  // has already reported, so s1 holds one residual and not two.
  EXPECT_EQ(recordedResiduals(t.s1), 1.0);
}

TEST(TeloTrackManagerExport, RequiredPairDecidesWhichTracksReport) {
  struct Case {
    const char* name;
    bool left, right;
    double expectedOnS2;  // residuals recorded by s2
  };
  // All six tracks of the run hit s2; four of them (the three four-hit
  // tracks and the one without a fourth sensor) span s1 to s4.
  const std::vector<Case> cases = {{"none", false, false, 6},
                                   {"left only", true, false, 6},
                                   {"right only", false, true, 6},
                                   {"both", true, true, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh run for each case, since a track reports once in its life. Sharing one run would
    // leave the later cases with nothing to record.
    FixtureRun r;
    // One end alone has no effect, as the cases with 6 residuals show. The pair limits which
    // tracks feed the residuals, not which are written, so the entry count stays at 6.
    if (c.left) r.manager.setRequiredLeftSensor(&r.t.s1);
    if (c.right) r.manager.setRequiredRightSensor(&r.t.s4);
    const std::string path = r.exportAs("run.root");
    EXPECT_EQ(recordedResiduals(r.t.s2), c.expectedOnS2);
    EXPECT_EQ(entriesOf(path).size(), 6u) << "every track is written";
  }
}

TEST(TeloTrackManagerExport, FourthSensorWithIdZeroIsStoredAsZero) {
  TeloSensor zero(0, 30.0, {0.0, 0.0}, 0.0);
  TeloFixtureTelescope t;
  TeloHitMap hits{{&t.s1, {10, 20}}, {&t.s2, {12, 22}}, {&t.s3, {14, 24}}, {&zero, {16, 26}}};
  TeloTrack track(3, hits, &zero, 77);
  TeloTrackManager manager({&t.s1, &t.s2, &t.s3, &zero});
  manager.addTrack(&track);
  const std::string path = teloTempDir() + "/zero.root";
  coutOf([&] { manager.exportToRootFile(path.c_str()); });
  const StoredEntry e = entriesOf(path).at(0);
  // 0 is also what a track without a fourth sensor stores. Here the threshold of 77 and the flag
  // for a present fourth hit show that there is one, whereas a track without a fourth sensor
  // stores 0 as its threshold.
  EXPECT_EQ(e.fourthSensor, 0u);
  EXPECT_EQ(e.fourthSensorThresh, 77u);
  EXPECT_EQ(e.fourthHitPresent, 1u);

  // Read back, id 0 names the stored sensor 0.
  TeloTrackManager imported;
  Keeper keeper;
  importInto(imported, path, keeper);
  ASSERT_EQ(imported.getTracks().size(), 1u);
  // Compares pointers, not ids: the track must refer to the very object in the manager's sensor
  // list. The fourth stored slot becomes element 3, as the import keeps the slot order.
  EXPECT_EQ(imported.getTracks()[0]->fourthSensor(), imported.getSensors()[3]);
}

TEST(TeloTrackManagerExport, LeavesTheCallersDirectoryCurrent) {
  FixtureRun r;
  // A file held in memory stands for whatever directory a caller may have open. ROOT attaches new
  // trees and histograms to the current directory, so an export that worked carelessly with it
  // would show up in this file's list.
  TMemFile callers("callers.root", "recreate");
  callers.cd();
  const std::string path = r.exportAs("run.root");
  EXPECT_EQ(gDirectory, &callers);
  EXPECT_EQ(callers.GetList()->GetEntries(), 0) << "nothing of the export lands here";
  TeloTrackManager imported;
  Keeper keeper;
  importInto(imported, path, keeper);
  // The import opens a file as well, which makes that file current in ROOT, so it too has to put
  // the caller's directory back.
  EXPECT_EQ(gDirectory, &callers);
}

// ---------------------------------------------------- refused exports

// Sensors and tracks that the fixture run lacks, for spoiling it.
struct Spoilers {
  TeloSensor s5{5, 40.0, {0.0, 0.0}, 0.0};
  TeloSensor far{6, 1000.0, {0.0, 0.0}, 0.0};  // too far for any residual anchor
  // Declared after the sensors, so that these tracks, which point to them, are destroyed first.
  std::vector<std::unique_ptr<TeloTrack>> tracks;

  // Appends a track with bx 4711 and threshold 1 to the run. The fixture has six tracks, so the
  // new one gets index 6, which is why the expected messages speak of "track 6 (bx 4711)".
  void add(FixtureRun& r, TeloHitMap hits, TeloSensor* fourth) {
    tracks.push_back(std::make_unique<TeloTrack>(4711, hits, fourth, 1));
    r.manager.addTrack(tracks.back().get());
  }
  TeloHitMap fourHits(FixtureRun& r) {
    return {{&r.t.s1, {1, 1}}, {&r.t.s2, {1, 1}}, {&r.t.s3, {1, 1}}, {&r.t.s4, {1, 1}}};
  }
};

TEST(TeloTrackManagerExport, RefusesABadRunBeforeTouchingAnyFile) {
  struct Case {
    const char* name;
    // Changes a freshly made run in one way. Extra sensors and tracks have to live in the Spoilers
    // object, since the manager does not own what it is given.
    std::function<void(FixtureRun&, Spoilers&)> spoil;
    const char* reason;
    bool named;  // the export is given the target's name
  };
  const std::vector<Case> cases = {
      {"null track", [](FixtureRun& r, Spoilers&) { r.manager.getTracks().push_back(nullptr); },
       "track 6 of the list is a null pointer", true},
      {"null sensor",
       [](FixtureRun& r, Spoilers&) {
         // Inserted behind the first sensor, so the null gets index 1 and the message has to name
         // that place, counted from zero.
         r.manager.getSensors().insert(r.manager.getSensors().begin() + 1, nullptr);
       },
       "sensor 1 of the list is a null pointer", true},
      {"five hits",
       [](FixtureRun& r, Spoilers& x) {
         // Starts from four hits and names a fourth sensor that is hit, so the fourth-sensor rule
         // is met. s5 is not in the run's list either, yet the refusal must give the number of
         // hits as its reason.
         TeloHitMap hits = x.fourHits(r);
         hits[&x.s5] = {1, 1};
         x.add(r, hits, &r.t.s4);
       },
       "track 6 (bx 4711) has 5 hits", true},
      {"four hits, fourth sensor not hit",
       [](FixtureRun& r, Spoilers& x) { x.add(r, x.fourHits(r), &x.s5); },
       "track 6 (bx 4711) has four hits, but its fourth sensor is not one of the hit sensors",
       true},
      {"four hits, no fourth sensor",
       [](FixtureRun& r, Spoilers& x) { x.add(r, x.fourHits(r), nullptr); },
       "track 6 (bx 4711) has four hits, but its fourth sensor", true},
      {"no anchors for a residual",
       [](FixtureRun& r, Spoilers& x) {
         x.add(r, {{&r.t.s1, {1, 1}}, {&r.t.s2, {1, 1}}, {&x.far, {1, 1}}}, nullptr);
       },
       "track 6 (bx 4711) would report its residuals", true},
      {"no hits", [](FixtureRun& r, Spoilers& x) { x.add(r, {}, nullptr); },
       "track 6 (bx 4711) has no hits", true},
      // The file stores the first four sensors only, and the import could
      // convert no hit on another sensor.
      {"hit on the fifth sensor",
       [](FixtureRun& r, Spoilers& x) {
         // Here the sensor is made the fifth of the run, so it is known but has no slot in the
         // file. In the next case the same hit is refused for another reason, because the list
         // does not contain the sensor at all.
         r.manager.addSensor(&x.s5);
         x.add(r, {{&r.t.s1, {1, 1}}, {&r.t.s2, {1, 1}}, {&x.s5, {1, 1}}}, nullptr);
       },
       "track 6 (bx 4711) hits sensor 5, the run's sensor 5; a track file stores the first four "
       "sensors only",
       true},
      {"hit on a sensor not in the list",
       [](FixtureRun& r, Spoilers& x) {
         x.add(r, {{&r.t.s1, {1, 1}}, {&r.t.s2, {1, 1}}, {&x.s5, {1, 1}}}, nullptr);
       },
       "track 6 (bx 4711) hits sensor 5, which is not one of the run's sensors", true},
      // The import would refuse the hit's cluster: the export writes none
      // that it could not read back.
      {"one-pixel cluster off its pixel's centre",
       [](FixtureRun& r, Spoilers&) {
         // The measured x of -2.06 mm lies 0.015 mm from the pixel's centre at -2.075 mm, and y
         // agrees. A cluster of one pixel can have no position but that pixel's centre, so the
         // shape {1, 1, 1} contradicts it.
         r.tracks[1]->setLocalPosition(&r.t.s2, {-2.06, -1.6});
         r.tracks[1]->setClusterShape(&r.t.s2, {1, 1, 1});
       },
       "track 1 (bx 101) has on sensor 2 a cluster that a track file cannot hold: it is one "
       "pixel, but its position (-2.06, -1.6) mm lies (0.015, 0) mm off the pixel's centre "
       "(-2.075, "
       "-1.6) mm",
       true},
      {"cluster position beyond its span",
       [](FixtureRun& r, Spoilers&) {
         // -3.84 mm lies 0.085 mm from the seed pixel's centre at -3.925 mm, which is more than
         // the check allows for a cluster of two columns. The y values agree, so the column
         // direction alone causes the refusal.
         r.tracks[0]->setLocalPosition(&r.t.s1, {-3.84, -3.2});
         r.tracks[0]->setClusterShape(&r.t.s1, {2, 2, 1});
       },
       "track 0 (bx 100) has on sensor 1 a cluster that a track file cannot hold: its position "
       "(-3.84, -3.2) mm lies farther from the seed pixel's centre (-3.925, -3.2) mm than 2 "
       "columns and 1 rows reach",
       true},
      {"empty file name", [](FixtureRun&, Spoilers&) {}, "no file name given", false},
      // A slot holds a sensor's z and angle about the beam axis only.
      {"a tilted sensor",
       [](FixtureRun& r, Spoilers&) {
         r.t.s2.setTilt({0.0, 0.5});
       },
       "sensor 2 is tilted by (0, 0.5) rad about the x and y axes; a track file stores a "
       "sensor's z and angle about the beam axis only",
       true},
      {"a sensor of another type",
       [](FixtureRun& r, Spoilers&) {
         TeloSensorTypeDescription fine = fineSensorType();
         r.t.s3.setType(TeloSensorType(fine));
       },
       "sensor 3 is of type \"fine\"; a track file stores sensors of the built-in type only", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRun r;
    // Destroyed before r, while r's manager may still hold pointers into it. That is harmless
    // because the manager deletes nothing it was given.
    Spoilers spoilers;
    // An earlier run on disk, written by a manager without tracks, so that
    // no track of r has reported yet.
    TeloTrackManager earlier(r.t.sensors());
    const std::string path = r.path("run.root");
    coutOf([&] { earlier.exportToRootFile(path.c_str()); });
    // The earlier file's bytes are kept so that the test can show the refused export neither
    // truncated nor rewrote it. The check on the directory listing covers stray files beside it.
    const std::string before = bytesOf(path);
    c.spoil(r, spoilers);
    // Copied after the spoiling, so the comparison is with the list the export was given: a
    // refusal must not drop the bad entry from it.
    const std::vector<TeloTrack*> tracksBefore = r.manager.getTracks();
    const std::vector<TeloSensor*> sensorsBefore = r.manager.getSensors();
    std::string printed;
    const std::string error = errorOf([&] {
      printed = coutOf([&] { r.manager.exportToRootFile(c.named ? path.c_str() : ""); });
    });
    EXPECT_TRUE(contains(error, "exportToRootFile")) << error;
    EXPECT_TRUE(contains(error, c.reason)) << error;
    const std::string ending = "; nothing written.";
    // Compares the last characters of the message. The min matters: for a message shorter than the
    // ending the unsigned subtraction would wrap around, and substr would throw instead of letting
    // the check fail.
    EXPECT_EQ(error.substr(error.size() - std::min(error.size(), ending.size())), ending);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(bytesOf(path), before);
    EXPECT_EQ(filesIn(r.dir), std::vector<std::string>{"run.root"});
    EXPECT_EQ(r.manager.getTracks(), tracksBefore);
    EXPECT_EQ(r.manager.getSensors(), sensorsBefore);
    // Goes through the fixture's sensors, not the manager's list, which holds a null pointer in
    // one case. No residual may be recorded before the whole run has been accepted.
    for (const TeloSensor* s : r.t.sensors()) EXPECT_EQ(recordedResiduals(*s), 0.0);
    // A track marked as reported would stay silent in later exports, so a refusal must leave the
    // mark unset for a corrected run to record its residuals.
    for (const auto& track : r.tracks) EXPECT_FALSE(track->residualsReported());
  }
  TeloTrackManager manager;
  // A null name gets the same reason as the empty one in the table, even for a manager that has no
  // sensors and no tracks.
  EXPECT_TRUE(contains(errorOf([&] { manager.exportToRootFile(nullptr); }), "no file name"));
}

TEST(TeloTrackManagerExport, RefusesAFileThatCannotBeCreated) {
  FixtureRun r;
  // Two ways to fail: a parent directory that does not exist, and a target name already taken by a
  // directory.
  mkdir(r.path("aDirectory").c_str(), 0755);
  const std::vector<std::string> targets = {r.path("missing/run.root"), r.path("aDirectory")};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string error =
        errorOf([&] { coutOf([&] { r.manager.exportToRootFile(target.c_str()); }); });
    EXPECT_TRUE(contains(error, target)) << error;
    // Checked after each target. Neither attempt may create the missing parent, leave a partial
    // file beside the directory or place one inside it.
    EXPECT_EQ(filesIn(r.dir), std::vector<std::string>{"aDirectory"});
    EXPECT_TRUE(filesIn(r.path("aDirectory")).empty());
  }
}

// ------------------------------------------------------------ import pass

TEST_P(TeloRunLength, ImportRecreatesSensorsAndTracksAndPrintsItsProgress) {
  FixtureRun r(GetParam());
  const std::string path = r.exportAs("run.root");
  TeloTrackManager in;
  const std::string printed = coutOf([&] { in.recreateFromRootFile(path.c_str()); });
  Keeper keeper;
  // Ownership is taken directly after the import, before the first fatal check, so a failing
  // ASSERT does not leak the sensors and tracks.
  keeper.take(in);

  const std::vector<TeloSensor*>& sensors = in.getSensors();
  ASSERT_EQ(sensors.size(), 4u);
  std::string expected;
  for (std::size_t k = 0; k < 4; ++k) {
    const TeloSensor& original = *r.t.sensors()[k];
    EXPECT_EQ(sensors[k]->id(), original.id());
    EXPECT_EQ(sensors[k]->zPosition(), original.zPosition());
    EXPECT_EQ(sensors[k]->phi(), original.phi());
    EXPECT_EQ(sensors[k]->getAlignment(), original.getAlignment());
    // The file holds residual histograms, but the import does not load them into the new sensors:
    // these start with none.
    EXPECT_EQ(recordedResiduals(*sensors[k]), 0.0);
    expected += "Recreated sensor:\t" + textOf(*sensors[k]) + "\n";
  }
  const std::vector<TeloTrack*>& tracks = in.getTracks();
  ASSERT_EQ(tracks.size(), r.tracks.size());
  double chiXSum = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    SCOPED_TRACE(i);
    const TeloTrack& original = *r.tracks[i];
    EXPECT_EQ(tracks[i]->timeStamp(), original.timeStamp());
    // The export writes threshold 0 for a track without a fourth sensor, so for such a track 0
    // comes back, whatever the original held.
    EXPECT_EQ(tracks[i]->fourthSensorThresh(),
              original.fourthSensor() ? original.fourthSensorThresh() : 0u);
    EXPECT_EQ(tracks[i]->fourthSensor() ? tracks[i]->fourthSensor()->id() : 0u,
              original.fourthSensor() ? original.fourthSensor()->id() : 0u);
    // Hits are compared as sets of id, column and row. The sensor objects differ between the
    // original and the import, so neither their pointers nor the order of the hit maps can be
    // compared.
    std::set<std::tuple<unsigned int, int, int>> hitsIn, hitsOut;
    for (const auto& h : tracks[i]->getHits())
      hitsIn.emplace(h.first->id(), h.second.first, h.second.second);
    for (const auto& h : original.getHits())
      hitsOut.emplace(h.first->id(), h.second.first, h.second.second);
    EXPECT_EQ(hitsIn, hitsOut);
    EXPECT_EQ(tracks[i]->trackError(), std::make_pair(0.1, 0.1));
    // Imported tracks count as not yet reported, so a later export of this manager would feed the
    // recreated sensors.
    EXPECT_FALSE(tracks[i]->residualsReported());
    chiXSum += tracks[i]->chiSq(0);
  }
  EXPECT_EQ(tracks[3]->fourthSensor(), nullptr);
  std::ostringstream sum;
  // The stream formats the sum with its default six significant digits, which must match what the
  // import prints. Summing the imported tracks in list order gives the value expected after
  // "ChiXSum coming in".
  sum << chiXSum;
  expected += "Recreated sensors successfully!\nCreated branches.\nTree has " +
              std::to_string(tracks.size()) + " entries\nChiXSum coming in: " + sum.str() +
              "\nInitialised myTracks with " + std::to_string(tracks.size()) + " entries.\n";
  EXPECT_EQ(printed, expected);
  // ROOT lists the files that are open, so a null result shows that the import closed its own.
  EXPECT_EQ(gROOT->GetListOfFiles()->FindObject(path.c_str()), nullptr) << "file left open";
}

TEST(TeloTrackManagerImport, ReplacesTheListsWithoutDeletingAndKeepsTheRequiredPair) {
  FixtureRun r;
  // The pair has to be set before the export: tracks report on their first export, and a limit set
  // later could not take residuals back. Four of the six tracks span s1 to s4, hence the 4 on s2.
  r.manager.setRequiredLeftSensor(&r.t.s1);
  r.manager.setRequiredRightSensor(&r.t.s4);
  const std::string path = r.exportAs("run.root");
  EXPECT_EQ(recordedResiduals(r.t.s2), 4.0);

  Keeper keeper;
  TeloTrackManager m;
  importInto(m, path, keeper);
  // Copies of the lists, since the second import replaces what the manager's references show. The
  // keeper owns both sets by then, so the old objects are still alive and their addresses cannot
  // have been reused by new ones.
  const std::vector<TeloSensor*> firstSensors = m.getSensors();
  const std::vector<TeloTrack*> firstTracks = m.getTracks();
  importInto(m, path, keeper);
  for (TeloSensor* s : firstSensors)
    EXPECT_EQ(std::count(m.getSensors().begin(), m.getSensors().end(), s), 0);
  // The objects of the first import are still alive and usable.
  for (TeloTrack* t : firstTracks)
    for (const auto& hit : t->getHits())
      EXPECT_EQ(std::count(firstSensors.begin(), firstSensors.end(), hit.first), 1);

  // The exporting manager keeps its required pair through an import; no
  // imported track spans the old pair, so the next export feeds nothing.
  importInto(r.manager, path, keeper);
  r.exportAs("again.root");
  for (TeloSensor* s : r.manager.getSensors()) EXPECT_EQ(recordedResiduals(*s), 0.0);
  EXPECT_EQ(recordedResiduals(r.t.s2), 4.0);
}

TEST(TeloTrackManagerImport, ReExportOfAnImportGivesTheSameEntries) {
  FixtureRun r;
  const std::string original = r.exportAs("run.root");
  TeloTrackManager in;
  Keeper keeper;
  importInto(in, original, keeper);
  const std::string again = r.path("again.root");
  coutOf([&] { in.exportToRootFile(again.c_str()); });
  const auto before = entriesOf(original);
  const auto after = entriesOf(again);
  ASSERT_EQ(before.size(), after.size());
  // Collects an entry's hits without regard to their slots, looking only at the first nHits
  // elements; what lies behind them belongs to no hit.
  auto hitSet = [](const StoredEntry& e) {
    std::set<std::tuple<UInt_t, UInt_t, UInt_t>> hits;
    for (UInt_t k = 0; k < e.nHits; ++k) hits.emplace(e.sensorHit[k], e.xHit[k], e.yHit[k]);
    return hits;
  };
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    const StoredEntry& a = before[i];
    const StoredEntry& b = after[i];
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(a.sensorIds[k], b.sensorIds[k]);
      EXPECT_EQ(a.sensorZs[k], b.sensorZs[k]);
      EXPECT_EQ(a.sensorPhis[k], b.sensorPhis[k]);
      EXPECT_EQ(a.xAlign[k], b.xAlign[k]);
      EXPECT_EQ(a.yAlign[k], b.yAlign[k]);
    }
    EXPECT_EQ(a.bx, b.bx);
    EXPECT_EQ(a.fourthSensor, b.fourthSensor);
    EXPECT_EQ(a.fourthSensorThresh, b.fourthSensorThresh);
    EXPECT_EQ(a.nHits, b.nHits);
    EXPECT_EQ(hitSet(a), hitSet(b));
    // The chi-square gets a margin that grows with its size and does not vanish near zero: 2e-9
    // for a chi-square of 1, 1e-7 for 99. The residual below it gets a fixed margin of 1e-12.
    EXPECT_NEAR(a.chiX, b.chiX, 1e-9 * (1 + a.chiX));
    EXPECT_NEAR(a.residFourthX[0], b.residFourthX[0], 1e-12);
  }
}

TEST(TeloTrackManagerImport, AnUnopenableFileThrowsTheExactMessageAndChangesNothing) {
  TeloFixtureTelescope t;
  auto track = t.threeHitTrack(1, {1, 1}, {2, 2}, {3, 3});
  TeloTrackManager manager(t.sensors());
  manager.addTrack(track.get());
  const std::string missing = teloTempDir() + "/missing.root";
  // The text is compared in full, including "char*" in the signature and the newline at its end,
  // so callers that match this message keep working.
  const std::string error = errorOf([&] { manager.recreateFromRootFile(missing.c_str()); });
  EXPECT_EQ(error,
            "void TeloTrackManager::recreateFromRootFile(char*): Couldn't open root file!\n");
  EXPECT_EQ(manager.getSensors(), t.sensors());
  EXPECT_EQ(manager.getTracks(), std::vector<TeloTrack*>{track.get()});
  // A char* caller is served by the same operation.
  char name[] = "/nonexistent/telo.root";
  EXPECT_THROW(manager.recreateFromRootFile(name), TeloException);
}

}  // namespace

// ------------------------------------------------ runs of other shapes

namespace {

// The global point of each hit of a track, by sensor id.
std::map<unsigned int, TeloPoint> pointsById(const TeloTrack& t) {
  // Keyed by sensor id because an imported track refers to other sensor objects than the original,
  // so maps keyed by pointer could not be compared.
  std::map<unsigned int, TeloPoint> points;
  for (const auto& p : t.getGlobalHits()) points[p.first->id()] = p.second;
  return points;
}

// Exports the tracks over the sensors and imports them again; compares
// sensors and tracks with the originals.
void expectRoundTrip(const std::vector<TeloSensor*>& sensors,
                     const std::vector<std::unique_ptr<TeloTrack>>& tracks) {
  // Callers must keep to two conditions: at most four sensors, since a file gives back no more
  // than it has slots for, and a fourth sensor on each track, since its id is read below without a
  // check.
  TeloTrackManager out(sensors);
  for (const auto& t : tracks) out.addTrack(t.get());
  const std::string path = teloTempDir() + "/run.root";
  coutOf([&] { out.exportToRootFile(path.c_str()); });
  TeloTrackManager in;
  Keeper keeper;
  importInto(in, path, keeper);
  ASSERT_EQ(in.getSensors().size(), sensors.size());
  for (std::size_t k = 0; k < sensors.size(); ++k) {
    EXPECT_EQ(textOf(*in.getSensors()[k]), textOf(*sensors[k]));
    EXPECT_EQ(in.getSensors()[k]->zPosition(), sensors[k]->zPosition());
    EXPECT_EQ(in.getSensors()[k]->getAlignment(), sensors[k]->getAlignment());
  }
  ASSERT_EQ(in.getTracks().size(), tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    SCOPED_TRACE(i);
    const TeloTrack& back = *in.getTracks()[i];
    // The points must be equal to the last bit. That can hold because the sensors' z, angle and
    // shift return unchanged and the pixel numbers are converted in the same way.
    EXPECT_EQ(pointsById(back), pointsById(*tracks[i]));
    ASSERT_NE(back.fourthSensor(), nullptr);
    EXPECT_EQ(back.fourthSensor()->id(), tracks[i]->fourthSensor()->id());
  }
}

}  // namespace

TEST(TeloTrackManagerShapes, ARunOfThreeSensorsComesBackAsExactlyThoseSensors) {
  // The README's telescope: ids 1-3, the second turned by a quarter turn.
  TeloSensor s1(1, 0.0, {0.0, 0.0}, 0.0);
  TeloSensor s2(2, 10.0, {0.02, -0.01}, M_PI / 2);
  TeloSensor s3(3, 20.0, {0.0, 0.0}, 0.0);
  // A sensor with id 0, which an unused slot of id 0 used to shadow.
  TeloSensor zero(0, 15.0, {0.3, -0.4}, M_PI);
  struct Case {
    const char* name;
    std::vector<TeloSensor*> sensors;
  };
  // In both cases the file's fourth slot is unused. It must not come back as a sensor, and in the
  // second case it must not be mistaken for the real sensor with id 0 in the middle.
  const Case cases[] = {{"ids 1-3", {&s1, &s2, &s3}}, {"a sensor with id 0", {&s1, &zero, &s3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TeloTrack>> tracks;
    for (int i = 0; i < 3; ++i) {
      // The pixels shift a little with i: the first track hits (80, 80), (81, 85) and (82, 86),
      // the third (82, 80), (81, 83) and (82, 86), so mixed-up entries would be noticed.
      TeloHitMap hits{
          {c.sensors[0], {80 + i, 80}}, {c.sensors[1], {81, 85 - i}}, {c.sensors[2], {82, 86}}};
      // Names the third hit sensor as the fourth sensor. The track has three hits, so the rule for
      // four-hit tracks does not apply, and expectRoundTrip gets an id to compare.
      tracks.push_back(std::make_unique<TeloTrack>(42 + i, hits, c.sensors[2], 30));
    }
    expectRoundTrip(c.sensors, tracks);
  }
}

TEST(TeloTrackManagerShapes, SensorsBeyondTheFourthThatNoTrackHitsAreNotStored) {
  TeloFixtureTelescope t;
  TeloSensor s5(5, 40.0, {0.2, 0.3}, 0.1);
  std::vector<std::unique_ptr<TeloTrack>> tracks = t.run();
  std::vector<TeloSensor*> sensors = t.sensors();
  // Added last and hit by no track, so the export accepts the run. Its place and shift are lost:
  // four sensors come back while the tracks stay complete.
  sensors.push_back(&s5);
  TeloTrackManager out(sensors);
  for (const auto& track : tracks) out.addTrack(track.get());
  const std::string path = teloTempDir() + "/run.root";
  coutOf([&] { out.exportToRootFile(path.c_str()); });
  TeloTrackManager in;
  Keeper keeper;
  importInto(in, path, keeper);
  EXPECT_EQ(in.getSensors().size(), 4u);
  EXPECT_EQ(in.getTracks().size(), tracks.size());
}

namespace {

// Merges the track files into one, as ROOT's hadd does.
void merge(const std::vector<std::string>& inputs, const std::string& output) {
  // The false tells ROOT to read the inputs where they are, without first making local copies.
  // Trees of the same name are joined in the order in which the files are added, which the entry
  // numbers in the test below depend on.
  TFileMerger merger(false);
  merger.SetPrintLevel(0);
  ASSERT_TRUE(merger.OutputFile(output.c_str(), "RECREATE"));
  for (const std::string& input : inputs) ASSERT_TRUE(merger.AddFile(input.c_str(), false));
  ASSERT_TRUE(merger.Merge());
}

}  // namespace

TEST(TeloTrackManagerShapes, MergedRunsImportAsOneRunOnlyWhenTheirSensorsAgree) {
  FixtureRun first;
  const std::string a = first.exportAs("a.root");
  const std::size_t perRun = first.tracks.size();
  FixtureRun same;
  const std::string b = same.exportAs("b.root");
  FixtureRun moved;
  // Moved before the export, so each entry of c.root carries z 25 mm for sensor 3, against 20 mm
  // in the other two files.
  moved.t.s3.setZPosition(25.0);
  const std::string c = moved.exportAs("c.root");
  const std::string dir = first.dir;

  merge({a, b}, dir + "/same.root");
  TeloTrackManager in;
  Keeper keeper;
  importInto(in, dir + "/same.root", keeper);
  EXPECT_EQ(in.getTracks().size(), 2 * perRun);

  // The two agreeing runs come first, so entries 0 to 11 pass and entry 12, the first one from
  // c.root, is the one to be named. Sensor slots count from zero, so sensor 3 sits in slot 2.
  merge({a, b, c}, dir + "/moved.root");
  const std::vector<TeloTrack*> tracksBefore = in.getTracks();
  const std::string error =
      errorOf([&] { coutOf([&] { in.recreateFromRootFile((dir + "/moved.root").c_str()); }); });
  EXPECT_EQ(error, "void TeloTrackManager::recreateFromRootFile(char*): track file '" + dir +
                       "/moved.root', entry " + std::to_string(2 * perRun) +
                       ": sensor slot 2 holds sensor 3 (z 25 mm, angle 1.5708 rad, shift (0.1, "
                       "-0.2) mm), where entry 0's holds sensor 3 (z 20 mm, angle 1.5708 rad, "
                       "shift (0.1, -0.2) mm); the file joins runs of different sensor geometry, "
                       "which cannot be imported as one run; nothing imported.");
  // The tracks of the earlier, successful import must still be in place: the conflict appears late
  // in the file, after twelve good entries, and none of those may have reached the manager.
  EXPECT_EQ(in.getTracks(), tracksBefore);
}

// ------------------------------------------------------------ the clusters

namespace {

// The order counts twice: it is the order of the branches behind those of kLayout, and clustersOf
// pairs each name with the address at the same index.
const char* const kClusterBranchNames[] = {"clusterX", "clusterY", "clusterSize", "clusterColumns",
                                           "clusterRows"};

// The cluster branches of one entry as read back through ROOT.
struct StoredClusters {
  // Four elements suffice, as the export refuses tracks with more than four hits.
  Double_t x[4], y[4];
  Int_t size[4], columns[4], rows[4];
};

std::vector<StoredClusters> clustersOf(const std::string& path) {
  OpenedFile opened(path);
  std::vector<StoredClusters> entries(static_cast<std::size_t>(opened.tree->GetEntries()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    StoredClusters& c = entries[i];
    // ROOT fills only the first nHits elements. Zeroing the rest, padding included, lets whole
    // entries be compared with memcmp.
    std::memset(&c, 0, sizeof c);
    void* addresses[] = {c.x, c.y, c.size, c.columns, c.rows};
    // Each entry has its own target, so the addresses are set anew before each read. The vector
    // has its full size from the start, so its elements do not move while ROOT holds pointers into
    // them.
    for (int b = 0; b < 5; ++b) opened.tree->SetBranchAddress(kClusterBranchNames[b], addresses[b]);
    opened.tree->GetEntry(static_cast<Long64_t>(i));
  }
  // Makes the tree forget the addresses inside entries, which is handed to the caller while the
  // tree goes away on its own.
  opened.tree->ResetBranchAddresses();
  return entries;
}

std::vector<std::string> branchNamesOf(const std::string& path) {
  OpenedFile opened(path);
  std::vector<std::string> names;
  for (TObject* b : *opened.tree->GetListOfBranches()) names.push_back(b->GetName());
  return names;
}

// The pixel's centre in the sensor's own coordinates, which is where a hit without a measured
// position is taken to lie.
TeloPoint localCentreOf(const TeloSensor& s, TeloPixelHit pixel) {
  TeloPoint centre;
  s.convertHitToLocal(pixel, centre);
  return centre;
}

// The fixture's run with clusters (TeloFixtureTelescope::clusterRun).
struct ClusterRun : FixtureRun {
  ClusterRun() {
    // The base constructor has already filled the manager with plain tracks. This assignment
    // deletes them, so the manager's list dangles until it is cleared on the next line, and only
    // then may the new tracks be added.
    tracks = t.clusterRun();
    manager.getTracks().clear();
    for (auto& track : tracks) manager.addTrack(track.get());
  }
};

std::vector<std::string> withClusterBranches() {
  std::vector<std::string> names;
  for (const ExpectedBranch& b : kLayout) names.push_back(b.name);
  names.insert(names.end(), std::begin(kClusterBranchNames), std::end(kClusterBranchNames));
  return names;
}

// The hits of a track in the file's order, by sensor id.
std::vector<std::pair<TeloSensor*, TeloPixelHit>> hitsById(const TeloTrack& track) {
  // The track's map is not ordered by id, so the hits are copied and sorted. Element k then
  // belongs to slot k of the file's hit arrays.
  std::vector<std::pair<TeloSensor*, TeloPixelHit>> hits(track.getHits().begin(),
                                                         track.getHits().end());
  std::sort(hits.begin(), hits.end(),
            [](const auto& a, const auto& b) { return a.first->id() < b.first->id(); });
  return hits;
}

}  // namespace

TEST(TeloTrackManagerClusters, TheClusterBranchesHoldEveryHitsPositionAndShape) {
  ClusterRun r;
  const std::string path = r.exportAs("run.root");
  EXPECT_EQ(branchNamesOf(path), withClusterBranches());
  {
    OpenedFile opened(path);
    for (const char* name : kClusterBranchNames) {
      SCOPED_TRACE(name);
      TBranch* branch = opened.tree->GetBranch(name);
      const std::string type =
          std::string(name).find("clusterX") == 0 || std::string(name).find("clusterY") == 0 ? "D"
                                                                                             : "I";
      EXPECT_STREQ(branch->GetTitle(), (std::string(name) + "[nHits]/" + type).c_str());
      EXPECT_EQ(branch->GetBasketSize(), 32000);
      EXPECT_STREQ(opened.tree->GetLeaf(name)->GetLeafCount()->GetName(), "nHits");
    }
  }
  const std::vector<StoredEntry> entries = entriesOf(path);
  const std::vector<StoredClusters> clusters = clustersOf(path);
  ASSERT_EQ(clusters.size(), r.tracks.size());
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const auto hits = hitsById(*r.tracks[i]);
    ASSERT_EQ(entries[i].nHits, hits.size());
    for (std::size_t k = 0; k < hits.size(); ++k) {
      SCOPED_TRACE(std::to_string(i) + ", hit " + std::to_string(k));
      TeloSensor* s = hits[k].first;
      // Starts from the pixel's centre, which localPositionOf replaces if the hit has a measured
      // position. A hit without one must therefore be stored at its centre, not at zero.
      TeloPoint position = localCentreOf(*s, hits[k].second);
      r.tracks[i]->localPositionOf(s, position);
      const TeloClusterShape shape = r.tracks[i]->clusterShapeOf(s);
      EXPECT_EQ(clusters[i].x[k], position.first);
      EXPECT_EQ(clusters[i].y[k], position.second);
      EXPECT_EQ(clusters[i].size[k], static_cast<Int_t>(shape.size));
      EXPECT_EQ(clusters[i].columns[k], static_cast<Int_t>(shape.columns));
      EXPECT_EQ(clusters[i].rows[k], static_cast<Int_t>(shape.rows));
      EXPECT_EQ(entries[i].physX[k], r.tracks[i]->getGlobalHits().at(s).first);
      EXPECT_EQ(entries[i].physY[k], r.tracks[i]->getGlobalHits().at(s).second);
    }
  }
  // Hits are sorted by sensor id, so index 2 is the hit on s3, at pixel (60, 100). Its cluster
  // lies 0.075 mm below the pixel's centre in x, which shows that the file holds the measured
  // position and not the centre.
  EXPECT_EQ(clusters[2].x[2], localCentreOf(r.t.s3, {60, 100}).first - 0.075);
  EXPECT_EQ(clusters[0].size[3], 2);
}

TEST(TeloTrackManagerClusters, AReImportRestoresTheClustersAndExportsTheSameEntries) {
  ClusterRun r;
  const std::string original = r.exportAs("run.root");
  TeloTrackManager in;
  Keeper keeper;
  importInto(in, original, keeper);
  ASSERT_EQ(in.getTracks().size(), r.tracks.size());
  const std::vector<StoredEntry> stored = entriesOf(original);
  for (std::size_t i = 0; i < r.tracks.size(); ++i) {
    SCOPED_TRACE(i);
    const TeloTrack& before = *r.tracks[i];
    const TeloTrack& after = *in.getTracks()[i];
    // Maps by sensor id, since the two tracks refer to different sensor objects. They are compared
    // whole, so a hit that had no measured position before must have none afterwards either.
    std::map<unsigned int, TeloPoint> positionsBefore, positionsAfter;
    std::map<unsigned int, std::tuple<unsigned, unsigned, unsigned>> shapesBefore, shapesAfter;
    for (const auto& p : before.localPositions()) positionsBefore[p.first->id()] = p.second;
    for (const auto& p : after.localPositions()) positionsAfter[p.first->id()] = p.second;
    for (const auto& s : before.clusterShapes())
      shapesBefore[s.first->id()] = {s.second.size, s.second.columns, s.second.rows};
    for (const auto& s : after.clusterShapes())
      shapesAfter[s.first->id()] = {s.second.size, s.second.columns, s.second.rows};
    EXPECT_EQ(positionsAfter, positionsBefore);
    EXPECT_EQ(shapesAfter, shapesBefore);
    // The global points are the cluster positions, bit for bit the export's.
    const auto hits = hitsById(after);
    for (std::size_t k = 0; k < hits.size(); ++k) {
      EXPECT_EQ(after.getGlobalHits().at(hits[k].first).first, stored[i].physX[k]);
      EXPECT_EQ(after.getGlobalHits().at(hits[k].first).second, stored[i].physY[k]);
    }
  }
  const std::string again = r.path("again.root");
  coutOf([&] { in.exportToRootFile(again.c_str()); });
  EXPECT_EQ(branchNamesOf(again), withClusterBranches());
  // Stricter than the re-export test for plain runs: here each stored value, fit results included,
  // must come back with the same bits and in the same slot.
  EXPECT_TRUE(sameEntries(entriesOf(again), stored));
  const std::vector<StoredClusters> a = clustersOf(original), b = clustersOf(again);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof a[i]), 0) << i;
}

// A run of single pixels writes the file it always wrote, even where its
// hits carry their pixels' centres as measured points; and such a file, like
// every file without the cluster branches, imports tracks of pixel centres.
TEST(TeloTrackManagerClusters, ARunOfSinglePixelsWritesAndReadsTheFileWithoutClusters) {
  FixtureRun plain;
  const std::string plainPath = plain.exportAs("plain.root");
  FixtureRun centred;
  for (auto& track : centred.tracks)
    for (const auto& hit : track->getHits()) {
      // Sets what the pixel already says: its own centre as the position and a cluster of one
      // pixel. The export has to see that this adds nothing, and leave out the five cluster
      // branches.
      track->setLocalPosition(hit.first, localCentreOf(*hit.first, hit.second));
      track->setClusterShape(hit.first, {1, 1, 1});
    }
  const std::string centredPath = centred.exportAs("centred.root");
  for (const std::string& path : {plainPath, centredPath}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(branchNamesOf(path).size(), 30u);
    EXPECT_TRUE(sameEntries(entriesOf(path), entriesOf(plainPath)));
    TeloTrackManager in;
    Keeper keeper;
    importInto(in, path, keeper);
    ASSERT_EQ(in.getTracks().size(), plain.tracks.size());
    for (std::size_t i = 0; i < plain.tracks.size(); ++i) {
      const TeloTrack& track = *in.getTracks()[i];
      // Without cluster branches the import must not invent measurements: no positions and no
      // shapes, and the global points follow from the pixels alone.
      EXPECT_TRUE(track.localPositions().empty());
      EXPECT_TRUE(track.clusterShapes().empty());
      for (const auto& hit : track.getHits()) {
        TeloPoint centre;
        hit.first->convertHitToPhysical(hit.second, centre);
        EXPECT_EQ(track.getGlobalHits().at(hit.first), centre);
      }
    }
  }
}

// ------------------------------------------------ telescope track files

namespace {

// Writes tracks on the sensors into a telescope track file at path, with
// the description (none when empty).
void writeTelescopeFile(const std::string& path, const std::vector<TeloSensor*>& sensors,
                        const std::vector<TeloTrack*>& tracks,
                        const std::string& description = telescopeRunDescription()) {
  TeloTelescopeTrackWriterSettings settings;
  settings.path = path;
  settings.sensors = sensors;
  // The sensors under test are named by id, so this also works when the sensors passed in are the
  // imported ones, which are other objects with the same ids.
  settings.underTestIds = TeloTelescopeRun::underTestIds();
  settings.description = description;
  TeloTelescopeTrackWriter writer(settings);
  writer.write(tracks);
  writer.commit();
}

std::vector<TeloTrack*> pointersOf(const std::vector<std::unique_ptr<TeloTrack>>& tracks) {
  std::vector<TeloTrack*> raw;
  for (const auto& t : tracks) raw.push_back(t.get());
  return raw;
}

// Every value of every entry of a telescope track file, the numbers in
// hexadecimal, so that equal texts are equal bits.
std::vector<std::string> telescopeEntriesOf(const std::string& path) {
  TeloTelescopeTrackReaderSettings settings;
  settings.path = path;
  TeloTelescopeTrackReader reader(settings);
  std::vector<std::string> texts;
  std::vector<TeloTelescopeTrack> batch;
  // next replaces the batch and returns false when the file is exhausted, so the texts are built
  // batch by batch and end up in file order.
  while (reader.next(batch))
    for (const TeloTelescopeTrack& t : batch) {
      std::ostringstream s;
      // Printed this way a double loses no digit, whereas default formatting would hide
      // differences beyond the sixth. The separators set hits and sensors under test apart, so
      // values cannot run into each other unnoticed.
      s << std::hexfloat << t.bx << ' ' << t.threshold << ' ' << t.x0 << ' ' << t.slopeX << ' '
        << t.y0 << ' ' << t.slopeY << ' ' << t.chi2X << ' ' << t.chi2Y << ' ' << t.ndof << ' '
        << t.probX << ' ' << t.probY << ' ' << t.errorX << ' ' << t.errorY;
      for (const TeloTelescopeHit& h : t.hits)
        s << " | " << h.sensor << ' ' << h.column << ' ' << h.row << ' ' << h.x << ' ' << h.y << ' '
          << h.size << ' ' << h.columns << ' ' << h.rows;
      for (const TeloTelescopeDut& d : t.duts)
        s << " / " << d.sensor << ' ' << d.predictedX << ' ' << d.predictedY << ' ' << d.residualX
          << ' ' << d.residualY << ' ' << d.hit;
      texts.push_back(s.str());
    }
  return texts;
}

// The cluster shapes and measured points of a track's hits, by sensor id.
std::map<unsigned int,
         std::tuple<TeloPixelHit, TeloPoint, unsigned int, unsigned int, unsigned int>>
measuredHitsById(const TeloTrack& t) {
  std::map<unsigned int,
           std::tuple<TeloPixelHit, TeloPoint, unsigned int, unsigned int, unsigned int>>
      hits;
  for (const auto& hit : t.getHits()) {
    TeloPoint local;
    // A hit without a measured position is given its pixel's centre. A track read back with that
    // centre stored explicitly then equals an original that carries no position.
    if (!t.localPositionOf(hit.first, local)) hit.first->convertHitToLocal(hit.second, local);
    const TeloClusterShape shape = t.clusterShapeOf(hit.first);
    hits[hit.first->id()] = {hit.second, local, shape.size, shape.columns, shape.rows};
  }
  return hits;
}

}  // namespace

TEST(TeloTrackManagerTelescopeImport, ASixPlaneRunOfTwoSensorsUnderTestComesBackWhole) {
  // Six fine planes and two sensors under test, the second tilted; every
  // third track measured by clusters, every fifth missing sensor 8.
  const TeloTelescopeRun run;
  const auto tracks = run.tracks(40);
  const std::string dir = teloTempDir();
  const std::string path = dir + "/telescope.root";
  writeTelescopeFile(path, run.sensors(), pointersOf(tracks));

  TeloTrackManager in;
  const std::string printed = coutOf([&] { in.recreateFromRootFile(path.c_str()); });
  Keeper keeper;
  keeper.take(in);

  // The sensors of the stored description, in its order.
  std::vector<unsigned int> ids;
  std::string expected;
  for (const TeloSensor* s : in.getSensors()) {
    SCOPED_TRACE(s->id());
    ids.push_back(s->id());
    const TeloSensor& original = *run.sensor(s->id());
    EXPECT_EQ(s->zPosition(), original.zPosition());
    EXPECT_EQ(s->phi(), original.phi());
    EXPECT_EQ(s->getAlignment(), original.getAlignment());
    EXPECT_EQ(s->tilt(), original.tilt());
    EXPECT_EQ(s->type().name(), original.type().name());
    expected += "Recreated sensor:\t" + textOf(*s) + "\n";
  }
  // Eight sensors come back, more than the four slots of the other track file could hold. The
  // order is that of the stored description, which puts the two sensors under test, 7 and 8,
  // between the planes.
  EXPECT_EQ(ids, (std::vector<unsigned int>{1, 2, 3, 7, 8, 4, 5, 6}));
  expected +=
      "Recreated sensors successfully!\nCreated branches.\nTree has 40 entries\n"
      "Initialised myTracks with 40 entries.\n";
  // Compared as a whole, like the output of the other import, but this one prints no ChiXSum line.
  EXPECT_EQ(printed, expected);

  ASSERT_EQ(in.getTracks().size(), tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    SCOPED_TRACE(i);
    const TeloTrack& back = *in.getTracks()[i];
    const TeloTrack& original = *tracks[i];
    EXPECT_EQ(back.timeStamp(), original.timeStamp());
    EXPECT_EQ(back.fourthSensorThresh(), original.fourthSensorThresh());
    ASSERT_NE(back.fourthSensor(), nullptr);
    EXPECT_EQ(back.fourthSensor()->id(), 7u);
    EXPECT_EQ(back.trackError(), original.trackError());
    // Covers pixel, local position and shape of each hit. The maps must also have the same ids, so
    // a track that missed sensor 8 must come back without it.
    EXPECT_EQ(measuredHitsById(back), measuredHitsById(original));
    for (const auto& hit : back.getHits())
      EXPECT_EQ(std::count(in.getSensors().begin(), in.getSensors().end(), hit.first), 1);
  }
  // Written again from the imported run, the file holds the same entries
  // bit for bit: the same lines, chi-squares, predictions and residuals.
  const std::string again = dir + "/again.root";
  // Uses the imported sensors and tracks alone, so anything the import lost or rounded would
  // change the fitted lines or predictions in the new file.
  writeTelescopeFile(again, in.getSensors(), in.getTracks());
  const std::vector<std::string> before = telescopeEntriesOf(path);
  // Guards the next comparison: two empty lists would be equal as well.
  EXPECT_EQ(before.size(), tracks.size());
  EXPECT_EQ(telescopeEntriesOf(again), before);
  EXPECT_EQ(gROOT->GetListOfFiles()->FindObject(path.c_str()), nullptr) << "file left open";
}

namespace {

// Copies the telescope track file from into to, each entry changed by
// change (given its index), with the stored description.
void copyTelescopeFile(const std::string& from, const std::string& to,
                       const std::function<void(Long64_t, teloTelescopeTracks::Entry&)>& change) {
  using namespace teloTelescopeTracks;
  // One buffer serves both files: the source tree reads into it and the new tree fills from it, so
  // what change does in between is what gets stored. It is declared before the files and so
  // outlives both.
  auto entry = std::make_unique<Entry>();
  TFile in(from.c_str());
  TTree* source = dynamic_cast<TTree*>(in.Get(kTreeName));
  ASSERT_NE(source, nullptr);
  for (const BranchLayout& layout : kBranches)
    source->SetBranchAddress(layout.name, addressIn(*entry, layout));
  TFile out(to.c_str(), "recreate");
  // Created in the output file's directory, which owns it from then on; closing the file deletes
  // it, so there is no delete here.
  TTree* tree = new TTree(kTreeName, kTreeTitle, kSplitLevel, &out);
  for (const BranchLayout& layout : kBranches)
    tree->Branch(layout.name, addressIn(*entry, layout), layout.leafList);
  for (Long64_t i = 0; i < source->GetEntries(); ++i) {
    source->GetEntry(i);
    change(i, *entry);
    tree->Fill();
  }
  // A text read from a file is the reader's to delete.
  if (const std::unique_ptr<TObject> description{in.Get(teloStoredDescription::kObjectName)})
    out.WriteTObject(description.get(), teloStoredDescription::kObjectName);
  // Needed for the tree to be readable: filling stores baskets at most, and this call writes the
  // tree's own record that leads to them.
  out.Write();
}

}  // namespace

TEST(TeloTrackManagerTelescopeImport, RefusedFilesLeaveTheManagerAsItWas) {
  const TeloTelescopeRun run;
  const auto tracks = run.tracks(6);
  const std::string dir = teloTempDir();
  const std::string good = dir + "/good.root";
  writeTelescopeFile(good, run.sensors(), pointersOf(tracks));
  const std::string bare = dir + "/bare.root";
  writeTelescopeFile(bare, run.sensors(), pointersOf(tracks), "");
  const std::string shapeless = dir + "/shapeless.root";
  copyTelescopeFile(good, shapeless, [](Long64_t i, teloTelescopeTracks::Entry& e) {
    if (i == 4) e.hitSize[2] = 5;  // five pixels in one column and row
  });
  const std::string stranger = dir + "/stranger.root";
  // The pixel values stay valid and just the sensor id changes. The reader itself notices this
  // against the description, so the expected message starts with the reader's name and ends in
  // "nothing read".
  copyTelescopeFile(good, stranger, [](Long64_t i, teloTelescopeTracks::Entry& e) {
    if (i == 1) e.hitSensor[0] = 12;
  });
  const std::string cut = dir + "/cut.root";
  const std::string bytes = bytesOf(good);
  // Keeps the first half of the bytes, so the file starts like a ROOT file but lacks what was
  // written towards its end.
  writeBytes(cut, bytes.substr(0, bytes.size() / 2));
  const std::string import = "void TeloTrackManager::recreateFromRootFile(char*): track file '";
  const std::string reader = "TeloTelescopeTrackReader: track file '";
  // Each case pairs a file with its complete message, since errors from the manager and from the
  // reader differ in their opening and their ending.
  const struct {
    std::string path, error;
  } cases[] = {
      {bare, import + bare +
                 "': its telescope tracks (tree \"teloTelescopeTracks\") come without the "
                 "description of their telescope (\"teloTelescope\"), of which their sensors are "
                 "made; nothing imported."},
      {shapeless, import + shapeless +
                      "', entry 4: its track cannot be made (TeloTrack::setClusterShape: 5 pixels "
                      "cannot span 1 columns and 1 rows.); nothing imported."},
      {stranger, reader + stranger +
                     "', entry 1: hit 0 is on sensor 12, which the stored description does not "
                     "name; nothing read."},
      // Records that do not hold together tell no layout: the four-slot word.
      {cut, "void TeloTrackManager::recreateFromRootFile(char*): Couldn't open root file!\n"},
  };
  TeloFixtureTelescope t;
  auto track = t.threeHitTrack(1, {1, 1}, {2, 2}, {3, 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new manager with known contents for each file. The bad entries sit at index 4 and 1, so
    // earlier entries are good, and the checks below show that not even those reached the lists.
    TeloTrackManager manager(t.sensors());
    manager.addTrack(track.get());
    std::string error;
    const std::string printed =
        coutOf([&] { error = errorOf([&] { manager.recreateFromRootFile(c.path.c_str()); }); });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(manager.getSensors(), t.sensors());
    EXPECT_EQ(manager.getTracks(), std::vector<TeloTrack*>{track.get()});
  }
}
