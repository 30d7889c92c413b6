#include "io/TeloTrackFileReader.h"

#include <TBasket.h>
#include <TBranch.h>
#include <TBuffer.h>
#include <TClass.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TKey.h>
#include <TLeaf.h>
#include <TList.h>
#include <TObjArray.h>
#include <TROOT.h>
#include <TTree.h>
#include <TVirtualMutex.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "TeloRootPath.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"
#include "io/TeloRootFileRecords.h"
#include "io/TeloTrackFileLayout.h"
#include "support/TeloBatchPipeline.h"
#include "support/TeloFileDescriptor.h"

namespace teloTrackFile {

namespace {

constexpr unsigned int kX = 0;  // dimension code of the x-z fit

// How the import hands entries from ROOT's reading to the helper thread
// that builds the tracks. The reading comes in bursts: at each new cluster
// of the tree (some 10^5 entries) ROOT stops for a long read, up to 0.1 s
// for a run of 10^6 tracks. The queue then has to hold enough entries (at
// most 128 batches of 1024, 8 MB) to keep the helper building tracks
// meanwhile.
constexpr TeloBatchShape kImportShape{1024, 128};

// Runs read, turning a failure other than the import's own refusal into one
// in the import's words.
template <class Read>
auto asImportFailure(const std::string& fileName, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const TeloException&) {
    throw;
  } catch (const std::exception& e) {
    throw TeloException(std::string(kImportOperation) + ": track file '" + fileName +
                        "': reading failed (" + e.what() + "); nothing imported.");
  } catch (...) {
    throw TeloException(std::string(kImportOperation) + ": track file '" + fileName +
                        "': reading failed; nothing imported.");
  }
}

}  // namespace

// Opens a ROOT file for reading. A damaged file can make ROOT's TFile
// constructor throw after the file has entered ROOT's list of open files;
// that entry and ROOT's current file are then taken back, so that nothing
// refers to the object that never came to be. The list is looked through
// under ROOT's lock, which the files of other threads take to enter and
// leave it.
std::unique_ptr<TFile> openForReading(const std::string& fileName) {
  TList* openFiles = dynamic_cast<TList*>(gROOT->GetListOfFiles());
  std::set<const TObject*> openBefore;
  {
    R__LOCKGUARD(gROOTMutex);
    for (TObjLink* link = openFiles ? openFiles->FirstLink() : nullptr; link; link = link->Next())
      openBefore.insert(link->GetObject());
  }
  TFile* const currentFile = gFile;
  try {
    const TeloRootPath rootName(fileName);  // "$" and the like kept as they are
    return std::unique_ptr<TFile>(new TFile(rootName.path().c_str(), "", "", kCompressionLevel));
  } catch (...) {
    R__LOCKGUARD(gROOTMutex);
    TObjLink* link = openFiles ? openFiles->FirstLink() : nullptr;
    while (link) {
      TObjLink* next = link->Next();
      if (openBefore.count(link->GetObject()) == 0) openFiles->Remove(link);  // not dereferenced
      link = next;
    }
    gFile = currentFile;
    throw;
  }
}

// Opens a track file, checks its layout and reads the parts of it that a
// run is re-created from, refusing anything it cannot take in.
class TrackFileReader {
 public:
  TrackFileReader(const std::string& fileName, SlotCheck slotCheck)
      : myFileName(fileName), mySlotCheck(slotCheck) {
    open();
    findTree();
    for (const char* name : {"sensorIds", "sensorZs", "sensorPhis", "xAlign", "yAlign"}) {
      mySensorBranches.push_back(bind(name));
      const std::size_t valueBytes = layoutOf(name).isInteger ? sizeof(Int_t) : sizeof(Double_t);
      mySlotBranches.push_back({mySensorBranches.back(), kSlots * valueBytes, "", 1, {}});
    }
    myBx = bind("bx");
    myFourthSensor = bind("fourthSensor");
    myFourthSensorThresh = bind("fourthSensorThresh");
    myNHits = bind("nHits");
    myNHitsLeaf = static_cast<TLeaf*>(myNHits->GetListOfLeaves()->At(0));
    for (const char* name : {"sensorHit", "xHit", "yHit"}) myHitBranches.push_back(bind(name));
    bindClusterBranches();
  }

  TrackFileReader(const TrackFileReader&) = delete;
  TrackFileReader& operator=(const TrackFileReader&) = delete;

  Long64_t entries() const { return myTree->GetEntries(); }
  const std::string& fileName() const { return myFileName; }
  // Whether the file stores the hits' clusters.
  bool hasClusters() const { return !myClusterBranches.empty(); }

  // The sensor geometry, from entry 0; a slot marked unused holds no
  // sensor.
  const SensorSlots& readGeometry() {
    for (TBranch* branch : mySensorBranches) read(branch, 0);
    const SensorSlots& slots = myEntry.slots;
    for (unsigned int k = 0; k < kSlots; ++k)
      if (!isUnused(slots, k) &&
          !allFinite({slots.sensorZs[k], slots.sensorPhis[k], slots.xAlign[k], slots.yAlign[k]}))
        refuse(0, "the geometry of sensor slot " + toString(k) + " is not finite");
    myFirstSlots = slots;
    for (SlotBranch& b : mySlotBranches) b.firstBytes = rawEntry(b, 0);
    myUsedSlots = 0;
    for (unsigned int k = 0; k < kSlots; ++k) myUsedSlots += isUnused(slots, k) ? 0 : 1;
    return myFirstSlots;
  }

  // The track values of an entry; the sensor geometry must have been read.
  // Every entry's sensor slots must be entry 0's: a file merged from runs
  // of other geometry would have its tracks converted with the wrong
  // sensors.
  const TrackValues& readTrack(Long64_t entry) {
    read(myNHits, entry);  // first, so that nothing overflows the hit arrays
    const UInt_t nHits = myEntry.track.nHits;
    if (nHits == 0 || nHits > kMaxHits || static_cast<Long64_t>(nHits) > myNHitsLeaf->GetMaximum())
      refuse(entry, "nHits is " + toString(nHits) + ", not 1-4");
    if (entry > 0 && mySlotCheck == SlotCheck::kEveryEntry) checkSlots(entry);
    read(myBx, entry);
    read(myFourthSensor, entry);
    read(myFourthSensorThresh, entry);
    for (TBranch* branch : myHitBranches) read(branch, entry);
    for (TBranch* branch : myClusterBranches) read(branch, entry);
    for (UInt_t k = 0; k < nHits; ++k) checkHit(entry, k);
    return myEntry.track;
  }

  // The entry ranges of the tree's clusters; a cluster record that does not
  // move on ends the ranges with one up to the last entry.
  std::vector<std::pair<Long64_t, Long64_t>> clusters() const {
    std::vector<std::pair<Long64_t, Long64_t>> ranges;
    const Long64_t entries = myTree->GetEntries();
    TTree::TClusterIterator cluster = myTree->GetClusterIterator(0);
    Long64_t first = cluster();
    while (first < entries) {
      const Long64_t next = cluster.GetNextEntry();
      if (next <= first || first < 0) {
        ranges.emplace_back(std::max<Long64_t>(first, 0), entries);
        break;
      }
      ranges.emplace_back(first, std::min(next, entries));
      first = cluster();
    }
    bool contiguous =
        !ranges.empty() && ranges.front().first == 0 && ranges.back().second == entries;
    for (std::size_t i = 1; contiguous && i < ranges.size(); ++i)
      contiguous = ranges[i].first == ranges[i - 1].second;
    if (!contiguous) return {{0, entries}};
    return ranges;
  }

  // Closes the file; everything read stays in the buffers.
  void close() {
    myFile->Close();
    myFile.reset();
  }

 private:
  void open() {
    // The check of the sensor slots reads stored baskets itself, past ROOT's
    // cache of the tree, which would refill itself on every such read.
    // O_NONBLOCK: a FIFO without a writer would hold the open forever; the
    // records' check then refuses what is no regular file.
    myRawFile.reset(::open(myFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (rootRecordsAreSound(myFileName)) myFile = openForReading(myFileName);
    if (!myFile || myFile->IsZombie())
      throw TeloException(std::string(kImportOperation) + ": Couldn't open root file!\n");
    if (myFile->TestBit(TFile::kRecovered))
      refuse(-1, "the file is damaged (it was not closed properly or is truncated)");
  }

  void findTree() {
    // The key's class is checked before ROOT reads the object: TFile::Get
    // hands an object of a class outside TObject's family (an RNTuple) out
    // as a TObject pointer, which no cast can then tell from a TObject.
    const TKey* key = myFile->GetKey(kTreeName);
    if (!key) refuse(-1, "there is no tree \"teloTracks\"");
    const std::string className = key->GetClassName();
    const TClass* stored = TClass::GetClass(className.c_str());
    if (!stored || !stored->InheritsFrom(TTree::Class()))
      refuse(-1, "\"teloTracks\" is a " + className + ", not a tree");
    myTree = dynamic_cast<TTree*>(myFile->Get(kTreeName));  // a tree belongs to the file
    if (!myTree) refuse(-1, "the tree \"teloTracks\" cannot be read");
    if (myTree->GetEntries() <= 0) refuse(-1, "the tree has no entries, so no sensor geometry");
  }

  // Finds a branch, checks that it holds what the export writes and binds
  // it to its variable.
  TBranch* bind(const char* name) {
    const BranchLayout& layout = layoutOf(name);
    TBranch* branch = myTree->GetBranch(name);
    if (!branch) refuse(-1, std::string("the branch \"") + name + "\" is missing");
    const std::string problem = layoutProblem(*branch, layout);
    if (!problem.empty()) refuse(-1, std::string("the branch \"") + name + "\" " + problem);
    if (branch->GetEntries() < myTree->GetEntries())
      refuse(-1, std::string("the branch \"") + name + "\" has " + toString(branch->GetEntries()) +
                     " entries, fewer than the tree's " + toString(myTree->GetEntries()));
    branch->SetAddress(addressIn(myEntry, layout));
    return branch;
  }

  // The cluster branches: all five or none; a file with some of them only
  // has lost the others.
  void bindClusterBranches() {
    const char* present = nullptr;
    const char* missing = nullptr;
    for (const BranchLayout& layout : kClusterBranches) {
      const char*& first = myTree->GetBranch(layout.name) ? present : missing;
      if (!first) first = layout.name;
    }
    if (!present) return;
    if (missing)
      refuse(-1, std::string("the branch \"") + missing + "\" is missing beside \"" + present +
                     "\"; the cluster branches are stored all five or none");
    for (const BranchLayout& layout : kClusterBranches)
      myClusterBranches.push_back(bind(layout.name));
  }

  // Why a branch does not match its layout, or an empty text when it does.
  std::string layoutProblem(TBranch& branch, const BranchLayout& layout) const {
    if (branch.IsA() != TBranch::Class() || branch.GetListOfLeaves()->GetEntries() != 1)
      return "is not a branch of one leaf";
    const TLeaf* leaf = dynamic_cast<const TLeaf*>(branch.GetListOfLeaves()->At(0));
    if (!leaf) return "is not a branch of one leaf";
    // A leaf marked as reached through a pointer would make ROOT take the
    // reader's buffer for a pointer and allocate an array of its own.
    if (leaf->TestBit(TLeaf::kIndirectAddress)) return "is read through a pointer";
    // The leaf's stored offset is added to the reader's buffer address: only
    // a leaf at the start of its branch fits the buffer it is bound to.
    if (leaf->GetOffset() != 0) return "has its leaf at offset " + toString(leaf->GetOffset());
    const std::string expectedType = layout.isInteger ? "Int_t" : "Double_t";
    if (expectedType != leaf->GetTypeName())
      return std::string("holds ") + leaf->GetTypeName() + ", not " + expectedType;
    const bool perHit = layout.extent == Extent::kPerHit;
    const TLeaf* counter = leaf->GetLeafCount();
    const Int_t length = layout.extent == Extent::kSlots ? static_cast<Int_t>(kSlots) : 1;
    if (leaf->GetLenStatic() != length || (perHit != (counter != nullptr)))
      return "does not have the size " + toString(length) + (perHit ? " per hit" : "");
    if (perHit && counter != myNHitsLeaf)
      return std::string("is counted by \"") + counter->GetName() + "\", not by \"nHits\"";
    return std::string();
  }

  void read(TBranch* branch, Long64_t entry) {
    if (branch->GetEntry(entry) <= 0)
      refuse(entry, std::string("the branch \"") + branch->GetName() + "\" cannot be read");
  }

  void checkHit(Long64_t entry, UInt_t k) const {
    const UInt_t id = myEntry.track.sensorHit[k];
    bool stored = false;
    for (unsigned int slot = 0; slot < kSlots; ++slot)
      stored = stored || (myFirstSlots.sensorIds[slot] == id && !isUnused(myFirstSlots, slot));
    if (!stored)
      refuse(entry, "hit " + toString(k) + " is on sensor " + toString(id) +
                        ", which is not one of the " +
                        (myUsedSlots == kSlots ? std::string("four") : toString(myUsedSlots)) +
                        " stored sensors");
    const UInt_t column = myEntry.track.xHit[k];
    const UInt_t row = myEntry.track.yHit[k];
    if (column >= static_cast<UInt_t>(TeloSensor::kColumns) ||
        row >= static_cast<UInt_t>(TeloSensor::kRows))
      refuse(entry, "hit " + toString(k) + " is on pixel (" + toString(static_cast<int>(column)) +
                        ", " + toString(static_cast<int>(row)) + "), outside 0-167");
    if (hasClusters()) checkCluster(entry, k);
  }

  // The cluster of hit k, whose pixel is in range, must fit its seed pixel.
  void checkCluster(Long64_t entry, UInt_t k) const {
    const TrackValues& v = myEntry.track;
    const TeloPoint centre = teloPixelMatrix::localCentreOf(
        TeloPixelHit(static_cast<int>(v.xHit[k]), static_cast<int>(v.yHit[k])));
    const std::string problem =
        clusterProblem(centre.first, centre.second, v.clusterX[k], v.clusterY[k], v.clusterSize[k],
                       v.clusterColumns[k], v.clusterRows[k], TeloSensor::kPitchMm);
    if (!problem.empty()) refuse(entry, "the cluster of hit " + toString(k) + ": " + problem);
  }

  // A sensor branch as the check of every entry's slots sees it: the bytes
  // of entry 0 as stored, and the first entry not yet checked.
  struct SlotBranch {
    TBranch* branch;
    std::size_t entryBytes;  // of one entry's values as stored
    std::string firstBytes;  // entry 0's, or empty when its basket cannot be read raw
    Long64_t checkedUpTo;
    // The compressed data of baskets found to hold entry 0's values only,
    // with the number of entries they hold: a basket stored with the same
    // bytes holds the same values, without being decompressed.
    std::vector<std::pair<std::string, Long64_t>> knownBaskets;
  };

  // Compares the sensor slots of entry with entry 0's, a basket at a time
  // where it can: the entry is read and compared, and the entries after it
  // in the same basket are compared as stored bytes. In a basket of a
  // fixed-size branch each entry's values are entryBytes big-endian bytes
  // at a fixed place, so they equal entry 0's exactly when the bytes do. A
  // basket that does not look like that is read entry by entry.
  void checkSlots(Long64_t entry) {
    bool anyRead = false;
    for (SlotBranch& b : mySlotBranches) {
      if (entry < b.checkedUpTo || isKnownBasket(b, entry)) continue;
      read(b.branch, entry);
      anyRead = true;
      b.checkedUpTo = entry + 1;
      if (b.firstBytes.empty()) continue;
      Long64_t end = 0;
      const char* const bytes = rawBasket(b, entry, end);
      if (!bytes) continue;
      const Long64_t first = b.branch->GetBasketEntry()[b.branch->GetReadBasket()];
      while (b.checkedUpTo < end && std::memcmp(bytes + (b.checkedUpTo - first) * b.entryBytes,
                                                b.firstBytes.data(), b.entryBytes) == 0)
        ++b.checkedUpTo;
      if (b.checkedUpTo == end && entry == first && b.knownBaskets.size() < 16) {
        std::string stored = storedBasket(b, b.branch->GetReadBasket());
        if (!stored.empty()) b.knownBaskets.emplace_back(std::move(stored), end - first);
      }
    }
    if (anyRead && !sameSlots(myEntry.slots, myFirstSlots)) refuse(entry, slotsDifference());
  }

  // Whether entry starts a basket whose stored bytes are those of a basket
  // already found to hold entry 0's values only, and as many entries or
  // fewer; the basket's entries then count as checked.
  bool isKnownBasket(SlotBranch& b, Long64_t entry) {
    if (b.knownBaskets.empty()) return false;
    TBranch& branch = *b.branch;
    const Long64_t* starts = branch.GetBasketEntry();
    const Int_t baskets = branch.GetWriteBasket();
    // Baskets are checked in order: the one after the last read, usually.
    Int_t index = std::max(branch.GetReadBasket(), 0);
    while (index < baskets && starts[index] < entry) ++index;
    if (index >= baskets || starts[index] != entry) return false;
    const Long64_t end = std::min(starts[index + 1], branch.GetEntries());
    const std::string stored = storedBasket(b, index);
    for (const auto& known : b.knownBaskets)
      if (end - entry <= known.second && !stored.empty() && stored == known.first) {
        b.checkedUpTo = end;
        return true;
      }
    return false;
  }

  // What decides the values of basket index of the branch as stored in the
  // file: its uncompressed length, the basket's own fields at the end of
  // its key (entry size, entry count, length of its data) and its
  // compressed data; not the rest of the key, which holds the time and
  // place of writing. Empty when the basket cannot be read or is larger
  // than a basket of the export's.
  std::string storedBasket(const SlotBranch& b, Int_t index) {
    constexpr int kKeyFixed = 18, kBasketFields = 19;
    const Int_t bytes = b.branch->GetBasketBytes()[index];
    const Long64_t seek = b.branch->GetBasketSeek(index);
    if (bytes <= kKeyFixed || bytes > 2 * kBasketSize || seek <= 0) return std::string();
    std::string record(static_cast<std::size_t>(bytes), '\0');
    if (!myRawFile || pread(myRawFile.get(), &record[0], record.size(), seek) != bytes)
      return std::string();
    const int keyBytes =
        (static_cast<unsigned char>(record[14]) << 8) | static_cast<unsigned char>(record[15]);
    if (keyBytes < kKeyFixed + kBasketFields || keyBytes >= bytes) return std::string();
    return record.substr(6, 4) + record.substr(static_cast<std::size_t>(keyBytes - kBasketFields));
  }

  // The stored values of the basket that the branch last read (the one that
  // holds entry), and in end the entry after its last, or null when the
  // basket does not hold fixed-size entries as expected.
  const char* rawBasket(const SlotBranch& b, Long64_t entry, Long64_t& end) {
    TBranch& branch = *b.branch;
    const Int_t index = branch.GetReadBasket();
    if (index < 0 || index >= branch.GetWriteBasket()) return nullptr;
    TBasket* basket = branch.GetBasket(index);
    if (!basket || !basket->GetBufferRef() || basket->GetEntryOffset() ||
        basket->GetNevBufSize() != static_cast<Int_t>(b.entryBytes) || basket->GetNevBuf() < 0)
      return nullptr;
    const Long64_t first = branch.GetBasketEntry()[index];
    end = std::min(
        {first + basket->GetNevBuf(), branch.GetBasketEntry()[index + 1], branch.GetEntries()});
    const Long64_t dataBytes = static_cast<Long64_t>(basket->GetLast()) - basket->GetKeylen();
    if (entry < first || entry >= end || basket->GetKeylen() < 0 ||
        basket->GetLast() > basket->GetBufferRef()->BufferSize() ||
        (end - first) * static_cast<Long64_t>(b.entryBytes) > dataBytes)
      return nullptr;
    return basket->GetBufferRef()->Buffer() + basket->GetKeylen();
  }

  // The stored bytes of an entry that the branch has just read, or an empty
  // text when its basket does not hold them as expected.
  std::string rawEntry(const SlotBranch& b, Long64_t entry) {
    Long64_t end = 0;
    const char* bytes = rawBasket(b, entry, end);
    if (!bytes) return std::string();
    const Long64_t first = b.branch->GetBasketEntry()[b.branch->GetReadBasket()];
    return std::string(bytes + (entry - first) * b.entryBytes, b.entryBytes);
  }

  // What tells this entry's sensor slots from entry 0's.
  std::string slotsDifference() const {
    unsigned int k = 0;
    while (k + 1 < kSlots && sameSlot(myEntry.slots, myFirstSlots, k)) ++k;
    return "sensor slot " + toString(k) + " holds " + slotText(myEntry.slots, k) +
           ", where entry 0's holds " + slotText(myFirstSlots, k) +
           "; the file joins runs of different sensor geometry, which cannot be imported as one "
           "run";
  }

  static bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

  static bool sameSlot(const SensorSlots& a, const SensorSlots& b, unsigned int k) {
    return a.sensorIds[k] == b.sensorIds[k] && sameBits(a.sensorZs[k], b.sensorZs[k]) &&
           sameBits(a.sensorPhis[k], b.sensorPhis[k]) && sameBits(a.xAlign[k], b.xAlign[k]) &&
           sameBits(a.yAlign[k], b.yAlign[k]);
  }

  static std::string slotText(const SensorSlots& s, unsigned int k) {
    if (isUnused(s, k)) return "no sensor";
    return "sensor " + toString(s.sensorIds[k]) + " (z " + toString(s.sensorZs[k]) + " mm, angle " +
           toString(s.sensorPhis[k]) + " rad, shift (" + toString(s.xAlign[k]) + ", " +
           toString(s.yAlign[k]) + ") mm)";
  }

  [[noreturn]] void refuse(Long64_t entry, const std::string& problem) const {
    std::string where = std::string(kImportOperation) + ": track file '" + myFileName + "'";
    if (entry >= 0) where += ", entry " + toString(entry);
    throw TeloException(where + ": " + problem + "; nothing imported.");
  }

  TrackEntry myEntry{};  // declared first: outlives the file and its tree
  SensorSlots myFirstSlots{};
  unsigned int myUsedSlots = 0;
  std::string myFileName;
  // Closes itself, also when a refusal is thrown while the reader is made.
  TeloFileDescriptor myRawFile;
  SlotCheck mySlotCheck;
  std::unique_ptr<TFile> myFile;
  TTree* myTree = nullptr;  // owned by myFile
  std::vector<TBranch*> mySensorBranches;
  std::vector<SlotBranch> mySlotBranches;
  TBranch* myBx = nullptr;
  TBranch* myFourthSensor = nullptr;
  TBranch* myFourthSensorThresh = nullptr;
  TBranch* myNHits = nullptr;
  TLeaf* myNHitsLeaf = nullptr;  // the leaf that counts the hit arrays
  std::vector<TBranch*> myHitBranches;
  std::vector<TBranch*> myClusterBranches;  // empty for a file without them
};

std::vector<std::unique_ptr<TeloSensor>> recreateSensors(const SensorSlots& geometry) {
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  for (unsigned int k = 0; k < kSlots; ++k) {
    if (isUnused(geometry, k)) continue;
    const std::pair<double, double> alignment(geometry.xAlign[k], geometry.yAlign[k]);
    sensors.push_back(std::make_unique<TeloSensor>(geometry.sensorIds[k], geometry.sensorZs[k],
                                                   alignment, geometry.sensorPhis[k]));
  }
  return sensors;
}

void announceSensors(const std::vector<std::unique_ptr<TeloSensor>>& sensors, Long64_t entries) {
  for (const auto& s : sensors) std::cout << "Recreated sensor:\t" << *s << "\n";
  std::cout << "Recreated sensors successfully!\n";
  std::cout << "Created branches.\n";
  std::cout << "Tree has " << entries << " entries\n";
}

SensorsById::SensorsById(const std::vector<std::unique_ptr<TeloSensor>>& sensors) {
  for (const auto& s : sensors) mySensors.emplace_back(s->id(), s.get());
}

TeloSensor* SensorsById::find(unsigned int id) const {
  for (auto slot = mySensors.rbegin(); slot != mySensors.rend(); ++slot)
    if (slot->first == id) return slot->second;
  return nullptr;
}

namespace {

// Sets each hit's measured point and cluster shape from the entry's clusters.
void setClusters(TeloTrack& track, const TeloStoredTrack& t, const SensorsById& sensors) {
  // Of two hits on one sensor the later is the track's, and so is its cluster.
  std::vector<std::pair<TeloSensor*, unsigned int>> latest;
  for (unsigned int k = 0; k < t.nHits; ++k) {
    TeloSensor* s = sensors.find(static_cast<unsigned int>(t.sensorHit[k]));
    auto known =
        std::find_if(latest.begin(), latest.end(), [s](const auto& hit) { return hit.first == s; });
    if (known == latest.end())
      latest.emplace_back(s, k);
    else
      known->second = k;
  }
  for (const auto& hit : latest) {
    const unsigned int k = hit.second;
    const TeloClusterShape shape{static_cast<unsigned int>(t.clusterSize[k]),
                                 static_cast<unsigned int>(t.clusterColumns[k]),
                                 static_cast<unsigned int>(t.clusterRows[k])};
    const TeloPoint position(t.clusterX[k], t.clusterY[k]);
    // A hit of one pixel at its centre is a plain pixel hit, as the export
    // of a track of pixels stored it.
    if (position != teloPixelMatrix::localCentreOf(TeloPixelHit(t.xHit[k], t.yHit[k])))
      track.setLocalPosition(hit.first, position);
    if (shape.size > 1) track.setClusterShape(hit.first, shape);
  }
}

}  // namespace

std::unique_ptr<TeloTrack> recreateTrack(const TeloStoredTrack& t, const SensorsById& sensors) {
  TeloHitMap hits;
  for (unsigned int k = 0; k < t.nHits; ++k)
    hits[sensors.find(static_cast<unsigned int>(t.sensorHit[k]))] =
        TeloPixelHit(t.xHit[k], t.yHit[k]);
  auto track = std::make_unique<TeloTrack>(t.bx, std::move(hits), sensors.find(t.fourthSensor),
                                           t.fourthSensorThresh);
  if (t.clusterX && t.clusterY && t.clusterSize && t.clusterColumns && t.clusterRows)
    setClusters(*track, t, sensors);
  return track;
}

TeloStoredTrack storedValues(const TrackValues& v, bool withClusters) {
  // Int_t and UInt_t may alias each other; every stored pixel and id was
  // checked to fit an int, and every cluster's counts to fit a cluster.
  TeloStoredTrack t{v.bx,
                    v.fourthSensor,
                    v.fourthSensorThresh,
                    v.nHits,
                    reinterpret_cast<const int*>(v.sensorHit),
                    reinterpret_cast<const int*>(v.xHit),
                    reinterpret_cast<const int*>(v.yHit)};
  if (withClusters) {
    t.clusterX = v.clusterX;
    t.clusterY = v.clusterY;
    t.clusterSize = reinterpret_cast<const int*>(v.clusterSize);
    t.clusterColumns = reinterpret_cast<const int*>(v.clusterColumns);
    t.clusterRows = reinterpret_cast<const int*>(v.clusterRows);
  }
  return t;
}

TeloStoredTrack EntryCopy::values() const {
  TeloStoredTrack t{bx, fourthSensor, fourthSensorThresh, nHits, sensorHit, xHit, yHit};
  if (clusters) {
    t.clusterX = clusters->x;
    t.clusterY = clusters->y;
    t.clusterSize = clusters->size;
    t.clusterColumns = clusters->columns;
    t.clusterRows = clusters->rows;
  }
  return t;
}

EntryCopy copyOfEntry(const TeloStoredTrack& t) {
  EntryCopy copy{t.bx, t.fourthSensor, t.fourthSensorThresh, t.nHits, {}, {}, {}, nullptr};
  const unsigned int n = std::min<unsigned int>(t.nHits, kMaxHits);
  std::copy(t.sensorHit, t.sensorHit + n, copy.sensorHit);
  std::copy(t.xHit, t.xHit + n, copy.xHit);
  std::copy(t.yHit, t.yHit + n, copy.yHit);
  if (t.clusterX && t.clusterY && t.clusterSize && t.clusterColumns && t.clusterRows) {
    copy.clusters = std::make_unique<EntryCopy::Clusters>();
    std::copy(t.clusterX, t.clusterX + n, copy.clusters->x);
    std::copy(t.clusterY, t.clusterY + n, copy.clusters->y);
    std::copy(t.clusterSize, t.clusterSize + n, copy.clusters->size);
    std::copy(t.clusterColumns, t.clusterColumns + n, copy.clusters->columns);
    std::copy(t.clusterRows, t.clusterRows + n, copy.clusters->rows);
  }
  return copy;
}

OpenedTrackFile::OpenedTrackFile(const std::string& fileName) {
  asImportFailure(fileName, [&] {
    TDirectory::TContext callersDirectory;
    myReader = std::make_unique<TrackFileReader>(fileName, SlotCheck::kEveryEntry);
    myGeometry = std::make_unique<SensorSlots>(myReader->readGeometry());
  });
}

OpenedTrackFile::~OpenedTrackFile() = default;

std::vector<std::unique_ptr<TeloSensor>> OpenedTrackFile::recreateSensors() const {
  return teloTrackFile::recreateSensors(*myGeometry);
}

Long64_t OpenedTrackFile::entries() const { return myReader->entries(); }

TeloStoredTrack OpenedTrackFile::read(Long64_t entry) {
  return asImportFailure(myReader->fileName(), [&] {
    return storedValues(myReader->readTrack(entry), myReader->hasClusters());
  });
}

std::vector<std::pair<Long64_t, Long64_t>> OpenedTrackFile::clusters() const {
  return asImportFailure(myReader->fileName(), [&] { return myReader->clusters(); });
}

namespace {

// The import pass proper: reads the whole run and closes the file.
RecreatedRun readRun(const std::string& fileName, SlotCheck slotCheck, TrackKeeping keeping) {
  TrackFileReader reader(fileName, slotCheck);
  RecreatedRun run;
  run.sensors = recreateSensors(reader.readGeometry());
  for (const auto& s : run.sensors) run.ids.push_back(s->id());
  const SensorsById sensors(run.sensors);
  const Long64_t entries = reader.entries();
  announceSensors(run.sensors, entries);
  double chiXSum = 0;
  // This thread reads the entries while a helper thread builds the tracks
  // of the entries before, each batch's later half on a second helper.
  TeloSplitWork builders;
  std::vector<std::unique_ptr<TeloTrack>> built[2];
  std::vector<double> chiX[2];
  const bool keep = keeping == TrackKeeping::kKeep;
  teloRunPipelined<EntryCopy>(
      static_cast<std::size_t>(entries), kImportShape, TeloHelperStage::kConsumer,
      [&](std::size_t begin, std::size_t end, std::vector<EntryCopy>& copies) {
        for (std::size_t entry = begin; entry < end; ++entry)
          copies.push_back(copyOfEntry(
              storedValues(reader.readTrack(static_cast<Long64_t>(entry)), reader.hasClusters())));
      },
      [&](std::size_t, std::size_t, const std::vector<EntryCopy>& copies) {
        builders.run(copies.size(), [&](std::size_t begin, std::size_t end, int part) {
          for (std::size_t i = begin; i < end; ++i) {
            std::unique_ptr<TeloTrack> track = recreateTrack(copies[i].values(), sensors);
            chiX[part].push_back(track->chiSq(kX));  // leaves the global points unstored
            if (keep) built[part].push_back(std::move(track));
          }
        });
        // In entry order, as one loop over the batch would have added them.
        for (int part : {0, 1}) {
          for (auto& track : built[part]) run.tracks.push_back(std::move(track));
          for (double chi : chiX[part]) chiXSum += chi;
          run.tracksBuilt += chiX[part].size();
          built[part].clear();
          chiX[part].clear();
        }
      });
  std::cout << "ChiXSum coming in: " << chiXSum << "\n";
  reader.close();
  return run;
}

}  // namespace

RecreatedRun importRun(const std::string& fileName, SlotCheck slotCheck, TrackKeeping keeping) {
  TDirectory::TContext callersDirectory;  // the track file is current only while it is read
  return asImportFailure(fileName, [&] { return readRun(fileName, slotCheck, keeping); });
}

}  // namespace teloTrackFile
