// Writes the seed corpus of the import fuzzer into the directory given as
// its argument: a valid track file as the export writes it, the same run
// uncompressed (so that mutations reach the values rather than only
// breaking the compressed baskets), and variants that each carry one fault.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "TBranch.h"
#include "TFile.h"
#include "TH1F.h"
#include "TLeaf.h"
#include "TNamed.h"
#include "TTree.h"
#include "TeloSensor.h"
#include "TeloTrack.h"
#include "TeloTrackManager.h"

namespace {

// Sensor geometry of the four slots, as the track file stores it.
struct Geometry {
  UInt_t ids[4] = {1, 2, 3, 4};
  Double_t zs[4] = {0, 10, 20, 30};
  Double_t phis[4] = {0, 0, M_PI / 2, 0};
  Double_t xAlign[4] = {0, 0, 0.1, -0.05};
  Double_t yAlign[4] = {0, 0, -0.2, 0.03};
};

// One tree entry of the branches that the import reads; a hit is
// (sensor id, column, row).
struct Entry {
  UInt_t bx;
  UInt_t fourthSensor;
  UInt_t fourthSensorThresh;
  std::vector<std::array<UInt_t, 3>> hits;
};

// A hand-written track tree: the twelve branches the import reads, with
// room for one fault.
struct TreeSeed {
  std::string file;
  std::string treeName = "teloTracks";
  Geometry geometry;
  std::vector<Entry> entries;
  std::string droppedBranch;  // left out of the tree
  bool floatZs = false;       // "sensorZs" stored as Float_t
  // A leaf whose stored offset or flags make ROOT write elsewhere than into
  // the reader's variable.
  std::string tamperedLeaf;
  Int_t leafOffset = 0;
  bool indirectLeaf = false;
};

std::vector<Entry> someEntries() {
  std::vector<Entry> entries;
  for (UInt_t i = 0; i < 8; ++i) {
    Entry e{100 + i, 4, 20, {{1, 80 + i, 80}, {2, 81, 82 + i}, {3, 82, 84}}};
    if (i % 2 == 0) e.hits.push_back({4, 83, 85 + i});
    entries.push_back(e);
  }
  return entries;
}

void writeTree(const std::string& dir, const TreeSeed& seed) {
  TFile file((dir + "/" + seed.file).c_str(), "recreate", "", 0);
  auto* tree = new TTree(seed.treeName.c_str(), "Telo Tracks", 99);
  tree->SetDirectory(&file);
  Geometry g = seed.geometry;
  Float_t zsAsFloat[4];
  for (int k = 0; k < 4; ++k) zsAsFloat[k] = static_cast<Float_t>(g.zs[k]);
  UInt_t bx = 0, fourthSensor = 0, fourthSensorThresh = 0, nHits = 0;
  size_t room = 4;
  for (const Entry& e : seed.entries) room = std::max(room, e.hits.size());
  std::vector<UInt_t> sensorHit(room), xHit(room), yHit(room);

  auto branch = [&](const char* name, void* address, const std::string& leaves) {
    if (seed.droppedBranch != name) tree->Branch(name, address, leaves.c_str(), 32000);
  };
  branch("sensorIds", g.ids, "sensorIds[4]/I");
  if (seed.floatZs)
    branch("sensorZs", zsAsFloat, "sensorZs[4]/F");
  else
    branch("sensorZs", g.zs, "sensorZs[4]/D");
  branch("sensorPhis", g.phis, "sensorPhis[4]/D");
  branch("xAlign", g.xAlign, "xAlign[4]/D");
  branch("yAlign", g.yAlign, "yAlign[4]/D");
  branch("bx", &bx, "bx/I");
  branch("fourthSensor", &fourthSensor, "fourthSensor/I");
  branch("fourthSensorThresh", &fourthSensorThresh, "fourthSensorThresh/I");
  branch("nHits", &nHits, "nHits/I");
  branch("sensorHit", sensorHit.data(), "sensorHit[nHits]/I");
  branch("xHit", xHit.data(), "xHit[nHits]/I");
  branch("yHit", yHit.data(), "yHit[nHits]/I");

  for (const Entry& e : seed.entries) {
    bx = e.bx;
    fourthSensor = e.fourthSensor;
    fourthSensorThresh = e.fourthSensorThresh;
    nHits = static_cast<UInt_t>(e.hits.size());
    for (size_t i = 0; i < e.hits.size(); ++i) {
      sensorHit[i] = e.hits[i][0];
      xHit[i] = e.hits[i][1];
      yHit[i] = e.hits[i][2];
    }
    tree->Fill();
  }
  if (TLeaf* leaf =
          seed.tamperedLeaf.empty() ? nullptr : tree->GetLeaf(seed.tamperedLeaf.c_str())) {
    leaf->SetOffset(seed.leafOffset);
    if (seed.indirectLeaf) leaf->SetBit(TLeaf::kIndirectAddress);
  }
  file.Write();
  file.Close();
}

// A plain hand-written tree in the named file.
TreeSeed plainTree(const char* file) {
  TreeSeed seed;
  seed.file = file;
  seed.entries = someEntries();
  return seed;
}

// The hand-written variants, each with one fault.
std::vector<TreeSeed> treeSeeds() {
  std::vector<TreeSeed> seeds;
  seeds.push_back(plainTree("tree-plain.root"));
  seeds.push_back(plainTree("tree-no-bx.root"));
  seeds.back().droppedBranch = "bx";
  seeds.push_back(plainTree("tree-no-sensorZs.root"));
  seeds.back().droppedBranch = "sensorZs";
  seeds.push_back(plainTree("tree-float-zs.root"));
  seeds.back().floatZs = true;
  seeds.push_back(plainTree("tree-other-name.root"));
  seeds.back().treeName = "otherTracks";
  seeds.push_back(plainTree("tree-empty.root"));
  seeds.back().entries.clear();
  seeds.push_back(plainTree("tree-nan-z.root"));
  seeds.back().geometry.zs[2] = std::nan("");
  seeds.push_back(plainTree("tree-many-hits.root"));
  seeds.back().entries[3].hits.assign(1000, {1, 80, 80});
  seeds.push_back(plainTree("tree-unknown-sensor.root"));
  seeds.back().entries[5].hits[1][0] = 9;
  seeds.push_back(plainTree("tree-bad-pixel.root"));
  seeds.back().entries[2].hits[0][1] = 168;
  seeds.back().entries[4].hits[2][2] = static_cast<UInt_t>(-1);
  seeds.push_back(plainTree("tree-leaf-offset.root"));
  seeds.back().tamperedLeaf = "bx";
  seeds.back().leafOffset = 4;
  seeds.push_back(plainTree("tree-leaf-indirect.root"));
  seeds.back().tamperedLeaf = "bx";
  seeds.back().indirectLeaf = true;
  return seeds;
}

// A valid run as the export writes it: three- and four-hit tracks, one of
// them without a fourth sensor; with clusters, some hits measured by
// clusters of several pixels, so that the file has the cluster branches.
void writeExported(const std::string& path, bool withClusters = false) {
  TeloSensor s1(1, 0.0, {0.0, 0.0}, 0.0);
  TeloSensor s2(2, 10.0, {0.0, 0.0}, 0.0);
  TeloSensor s3(3, 20.0, {0.1, -0.2}, M_PI / 2);
  TeloSensor s4(4, 30.0, {-0.05, 0.03}, 0.0);
  std::vector<std::unique_ptr<TeloTrack>> tracks;
  TeloTrackManager manager({&s1, &s2, &s3, &s4});
  for (int i = 0; i < 12; ++i) {
    TeloHitMap hits{{&s1, {80 + i, 80}}, {&s2, {81, 82 + i}}, {&s3, {82, 84}}};
    if (i % 3 != 0) hits[&s4] = {83, 85 + i};
    tracks.push_back(std::make_unique<TeloTrack>(200 + i, hits, i == 3 ? nullptr : &s4, 20));
    if (withClusters && i % 2 == 0) {
      TeloPoint centre;
      s2.convertHitToLocal(hits.at(&s2), centre);
      tracks.back()->setLocalPosition(&s2, {centre.first + 0.02, centre.second - 0.01});
      tracks.back()->setClusterShape(&s2, {3, 2, 2});
    }
    manager.addTrack(tracks.back().get());
  }
  manager.exportToRootFile(path.c_str());
}

// An empty copy of the tree in the current directory whose baskets are
// written without compression, filled with all entries of the tree.
TTree* uncompressedCopy(TTree& tree) {
  TTree* copy = tree.CloneTree(0);
  for (TObject* branch : *copy->GetListOfBranches())
    static_cast<TBranch*>(branch)->SetCompressionSettings(0);
  copy->CopyEntries(&tree);
  return copy;
}

// The tree of a track file rewritten without compression; the residual
// histograms, which the import does not read, are left out.
void writeUncompressed(const std::string& from, const std::string& to) {
  TFile in(from.c_str());
  TFile out(to.c_str(), "recreate", "", 0);
  uncompressedCopy(*in.Get<TTree>("teloTracks"))->Write();
  out.Close();
  in.Close();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Raw damage to a valid file: cut short, a flipped header byte, nothing.
void writeDamaged(const std::string& dir, const std::string& valid) {
  const std::string bytes = readAll(dir + "/" + valid);
  writeBytes(dir + "/cut-half.root", bytes.substr(0, bytes.size() / 2));
  writeBytes(dir + "/cut-tail.root", bytes.substr(0, bytes.size() - 100));
  std::string flipped = bytes;
  flipped[10] = static_cast<char>(flipped[10] ^ 0x40);
  writeBytes(dir + "/flipped-header.root", flipped);
  writeBytes(dir + "/zero-length.root", "");
  writeBytes(dir + "/text.root", "teloTracks sensorIds nHits sensorHit xHit yHit\n");
}

// A file whose object "teloTracks" is not a tree.
void writeInPlaceOfTheTree(const std::string& path, TObject& object) {
  TFile file(path.c_str(), "recreate", "", 0);
  object.Write("teloTracks");
  file.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: makeSeeds DIRECTORY\n";
    return 2;
  }
  const std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);
  std::cout.setstate(std::ios::badbit);  // the export's progress lines
  writeExported(dir + "/valid.root");
  writeUncompressed(dir + "/valid.root", dir + "/valid-uncompressed.root");
  writeExported(dir + "/valid-clusters.root", true);
  writeUncompressed(dir + "/valid-clusters.root", dir + "/valid-clusters-uncompressed.root");
  writeDamaged(dir, "valid-uncompressed.root");
  TH1F histogram("teloTracks", "a histogram, not a tree", 10, 0, 1);
  histogram.SetDirectory(nullptr);
  writeInPlaceOfTheTree(dir + "/histogram-named-teloTracks.root", histogram);
  TNamed note("teloTracks", "a note, not a tree");
  writeInPlaceOfTheTree(dir + "/note-named-teloTracks.root", note);
  for (const TreeSeed& seed : treeSeeds()) writeTree(dir, seed);
  std::cout.clear();
  std::cout << "makeSeeds: wrote the seed corpus into " << dir << "\n";
  return 0;
}
