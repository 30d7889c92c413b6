// The streaming writer and reader of the track file against the manager's
// export and import of the same runs: the same file, the same tracks and the
// same refusals, batch by batch and on several threads.

#include <TFile.h>
#include <TH2F.h>
#include <TKey.h>
#include <TList.h>
#include <TROOT.h>
#include <TTree.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloSensor.h"
#include "TeloTestSupport.h"
#include "TeloTrack.h"
#include "TeloTrackFileStreamReader.h"
#include "TeloTrackFileStreamWriter.h"
#include "TeloTrackManager.h"
#include "ToString.h"

namespace {

std::vector<TeloTrack*> pointersOf(const std::vector<std::unique_ptr<TeloTrack>>& tracks) {
  std::vector<TeloTrack*> raw;
  for (const auto& t : tracks) raw.push_back(t.get());
  return raw;
}

// The names of the files in a directory.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// What a track file holds, read through ROOT: its keys (name and class),
// the tree's branches with their leaf lists, every entry's bytes as read
// back, and the contents of every residual histogram.
std::string contentsOf(const std::string& path) {
  std::ostringstream text;
  text << std::setprecision(17);
  {
    OpenedFile opened(path);
    for (TObject* k : *opened.file->GetListOfKeys()) {
      TKey* key = static_cast<TKey*>(k);
      text << "key " << key->GetName() << " " << key->GetClassName() << "\n";
      if (std::string(key->GetClassName()) == "TH2F") {
        std::unique_ptr<TH2F> h(key->ReadObject<TH2F>());
        h->SetDirectory(nullptr);
        text << " entries " << h->GetEntries() << " bins";
        for (Int_t bin = 0; bin < h->GetNcells(); ++bin)
          if (h->GetBinContent(bin) != 0) text << " " << bin << ":" << h->GetBinContent(bin);
        text << "\n";
      }
    }
    for (TObject* b : *opened.tree->GetListOfBranches())
      text << "branch " << b->GetName() << " " << b->GetTitle() << "\n";
  }
  for (const StoredEntry& e : entriesOf(path)) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&e);
    for (std::size_t i = 0; i < sizeof e; ++i) text << std::hex << int(bytes[i]);
    text << std::dec << "\n";
  }
  return text.str();
}

// A track as the import gives it: bx, fourth sensor, threshold, hits by
// sensor id, and its fitted lines.
std::string trackText(const TeloTrack& t) {
  std::ostringstream text;
  text << std::setprecision(17) << t.timeStamp() << " "
       << (t.fourthSensor() ? static_cast<long>(t.fourthSensor()->id()) : -1L) << " "
       << t.fourthSensorThresh();
  std::vector<std::string> hits;
  for (const auto& hit : t.getHits())
    hits.push_back(toString(hit.first->id()) + ":" + toString(hit.second.first) + "," +
                   toString(hit.second.second));
  std::sort(hits.begin(), hits.end());
  for (const std::string& h : hits) text << " " << h;
  for (unsigned int d : {0u, 1u})
    text << " " << t.fitParameters(d).first << " " << t.fitParameters(d).second << " "
         << t.chiSq(d);
  return text.str();
}

std::string sensorText(const TeloSensor& s) {
  std::ostringstream text;
  text << std::setprecision(17) << s.id() << " " << s.zPosition() << " " << s.phi() << " "
       << s.getAlignment().first << " " << s.getAlignment().second;
  return text.str();
}

// The run of the manager's import of path: sensors, then tracks.
std::vector<std::string> importedByManager(const std::string& path) {
  TeloTrackManager manager;
  teloCoutOf([&] { manager.recreateFromRootFile(path.c_str()); });
  std::vector<std::string> run;
  for (TeloSensor* s : manager.getSensors()) run.push_back(sensorText(*s));
  for (TeloTrack* t : manager.getTracks()) run.push_back(trackText(*t));
  for (TeloTrack* t : manager.getTracks()) delete t;
  for (TeloSensor* s : manager.getSensors()) delete s;
  return run;
}

// The same through the streaming reader, in batches of batchSize.
std::vector<std::string> importedByStream(const std::string& path, std::size_t batchSize,
                                          unsigned int threads = 1) {
  TeloTrackFileStreamReaderSettings settings;
  settings.path = path;
  settings.batchSize = batchSize;
  settings.threads = threads;
  TeloTrackFileStreamReader reader(settings);
  std::vector<std::string> run;
  for (TeloSensor* s : reader.sensors()) run.push_back(sensorText(*s));
  std::vector<std::unique_ptr<TeloTrack>> batch;
  while (reader.next(batch)) {
    EXPECT_LE(batch.size(), batchSize);
    EXPECT_FALSE(batch.empty());
    for (const auto& t : batch) run.push_back(trackText(*t));
  }
  EXPECT_TRUE(batch.empty());
  EXPECT_FALSE(reader.next(batch));
  EXPECT_EQ(run.size(), reader.sensors().size() + reader.entries());
  return run;
}

// A run to write: a telescope of its own (the export changes its sensors'
// residuals) and its tracks.
struct StreamRun {
  TeloFixtureTelescope telescope;
  TeloSensor fifth{5, 40.0, {0.0, 0.0}, 0.0};
  std::vector<std::unique_ptr<TeloTrack>> tracks;
  std::vector<TeloSensor*> sensors;
  bool requiredPair = false;
  bool clusterBranches = false;
};

// How a case builds its run.
struct RunCase {
  const char* name;
  std::size_t copies;                      // of the fixture's small run of six tracks
  std::size_t sensorCount;                 // of the fixture's four, and a fifth beyond them
  bool requiredPair;                       // sensors 1 and 3 required for the residuals
  std::function<void(StreamRun&)> change;  // made to the tracks, or empty
};

std::unique_ptr<StreamRun> makeRun(const RunCase& c) {
  auto run = std::make_unique<StreamRun>();
  run->tracks = run->telescope.run(c.copies);
  std::vector<TeloSensor*> all = run->telescope.sensors();
  all.push_back(&run->fifth);
  run->sensors.assign(all.begin(), all.begin() + static_cast<long>(c.sensorCount));
  run->requiredPair = c.requiredPair;
  if (c.change) c.change(*run);
  return run;
}

std::string exportByManager(StreamRun& run, const std::string& path) {
  TeloTrackManager manager(run.sensors);
  for (const auto& t : run.tracks) manager.getTracks().push_back(t.get());  // nulls included
  if (run.requiredPair) {
    manager.setRequiredLeftSensor(&run.telescope.s1);
    manager.setRequiredRightSensor(&run.telescope.s3);
  }
  std::string error;
  teloCoutOf([&] {
    try {
      manager.exportToRootFile(path.c_str());
    } catch (const TeloException& e) {
      error = e.what();
    }
  });
  return error;
}

TeloTrackFileStreamWriterSettings settingsOf(StreamRun& run, const std::string& path,
                                             unsigned int threads = 1) {
  TeloTrackFileStreamWriterSettings settings;
  settings.path = path;
  settings.sensors = run.sensors;
  if (run.requiredPair) {
    settings.requiredLeft = &run.telescope.s1;
    settings.requiredRight = &run.telescope.s3;
  }
  settings.threads = threads;
  settings.clusterBranches = run.clusterBranches;
  return settings;
}

// Streams the run track by track (batchOf 0) or in batches of batchOf
// tracks; the refusal's text, or empty.
std::string exportByStream(StreamRun& run, const std::string& path, std::size_t batchOf = 0,
                           unsigned int threads = 1) {
  try {
    TeloTrackFileStreamWriter writer(settingsOf(run, path, threads));
    if (batchOf == 0) {
      for (const auto& t : run.tracks) writer.write(*t);
    } else {
      const std::vector<TeloTrack*> all = pointersOf(run.tracks);
      for (std::size_t i = 0; i < all.size(); i += batchOf)
        writer.write(std::vector<TeloTrack*>(
            all.begin() + static_cast<long>(i),
            all.begin() + static_cast<long>(std::min(all.size(), i + batchOf))));
    }
    EXPECT_EQ(writer.written(), run.tracks.size());
    writer.commit();
  } catch (const TeloException& e) {
    return e.what();
  }
  return std::string();
}

// Every track's hit on sensor 2 measured with its pixel and the next one in
// x: a cluster of two pixels at their border.
void givePairClusters(StreamRun& r) {
  for (auto& t : r.tracks) {
    TeloSensor* s2 = &r.telescope.s2;
    const auto hit = t->getHits().find(s2);
    if (hit == t->getHits().end()) continue;
    TeloPoint centre;
    s2->convertHitToLocal(hit->second, centre);
    t->setLocalPosition(s2, {centre.first + 0.025, centre.second});
    t->setClusterShape(s2, {2, 2, 1});
  }
}

const std::vector<RunCase> kRuns = {
    {"small run", 1, 4, false, nullptr},
    {"more than a batch and a cluster", 2000, 4, false, nullptr},
    {"three sensors, slot 3 unused", 3, 3, false,
     [](StreamRun& r) {
       for (auto& t : r.tracks) {
         TeloHitMap hits = t->getHits();
         hits.erase(&r.telescope.s4);
         t = std::make_unique<TeloTrack>(t->timeStamp(), hits, nullptr, 0);
       }
     }},
    {"a fifth sensor without a slot", 4, 5, false, nullptr},
    {"a required pair", 5, 4, true, nullptr},
    {"clusters of two pixels on sensor 2", 3, 4, false,
     [](StreamRun& r) {
       r.clusterBranches = true;
       givePairClusters(r);
     }},
};

TEST(TeloTrackFileStream, WritesTheExportsFileAndReadsTheImportsRun) {
  for (const RunCase& c : kRuns) {
    SCOPED_TRACE(c.name);
    const std::string dir = teloTempDir();
    const std::string exported = dir + "/exported.root", streamed = dir + "/streamed.root",
                      batched = dir + "/batched.root";
    std::unique_ptr<StreamRun> forManager = makeRun(c), forStream = makeRun(c),
                               forBatches = makeRun(c);
    ASSERT_EQ(exportByManager(*forManager, exported), "");
    ASSERT_EQ(exportByStream(*forStream, streamed), "");
    ASSERT_EQ(exportByStream(*forBatches, batched, 1000), "");
    const std::string expected = contentsOf(exported);
    EXPECT_EQ(contentsOf(streamed), expected);
    EXPECT_EQ(contentsOf(batched), expected);
    // The residuals the sensors were told are the same too.
    for (std::size_t i = 0; i < forManager->sensors.size(); ++i) {
      TH2F a, b;
      forManager->sensors[i]->getResidualXYPlot(a);
      forStream->sensors[i]->getResidualXYPlot(b);
      EXPECT_EQ(a.GetEntries(), b.GetEntries());
    }
    EXPECT_EQ(filesIn(dir),
              (std::vector<std::string>{"batched.root", "exported.root", "streamed.root"}));

    const std::vector<std::string> imported = importedByManager(exported);
    for (std::size_t batchSize :
         {std::size_t{1}, std::size_t{7}, std::size_t{1024}, std::size_t{1000000}})
      EXPECT_EQ(importedByStream(streamed, batchSize), imported) << "batch " << batchSize;
  }
}

// A track that the export refuses, put at a place of the run.
struct RefusalCase {
  const char* name;
  std::size_t at;  // index in the run of 12000 tracks
  std::size_t sensorCount;
  std::function<std::unique_ptr<TeloTrack>(StreamRun&)> track;  // null for a null track
};

TEST(TeloTrackFileStream, ARefusedTrackWritesNothingWhereverItComes) {
  const std::vector<RefusalCase> cases = {
      {"a fifth hit, first", 0, 5,
       [](StreamRun& r) {
         TeloHitMap hits{{&r.telescope.s1, {1, 1}},
                         {&r.telescope.s2, {1, 1}},
                         {&r.telescope.s3, {1, 1}},
                         {&r.telescope.s4, {1, 1}},
                         {&r.fifth, {1, 1}}};
         return std::make_unique<TeloTrack>(7, hits, &r.telescope.s4, 20);
       }},
      {"a sensor without a slot, in a later batch", 11000, 5,
       [](StreamRun& r) {
         TeloHitMap hits{{&r.telescope.s1, {1, 1}}, {&r.telescope.s2, {1, 1}}, {&r.fifth, {1, 1}}};
         return std::make_unique<TeloTrack>(9, hits, nullptr, 0);
       }},
      {"a sensor not of the run, in a later batch", 10500, 4,
       [](StreamRun& r) {
         TeloHitMap hits{{&r.telescope.s1, {1, 1}}, {&r.telescope.s2, {1, 1}}, {&r.fifth, {1, 1}}};
         return std::make_unique<TeloTrack>(9, hits, nullptr, 0);
       }},
      {"no hits, last", 11999, 4,
       [](StreamRun&) { return std::make_unique<TeloTrack>(3, TeloHitMap{}, nullptr, 0); }},
      {"a null track", 5000, 4, nullptr},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunCase runCase{c.name, 2000, c.sensorCount, false, [&c](StreamRun& r) {
                            if (c.track)
                              r.tracks[c.at] = c.track(r);
                            else
                              r.tracks[c.at].reset();
                          }};
    const std::string dir = teloTempDir();
    const std::string path = dir + "/old.root";
    writeBytes(path, "an old file");
    std::unique_ptr<StreamRun> forManager = makeRun(runCase), forStream = makeRun(runCase),
                               forBatches = makeRun(runCase);
    const std::string expected = exportByManager(*forManager, path);
    ASSERT_TRUE(contains(expected, "track " + toString(c.at) + " ")) << expected;
    std::string streamedError;
    try {
      TeloTrackFileStreamWriter writer(settingsOf(*forStream, path));
      for (const auto& t : forStream->tracks) {
        if (t)
          writer.write(*t);
        else
          writer.write(std::vector<TeloTrack*>{nullptr});
      }
      writer.commit();
    } catch (const TeloException& e) {
      streamedError = e.what();
    }
    EXPECT_EQ(streamedError, expected);
    EXPECT_EQ(exportByStream(*forBatches, path, 3000), expected);
    EXPECT_EQ(bytesOf(path), "an old file");
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"old.root"});
  }
}

// A writer opened without the cluster branches refuses a track with a
// cluster of several pixels rather than lose its position.
TEST(TeloTrackFileStream, AClusterWithoutClusterBranchesIsRefused) {
  const std::string dir = teloTempDir();
  std::unique_ptr<StreamRun> run = makeRun({"clusters", 1, 4, false, givePairClusters});
  EXPECT_EQ(exportByStream(*run, dir + "/streamed.root"),
            "void TeloTrackManager::exportToRootFile(const char*): track 0 (bx 100) has a cluster "
            "of several pixels, and the file was opened without cluster branches; nothing "
            "written.");
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{});
}

TEST(TeloTrackFileStream, AWriterLeftUncommittedOrRefusedChangesNothing) {
  const std::string dir = teloTempDir();
  const std::string path = dir + "/old.root";
  writeBytes(path, "an old file");
  std::unique_ptr<StreamRun> run = makeRun(kRuns[1]);
  {
    TeloTrackFileStreamWriter writer(settingsOf(*run, path));
    for (const auto& t : run->tracks) writer.write(*t);
    EXPECT_EQ(writer.written(), run->tracks.size());
  }
  EXPECT_EQ(bytesOf(path), "an old file");
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"old.root"});

  TeloTrackFileStreamWriter refused(settingsOf(*run, path));
  TeloTrack empty(1, TeloHitMap{}, nullptr, 0);
  EXPECT_THROW(refused.write(empty), TeloException);
  EXPECT_EQ(teloErrorOf([&] { refused.write(*run->tracks[0]); }),
            "void TeloTrackManager::exportToRootFile(const char*): the track file was committed "
            "or refused already; nothing written.");
  EXPECT_THROW(refused.commit(), TeloException);
  EXPECT_EQ(bytesOf(path), "an old file");
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"old.root"});

  for (const std::string& bad : {std::string(), dir}) {
    TeloTrackManager manager(run->sensors);
    const std::string expected = teloErrorOf([&] { manager.exportToRootFile(bad.c_str()); });
    EXPECT_EQ(teloErrorOf([&] { TeloTrackFileStreamWriter w(settingsOf(*run, bad)); }), expected);
  }
}

TEST(TeloTrackFileStream, TheReaderRefusesAsTheImport) {
  const std::string dir = teloTempDir();
  std::unique_ptr<StreamRun> run = makeRun(kRuns[1]);
  const std::string valid = dir + "/valid.root";
  ASSERT_EQ(exportByStream(*run, valid), "");
  // The same file with one entry of a later batch on a pixel no sensor has.
  const std::string damaged = dir + "/damaged.root";
  {
    std::vector<StoredEntry> entries = entriesOf(valid);
    entries[9000].xHit[1] = 500;
    TFile file(damaged.c_str(), "recreate");
    TTree tree("teloTracks", "Telo Tracks");
    StoredEntry e{};
    for (const ExpectedBranch& b : kLayout) tree.Branch(b.name, b.address(e), b.leafList);
    for (const StoredEntry& stored : entries) {
      e = stored;
      tree.Fill();
    }
    file.Write();
  }
  const auto streamError = [](const std::string& path) {
    return teloErrorOf([&] {
      TeloTrackFileStreamReader reader({path, 1000, 1});
      std::vector<std::unique_ptr<TeloTrack>> batch;
      std::size_t read = 0;
      try {
        while (reader.next(batch)) read += batch.size();
      } catch (...) {
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(read, 9000u);
        EXPECT_THROW(reader.next(batch), TeloException);
        throw;
      }
    });
  };
  const auto importError = [](const std::string& path) {
    TeloTrackManager manager;
    return teloErrorOf([&] { teloCoutOf([&] { manager.recreateFromRootFile(path.c_str()); }); });
  };
  EXPECT_EQ(streamError(damaged), importError(damaged));
  EXPECT_TRUE(contains(importError(damaged), "entry 9000: hit 1 is on pixel (500,"))
      << importError(damaged);
  const std::string text = dir + "/text.root";
  writeBytes(text, "not a ROOT file");
  for (const std::string& bad : {dir + "/missing.root", text}) {
    const std::string expected = importError(bad);
    EXPECT_EQ(teloErrorOf([&] { TeloTrackFileStreamReader r({bad, 10, 1}); }), expected);
  }
  EXPECT_EQ(teloErrorOf([&] {
              TeloTrackFileStreamReader r({valid, 0, 1});
            }),
            "void TeloTrackManager::recreateFromRootFile(char*): track file '" + valid +
                "': a batch of 0 tracks was asked for; nothing imported.");
}

TEST(TeloTrackFileStream, FilesWrittenAndReadOnAllCoresHoldTheSameRun) {
  const std::string dir = teloTempDir();
  const std::string single = dir + "/single.root", parallel = dir + "/parallel.root";
  std::unique_ptr<StreamRun> forSingle = makeRun(kRuns[1]), forParallel = makeRun(kRuns[1]);
  // 12000 tracks: more than one cluster of the tree.
  ASSERT_EQ(exportByStream(*forSingle, single, 0, 1), "");
  ASSERT_EQ(exportByStream(*forParallel, parallel, 0, 0), "");
  EXPECT_FALSE(ROOT::IsImplicitMTEnabled());  // the writer enabled it for its lifetime only
  EXPECT_EQ(contentsOf(parallel), contentsOf(single));
  const std::vector<std::string> imported = importedByManager(single);
  EXPECT_EQ(importedByStream(parallel, 1024, 0), imported);
  EXPECT_EQ(importedByStream(single, 5000, 4), imported);
  EXPECT_FALSE(ROOT::IsImplicitMTEnabled());
}

// Entries as a tree of the track file's layout, its baskets flushed every
// clusterEntries entries (0: ROOT's default).
void writeEntries(const std::string& path, const std::vector<StoredEntry>& entries,
                  Long64_t clusterEntries) {
  TFile file(path.c_str(), "recreate");
  TTree tree("teloTracks", "Telo Tracks");
  if (clusterEntries > 0) tree.SetAutoFlush(clusterEntries);
  StoredEntry e{};
  for (const ExpectedBranch& b : kLayout) tree.Branch(b.name, b.address(e), b.leafList);
  for (const StoredEntry& stored : entries) {
    e = stored;
    tree.Fill();
  }
  file.Write();
}

// The refusal's text of reading path in batches of batchSize on threads,
// with the tracks given before it in read.
std::string streamRefusal(const std::string& path, std::size_t batchSize, unsigned int threads,
                          std::size_t& read) {
  read = 0;
  return teloErrorOf([&] {
    TeloTrackFileStreamReader reader({path, batchSize, threads});
    std::vector<std::unique_ptr<TeloTrack>> batch;
    while (reader.next(batch)) read += batch.size();
  });
}

// Runs of some clusters of 10^4 entries, which the reader shares among its
// threads, one cluster at a time: the tracks come in file order across the
// clusters and batches, and a damaged entry is refused as the import
// refuses it, also when an entry of a later cluster is damaged too.
TEST(TeloTrackFileStream, ReadsOnSeveralThreadsInFileOrder) {
  const std::string dir = teloTempDir();
  const std::string valid = dir + "/valid.root";
  std::unique_ptr<StreamRun> run = makeRun({"five clusters", 7500, 4, false, nullptr});
  ASSERT_EQ(exportByStream(*run, valid, 4096), "");
  const std::vector<std::string> imported = importedByManager(valid);
  ASSERT_EQ(imported.size(), 4u + 45000u);
  for (unsigned int threads : {0u, 3u})
    for (std::size_t batchSize : {std::size_t{1024}, std::size_t{10000}, std::size_t{1000000}})
      EXPECT_EQ(importedByStream(valid, batchSize, threads), imported)
          << threads << " threads, batch " << batchSize;
  EXPECT_FALSE(ROOT::IsImplicitMTEnabled());

  const auto importError = [](const std::string& path) {
    TeloTrackManager manager;
    return teloErrorOf([&] { teloCoutOf([&] { manager.recreateFromRootFile(path.c_str()); }); });
  };
  // Clusters of 5000: the refused entry 23456 lies in the fifth, another
  // one in the eighth.
  std::vector<StoredEntry> entries = entriesOf(valid);
  entries[23456].xHit[0] = 500;
  entries[38000].nHits = 0;
  const std::string damaged = dir + "/damaged.root";
  writeEntries(damaged, entries, 5000);
  const std::string expected = importError(damaged);
  EXPECT_TRUE(contains(expected, "entry 23456: hit 0 is on pixel (500,")) << expected;
  for (unsigned int threads : {0u, 4u, 1u}) {
    std::size_t read = 0;
    EXPECT_EQ(streamRefusal(damaged, 1000, threads, read), expected) << threads << " threads";
    EXPECT_EQ(read, 23000u) << threads << " threads";
  }
  // A damaged first entry of a later cluster.
  entries = entriesOf(valid);
  entries[30000].yHit[1] = 168;
  writeEntries(damaged, entries, 5000);
  std::size_t read = 0;
  EXPECT_EQ(streamRefusal(damaged, 1024, 0, read), importError(damaged));
  EXPECT_EQ(read, 29 * 1024u);
  EXPECT_FALSE(ROOT::IsImplicitMTEnabled());
}

}  // namespace
