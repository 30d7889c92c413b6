/*
 * Writes and reads the tree teloTracks with plain ROOT calls, as the baseline the benchmarks time
 * the library against. The writer ties every branch to one fixed set of buffers, fills the sensor
 * geometry once, then copies each entry into those buffers and fills the tree. The reader takes
 * the sensor geometry from entry 0 alone and loops over seven track branches, folding values into
 * a checksum. Failures to open a file or find the tree or a branch surface as std::runtime_error.
 */
#include "BenchTreeIo.h"

#include <TBranch.h>
#include <TFile.h>
#include <TTree.h>

#include <memory>
#include <stdexcept>

namespace {

constexpr Int_t kBasketSize = 32000;
// Entries per cluster, as the library's writer sets them.
constexpr Long64_t kClusterEntries = 10000;

// One branch and the memory it is tied to. The reader uses only name and address, since the leaf
// layout is already stored in the file.
struct BranchSpec {
  const char* name;
  void* address;
  const char* leafList;
};

// Buffers of the writer, one per branch.
struct WriterBuffers {
  UInt_t sensorIds[kBenchPlanes];
  Double_t sensorZs[kBenchPlanes], sensorPhis[kBenchPlanes];
  Double_t xAlign[kBenchPlanes], yAlign[kBenchPlanes];
  BenchEntry entry;
};

// The order matters: nHits and fourthHitPresent must come before the arrays sized by them, because
// ROOT looks up the count leaf when it creates such a branch. An entry with nHits 3 stores three
// elements of sensorHit, not the whole buffer. The literal 4 in the sensor leaf lists has to agree
// with kBenchPlanes. The returned addresses point into b, so b must outlive the tree's use of
// them.
std::vector<BranchSpec> branchSpecs(WriterBuffers& b) {
  BenchEntry& e = b.entry;
  return {{"sensorIds", b.sensorIds, "sensorIds[4]/I"},
          {"sensorZs", b.sensorZs, "sensorZs[4]/D"},
          {"sensorPhis", b.sensorPhis, "sensorPhis[4]/D"},
          {"xAlign", b.xAlign, "xAlign[4]/D"},
          {"yAlign", b.yAlign, "yAlign[4]/D"},
          {"bx", &e.bx, "bx/I"},
          {"fourthSensor", &e.fourthSensor, "fourthSensor/I"},
          {"fourthSensorThresh", &e.fourthSensorThresh, "fourthSensorThresh/I"},
          {"nHits", &e.nHits, "nHits/I"},
          {"fourthHitPresent", &e.fourthHitPresent, "fourthHitPresent/I"},
          {"chiX", &e.chiX, "chiX/D"},
          {"chiY", &e.chiY, "chiY/D"},
          {"chiXProb", &e.chiXProb, "chiXProb/D"},
          {"chiYProb", &e.chiYProb, "chiYProb/D"},
          {"theta", &e.theta, "theta/D"},
          {"meanX", &e.meanX, "meanX/D"},
          {"meanY", &e.meanY, "meanY/D"},
          {"p0", &e.p0, "p0/D"},
          {"p1", &e.p1, "p1/D"},
          {"q0", &e.q0, "q0/D"},
          {"q1", &e.q1, "q1/D"},
          {"sensorHit", e.sensorHit, "sensorHit[nHits]/I"},
          {"xHit", e.xHit, "xHit[nHits]/I"},
          {"yHit", e.yHit, "yHit[nHits]/I"},
          {"physX", e.physX, "physX[nHits]/D"},
          {"physY", e.physY, "physY[nHits]/D"},
          {"residFourthX", e.residFourthX, "fourthHitX[fourthHitPresent]/D"},
          {"residFourthY", e.residFourthY, "fourthHitY[fourthHitPresent]/D"},
          {"chiSqProbX3Hit", e.chiSqProbX3Hit, "chiSqProbX3Hit[fourthHitPresent]/D"},
          {"chiSqProbY3Hit", e.chiSqProbY3Hit, "chiSqProbY3Hit[fourthHitPresent]/D"}};
}

void setSensorValues(WriterBuffers& b, const BenchTelescope& planes) {
  for (int k = 0; k < kBenchPlanes; ++k) {
    b.sensorIds[k] = planes[k].id;
    b.sensorZs[k] = planes[k].z;
    b.sensorPhis[k] = planes[k].phi;
    b.xAlign[k] = planes[k].alignX;
    b.yAlign[k] = planes[k].alignY;
  }
}

// TFile::Open can give a null pointer or a zombie object, so both are tested. The caller owns the
// file.
std::unique_ptr<TFile> openForReading(const std::string& path) {
  std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "READ"));
  if (!file || file->IsZombie()) throw std::runtime_error("cannot open track file " + path);
  return file;
}

// The tree belongs to the file, so the pointer is valid only while that file stays open.
TTree* trackTree(TFile& file) {
  TTree* tree = nullptr;
  file.GetObject("teloTracks", tree);
  if (!tree) throw std::runtime_error(std::string("no tree teloTracks in ") + file.GetName());
  return tree;
}

// ROOT keeps the address and writes there on each later read, so the buffer must outlive those
// reads.
TBranch* bind(TTree& tree, const char* name, void* address) {
  TBranch* branch = tree.GetBranch(name);
  if (!branch) throw std::runtime_error(std::string("no branch ") + name);
  branch->SetAddress(address);
  return branch;
}

}  // namespace

void writeBareTrackFile(const std::string& path, const BenchTelescope& planes,
                        const std::vector<BenchEntry>& entries) {
  TFile file(path.c_str(), "recreate", "", 1);
  if (file.IsZombie()) throw std::runtime_error("cannot create track file " + path);
  // A new tree attaches to the current directory, which the TFile constructor has just set to this
  // file.
  auto* tree = new TTree("teloTracks", "Telo Tracks", 99);  // owned by the file
  // A positive argument counts entries; a negative one would mean bytes.
  tree->SetAutoFlush(kClusterEntries);
  WriterBuffers buffers{};
  for (const BranchSpec& s : branchSpecs(buffers))
    tree->Branch(s.name, s.address, s.leafList, kBasketSize);
  setSensorValues(buffers, planes);
  for (const BenchEntry& e : entries) {
    // Copying into the same storage keeps the branch addresses valid; pointing at e instead would
    // need every branch rebound.
    buffers.entry = e;
    tree->Fill();
  }
  // Write must precede Close, which deletes the tree along with the file.
  file.Write();
  file.Close();
}

unsigned long long readBareTrackFile(const std::string& path) {
  std::unique_ptr<TFile> file = openForReading(path);
  TTree& tree = *trackTree(*file);

  UInt_t sensorIds[kBenchPlanes];
  Double_t sensorZs[kBenchPlanes], sensorPhis[kBenchPlanes];
  Double_t xAlign[kBenchPlanes], yAlign[kBenchPlanes];
  const std::vector<BranchSpec> sensorBranches{{"sensorIds", sensorIds, ""},
                                               {"sensorZs", sensorZs, ""},
                                               {"sensorPhis", sensorPhis, ""},
                                               {"xAlign", xAlign, ""},
                                               {"yAlign", yAlign, ""}};
  unsigned long long checksum = 0;
  // This has to run before the branches are switched off below, as GetEntry on a disabled branch
  // reads nothing.
  for (const BranchSpec& s : sensorBranches) bind(tree, s.name, s.address)->GetEntry(0);
  for (int k = 0; k < kBenchPlanes; ++k) checksum += sensorIds[k];

  UInt_t bx = 0, fourthSensor = 0, fourthSensorThresh = 0, nHits = 0;
  UInt_t sensorHit[kBenchPlanes], xHit[kBenchPlanes], yHit[kBenchPlanes];
  const std::vector<BranchSpec> trackBranches{{"bx", &bx, ""},
                                              {"fourthSensor", &fourthSensor, ""},
                                              {"fourthSensorThresh", &fourthSensorThresh, ""},
                                              {"nHits", &nHits, ""},
                                              {"sensorHit", sensorHit, ""},
                                              {"xHit", xHit, ""},
                                              {"yHit", yHit, ""}};
  // With everything off first, tree.GetEntry reads and decompresses just the branches enabled in
  // the loop.
  tree.SetBranchStatus("*", false);
  for (const BranchSpec& s : trackBranches) {
    tree.SetBranchStatus(s.name, true);
    bind(tree, s.name, s.address);
  }
  const Long64_t entries = tree.GetEntries();
  for (Long64_t i = 0; i < entries; ++i) {
    tree.GetEntry(i);
    checksum += bx + fourthSensor + fourthSensorThresh;
    for (UInt_t k = 0; k < nHits && k < kBenchPlanes; ++k)
      checksum += sensorHit[k] + xHit[k] + yHit[k];
  }
  return checksum;
}

long long treeZipBytes(const std::string& path) {
  std::unique_ptr<TFile> file = openForReading(path);
  return trackTree(*file)->GetZipBytes();
}
