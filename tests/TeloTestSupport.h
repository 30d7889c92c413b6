#ifndef TELO_TESTS_TEST_SUPPORT_H
#define TELO_TESTS_TEST_SUPPORT_H

// What the test programs share beyond the fixture telescope: texts of
// errors and of streamed objects, files as bytes, and the track file's
// branch table as the tests know it. The table is written out here on its
// own, independent of the library's sources (as the Python tests' copy
// is), so that a change of the library's layout shows up as a failing test.

#include <Rtypes.h>
#include <TFile.h>
#include <TTree.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TeloFixture.h"
#include "TeloSensorType.h"

// A fine-pitch sensor type: 1024 x 512 pixels of 20 um, 50 um thick.
inline TeloSensorTypeDescription fineSensorType() {
  TeloSensorTypeDescription fine;
  fine.name = "fine";
  fine.columns = 1024;
  fine.rows = 512;
  fine.pitchMm = {0.02, 0.02};
  fine.thicknessMm = 0.05;
  return fine;
}

inline bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Text of the TeloException that f throws; fails the test when none.
inline std::string errorOf(const std::function<void()>& f) {
  const std::string error = teloErrorOf(f);
  EXPECT_NE(error, "no TeloException");
  return error;
}

// What streaming value writes.
template <typename T>
std::string textOf(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

inline std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// ------------------------------------------------------ open descriptors

// The number of file descriptors this process holds open.
inline std::size_t openDescriptors() {
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it)
    ++count;
  return count;
}

// The descriptors that `times` refusals by refuse leave open, counted after
// a first refusal (which may open what ROOT keeps for the process's life).
inline long descriptorsLeftOpen(const std::function<void()>& refuse, int times = 200) {
  const auto refuseOnce = [&] { EXPECT_NE(teloErrorOf(refuse), "no TeloException"); };
  refuseOnce();
  const std::size_t before = openDescriptors();
  for (int i = 0; i < times; ++i) refuseOnce();
  return static_cast<long>(openDescriptors()) - static_cast<long>(before);
}

// ---------------------------------------------------------- the track file

// One tree entry as read back through ROOT; zero wherever the entry stores
// nothing.
struct StoredEntry {
  UInt_t sensorIds[4];
  Double_t sensorZs[4], sensorPhis[4], xAlign[4], yAlign[4];
  UInt_t bx, fourthSensor, fourthSensorThresh, nHits, fourthHitPresent;
  Double_t chiX, chiY, chiXProb, chiYProb, theta, meanX, meanY, p0, p1, q0, q1;
  UInt_t sensorHit[4], xHit[4], yHit[4];
  Double_t physX[4], physY[4];
  Double_t residFourthX[1], residFourthY[1], chiSqProbX3Hit[1], chiSqProbY3Hit[1];
};

// A branch of the track file as the tests expect it.
struct ExpectedBranch {
  const char* name;
  const char* leafList;
  const char* leafName;
  const char* leafType;
  std::size_t offset;  // of the value in StoredEntry
  void* address(StoredEntry& e) const { return reinterpret_cast<char*>(&e) + offset; }
};

// The 30 branches in the order of their creation.
inline const std::vector<ExpectedBranch> kLayout = {
    {"sensorIds", "sensorIds[4]/I", "sensorIds", "Int_t", offsetof(StoredEntry, sensorIds)},
    {"sensorZs", "sensorZs[4]/D", "sensorZs", "Double_t", offsetof(StoredEntry, sensorZs)},
    {"sensorPhis", "sensorPhis[4]/D", "sensorPhis", "Double_t", offsetof(StoredEntry, sensorPhis)},
    {"xAlign", "xAlign[4]/D", "xAlign", "Double_t", offsetof(StoredEntry, xAlign)},
    {"yAlign", "yAlign[4]/D", "yAlign", "Double_t", offsetof(StoredEntry, yAlign)},
    {"bx", "bx/I", "bx", "Int_t", offsetof(StoredEntry, bx)},
    {"fourthSensor", "fourthSensor/I", "fourthSensor", "Int_t",
     offsetof(StoredEntry, fourthSensor)},
    {"fourthSensorThresh", "fourthSensorThresh/I", "fourthSensorThresh", "Int_t",
     offsetof(StoredEntry, fourthSensorThresh)},
    {"nHits", "nHits/I", "nHits", "Int_t", offsetof(StoredEntry, nHits)},
    {"fourthHitPresent", "fourthHitPresent/I", "fourthHitPresent", "Int_t",
     offsetof(StoredEntry, fourthHitPresent)},
    {"chiX", "chiX/D", "chiX", "Double_t", offsetof(StoredEntry, chiX)},
    {"chiY", "chiY/D", "chiY", "Double_t", offsetof(StoredEntry, chiY)},
    {"chiXProb", "chiXProb/D", "chiXProb", "Double_t", offsetof(StoredEntry, chiXProb)},
    {"chiYProb", "chiYProb/D", "chiYProb", "Double_t", offsetof(StoredEntry, chiYProb)},
    {"theta", "theta/D", "theta", "Double_t", offsetof(StoredEntry, theta)},
    {"meanX", "meanX/D", "meanX", "Double_t", offsetof(StoredEntry, meanX)},
    {"meanY", "meanY/D", "meanY", "Double_t", offsetof(StoredEntry, meanY)},
    {"p0", "p0/D", "p0", "Double_t", offsetof(StoredEntry, p0)},
    {"p1", "p1/D", "p1", "Double_t", offsetof(StoredEntry, p1)},
    {"q0", "q0/D", "q0", "Double_t", offsetof(StoredEntry, q0)},
    {"q1", "q1/D", "q1", "Double_t", offsetof(StoredEntry, q1)},
    {"sensorHit", "sensorHit[nHits]/I", "sensorHit", "Int_t", offsetof(StoredEntry, sensorHit)},
    {"xHit", "xHit[nHits]/I", "xHit", "Int_t", offsetof(StoredEntry, xHit)},
    {"yHit", "yHit[nHits]/I", "yHit", "Int_t", offsetof(StoredEntry, yHit)},
    {"physX", "physX[nHits]/D", "physX", "Double_t", offsetof(StoredEntry, physX)},
    {"physY", "physY[nHits]/D", "physY", "Double_t", offsetof(StoredEntry, physY)},
    {"residFourthX", "fourthHitX[fourthHitPresent]/D", "fourthHitX", "Double_t",
     offsetof(StoredEntry, residFourthX)},
    {"residFourthY", "fourthHitY[fourthHitPresent]/D", "fourthHitY", "Double_t",
     offsetof(StoredEntry, residFourthY)},
    {"chiSqProbX3Hit", "chiSqProbX3Hit[fourthHitPresent]/D", "chiSqProbX3Hit", "Double_t",
     offsetof(StoredEntry, chiSqProbX3Hit)},
    {"chiSqProbY3Hit", "chiSqProbY3Hit[fourthHitPresent]/D", "chiSqProbY3Hit", "Double_t",
     offsetof(StoredEntry, chiSqProbY3Hit)},
};

// A track file opened for reading, closed at the end of the scope.
struct OpenedFile {
  explicit OpenedFile(const std::string& path) : file(TFile::Open(path.c_str(), "READ")) {
    if (!file || file->IsZombie()) throw std::runtime_error("cannot open " + path);
    tree = dynamic_cast<TTree*>(file->Get("teloTracks"));
    if (!tree) throw std::runtime_error("no tree teloTracks in " + path);
  }
  std::unique_ptr<TFile> file;
  TTree* tree = nullptr;
};

// Every entry of the track file at path, read through ROOT.
inline std::vector<StoredEntry> entriesOf(const std::string& path) {
  OpenedFile opened(path);
  std::vector<StoredEntry> entries;
  for (Long64_t i = 0; i < opened.tree->GetEntries(); ++i) {
    StoredEntry e;
    std::memset(&e, 0, sizeof e);
    for (const ExpectedBranch& b : kLayout) opened.tree->SetBranchAddress(b.name, b.address(e));
    opened.tree->GetEntry(i);
    entries.push_back(e);
  }
  opened.tree->ResetBranchAddresses();
  return entries;
}

#endif
