// The import of hostile track files: every file that a valid run could turn
// into by a fault of its writer, its disk or its copy is refused with a
// TeloException naming the file, and the manager is left as it was.
#include "TeloMemoryCheckers.h"
#ifdef TELO_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

#include <TDirectory.h>
#include <TFile.h>
#include <TH1F.h>
#include <TLeaf.h>
#include <TNamed.h>
#include <TROOT.h>
#include <TTree.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloSensor.h"
#include "TeloTestSupport.h"
#include "TeloTrack.h"
#include "TeloTrackFileCheck.h"
#include "TeloTrackFileEntries.h"
#include "TeloTrackManager.h"

namespace {

const std::string kOpenFailure =
    "void TeloTrackManager::recreateFromRootFile(char*): Couldn't open root file!\n";
const char* const kImportPrefix =
    "void TeloTrackManager::recreateFromRootFile(char*): track file '";
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kRunLength = 300;
constexpr std::size_t kCapacity = 1024;  // values a bare branch buffer holds

// ------------------------------------------------------- the bare writer

// One track of the bare run: bunch crossing, fourth sensor id, threshold
// and its hits as (sensor id, column, row).
struct BareTrack {
  double bx, fourthSensor, threshold;
  std::vector<std::array<double, 3>> hits;
};

struct BareRun;

// A branch of the bare run: name, leaf list and the values of an entry.
struct BareColumn {
  std::string name;
  std::string leafList;
  std::function<std::vector<double>(const BareRun&, std::size_t entry)> values;
};

// A run as plain values, written by plain ROOT code: by default a valid
// track file of kRunLength tracks; each hostile variant changes one thing.
struct BareRun {
  std::string treeName = "teloTracks";
  std::array<double, 4> ids{{1, 2, 3, 4}};
  std::array<double, 4> zs{{0, 10, 20, 30}};
  std::array<double, 4> phis{{0, 0, M_PI / 2, 0}};
  std::array<double, 4> xAlign{{0, 0, 0.1, -0.05}};
  std::array<double, 4> yAlign{{0, 0, -0.2, 0.03}};
  std::vector<BareTrack> tracks;
  std::vector<BareColumn> columns;
  std::string shortBranch;  // a branch that misses the last entry
  std::function<void(TFile&)> moreObjects = [](TFile&) {};

  BareRun();
  BareColumn& column(const std::string& name) {
    for (BareColumn& c : columns)
      if (c.name == name) return c;
    throw std::runtime_error("no column " + name);
  }
  void remove(const std::string& name) {
    columns.erase(std::find_if(columns.begin(), columns.end(),
                               [&](const BareColumn& c) { return c.name == name; }));
  }
  // Gives the column `name` the value v at entry `at`, its usual elsewhere.
  void override(const std::string& name, std::size_t at, std::vector<double> v) {
    auto usual = column(name).values;
    column(name).values = [=](const BareRun& r, std::size_t entry) {
      return entry == at ? v : usual(r, entry);
    };
  }
};

using Values = std::vector<double>;

// Name of the leaf that counts a column's values, or "" for a fixed size.
std::string counterOf(const std::string& leafList) {
  const std::size_t open = leafList.find('[');
  if (open == std::string::npos) return "";
  const std::string inside = leafList.substr(open + 1, leafList.find(']') - open - 1);
  return std::isdigit(static_cast<unsigned char>(inside[0])) ? "" : inside;
}

BareColumn slots(const std::string& name, const std::string& type,
                 std::array<double, 4> BareRun::*member) {
  return {name, name + "[4]/" + type, [member](const BareRun& r, std::size_t) {
            return Values((r.*member).begin(), (r.*member).end());
          }};
}

BareColumn scalar(const std::string& name, const std::string& type,
                  std::function<double(const BareTrack&)> value) {
  return {name, name + "/" + type,
          [value](const BareRun& r, std::size_t e) { return Values{value(r.tracks[e])}; }};
}

BareColumn perHit(const std::string& name, const std::string& type, int field) {
  return {name, name + "[nHits]/" + type, [field](const BareRun& r, std::size_t e) {
            Values v;
            for (const auto& hit : r.tracks[e].hits) v.push_back(field < 0 ? 0.5 : hit[field]);
            return v;
          }};
}

// Values the import does not read; the writer leaves them arbitrary. One
// per entry, or one per four-hit entry for the fourth-hit arrays.
BareColumn unread(const std::string& name, const std::string& leafList) {
  const bool perFourthHit = counterOf(leafList) == "fourthHitPresent";
  return {name, leafList, [perFourthHit](const BareRun& r, std::size_t e) {
            const bool stored = !perFourthHit || r.tracks[e].hits.size() == 4;
            return Values(stored ? 1 : 0, 0.25);
          }};
}

BareRun::BareRun() {
  for (std::size_t i = 0; i < kRunLength; ++i) {
    BareTrack t{double(1000 + i), 4, double(10 + i % 5), {}};
    const std::size_t hits = i % 3 == 0 ? 3 : 4;
    for (std::size_t k = 0; k < hits; ++k)
      t.hits.push_back(
          {{double(k + 1), double((7 * i + k) % 168), double((13 * i + 3 * k) % 168)}});
    tracks.push_back(t);
  }
  auto fourHits = [](const BareTrack& t) { return t.hits.size() == 4 ? 1.0 : 0.0; };
  columns = {slots("sensorIds", "I", &BareRun::ids),
             slots("sensorZs", "D", &BareRun::zs),
             slots("sensorPhis", "D", &BareRun::phis),
             slots("xAlign", "D", &BareRun::xAlign),
             slots("yAlign", "D", &BareRun::yAlign),
             scalar("bx", "I", [](const BareTrack& t) { return t.bx; }),
             scalar("fourthSensor", "I", [](const BareTrack& t) { return t.fourthSensor; }),
             scalar("fourthSensorThresh", "I", [](const BareTrack& t) { return t.threshold; }),
             scalar("nHits", "I", [](const BareTrack& t) { return double(t.hits.size()); }),
             scalar("fourthHitPresent", "I", fourHits)};
  for (const char* name :
       {"chiX", "chiY", "chiXProb", "chiYProb", "theta", "meanX", "meanY", "p0", "p1", "q0", "q1"})
    columns.push_back(unread(name, std::string(name) + "/D"));
  columns.push_back(perHit("sensorHit", "I", 0));
  columns.push_back(perHit("xHit", "I", 1));
  columns.push_back(perHit("yHit", "I", 2));
  columns.push_back(perHit("physX", "D", -1));
  columns.push_back(perHit("physY", "D", -1));
  columns.push_back(unread("residFourthX", "fourthHitX[fourthHitPresent]/D"));
  columns.push_back(unread("residFourthY", "fourthHitY[fourthHitPresent]/D"));
  columns.push_back(unread("chiSqProbX3Hit", "chiSqProbX3Hit[fourthHitPresent]/D"));
  columns.push_back(unread("chiSqProbY3Hit", "chiSqProbY3Hit[fourthHitPresent]/D"));
}

// Stores v in a buffer as the leaf type code says; integers keep their low
// 32 (or 16) bits, so that -1 and 2^32-1 have the same bits.
void store(char type, double v, char* buffer, std::size_t i) {
  const auto bits = static_cast<UInt_t>(static_cast<long long>(v));
  switch (type) {
    case 'D':
      reinterpret_cast<Double_t*>(buffer)[i] = v;
      break;
    case 'F':
      reinterpret_cast<Float_t*>(buffer)[i] = static_cast<Float_t>(v);
      break;
    case 'S':
      reinterpret_cast<Short_t*>(buffer)[i] = static_cast<Short_t>(bits);
      break;
    default:
      reinterpret_cast<UInt_t*>(buffer)[i] = bits;
      break;
  }
}

// Writes the run branch by branch. A counted branch is filled while its
// counter holds the number of values the column gives, so that a hostile
// count can be stored without arrays of that length.
void writeBare(const BareRun& run, const std::string& path) {
  TDirectory::TContext context;
  TFile file(path.c_str(), "recreate", "", 1);
  auto* tree = new TTree(run.treeName.c_str(), "Telo Tracks", 99, &file);
  const std::size_t n = run.columns.size();
  std::vector<std::vector<Double_t>> buffers(n, std::vector<Double_t>(kCapacity));
  auto bufferOf = [&](std::size_t c) { return reinterpret_cast<char*>(buffers[c].data()); };
  std::vector<TBranch*> branches;
  std::vector<std::size_t> counters(n, n);
  for (std::size_t c = 0; c < n; ++c) {
    const BareColumn& column = run.columns[c];
    branches.push_back(
        tree->Branch(column.name.c_str(), bufferOf(c), column.leafList.c_str(), 32000));
    if (!branches.back()) throw std::runtime_error("ROOT refused the branch " + column.name);
    for (std::size_t k = 0; k < n; ++k)
      if (run.columns[k].name == counterOf(column.leafList)) counters[c] = k;
  }
  for (std::size_t e = 0; e < run.tracks.size(); ++e) {
    std::vector<Values> values;
    for (std::size_t c = 0; c < n; ++c) {
      values.push_back(run.columns[c].values(run, e));
      for (std::size_t i = 0; i < values[c].size() && i < kCapacity; ++i)
        store(run.columns[c].leafList.back(), values[c][i], bufferOf(c), i);
    }
    const bool last = e + 1 == run.tracks.size();
    for (std::size_t c = 0; c < n; ++c) {
      if (last && branches[c]->GetName() == run.shortBranch) continue;
      const std::size_t counter = counters[c];
      if (counter < n) store('I', double(values[c].size()), bufferOf(counter), 0);
      branches[c]->Fill();
      if (counter < n) store('I', values[counter][0], bufferOf(counter), 0);
    }
  }
  tree->SetEntries(-1);
  run.moreObjects(file);
  file.Write();
  file.Close();
}

std::string validFile(const std::string& dir) {
  const std::string path = dir + "/valid.root";
  writeBare(BareRun(), path);
  return path;
}

// ------------------------------------------------------ the import check

// A manager holding the fixture's sensors and a track, to show that a
// refused import changes nothing.
struct Bystander {
  TeloFixtureTelescope t;
  std::unique_ptr<TeloTrack> track = t.threeHitTrack(1, {1, 1}, {2, 2}, {3, 3});
  TeloTrackManager manager{t.sensors()};
  Bystander() { manager.addTrack(track.get()); }
};

// Imports path into a bystander and expects a refusal: the message
// (exactly kOpenFailure, or naming the file, the entry and containing
// `problem`), the manager unchanged, no file left open, the caller's
// directory current again.
void expectRefused(const std::string& path, const std::string& problem, long entry) {
  Bystander b;
  TDirectory* callers = gDirectory;
  const int openFiles = gROOT->GetListOfFiles()->GetSize();
  const std::string error =
      teloErrorOf([&] { teloCoutOf([&] { b.manager.recreateFromRootFile(path.c_str()); }); });
  if (problem == kOpenFailure) {
    EXPECT_EQ(error, kOpenFailure);
  } else {
    EXPECT_TRUE(contains(error, "recreateFromRootFile")) << error;
    EXPECT_TRUE(contains(error, "'" + path + "'")) << error;
    EXPECT_TRUE(contains(error, problem)) << error;
    const std::string named = ", entry " + std::to_string(entry) + ":";
    EXPECT_EQ(contains(error, entry >= 0 ? named : ", entry "), entry >= 0) << error;
  }
  EXPECT_EQ(b.manager.getSensors(), b.t.sensors());
  EXPECT_EQ(b.manager.getTracks(), std::vector<TeloTrack*>{b.track.get()});
  EXPECT_EQ(gROOT->GetListOfFiles()->GetSize(), openFiles) << "file left open";
  EXPECT_EQ(gDirectory, callers);
  // The reading of the stored entries refuses the file in the same words.
  for (unsigned int threads : {1u, 3u}) {
    const std::string entriesError = teloErrorOf([&] {
      teloCoutOf([&] {
        TeloTrackFileEntries entries(path);
        entries.read(threads, [](unsigned int, std::size_t, const TeloStoredTrack&) {});
      });
    });
    EXPECT_EQ(entriesError, error) << threads << " threads";
    EXPECT_EQ(gROOT->GetListOfFiles()->GetSize(), openFiles) << "file left open";
    EXPECT_EQ(gDirectory, callers);
  }
}

// Imports path and gives the number of tracks; the objects are deleted.
std::size_t importedTracks(const std::string& path) {
  TeloTrackManager m;
  const std::string error =
      teloErrorOf([&] { teloCoutOf([&] { m.recreateFromRootFile(path.c_str()); }); });
  EXPECT_EQ(error, "no TeloException");
  const std::size_t n = m.getTracks().size();
  for (TeloTrack* t : m.getTracks()) delete t;
  for (TeloSensor* s : m.getSensors()) delete s;
  return n;
}

// --------------------------------------------------------------- variants

struct Variant {
  std::string name;
  std::function<void(BareRun&)> spoil;
  std::string problem;  // part of the message
  long entry;           // the entry it names, -1 for none
};

const char* const kImported[] = {"sensorIds", "sensorZs",  "sensorPhis",   "xAlign",
                                 "yAlign",    "bx",        "fourthSensor", "fourthSensorThresh",
                                 "nHits",     "sensorHit", "xHit",         "yHit"};

std::vector<Variant> hostileVariants() {
  std::vector<Variant> v;
  for (const char* name : kImported)
    v.push_back({std::string("missing ") + name,
                 [name](BareRun& r) {
                   r.remove(name);
                   if (std::string(name) != "nHits") return;
                   for (BareColumn& c : r.columns)  // nothing left to count them
                     if (counterOf(c.leafList) == "nHits")
                       c.leafList = c.name + "[4]/" + c.leafList.back();
                 },
                 std::string("the branch \"") + name + "\" is missing", -1});
  auto relist = [](const std::string& name, const std::string& leafList) {
    return [=](BareRun& r) { r.column(name).leafList = leafList; };
  };
  const std::vector<std::array<std::string, 3>> layouts = {
      {"sensorZs", "sensorZs[4]/F", "holds Float_t, not Double_t"},
      {"xAlign", "xAlign[4]/F", "holds Float_t, not Double_t"},
      {"bx", "bx/S", "holds Short_t, not Int_t"},
      {"nHits", "nHits/S", "holds Short_t, not Int_t"},
      {"fourthSensor", "fourthSensor/i", "holds UInt_t, not Int_t"},
      {"xHit", "xHit[nHits]/S", "holds Short_t, not Int_t"},
      {"sensorIds", "sensorIds[3]/I", "does not have the size 4"},
      {"sensorPhis", "sensorPhis[3]/D", "does not have the size 4"},
      {"yAlign", "yAlign/D", "does not have the size 4"},
      {"fourthSensorThresh", "fourthSensorThresh[4]/I", "does not have the size 1"},
      {"yHit", "yHit[4]/I", "does not have the size 1 per hit"},
      {"sensorHit", "sensorHit[2]/I", "does not have the size 1 per hit"},
  };
  for (const auto& l : layouts)
    v.push_back(
        {l[0] + " as " + l[1], relist(l[0], l[1]), "the branch \"" + l[0] + "\" " + l[2], -1});
  v.push_back({"hits counted by another leaf",
               [](BareRun& r) {
                 r.columns.insert(r.columns.begin() + 9, scalar("n", "I", [](const BareTrack& t) {
                                    return double(t.hits.size());
                                  }));
                 r.column("sensorHit").leafList = "sensorHit[n]/I";
               },
               "the branch \"sensorHit\" is counted by \"n\", not by \"nHits\"", -1});

  v.push_back({"z not a number", [](BareRun& r) { r.zs[2] = kNaN; },
               "the geometry of sensor slot 2 is not finite", 0});
  v.push_back({"angle infinite", [](BareRun& r) { r.phis[0] = kInf; },
               "the geometry of sensor slot 0 is not finite", 0});
  v.push_back({"x alignment -infinite", [](BareRun& r) { r.xAlign[3] = -kInf; },
               "the geometry of sensor slot 3 is not finite", 0});
  v.push_back({"y alignment not a number", [](BareRun& r) { r.yAlign[1] = kNaN; },
               "the geometry of sensor slot 1 is not finite", 0});

  for (double n : {0.0, 5.0, 1000.0, 4294967295.0})
    v.push_back({"nHits " + std::to_string(static_cast<long long>(n)),
                 [n](BareRun& r) { r.override("nHits", 7, {n}); },
                 "nHits is " + std::to_string(static_cast<long long>(n)) + ", not 1-4", 7});
  v.push_back({"hit on an unknown sensor", [](BareRun& r) { r.tracks[3].hits[1][0] = 9; },
               "hit 1 is on sensor 9, which is not one of the four stored sensors", 3});
  // Far into a run that the import reads and builds in many batches, while
  // the tracks before it are being built on the import's helper thread.
  const auto lengthened = [](BareRun& r) {
    const std::vector<BareTrack> once = r.tracks;
    for (int copy = 1; copy < 10; ++copy) r.tracks.insert(r.tracks.end(), once.begin(), once.end());
  };
  v.push_back({"nHits 0 late in a long run",
               [lengthened](BareRun& r) {
                 lengthened(r);
                 r.override("nHits", 2500, {0});
               },
               "nHits is 0, not 1-4", 2500});
  v.push_back({"hit on an unknown sensor late in a long run",
               [lengthened](BareRun& r) {
                 lengthened(r);
                 r.tracks[2999].hits[0][0] = 9;
               },
               "hit 0 is on sensor 9, which is not one of the four stored sensors", 2999});
  // (coordinate: 1 column, 2 row; value)
  const std::vector<std::array<double, 2>> pixels = {
      {1, -1}, {1, 168}, {2, 168}, {1, 2147483648.0}};
  for (const auto& p : pixels)
    v.push_back({(p[0] == 1 ? "column " : "row ") + std::to_string(static_cast<long long>(p[1])),
                 [p](BareRun& r) { r.tracks[5].hits[0][static_cast<int>(p[0])] = p[1]; },
                 "hit 0 is on pixel", 5});
  // One run's entries in one basket, its geometry changing part-way: the
  // check of every entry's slots compares the stored bytes inside a basket.
  v.push_back({"sensor moved in the middle of a basket",
               [](BareRun& r) {
                 r.override("sensorZs", 150, {0, 10, 25, 30});
               },
               "sensor slot 2 holds sensor 3 (z 25 mm, angle 1.5708 rad, shift (0.1, -0.2) mm), "
               "where entry 0's holds sensor 3 (z 20 mm",
               150});
  v.push_back({"sensor moved at entry 1",
               [](BareRun& r) {
                 r.override("yAlign", 1, {0, 0, -0.2, 0.04});
               },
               "sensor slot 3 holds sensor 4 (z 30 mm, angle 0 rad, shift (-0.05, 0.04) mm), "
               "where entry 0's holds sensor 4 (z 30 mm, angle 0 rad, shift (-0.05, 0.03) mm)",
               1});
  v.push_back({"sensor id changed at the last entry",
               [](BareRun& r) {
                 r.override("sensorIds", kRunLength - 1, {1, 2, 3, 5});
               },
               "sensor slot 3 holds sensor 5 (z 30 mm", static_cast<long>(kRunLength - 1)});
  v.push_back({"empty tree", [](BareRun& r) { r.tracks.clear(); },
               "the tree has no entries, so no sensor geometry", -1});
  v.push_back({"tree under another name", [](BareRun& r) { r.treeName = "tracks"; },
               "there is no tree \"teloTracks\"", -1});
  v.push_back({"teloTracks is a histogram",
               [](BareRun& r) {
                 r.treeName = "tracks";
                 r.moreObjects = [](TFile& f) {
                   TH1F h("teloTracks", "not a tree", 10, 0, 1);
                   f.WriteTObject(&h);
                 };
               },
               "\"teloTracks\" is a TH1F, not a tree", -1});
  v.push_back({"teloTracks is a note",  // an object the reader must delete
               [](BareRun& r) {
                 r.treeName = "tracks";
                 r.moreObjects = [](TFile& f) {
                   TNamed note("teloTracks", "not a tree");
                   f.WriteTObject(&note);
                 };
               },
               "\"teloTracks\" is a TNamed, not a tree", -1});
  v.push_back({"bx read through a pointer",  // ROOT would allocate behind the reader's back
               [](BareRun& r) {
                 r.moreObjects = [](TFile& f) {
                   auto* tree = static_cast<TTree*>(f.GetList()->FindObject("teloTracks"));
                   tree->GetBranch("bx")->GetLeaf("bx")->SetBit(TLeaf::kIndirectAddress);
                 };
               },
               "the branch \"bx\" is read through a pointer", -1});
  v.push_back({"xHit leaf far from its branch",  // ROOT would write past the reader's buffer
               [](BareRun& r) {
                 r.moreObjects = [](TFile& f) {
                   auto* tree = static_cast<TTree*>(f.GetList()->FindObject("teloTracks"));
                   tree->GetBranch("xHit")->GetLeaf("xHit")->SetOffset(1 << 20);
                 };
               },
               "the branch \"xHit\" has its leaf at offset 1048576", -1});
  for (const char* name : {"sensorIds", "nHits", "yHit"})
    v.push_back(
        {std::string("short ") + name, [name](BareRun& r) { r.shortBranch = name; },
         std::string("the branch \"") + name + "\" has 299 entries, fewer than the tree's 300",
         -1});
  return v;
}

TEST(TeloTrackFile, TheBareRunImports) {
  EXPECT_EQ(importedTracks(validFile(teloTempDir())), kRunLength);
}

namespace {

// The bare run on sensors 1-3 only, with the fourth slot as given.
BareRun threeSensorRun(double id, double z, double phi, double shift) {
  BareRun r;
  r.ids[3] = id;
  r.zs[3] = z;
  r.phis[3] = phi;
  r.xAlign[3] = r.yAlign[3] = shift;
  for (BareTrack& t : r.tracks) {
    t.hits.resize(3);
    t.fourthSensor = 3;
  }
  return r;
}

// The ids of the sensors that the import of path gives.
std::vector<unsigned int> importedSensorIds(const std::string& path) {
  TeloTrackManager m;
  EXPECT_EQ(teloErrorOf([&] { teloCoutOf([&] { m.recreateFromRootFile(path.c_str()); }); }),
            "no TeloException");
  std::vector<unsigned int> ids;
  for (TeloSensor* s : m.getSensors()) ids.push_back(s->id());
  EXPECT_EQ(m.getTracks().size(), kRunLength);
  for (TeloTrack* t : m.getTracks()) delete t;
  for (TeloSensor* s : m.getSensors()) delete s;
  return ids;
}

}  // namespace

TEST(TeloTrackFile, OnlyAFullyMarkedSlotHoldsNoSensor) {
  const std::string dir = teloTempDir();
  const std::string path = dir + "/three.root";
  // Files written before unused slots were marked hold zeros there: the
  // slot comes back as a sensor with id 0 at z 0, as it always did.
  writeBare(threeSensorRun(0, 0, 0, 0), path);
  EXPECT_EQ(importedSensorIds(path), (std::vector<unsigned int>{1, 2, 3, 0}));
  writeBare(threeSensorRun(-1, kNaN, kNaN, kNaN), path);
  EXPECT_EQ(importedSensorIds(path), (std::vector<unsigned int>{1, 2, 3}));
  struct Case {
    const char* name;
    BareRun run;
    std::string problem;
    long entry;
  };
  BareRun hitOnUnused = threeSensorRun(-1, kNaN, kNaN, kNaN);
  hitOnUnused.tracks[7].hits[1][0] = 4294967295.0;
  const Case refused[] = {
      {"marked id, z not a number only", threeSensorRun(-1, kNaN, 0, 0),
       "the geometry of sensor slot 3 is not finite", 0},
      {"NaN geometry under a sensor's id", threeSensorRun(0, kNaN, kNaN, kNaN),
       "the geometry of sensor slot 3 is not finite", 0},
      {"a hit on the unused slot's id", hitOnUnused,
       "hit 1 is on sensor 4294967295, which is not one of the 3 stored sensors", 7},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    writeBare(c.run, path);
    expectRefused(path, c.problem, c.entry);
  }
}

TEST(TeloTrackFile, HostileVariantsAreRefused) {
  const std::string dir = teloTempDir();
  int i = 0;
  for (const Variant& variant : hostileVariants()) {
    SCOPED_TRACE(variant.name);
    BareRun run;
    variant.spoil(run);
    const std::string path = dir + "/variant" + std::to_string(i++) + ".root";
    writeBare(run, path);
    expectRefused(path, variant.problem, variant.entry);
  }
}

TEST(TeloTrackFile, WhatTheImportDoesNotReadMayHoldAnything) {
  const std::string dir = teloTempDir();
  BareRun run;
  run.column("physX").values = [](const BareRun& r, std::size_t e) {
    return Values(r.tracks[e].hits.size(), kNaN);
  };
  run.column("chiX").values = [](const BareRun&, std::size_t) { return Values{kInf}; };
  run.columns.push_back(
      {"extra", "extra/F", [](const BareRun&, std::size_t) { return Values{1}; }});
  run.columns.push_back({"moreHits", "moreHits[nHits]/D", [](const BareRun& r, std::size_t e) {
                           return Values(r.tracks[e].hits.size(), 2.0);
                         }});
  run.moreObjects = [](TFile& f) {
    TH1F h("hExtra", "an extra histogram", 10, 0, 1);
    f.WriteTObject(&h);
    TNamed note("note", "an extra object");
    f.WriteTObject(&note);
    f.mkdir("subdir");
  };
  const std::string path = dir + "/extras.root";
  writeBare(run, path);
  EXPECT_EQ(importedTracks(path), kRunLength);
}

// ------------------------------------------------------------ the clusters

// A hit's cluster in the bare run: local x, y (mm), size, columns, rows.
using ClusterValues = std::array<double, 5>;
using ClusterRule = std::function<ClusterValues(std::size_t entry, std::size_t k,
                                                const std::array<double, 3>& hit)>;

const char* const kClusterNames[] = {"clusterX", "clusterY", "clusterSize", "clusterColumns",
                                     "clusterRows"};

// The cluster of one pixel at its centre.
ClusterValues onePixel(const std::array<double, 3>& hit) {
  static const TeloSensor anySensor(1, 0.0, {0.0, 0.0}, 0.0);  // local centres are every sensor's
  TeloPoint centre;
  anySensor.convertHitToLocal({static_cast<int>(hit[1]), static_cast<int>(hit[2])}, centre);
  return {{centre.first, centre.second, 1, 1, 1}};
}

// Adds the five cluster branches to the run: every hit one pixel at its
// centre, but hit k of entry `at` as change makes it of that.
void addClusters(BareRun& r, std::size_t at = 0, std::size_t k = 0,
                 std::function<ClusterValues(ClusterValues)> change = nullptr) {
  const ClusterRule rule = [=](std::size_t entry, std::size_t hit, const std::array<double, 3>& h) {
    const ClusterValues usual = onePixel(h);
    return change && entry == at && hit == k ? change(usual) : usual;
  };
  for (int field = 0; field < 5; ++field)
    r.columns.push_back({kClusterNames[field],
                         std::string(kClusterNames[field]) + "[nHits]/" + (field < 2 ? "D" : "I"),
                         [rule, field](const BareRun& run, std::size_t e) {
                           Values v;
                           for (std::size_t h = 0; h < run.tracks[e].hits.size(); ++h)
                             v.push_back(rule(e, h, run.tracks[e].hits[h])[field]);
                           return v;
                         }});
}

// Hit 1 of entry 5 lies on pixel (36, 68), centred at (-2.625, -0.8) mm.
std::function<void(BareRun&)> clusterOfHit(std::function<ClusterValues(ClusterValues)> change,
                                           std::size_t at = 5) {
  return [=](BareRun& r) { addClusters(r, at, 1, change); };
}

ClusterValues shaped(ClusterValues c, double dx, double dy, double size, double columns,
                     double rows) {
  return {{c[0] + dx, c[1] + dy, size, columns, rows}};
}

TEST(TeloTrackFile, ClustersThatFitTheirSeedPixelsImportAsTheHitsMeasuredPoints) {
  const std::string dir = teloTempDir();
  struct Case {
    const char* name;
    std::function<ClusterValues(ClusterValues)> change;
    bool measured;  // the hit gets the stored point as its measured one
  };
  const Case cases[] = {
      {"one pixel each", nullptr, false},
      {"two columns, as far as they reach",
       [](ClusterValues c) { return shaped(c, 0.075, 0, 2, 2, 1); }, true},
      {"three pixels over two rows and two columns",
       [](ClusterValues c) { return shaped(c, -0.02, -0.075, 3, 2, 2); }, true},
      {"one pixel, within rounding of its centre",
       [](ClusterValues c) { return shaped(c, 1e-10, 0, 1, 1, 1); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareRun run;
    addClusters(run, 5, 1, c.change);
    const std::string path = dir + "/clusters.root";
    writeBare(run, path);
    TeloTrackManager m;
    ASSERT_EQ(teloErrorOf([&] { teloCoutOf([&] { m.recreateFromRootFile(path.c_str()); }); }),
              "no TeloException");
    ASSERT_EQ(m.getTracks().size(), kRunLength);
    std::size_t measuredHits = 0;
    for (TeloTrack* t : m.getTracks()) measuredHits += t->localPositions().size();
    EXPECT_EQ(measuredHits, c.measured ? 1u : 0u);
    const TeloTrack& track = *m.getTracks()[5];
    TeloSensor* s2 = m.getSensors()[1];
    if (c.measured) {
      const ClusterValues stored = c.change(onePixel(run.tracks[5].hits[1]));
      EXPECT_EQ(track.localPositions().at(s2), TeloPoint(stored[0], stored[1]));
      EXPECT_EQ(track.clusterShapeOf(s2), (TeloClusterShape{static_cast<unsigned int>(stored[2]),
                                                            static_cast<unsigned int>(stored[3]),
                                                            static_cast<unsigned int>(stored[4])}));
      TeloPoint global;
      s2->convertLocalToPhysical({stored[0], stored[1]}, global);
      EXPECT_EQ(track.getGlobalHits().at(s2), global);
    }
    for (TeloTrack* t : m.getTracks()) delete t;
    for (TeloSensor* s : m.getSensors()) delete s;
  }
}

// Every damaged cluster branch is refused, by the import, the stored
// entries' reading and the check alike, in exactly these words, and the
// manager stays as it was.
TEST(TeloTrackFile, DamagedClusterBranchesAreRefused) {
  const std::string dir = teloTempDir();
  const double nan = kNaN, inf = kInf;
  const auto relisted = [](const char* name, const char* leafList) {
    return [=](BareRun& r) {
      addClusters(r);
      r.column(name).leafList = leafList;
    };
  };
  const auto without = [](std::vector<const char*> names) {
    return [=](BareRun& r) {
      addClusters(r);
      for (const char* name : names) r.remove(name);
    };
  };
  const auto lengthened = [](BareRun& r) {
    const std::vector<BareTrack> once = r.tracks;
    for (int copy = 1; copy < 10; ++copy) r.tracks.insert(r.tracks.end(), once.begin(), once.end());
  };
  const Variant cases[] = {
      {"clusterX of floats", relisted("clusterX", "clusterX[nHits]/F"),
       "the branch \"clusterX\" holds Float_t, not Double_t", -1},
      {"clusterColumns of shorts", relisted("clusterColumns", "clusterColumns[nHits]/S"),
       "the branch \"clusterColumns\" holds Short_t, not Int_t", -1},
      {"clusterRows of four per entry", relisted("clusterRows", "clusterRows[4]/I"),
       "the branch \"clusterRows\" does not have the size 1 per hit", -1},
      {"clusterSize of one per entry", relisted("clusterSize", "clusterSize/I"),
       "the branch \"clusterSize\" does not have the size 1 per hit", -1},
      {"clusterY short",
       [](BareRun& r) {
         addClusters(r);
         r.shortBranch = "clusterY";
       },
       "the branch \"clusterY\" has 299 entries, fewer than the tree's 300", -1},
      {"clusterSize missing", without({"clusterSize"}),
       "the branch \"clusterSize\" is missing beside \"clusterX\"; the cluster branches are "
       "stored all five or none",
       -1},
      {"clusterRows alone", without({"clusterX", "clusterY", "clusterSize", "clusterColumns"}),
       "the branch \"clusterX\" is missing beside \"clusterRows\"; the cluster branches are "
       "stored all five or none",
       -1},
      {"x not a number", clusterOfHit([=](ClusterValues c) { return shaped(c, nan, 0, 2, 2, 1); }),
       "the cluster of hit 1: its position is not finite", 5},
      {"y infinite", clusterOfHit([=](ClusterValues c) { return shaped(c, 0, -inf, 1, 1, 1); }),
       "the cluster of hit 1: its position is not finite", 5},
      {"no pixels", clusterOfHit([](ClusterValues c) { return shaped(c, 0, 0, 0, 1, 1); }),
       "the cluster of hit 1: 0 pixels cannot span 1 columns and 1 rows", 5},
      {"no columns", clusterOfHit([](ClusterValues c) { return shaped(c, 0, 0, 1, 0, 1); }),
       "the cluster of hit 1: 1 pixels cannot span 0 columns and 1 rows", 5},
      {"more pixels than columns times rows",
       clusterOfHit([](ClusterValues c) { return shaped(c, 0, 0, 5, 2, 2); }),
       "the cluster of hit 1: 5 pixels cannot span 2 columns and 2 rows", 5},
      {"fewer pixels than columns",
       clusterOfHit([](ClusterValues c) { return shaped(c, 0, 0, 2, 3, 1); }),
       "the cluster of hit 1: 2 pixels cannot span 3 columns and 1 rows", 5},
      {"a negative size", clusterOfHit([](ClusterValues c) { return shaped(c, 0, 0, -1, 1, 1); }),
       "the cluster of hit 1: 4294967295 pixels cannot span 1 columns and 1 rows", 5},
      {"wider than a region",
       clusterOfHit([](ClusterValues c) { return shaped(c, 0, 0, 43, 43, 1); }),
       "the cluster of hit 1: 43 pixels cannot span 43 columns and 1 rows", 5},
      {"taller than a half",
       clusterOfHit([](ClusterValues c) { return shaped(c, 0, 0, 85, 1, 85); }),
       "the cluster of hit 1: 85 pixels cannot span 1 columns and 85 rows", 5},
      {"farther in x than two columns reach",
       clusterOfHit([](ClusterValues c) { return shaped(c, 0.08, 0, 2, 2, 1); }),
       "the cluster of hit 1: its position (-2.545, -0.8) mm lies farther from the seed pixel's "
       "centre (-2.625, -0.8) mm than 2 columns and 1 rows reach",
       5},
      {"farther in y than one row reaches",
       clusterOfHit([](ClusterValues c) { return shaped(c, 0, -0.03, 2, 2, 1); }),
       "the cluster of hit 1: its position (-2.625, -0.83) mm lies farther from the seed pixel's "
       "centre (-2.625, -0.8) mm than 2 columns and 1 rows reach",
       5},
      {"one pixel off its centre",
       clusterOfHit([](ClusterValues c) { return shaped(c, 0.001, 0, 1, 1, 1); }),
       "the cluster of hit 1: it is one pixel, but its position (-2.624, -0.8) mm lies (0.001, 0) "
       "mm off the pixel's centre (-2.625, -0.8) mm",
       5},
      {"late in a long run",
       [=](BareRun& r) {
         lengthened(r);
         addClusters(r, 2999, 0, [](ClusterValues c) { return shaped(c, 0, 0, 0, 1, 1); });
       },
       "the cluster of hit 0: 0 pixels cannot span 1 columns and 1 rows", 2999},
  };
  int i = 0;
  for (const Variant& c : cases) {
    SCOPED_TRACE(c.name);
    BareRun run;
    c.spoil(run);
    const std::string path = dir + "/cluster" + std::to_string(i++) + ".root";
    writeBare(run, path);
    const std::string message = std::string(kImportPrefix) + path + "'" +
                                (c.entry >= 0 ? ", entry " + std::to_string(c.entry) : "") + ": " +
                                c.problem + "; nothing imported.";
    TeloTrackManager m;
    EXPECT_EQ(teloErrorOf([&] { teloCoutOf([&] { m.recreateFromRootFile(path.c_str()); }); }),
              message);
    expectRefused(path, c.problem, c.entry);
    const TeloTrackFileReport report = checkTrackFile(path, 60);
    EXPECT_EQ(report.verdict, TeloFileVerdict::kRefused);
    EXPECT_EQ(report.reason, message);
  }
}

// Where the first basket of a branch lies in a track file: (offset, size).
std::pair<Long64_t, Int_t> firstBasketOf(const std::string& path, const char* branch) {
  TDirectory::TContext context;
  std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "READ"));
  TBranch* b = dynamic_cast<TTree*>(file->Get("teloTracks"))->GetBranch(branch);
  return {b->GetBasketSeek(0), b->GetBasketBytes()[0]};
}

// A copy of a valid file with the middle of a branch's first basket
// overwritten.
std::string withDamagedBasket(const std::string& valid, const char* branch) {
  const auto basket = firstBasketOf(valid, branch);
  std::string bytes = bytesOf(valid);
  const std::size_t middle = static_cast<std::size_t>(basket.first + basket.second / 2);
  bytes.replace(middle, 16, std::string(16, '\x5a'));
  const std::string path = valid + "." + branch + ".root";
  writeBytes(path, bytes);
  return path;
}

// ROOT's reader does not free a basket that it failed to read: under the
// leak checker, what ROOT allocates while it reads a damaged basket is ROOT's
// leak, not the import's. Every other import stays leak-checked.
class RootDamagedBasketLeakAllowed {
 public:
#ifdef TELO_ADDRESS_SANITIZER
  RootDamagedBasketLeakAllowed() { __lsan_disable(); }
  ~RootDamagedBasketLeakAllowed() { __lsan_enable(); }
#endif
};

TEST(TeloTrackFile, ADamagedBasketIsRefusedWhereTheImportReadsIt) {
  const std::string valid = validFile(teloTempDir());
  [[maybe_unused]] const RootDamagedBasketLeakAllowed rootLeaks;
  expectRefused(withDamagedBasket(valid, "yHit"), "the branch \"yHit\" cannot be read", 0);
  expectRefused(withDamagedBasket(valid, "sensorZs"), "the branch \"sensorZs\" cannot be read", 0);
  EXPECT_EQ(importedTracks(withDamagedBasket(valid, "physX")), kRunLength);
  BareRun withClusters;
  addClusters(withClusters);
  const std::string clustered = valid + ".clusters.root";
  writeBare(withClusters, clustered);
  expectRefused(withDamagedBasket(clustered, "clusterSize"),
                "the branch \"clusterSize\" cannot be read", 0);
}

// Big-endian fields of a ROOT file's header and records.
std::int64_t fieldAt(const std::string& bytes, std::size_t at, std::size_t size) {
  std::int64_t value = 0;
  for (std::size_t i = 0; i < size; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string fieldBytes(std::int64_t value, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = size; i-- > 0; value >>= 8) bytes[i] = static_cast<char>(value & 0xff);
  return bytes;
}

// A ROOT file's header: the bytes of the whole file and the byte ranges
// [first, last) of the fields that say where the records that ROOT reads on
// opening lie and how long they are.
struct HeaderForm {
  std::string name;
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> recordFields;
};

// The file as ROOT writes it below 2 GB: 32-bit seeks in its header.
HeaderForm smallHeader(const std::string& bytes) {
  // The top directory's data follow the file's key, name and title.
  const std::size_t directory = 100 + static_cast<std::size_t>(fieldAt(bytes, 28, 4));
  // begin, end, free segments' seek and length; the name's length; the
  // streamer info's seek and length; the directory's keys length, its name
  // length, its own seek, and its keys' seek.
  return {"32-bit header",
          bytes,
          {{8, 24},
           {28, 32},
           {37, 45},
           {directory + 10, directory + 22},
           {directory + 26, directory + 30}}};
}

// The same file with the header ROOT writes past 2 GB: the end, the free
// segments' and the streamer info's seeks 64 bits wide. The records keep
// their own 32-bit seeks, as those of a large file's first 2 GB do.
HeaderForm largeHeader(const std::string& small) {
  std::string header =
      small.substr(0, 4) + fieldBytes(fieldAt(small, 4, 4) + 1000000, 4) + small.substr(8, 4) +
      fieldBytes(fieldAt(small, 12, 4), 8) + fieldBytes(fieldAt(small, 16, 4), 8) +
      small.substr(20, 12) + std::string(1, 8) + small.substr(33, 4) +
      fieldBytes(fieldAt(small, 37, 4), 8) + small.substr(41, 4) + small.substr(45, 18);
  header.resize(100, '\0');
  HeaderForm form = smallHeader(small);
  form.name = "64-bit header";
  form.bytes = header + small.substr(100);
  form.recordFields[0] = {8, 32};
  form.recordFields[1] = {36, 40};
  form.recordFields[2] = {45, 57};
  return form;
}

TEST(TeloTrackFile, ALargeFileHeaderImports) {
  const std::string dir = teloTempDir();
  const std::string path = dir + "/large-header.root";
  writeBytes(path, largeHeader(bytesOf(validFile(dir))).bytes);
  EXPECT_EQ(importedTracks(path), kRunLength);
}

TEST(TeloTrackFile, AFlippedHeaderByteNeverGetsPastTheImport) {
  const std::string dir = teloTempDir();
  const std::string bytes = bytesOf(validFile(dir));
  for (const HeaderForm& form : {smallHeader(bytes), largeHeader(bytes)}) {
    // The file header (version, begin, end, free segments, keys, streamer
    // info, UUID) and the top directory's record up to its keys' seek; any
    // of them may send ROOT's reader astray.
    for (std::size_t at = 4; at < form.recordFields.back().second; ++at) {
      SCOPED_TRACE(form.name + ", byte " + std::to_string(at));
      std::string flipped = form.bytes;
      flipped[at] = static_cast<char>(flipped[at] ^ 0xff);
      const std::string path = dir + "/flipped" + std::to_string(at) + ".root";
      writeBytes(path, flipped);
      const int openFiles = gROOT->GetListOfFiles()->GetSize();
      TeloTrackManager m;
      const std::string error =
          teloErrorOf([&] { teloCoutOf([&] { m.recreateFromRootFile(path.c_str()); }); });
      // A record's place or length that disagrees with the record is always
      // refused; another byte gives either a refusal that leaves the manager
      // empty, or the whole run.
      const bool recordField =
          std::any_of(form.recordFields.begin(), form.recordFields.end(),
                      [at](const auto& field) { return at >= field.first && at < field.second; });
      if (recordField) {
        EXPECT_EQ(error, kOpenFailure);
      }
      if (error == "no TeloException") {
        EXPECT_EQ(m.getTracks().size(), kRunLength);
        ASSERT_EQ(m.getSensors().size(), 4u);
        EXPECT_EQ(m.getSensors()[2]->zPosition(), 20.0);
      } else {
        EXPECT_TRUE(error == kOpenFailure || contains(error, "'" + path + "'")) << error;
        EXPECT_TRUE(m.getTracks().empty());
        EXPECT_TRUE(m.getSensors().empty());
      }
      EXPECT_EQ(gROOT->GetListOfFiles()->GetSize(), openFiles);
      for (TeloTrack* t : m.getTracks()) delete t;
      for (TeloSensor* s : m.getSensors()) delete s;
    }
  }
}

// ROOT reads the list of keys by the count at its start and the free
// segments until one ends past the end of the file, without looking at the
// length of their records: a count one too high, a key that claims more than
// it holds, or free segments that never end would send it past the record.
TEST(TeloTrackFile, RecordsThatWouldTakeROOTPastTheirEndAreRefused) {
  const std::string dir = teloTempDir();
  const std::string bytes = bytesOf(validFile(dir));
  const std::size_t directory = 100 + static_cast<std::size_t>(fieldAt(bytes, 28, 4));
  const std::size_t keys = static_cast<std::size_t>(fieldAt(bytes, directory + 26, 4));
  const std::size_t keysData = keys + static_cast<std::size_t>(fieldAt(bytes, keys + 14, 2));
  const std::size_t freeSegments = static_cast<std::size_t>(fieldAt(bytes, 16, 4));
  const std::size_t freeData =
      freeSegments + static_cast<std::size_t>(fieldAt(bytes, freeSegments + 14, 2));
  const std::int64_t end = fieldAt(bytes, 12, 4);
  ASSERT_GE(fieldAt(bytes, keysData, 4), 1) << "the list holds the tree's key";
  ASSERT_GT(fieldAt(bytes, freeData + 6, 4), end) << "one free segment, past the end";
  struct Case {
    std::string name;
    std::size_t at;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"key count one too high", keysData, fieldBytes(fieldAt(bytes, keysData, 4) + 1, 4)},
      {"key count negative", keysData, fieldBytes(-1, 4)},
      {"first listed key longer than it is", keysData + 4 + 14,
       fieldBytes(fieldAt(bytes, keysData + 4 + 14, 2) + 8, 2)},
      {"first listed key pointing past the end", keysData + 4 + 18, fieldBytes(end, 4)},
      {"free segments that never end", freeData + 6, fieldBytes(end - 1, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = bytes;
    damaged.replace(c.at, c.field.size(), c.field);
    const std::string path = dir + "/records-" + std::to_string(c.at) + ".root";
    writeBytes(path, damaged);
    expectRefused(path, kOpenFailure, -1);
  }
}

TEST(TeloTrackFile, BrokenFilesAreRefused) {
  const std::string dir = teloTempDir();
  const std::string valid = validFile(dir);
  const std::string bytes = bytesOf(valid);
  ASSERT_GT(bytes.size(), 2000u);

  // Truncated copies: inside the header, inside the first keys, half-way,
  // and just before the end.
  for (std::size_t length : {std::size_t(10), std::size_t(100), std::size_t(1000), bytes.size() / 2,
                             bytes.size() - 10}) {
    SCOPED_TRACE("truncated at " + std::to_string(length));
    const std::string path = dir + "/truncated" + std::to_string(length) + ".root";
    writeBytes(path, bytes.substr(0, length));
    Bystander b;
    const std::string error =
        teloErrorOf([&] { teloCoutOf([&] { b.manager.recreateFromRootFile(path.c_str()); }); });
    EXPECT_TRUE(error == kOpenFailure ||
                (contains(error, "'" + path + "'") && contains(error, "damaged")))
        << error;
    EXPECT_EQ(b.manager.getSensors(), b.t.sensors());
  }

  struct Case {
    std::string name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"zero-length file", dir + "/empty.root"},
      {"text file", dir + "/text.root"},
      {"directory", dir + "/adir.root"},
      {"missing path", dir + "/missing.root"},
      {"missing directory", dir + "/missing/run.root"},
  };
  writeBytes(dir + "/empty.root", "");
  writeBytes(dir + "/text.root", "sensorIds 1 2 3 4\nthis is not a track file\n");
  mkdir((dir + "/adir.root").c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.path, kOpenFailure, -1);
  }
}

// Files the import refuses at each of its steps: before ROOT opens them, as
// ROOT opens them, at the tree, at a branch and at an entry.
std::vector<std::string> refusedFiles(const std::string& dir) {
  const std::string bytes = bytesOf(validFile(dir));
  std::vector<std::string> files;
  const auto add = [&](const std::string& name, const std::string& content) {
    files.push_back(dir + "/" + name);
    writeBytes(files.back(), content);
  };
  add("text.root", "this is not a track file\n");
  add("truncated.root", bytes.substr(0, bytes.size() / 2));
  std::string records = bytes;
  records[41] = static_cast<char>(records[41] ^ 0x40);  // the streamer-info record's length
  add("records.root", records);
  BareRun otherTree;
  otherTree.treeName = "tracks";
  writeBare(otherTree, dir + "/tree.root");
  files.push_back(dir + "/tree.root");
  for (const Variant& variant : hostileVariants())
    if (variant.entry < 0 || variant.entry == 5) {
      BareRun run;
      variant.spoil(run);
      files.push_back(dir + "/variant" + std::to_string(files.size()) + ".root");
      writeBare(run, files.back());
      if (files.size() > 12) break;
    }
  return files;
}

TEST(TeloTrackFile, RefusedImportsLeaveNoDescriptorOpen) {
  const std::string dir = teloTempDir();
  for (const std::string& path : refusedFiles(dir)) {
    SCOPED_TRACE(path);
    TeloTrackManager manager;
    EXPECT_EQ(descriptorsLeftOpen(
                  [&] { teloCoutOf([&] { manager.recreateFromRootFile(path.c_str()); }); }),
              0);
  }
}

}  // namespace
