/*
 * Opens a ROOT file of telescope tracks, checks its layout once, then hands its entries out in
 * batches of plain values. Opening goes from the byte check of the records through the tree and
 * its branches to the stored description, each step relying on the one before. Each entry then
 * passes through one shared buffer, is checked and is copied into the caller's batch, so a reader
 * serves one thread at a time. A refused entry ends the reading for good. Free functions test a
 * file's keys, read a file through and turn one entry into a TeloTrack.
 */
#include "TeloTelescopeTrackReader.h"

#include <TBranch.h>
#include <TClass.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TKey.h>
#include <TLeaf.h>
#include <TObjArray.h>
#include <TObjString.h>
#include <TROOT.h>
#include <TTree.h>
#include <TTreeCacheUnzip.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTrack.h"
#include "ToString.h"
#include "io/TeloRootFileRecords.h"
#include "io/TeloStoredDescription.h"
#include "io/TeloTelescopeTrackCheck.h"
#include "io/TeloTelescopeTrackLayout.h"
#include "io/TeloTrackFileReader.h"

using namespace teloTelescopeTracks;

namespace {

// The ids of the sensors that a description's text names; throws
// TeloException (with TeloTelescope's text) for a text that is no
// description.
std::set<unsigned int> describedIds(const std::string& text) {
  const TeloTelescope telescope = TeloTelescope::fromText(text, "the stored description");
  std::set<unsigned int> ids;
  for (const TeloSensorDescription& s : telescope.sensors()) ids.insert(s.id);
  return ids;
}

// An empty range counts as finite, so the callers need no case of their own for n = 0.
bool allFinite(const double* values, std::size_t n) {
  return std::all_of(values, values + n, [](double v) { return std::isfinite(v); });
}

}  // namespace

// The opened file, its tree bound to one entry's variables, and the
// checks of every entry read.
class TeloTelescopeTrackReader::File {
 public:
  File(const std::string& path, const std::string& treeName) : myPath(path) {
    // The byte check has to come before ROOT opens the file. When it fails, myFile stays null and
    // the next line refuses the file just as it refuses one that ROOT cannot open.
    if (teloTrackFile::rootRecordsAreSound(path)) myFile = teloTrackFile::openForReading(path);
    if (!myFile || myFile->IsZombie()) refuse(-1, "the file cannot be opened as a ROOT file");
    // ROOT sets this bit when it had to rebuild the list of keys by scanning the file. The tree
    // found that way may lack its last entries, so it is refused rather than read as if complete.
    if (myFile->TestBit(TFile::kRecovered))
      refuse(-1, "the file is damaged (it was not closed properly or is truncated)");
    findTree(treeName);
    // kBranches lists nHits and nDuts before their arrays, so the counter leaves are already known
    // when layoutProblem compares an array's counter with them.
    for (const BranchLayout& layout : kBranches) bind(layout);
    readDescription();
  }

  // The file goes first, and with it the tree and its cache; only then is the process-wide setting
  // switched back.
  ~File() {
    myFile.reset();
    if (myEnabledParallelUnzip) TTreeCacheUnzip::SetParallelUnzip(TTreeCacheUnzip::kDisable);
  }
  // The branches hold addresses inside myEntry, so a copy would have its tree still filling the
  // first object's buffer.
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Long64_t entries() const { return myTree->GetEntries(); }
  const std::string& description() const { return myDescription; }

  // A cache of the whole tree that decompresses its baskets ahead on
  // ROOT's implicit threads.
  // ROOT's choice of parallel decompression is one setting of the process:
  // one that this file enabled is disabled again when the file is closed,
  // so that later readers of any tree read through ROOT's plain cache.
  void decompressOnThreads() {
    // Asked before the setting is changed: if the caller had parallel decompression on already,
    // this is false and the destructor leaves it on.
    myEnabledParallelUnzip = !TTreeCacheUnzip::IsParallelUnzip();
    TTreeCacheUnzip::SetParallelUnzip(TTreeCacheUnzip::kEnable);
    // ROOT picks the kind of cache when it creates it, so the setting above must already be on
    // here. The size -1 leaves the choice of size to ROOT.
    myTree->SetCacheSize(-1);
    for (TBranch* branch : myBranches) myTree->AddBranchToCache(branch, false);
  }

  // Fills v from one entry by way of myEntry. A refusal can come after part of v is written, so
  // the caller must drop v when this throws, as next() does by clearing its batch.
  void read(Long64_t entry, TeloTelescopeTrack& v) {
    // The counters first, so that no array is read beyond its buffer.
    readBranch(myNHits, entry);
    readBranch(myNDuts, entry);
    const Entry& e = myEntry;
    // ROOT cuts an array off at the maximum stored with its counter's leaf, which would leave
    // older values in the rest of the buffer. With a stored maximum of 8, an entry of 9 hits is
    // therefore refused although 9 is below kMaxHits.
    if (e.nHits > kMaxHits || static_cast<Long64_t>(e.nHits) > myNHitsLeaf->GetMaximum())
      refuse(entry, "nHits is " + toString(e.nHits) + ", more than " + toString(kMaxHits));
    if (e.nDuts > kMaxDuts || static_cast<Long64_t>(e.nDuts) > myNDutsLeaf->GetMaximum())
      refuse(entry, "nDuts is " + toString(e.nDuts) + ", more than " + toString(kMaxDuts));
    for (TBranch* branch : myBranches)
      if (branch != myNHits && branch != myNDuts) readBranch(branch, entry);
    // Gathered in one array so that a single call checks the ten values; a new floating-point
    // member of Entry's line has to be added here too.
    const double line[] = {e.x0,    e.slopeX, e.y0,    e.slopeY, e.chi2X,
                           e.chi2Y, e.probX,  e.probY, e.errorX, e.errorY};
    if (!allFinite(line, sizeof line / sizeof line[0]))
      refuse(entry, "the line's values are not all finite");
    if (!allFinite(e.hitX, e.nHits) || !allFinite(e.hitY, e.nHits))
      refuse(entry, "the hits' points are not all finite");
    if (!allFinite(e.dutPredictedX, e.nDuts) || !allFinite(e.dutPredictedY, e.nDuts) ||
        !allFinite(e.dutResidualX, e.nDuts) || !allFinite(e.dutResidualY, e.nDuts))
      refuse(entry, "the predictions at the sensors under test are not all finite");
    v.bx = e.bx;
    v.threshold = e.threshold;
    v.x0 = e.x0;
    v.slopeX = e.slopeX;
    v.y0 = e.y0;
    v.slopeY = e.slopeY;
    v.chi2X = e.chi2X;
    v.chi2Y = e.chi2Y;
    v.ndof = e.ndof;
    v.probX = e.probX;
    v.probY = e.probY;
    v.errorX = e.errorX;
    v.errorY = e.errorY;
    // A batch that is used again keeps its vectors' storage, so resizing seldom allocates after
    // the first round. Every member of each hit is overwritten below, so no value of an earlier
    // track remains.
    v.hits.resize(e.nHits);
    for (UInt_t k = 0; k < e.nHits; ++k) {
      TeloTelescopeHit& h = v.hits[k];
      h.sensor = e.hitSensor[k];
      if (!isDescribed(h.sensor)) refuseSensor(entry, "hit " + toString(k), h.sensor);
      h.column = e.hitColumn[k];
      h.row = e.hitRow[k];
      h.x = e.hitX[k];
      h.y = e.hitY[k];
      h.size = e.hitSize[k];
      h.columns = e.hitColumns[k];
      h.rows = e.hitRows[k];
      // Even a single pixel is stored as 1, 1, 1, so a zero in any of the three cannot describe a
      // measured cluster.
      if (h.size == 0 || h.columns == 0 || h.rows == 0)
        refuse(entry, "hit " + toString(k) + " has a cluster of " + toString(h.size) +
                          " pixels over " + toString(h.columns) + " columns and " +
                          toString(h.rows) + " rows");
    }
    v.duts.resize(e.nDuts);
    for (UInt_t k = 0; k < e.nDuts; ++k) {
      TeloTelescopeDut& d = v.duts[k];
      d.sensor = e.dutSensor[k];
      if (!isDescribed(d.sensor)) refuseSensor(entry, "sensor under test " + toString(k), d.sensor);
      d.predictedX = e.dutPredictedX[k];
      d.predictedY = e.dutPredictedY[k];
      d.residualX = e.dutResidualX[k];
      d.residualY = e.dutResidualY[k];
      d.hit = e.dutHit[k];
    }
  }

  // An entry of -1 marks a problem of the file as a whole and leaves the entry out of the text; 0
  // is the first entry and is named. Since this never returns, the code after a failed check can
  // use the pointer or value just checked.
  [[noreturn]] void refuse(Long64_t entry, const std::string& problem) const {
    std::string where = std::string(kReadOperation) + ": track file '" + myPath + "'";
    if (entry >= 0) where += ", entry " + toString(entry);
    throw TeloException(where + ": " + problem + "; nothing read.");
  }

 private:
  // The class that the key of this name stores (empty when there is no such
  // key), checked before ROOT reads the object: TFile::Get hands an object
  // of a class outside TObject's family (an RNTuple) out as a TObject
  // pointer, which no cast can then tell from a TObject.
  std::string storedClass(const char* name) const {
    const TKey* key = myFile->GetKey(name);
    return key ? key->GetClassName() : std::string();
  }

  // False also for a class that ROOT does not know. Derived classes pass, so a TNtuple is accepted
  // as a tree.
  static bool inherits(const std::string& className, const TClass* base) {
    TClass* stored = TClass::GetClass(className.c_str());
    return stored && stored->InheritsFrom(base);
  }

  void findTree(const std::string& treeName) {
    const std::string className = storedClass(treeName.c_str());
    if (className.empty()) refuse(-1, "there is no tree \"" + treeName + "\"");
    if (!inherits(className, TTree::Class()))
      refuse(-1, "\"" + treeName + "\" is a " + className + ", not a tree");
    myTree = dynamic_cast<TTree*>(myFile->Get(treeName.c_str()));  // a tree belongs to the file
    if (!myTree) refuse(-1, "the tree \"" + treeName + "\" cannot be read");
  }

  // Finds a branch, checks that it holds what the writer writes and binds
  // it to its variable.
  void bind(const BranchLayout& layout) {
    const std::string name = layout.name;
    TBranch* branch = myTree->GetBranch(layout.name);
    if (!branch) refuse(-1, "the branch \"" + name + "\" is missing");
    const std::string problem = layoutProblem(*branch, layout);
    if (!problem.empty()) refuse(-1, "the branch \"" + name + "\" " + problem);
    // More entries than the tree's are harmless, as they are not asked for. Fewer are refused at
    // opening: a branch of 90 entries in a tree of 100 would otherwise fail only at entry 90.
    if (branch->GetEntries() < myTree->GetEntries())
      refuse(-1, "the branch \"" + name + "\" has " + toString(branch->GetEntries()) +
                     " entries, fewer than the tree's " + toString(myTree->GetEntries()));
    // Set only after the layout has matched, because ROOT writes through this address without
    // knowing the size or type of the variable behind it.
    branch->SetAddress(addressIn(myEntry, layout));
    myBranches.push_back(branch);
    TLeaf* leaf = static_cast<TLeaf*>(branch->GetListOfLeaves()->At(0));
    // Both the branch and its leaf are kept: read() loads the counter's branch ahead of the
    // arrays, while layoutProblem and the check of the count need the leaf.
    if (name == "nHits") {
      myNHits = branch;
      myNHitsLeaf = leaf;
    } else if (name == "nDuts") {
      myNDuts = branch;
      myNDutsLeaf = leaf;
    }
  }

  // Why a branch does not match its layout, or an empty text when it does.
  std::string layoutProblem(TBranch& branch, const BranchLayout& layout) const {
    // The class must be TBranch itself: a derived one such as TBranchElement treats the address
    // given to it differently.
    if (branch.IsA() != TBranch::Class() || branch.GetListOfLeaves()->GetEntries() != 1)
      return "is not a branch of one leaf";
    const TLeaf* leaf = dynamic_cast<const TLeaf*>(branch.GetListOfLeaves()->At(0));
    if (!leaf) return "is not a branch of one leaf";
    // A leaf reached through a pointer would make ROOT take the reader's
    // buffer for a pointer; a leaf's stored offset is added to the buffer's
    // address.
    if (leaf->TestBit(TLeaf::kIndirectAddress)) return "is read through a pointer";
    if (leaf->GetOffset() != 0) return "has its leaf at offset " + toString(leaf->GetOffset());
    const std::string expectedType = typeNameOf(layout.kind);
    if (expectedType != leaf->GetTypeName())
      return std::string("holds ") + leaf->GetTypeName() + ", not " + expectedType;
    const TLeaf* counter = leaf->GetLeafCount();
    const bool counted = layout.extent != Extent::kOne;
    const std::string per = layout.extent == Extent::kPerHit   ? " per hit"
                            : layout.extent == Extent::kPerDut ? " per sensor under test"
                                                               : "";
    // The static length is the number of values per counted element. An array declared as
    // hitX[nHits][2] has 2 and would need twice the buffer, so it is refused, as is a counted leaf
    // where one value is expected, or the reverse.
    if (leaf->GetLenStatic() != 1 || counted != (counter != nullptr))
      return "does not hold one value" + per;
    // For a branch of one value this picks the nDuts leaf without meaning; the test of counted
    // below keeps it from being used.
    const TLeaf* expectedCounter = layout.extent == Extent::kPerHit ? myNHitsLeaf : myNDutsLeaf;
    const char* counterName = layout.extent == Extent::kPerHit ? "nHits" : "nDuts";
    if (counted && counter != expectedCounter)
      return std::string("is counted by \"") + counter->GetName() + "\", not by \"" + counterName +
             "\"";
    return std::string();
  }

  void readDescription() {
    const std::string key = teloStoredDescription::kObjectName;
    const std::string className = storedClass(key.c_str());
    // A file without a description is accepted; isDescribed then lets any sensor id pass.
    if (className.empty()) return;
    if (!inherits(className, TObjString::Class()))
      refuse(-1, "the stored description \"" + key + "\" is a " + className + ", not a text");
    TObject* object = myFile->Get(key.c_str());
    const TObjString* text = dynamic_cast<const TObjString*>(object);
    if (!text) refuse(-1, "the stored description \"" + key + "\" cannot be read");
    // Copied before the object may be deleted on the next line.
    myDescription = text->GetString().Data();
    // An object on the file's list is deleted by the file when it closes; one that is not there
    // belongs to the caller of Get and must be deleted here.
    if (!myFile->GetList()->FindObject(object)) delete object;
    if (myDescription.empty()) return;
    try {
      myDescribed = describedIds(myDescription);
    } catch (const TeloException& e) {
      refuse(-1, std::string("the stored description cannot be read (") + e.what() + ")");
    }
  }

  // Whether the stored description names sensor id, or there is none.
  bool isDescribed(unsigned int id) const {
    return myDescription.empty() || myDescribed.count(id) == 1;
  }

  [[noreturn]] void refuseSensor(Long64_t entry, const std::string& what, unsigned int id) const {
    refuse(entry,
           what + " is on sensor " + toString(id) + ", which the stored description does not name");
  }

  void readBranch(TBranch* branch, Long64_t entry) {
    if (branch->GetEntry(entry) <= 0)
      refuse(entry, std::string("the branch \"") + branch->GetName() + "\" cannot be read");
  }

  Entry myEntry{};  // declared first: outlives the file and its tree
  std::string myPath;
  std::unique_ptr<TFile> myFile;
  TTree* myTree = nullptr;  // owned by myFile
  std::vector<TBranch*> myBranches;
  TBranch* myNHits = nullptr;
  TBranch* myNDuts = nullptr;
  TLeaf* myNHitsLeaf = nullptr;
  TLeaf* myNDutsLeaf = nullptr;
  std::string myDescription;
  std::set<unsigned int> myDescribed;
  bool myEnabledParallelUnzip = false;
};

TeloTelescopeTrackReader::TeloTelescopeTrackReader(TeloTelescopeTrackReaderSettings settings)
    : mySettings(std::move(settings)) {
  const std::string where = std::string(kReadOperation) + ": track file '" + mySettings.path + "'";
  if (mySettings.batchSize == 0)
    throw TeloException(where + ": a batch of 0 tracks was asked for; nothing read.");
  if (mySettings.treeName.empty())
    throw TeloException(where + ": no tree name given; nothing read.");
  const bool parallel = mySettings.threads != 1;
  // Implicit threads belong to the whole process. If the caller has already enabled them, that
  // pool is used with its own number of threads, and myEnabledImplicitMT stays false so that it is
  // left running.
  if (parallel && !ROOT::IsImplicitMTEnabled()) {
    ROOT::EnableImplicitMT(mySettings.threads);
    myEnabledImplicitMT = true;
  }
  try {
    // Opening a file makes it ROOT's current directory; this object restores the caller's
    // directory when the scope ends, also by an exception.
    TDirectory::TContext callersDirectory;
    try {
      myFile = std::make_unique<File>(mySettings.path, mySettings.treeName);
      if (parallel) myFile->decompressOnThreads();
      // A first entry beyond the end is no error: with 100 entries and firstEntry 250, myNext
      // becomes 100 and the first call of next() returns false.
      myNext = std::min<unsigned long long>(mySettings.firstEntry, entries());
    } catch (const TeloException&) {
      throw;
    } catch (const std::exception& e) {
      throw TeloException(where + ": reading failed (" + e.what() + "); nothing read.");
    }
  } catch (...) {
    {
      TDirectory::TContext callersDirectory;
      myFile.reset();
    }
    if (myEnabledImplicitMT) ROOT::DisableImplicitMT();
    throw;
  }
}

TeloTelescopeTrackReader::~TeloTelescopeTrackReader() {
  {
    TDirectory::TContext callersDirectory;
    // Closed before the implicit threads are disabled, since the tree's cache may still be
    // decompressing on them.
    myFile.reset();
  }
  if (myEnabledImplicitMT) ROOT::DisableImplicitMT();
}

unsigned long long TeloTelescopeTrackReader::entries() const {
  return static_cast<unsigned long long>(myFile->entries());
}

const std::string& TeloTelescopeTrackReader::description() const { return myFile->description(); }

bool TeloTelescopeTrackReader::holdsTelescopeTracks(const std::string& fileName) {
  return teloTelescopeTracks::holdsTelescopeTracksOnly(fileName);
}

// Replaces batch with the next tracks and returns false, with batch empty, at the end. With 250
// entries and a batch size of 100, the calls give 100, 100 and 50 tracks, then false.
bool TeloTelescopeTrackReader::next(std::vector<TeloTelescopeTrack>& batch) {
  const unsigned long long entries = std::min(this->entries(), mySettings.endEntry);
  if (myFailed || myNext >= entries) batch.clear();
  // A failure is lasting: each later call throws again, so that a caller who swallowed the first
  // exception cannot take the end of the reading for the end of the file.
  if (myFailed)
    throw TeloException(std::string(kReadOperation) + ": track file '" + mySettings.path +
                        "': reading stopped at a refused entry; nothing read.");
  if (myNext >= entries) return false;
  const unsigned long long end =
      std::min<unsigned long long>(entries, myNext + mySettings.batchSize);
  try {
    TDirectory::TContext callersDirectory;
    batch.resize(static_cast<std::size_t>(end - myNext));
    for (unsigned long long entry = myNext; entry < end; ++entry)
      myFile->read(static_cast<Long64_t>(entry), batch[static_cast<std::size_t>(entry - myNext)]);
    // Moved on only when the whole batch has been read; after a failure nextEntry() still gives
    // the first entry of the batch that failed.
    myNext = end;
  } catch (const TeloException&) {
    batch.clear();
    myFailed = true;
    throw;
  } catch (const std::exception& e) {
    batch.clear();
    myFailed = true;
    throw TeloException(std::string(kReadOperation) + ": track file '" + mySettings.path +
                        "': reading failed (" + e.what() + "); nothing read.");
  }
  return true;
}

const TeloTelescopeTrackReaderSettings& TeloTelescopeTrackReader::settings() const {
  return mySettings;
}

unsigned long long TeloTelescopeTrackReader::nextEntry() const { return myNext; }

namespace teloTelescopeTracks {

bool holdsTelescopeTracksOnly(const std::string& fileName) {
  TDirectory::TContext callersDirectory;
  try {
    if (!teloTrackFile::rootRecordsAreSound(fileName)) return false;
    const std::unique_ptr<TFile> file = teloTrackFile::openForReading(fileName);
    if (!file || file->IsZombie()) return false;
    // Looks only at the list of keys, so neither tree is read.
    return file->FindKey(kTreeName) != nullptr && file->FindKey("teloTracks") == nullptr;
  } catch (...) {
    return false;
  }
}

WholeReading readWholeFile(const std::string& fileName) {
  TeloTelescopeTrackReaderSettings settings;
  settings.path = fileName;
  TeloTelescopeTrackReader reader(settings);
  WholeReading reading;
  // The set drops repeats and keeps the ids in ascending order: hits on sensors 3, 1 and 3 with
  // sensor 2 under test give 1, 2, 3.
  std::set<unsigned int> ids;
  std::vector<TeloTelescopeTrack> batch;
  // A refused entry throws out of this loop, so a result is returned only when the reader has
  // reached its end.
  while (reader.next(batch)) {
    reading.tracks += batch.size();
    for (const TeloTelescopeTrack& t : batch) {
      for (const TeloTelescopeHit& h : t.hits) ids.insert(h.sensor);
      for (const TeloTelescopeDut& d : t.duts) ids.insert(d.sensor);
    }
  }
  reading.sensorIds.assign(ids.begin(), ids.end());
  return reading;
}

}  // namespace teloTelescopeTracks

// Carries over the hits, their local points and cluster shapes, the threshold and the fit's
// errors. The stored line, its chi2 values and the entry's sensors under test are not passed on;
// underTest comes from the caller.
std::unique_ptr<TeloTrack> teloTrackOfEntry(const TeloTelescopeTrack& entry,
                                            const std::vector<TeloSensor*>& sensors,
                                            TeloSensor* underTest) {
  // Null pointers in the list are skipped, and the first sensor with a matching id is taken.
  const auto sensorOf = [&](unsigned int id) {
    for (TeloSensor* s : sensors)
      if (s && s->id() == id) return s;
    throw TeloException(std::string(kReadOperation) + ": the track at bx " + toString(entry.bx) +
                        " has a hit on sensor " + toString(id) +
                        ", which is not among the sensors given.");
  };
  TeloHitMap hits;
  for (const TeloTelescopeHit& h : entry.hits)
    hits[sensorOf(h.sensor)] = TeloPixelHit(h.column, h.row);
  // The track is built with its hits first, because the positions and shapes set below refer to
  // them by sensor.
  auto track = std::make_unique<TeloTrack>(entry.bx, std::move(hits), underTest, entry.threshold);
  for (const TeloTelescopeHit& h : entry.hits) {
    TeloSensor* s = sensorOf(h.sensor);
    track->setLocalPosition(s, TeloPoint(h.x, h.y));
    if (h.size > 1) track->setClusterShape(s, TeloClusterShape{h.size, h.columns, h.rows});
  }
  track->setTrackError({entry.errorX, entry.errorY});
  return track;
}
