#include <TFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TeloFixture.h"
#include "TeloSensor.h"
#include "TeloTelescopeRun.h"
#include "TeloTelescopeTrackWriter.h"
#include "TeloTestSupport.h"
#include "TeloTrack.h"
#include "TeloTrackFileEntries.h"
#include "TeloTrackManager.h"

namespace {

// What an entry tells of its track: bx, hits by sensor id, the fourth
// sensor's id (0 for none) and its threshold.
struct TrackText {
  unsigned int bx;
  std::map<unsigned int, TeloPixelHit> hits;
  unsigned int fourthSensor;
  unsigned int threshold;
  bool operator==(const TrackText& o) const {
    return bx == o.bx && hits == o.hits && fourthSensor == o.fourthSensor &&
           threshold == o.threshold;
  }
};

TrackText textOf(const TeloTrack& t) {
  TrackText text{
      t.timeStamp(), {}, t.fourthSensor() ? t.fourthSensor()->id() : 0, t.fourthSensorThresh()};
  for (const auto& hit : t.getHits()) text.hits[hit.first->id()] = hit.second;
  return text;
}

// The fixture's run repeated into a track file of some 18000 tracks, long
// enough for four reading threads, and the import of it.
class TrackFileEntriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ourDir = new std::string(teloTempDir());
    ourPath = new std::string(*ourDir + "/run.root");
    TeloFixtureTelescope t;
    const std::vector<std::unique_ptr<TeloTrack>> tracks = t.run(3000);
    TeloTrackManager writer(t.sensors());
    for (const auto& track : tracks) writer.addTrack(track.get());
    teloCoutOf([&] { writer.exportToRootFile(ourPath->c_str()); });
    writer.getTracks().clear();
    writer.getSensors().clear();
    TeloTrackManager reader;
    teloCoutOf([&] { reader.recreateFromRootFile(ourPath->c_str()); });
    ourImported = new std::vector<TrackText>;
    for (TeloTrack* track : reader.getTracks()) {
      ourImported->push_back(textOf(*track));
      delete track;
    }
    for (TeloSensor* s : reader.getSensors()) delete s;
  }
  static void TearDownTestSuite() {
    std::remove(ourPath->c_str());
    delete ourImported;
    delete ourPath;
    delete ourDir;
  }

  static std::string* ourDir;
  static std::string* ourPath;
  static std::vector<TrackText>* ourImported;
};

std::string* TrackFileEntriesTest::ourDir = nullptr;
std::string* TrackFileEntriesTest::ourPath = nullptr;
std::vector<TrackText>* TrackFileEntriesTest::ourImported = nullptr;

TEST_F(TrackFileEntriesTest, EveryThreadCountReadsEveryEntryOnceAsTheImportBuildsIt) {
  for (unsigned int threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::unique_ptr<TeloTrackFileEntries> entries;
    const std::string printed =
        teloCoutOf([&] { entries = std::make_unique<TeloTrackFileEntries>(*ourPath); });
    EXPECT_TRUE(contains(printed, "Recreated sensor:\tSensor id 1")) << printed;
    EXPECT_TRUE(contains(printed, "Tree has 18000 entries\n")) << printed;
    ASSERT_EQ(entries->size(), ourImported->size());
    std::vector<std::string> ids;
    for (const TeloSensor* s : entries->sensors()) ids.push_back(textOf(*s));
    TeloFixtureTelescope t;
    std::vector<std::string> expected;
    for (const TeloSensor* s : t.sensors()) expected.push_back(textOf(*s));
    EXPECT_EQ(ids, expected);

    // Per entry: what the track built of it tells, and the thread that read it.
    std::vector<TrackText> read(entries->size());
    std::vector<int> reader(entries->size(), -1);
    std::vector<int> visits(entries->size(), 0);
    entries->read(threads, [&](unsigned int thread, std::size_t entry, const TeloStoredTrack& v) {
      read[entry] = textOf(*entries->track(v));
      reader[entry] = static_cast<int>(thread);
      ++visits[entry];
    });
    EXPECT_EQ(visits, std::vector<int>(entries->size(), 1));
    EXPECT_TRUE(read == *ourImported);
    // Each thread reads one stretch, in the order of the threads.
    for (std::size_t e = 1; e < reader.size(); ++e)
      ASSERT_TRUE(reader[e] == reader[e - 1] || reader[e] == reader[e - 1] + 1) << e;
    EXPECT_EQ(reader.back(), static_cast<int>(threads) - 1);
  }
}

// Stretches whose length the reading threads do not divide: every entry is
// read once all the same, the last thread taking what is left.
TEST_F(TrackFileEntriesTest, StretchesThatTheThreadsDoNotDivideAreReadWhole) {
  std::unique_ptr<TeloTrackFileEntries> entries;
  teloCoutOf([&] { entries = std::make_unique<TeloTrackFileEntries>(*ourPath); });
  struct Case {
    std::size_t begin, end;
    unsigned int threads;
  };
  const Case cases[] = {{1, 18000, 4}, {0, 17999, 4}, {3, 12293, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.end - c.begin) + " entries from " + std::to_string(c.begin) +
                 " on " + std::to_string(c.threads) + " threads");
    std::vector<int> visits(entries->size(), 0);
    std::vector<int> readers(c.threads, 0);
    entries->read(c.begin, c.end, c.threads,
                  [&](unsigned int thread, std::size_t entry, const TeloStoredTrack&) {
                    ++visits[entry];
                    ++readers.at(thread);
                  });
    for (std::size_t e = 0; e < visits.size(); ++e)
      ASSERT_EQ(visits[e], e >= c.begin && e < c.end ? 1 : 0) << "entry " << e;
    for (unsigned int t = 0; t < c.threads; ++t) EXPECT_GT(readers[t], 0) << "thread " << t;
  }
}

TEST_F(TrackFileEntriesTest, TheFirstFaultInEntryOrderLeavesWhicheverThreadFindsItFirst) {
  std::unique_ptr<TeloTrackFileEntries> entries;
  teloCoutOf([&] { entries = std::make_unique<TeloTrackFileEntries>(*ourPath); });
  // Stretches of 4500 entries: a fault at the start of the fourth is met
  // long before the one at the end of the second, which a serial loop
  // meets first.
  for (const std::vector<std::size_t>& faulty :
       {std::vector<std::size_t>{13500, 8999}, std::vector<std::size_t>{8999}}) {
    std::string caught;
    try {
      entries->read(4, [&](unsigned int, std::size_t entry, const TeloStoredTrack&) {
        for (std::size_t f : faulty)
          if (entry == f) throw std::runtime_error("fault at entry " + std::to_string(entry));
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "fault at entry 8999");
  }
  // A stretch of the file only, clipped to its end.
  std::size_t first = 0, count = 0;
  entries->read(17990, 20000, 4, [&](unsigned int, std::size_t entry, const TeloStoredTrack&) {
    if (count++ == 0) first = entry;
  });
  EXPECT_EQ(first, 17990u);
  EXPECT_EQ(count, 10u);
}

}  // namespace

TEST_F(TrackFileEntriesTest, RefusedFilesLeaveNoDescriptorOpen) {
  const std::string bytes = bytesOf(*ourPath);
  std::string records = bytes;
  records[41] = static_cast<char>(records[41] ^ 0x40);  // the streamer-info record's length
  const std::string noTree = *ourDir + "/no-tree.root";
  { TFile file(noTree.c_str(), "RECREATE"); }
  const std::vector<std::pair<std::string, std::string>> files = {
      {"text.root", "this is not a track file\n"},
      {"truncated.root", bytes.substr(0, bytes.size() / 2)},
      {"records.root", records}};
  std::vector<std::string> paths{noTree};
  for (const auto& f : files) {
    paths.push_back(*ourDir + "/" + f.first);
    writeBytes(paths.back(), f.second);
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(descriptorsLeftOpen([&] {
                teloCoutOf([&] {
                  TeloTrackFileEntries entries(path);
                  entries.read(2, [](unsigned int, std::size_t, const TeloStoredTrack&) {});
                });
              }),
              0);
    std::remove(path.c_str());
  }
}

// A file of neither tree is refused in the import's words.
TEST_F(TrackFileEntriesTest, AFileOfNeitherLayoutIsRefusedInTheImportsWords) {
  const std::string neither = *ourDir + "/neither.root";
  { TFile file(neither.c_str(), "RECREATE"); }
  EXPECT_EQ(errorOf([&] { TeloTrackFileEntries entries(neither); }),
            "void TeloTrackManager::recreateFromRootFile(char*): track file '" + neither +
                "': there is no tree \"teloTracks\"; nothing imported.");
  std::remove(neither.c_str());
}

// A telescope track file of some 12300 tracks, long enough for three
// reading threads, and the import of it.
class TelescopeTrackFileEntriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ourDir = new std::string(teloTempDir());
    ourPath = new std::string(*ourDir + "/telescope.root");
    const TeloTelescopeRun run;
    const auto tracks = run.tracks(12300);
    TeloTelescopeTrackWriterSettings settings;
    settings.path = *ourPath;
    settings.sensors = run.sensors();
    settings.underTestIds = TeloTelescopeRun::underTestIds();
    settings.description = telescopeRunDescription();
    {
      TeloTelescopeTrackWriter writer(settings);
      writer.write(constPointersOf(tracks));
      writer.commit();
    }
    TeloTrackManager reader;
    teloCoutOf([&] { reader.recreateFromRootFile(ourPath->c_str()); });
    ourImported = new std::vector<TrackText>;
    for (TeloTrack* track : reader.getTracks()) {
      ourImported->push_back(textOf(*track));
      delete track;
    }
    for (TeloSensor* s : reader.getSensors()) delete s;
  }
  static void TearDownTestSuite() {
    std::remove(ourPath->c_str());
    delete ourImported;
    delete ourPath;
    delete ourDir;
  }

  static std::unique_ptr<TeloTrackFileEntries> open() {
    std::unique_ptr<TeloTrackFileEntries> entries;
    teloCoutOf([&] { entries = std::make_unique<TeloTrackFileEntries>(*ourPath); });
    return entries;
  }

  static std::string* ourDir;
  static std::string* ourPath;
  static std::vector<TrackText>* ourImported;
};

std::string* TelescopeTrackFileEntriesTest::ourDir = nullptr;
std::string* TelescopeTrackFileEntriesTest::ourPath = nullptr;
std::vector<TrackText>* TelescopeTrackFileEntriesTest::ourImported = nullptr;

// The whole file or a stretch of it, on one or three threads: every entry
// asked for is read once, by one thread per stretch in the threads' order,
// and the track made of it with its first sensor under test is the import's.
TEST_F(TelescopeTrackFileEntriesTest, EveryEntryAskedForIsReadOnceAsTheImportBuildsIt) {
  const std::unique_ptr<TeloTrackFileEntries> entries = open();
  ASSERT_TRUE(entries->isTelescope());
  ASSERT_EQ(entries->size(), 12300u);
  ASSERT_EQ(ourImported->size(), 12300u);
  std::vector<unsigned int> ids;
  for (const TeloSensor* s : entries->sensors()) ids.push_back(s->id());
  EXPECT_EQ(ids, (std::vector<unsigned int>{1, 2, 3, 7, 8, 4, 5, 6}));
  struct Case {
    std::size_t begin, end;
    unsigned int threads, readers;
  };
  const Case cases[] = {
      {0, 12300, 1, 1}, {0, 12300, 3, 3}, {5, 12290, 3, 2}, {12290, 20000, 3, 1}, {40, 40, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("entries " + std::to_string(c.begin) + " to " + std::to_string(c.end) + " on " +
                 std::to_string(c.threads) + " threads");
    std::vector<int> visits(entries->size(), 0);
    std::vector<int> reader(entries->size(), -1);
    std::vector<TrackText> read(entries->size());
    entries->readTelescope(
        c.begin, c.end, c.threads,
        [&](unsigned int thread, std::size_t entry, const TeloTelescopeTrack& v) {
          TeloSensor* underTest = nullptr;
          for (TeloSensor* s : entries->sensors())
            if (!v.duts.empty() && s->id() == v.duts.front().sensor) underTest = s;
          read[entry] = textOf(*entries->track(v, underTest));
          reader[entry] = static_cast<int>(thread);
          ++visits[entry];
        });
    const std::size_t end = std::min<std::size_t>(c.end, entries->size());
    int lastReader = -1;
    for (std::size_t e = 0; e < visits.size(); ++e) {
      const bool asked = e >= c.begin && e < end;
      ASSERT_EQ(visits[e], asked ? 1 : 0) << "entry " << e;
      if (!asked) continue;
      ASSERT_TRUE(read[e] == (*ourImported)[e]) << "entry " << e;
      ASSERT_TRUE(reader[e] == lastReader || reader[e] == lastReader + 1) << "entry " << e;
      lastReader = reader[e];
    }
    EXPECT_EQ(lastReader + 1, static_cast<int>(c.readers));
  }
}

// Stretches of 4100 entries: a fault early in the third is met long before
// the one at the end of the second, which a serial loop meets first.
TEST_F(TelescopeTrackFileEntriesTest, TheFirstFaultInEntryOrderLeavesAsFromASerialLoop) {
  const std::unique_ptr<TeloTrackFileEntries> entries = open();
  for (const std::vector<std::size_t>& faulty :
       {std::vector<std::size_t>{8300, 8199}, std::vector<std::size_t>{8199}}) {
    std::string caught;
    try {
      entries->readTelescope(3, [&](unsigned int, std::size_t entry, const TeloTelescopeTrack&) {
        for (std::size_t f : faulty)
          if (entry == f) throw std::runtime_error("fault at entry " + std::to_string(entry));
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "fault at entry 8199");
  }
}

// Each layout's reading refuses the other's file, naming its layout, and
// reads nothing.
TEST_F(TelescopeTrackFileEntriesTest, EachLayoutsReadingRefusesTheOthersFile) {
  const std::unique_ptr<TeloTrackFileEntries> telescope = open();
  TeloFixtureTelescope t;
  const std::vector<std::unique_ptr<TeloTrack>> tracks = t.run(2);
  TeloTrackManager writer(t.sensors());
  for (const auto& track : tracks) writer.addTrack(track.get());
  const std::string fourSlotPath = *ourDir + "/four-slot.root";
  teloCoutOf([&] { writer.exportToRootFile(fourSlotPath.c_str()); });
  writer.getTracks().clear();
  writer.getSensors().clear();
  std::unique_ptr<TeloTrackFileEntries> fourSlot;
  teloCoutOf([&] { fourSlot = std::make_unique<TeloTrackFileEntries>(fourSlotPath); });
  EXPECT_FALSE(fourSlot->isTelescope());
  int visits = 0;
  EXPECT_EQ(errorOf([&] {
              telescope->read(1,
                              [&](unsigned int, std::size_t, const TeloStoredTrack&) { ++visits; });
            }),
            "TeloTrackFileEntries::read: track file '" + *ourPath +
                "' holds telescope tracks (tree \"teloTelescopeTracks\"), whose entries "
                "readTelescope reads; nothing read.");
  EXPECT_EQ(errorOf([&] {
              fourSlot->readTelescope(
                  1, [&](unsigned int, std::size_t, const TeloTelescopeTrack&) { ++visits; });
            }),
            "TeloTrackFileEntries::readTelescope: track file '" + fourSlotPath +
                "' holds four-slot tracks (tree \"teloTracks\"), whose entries read reads; "
                "nothing read.");
  EXPECT_EQ(visits, 0);
  std::remove(fourSlotPath.c_str());
}

// Where the file stores the hits' clusters, every stored entry carries them
// (on every reading thread), and the track built of it is the import's, with
// its measured points; a file without them gives no cluster arrays.
TEST(TeloTrackFileEntriesClusters, TheStoredEntriesCarryTheClustersWhereTheFileHasThem) {
  const std::string dir = teloTempDir();
  TeloFixtureTelescope t;
  const std::vector<std::unique_ptr<TeloTrack>> tracks = t.run(1500);  // two reading threads
  TeloTrackManager writer(t.sensors());
  for (const auto& track : tracks) writer.addTrack(track.get());
  const std::string plain = dir + "/plain.root";
  teloCoutOf([&] { writer.exportToRootFile(plain.c_str()); });
  // The first entry, and the last, far from it on another thread.
  const auto measuredOf = [](TeloTrack& track, TeloSensor& s, TeloClusterShape shape) {
    TeloPoint centre;
    s.convertHitToLocal(track.getHits().at(&s), centre);
    track.setLocalPosition(&s, {centre.first + 0.01, centre.second - 0.02});
    track.setClusterShape(&s, shape);
    return std::array<double, 5>{{centre.first + 0.01, centre.second - 0.02, double(shape.size),
                                  double(shape.columns), double(shape.rows)}};
  };
  const std::array<double, 5> first = measuredOf(*tracks.front(), t.s2, {3, 2, 2});
  const std::array<double, 5> last = measuredOf(*tracks.back(), t.s1, {2, 1, 2});
  const std::string clustered = dir + "/clustered.root";
  teloCoutOf([&] { writer.exportToRootFile(clustered.c_str()); });

  for (const std::string& path : {plain, clustered}) {
    SCOPED_TRACE(path);
    std::unique_ptr<TeloTrackFileEntries> entries;
    teloCoutOf([&] { entries = std::make_unique<TeloTrackFileEntries>(path); });
    ASSERT_EQ(entries->size(), tracks.size());
    std::vector<std::vector<std::array<double, 5>>> seen(entries->size());
    std::vector<int> withArrays(entries->size(), -1);
    entries->read(2, [&](unsigned int, std::size_t entry, const TeloStoredTrack& v) {
      withArrays[entry] = v.clusterX ? 1 : 0;
      if (!v.clusterX) return;
      for (unsigned int k = 0; k < v.nHits; ++k)
        seen[entry].push_back({{v.clusterX[k], v.clusterY[k], double(v.clusterSize[k]),
                                double(v.clusterColumns[k]), double(v.clusterRows[k])}});
      if (entry == 0 || entry + 1 == entries->size()) {
        const std::unique_ptr<TeloTrack> track = entries->track(v);
        EXPECT_EQ(track->localPositions().size(), 1u);
        EXPECT_EQ(track->clusterShapes().size(), 1u);
      }
    });
    const bool expected = path == clustered;
    EXPECT_EQ(std::count(withArrays.begin(), withArrays.end(), expected ? 1 : 0),
              static_cast<long>(tracks.size()));
    if (!expected) continue;
    // Entry 0 holds hits on sensors 1-4, the second one measured by its cluster.
    ASSERT_EQ(seen[0].size(), 4u);
    EXPECT_EQ(seen[0][1], first);
    TeloPoint firstCentre;
    t.s1.convertHitToLocal(tracks[0]->getHits().at(&t.s1), firstCentre);
    EXPECT_EQ(seen[0][0],
              (std::array<double, 5>{{firstCentre.first, firstCentre.second, 1, 1, 1}}));
    EXPECT_EQ(seen.back()[0], last);
  }
}

// A stored entry that the import refuses, late in the second of three
// stretches, leaves in the import's words even when a fault early in the
// third is met first, after every entry before it was visited.
TEST(TeloTelescopeTrackFileEntriesRefusal, ARefusedLaterEntryLeavesAsFromASerialLoop) {
  const std::string dir = teloTempDir();
  const std::string path = dir + "/refused.root";
  const TeloTelescopeRun run;
  std::vector<std::unique_ptr<TeloTrack>> tracks = run.tracks(12300);
  // Only entry 8000 keeps its hit on sensor 6, which the stored description
  // leaves out.
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (i == 8000) continue;
    TeloHitMap hits = tracks[i]->getHits();
    hits.erase(run.sensor(6));
    tracks[i]->setHits(std::move(hits));
  }
  std::string description = telescopeRunDescription();
  description.erase(description.find("[[sensor]]\nid = 6"));
  TeloTelescopeTrackWriterSettings settings;
  settings.path = path;
  settings.sensors = run.sensors();
  settings.underTestIds = TeloTelescopeRun::underTestIds();
  settings.description = description;
  {
    TeloTelescopeTrackWriter writer(settings);
    writer.write(constPointersOf(tracks));
    writer.commit();
  }
  const std::string imported = errorOf([&] {
    TeloTrackManager manager;
    teloCoutOf([&] { manager.recreateFromRootFile(path.c_str()); });
  });
  EXPECT_TRUE(contains(imported, "entry 8000")) << imported;
  std::unique_ptr<TeloTrackFileEntries> entries;
  teloCoutOf([&] { entries = std::make_unique<TeloTrackFileEntries>(path); });
  std::vector<int> visits(entries->size(), 0);
  const std::string read = errorOf([&] {
    entries->readTelescope(3, [&](unsigned int, std::size_t entry, const TeloTelescopeTrack&) {
      if (entry == 8300) throw std::runtime_error("fault at entry 8300");
      ++visits[entry];
    });
  });
  EXPECT_EQ(read, imported);
  for (std::size_t e = 0; e < 8000; ++e) ASSERT_EQ(visits[e], 1) << "entry " << e;
  EXPECT_EQ(visits[8000], 0);
  std::filesystem::remove_all(dir);
}
