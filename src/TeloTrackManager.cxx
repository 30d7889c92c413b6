#include "TeloTrackManager.h"

#include <TBranch.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH2F.h>
#include <TLeaf.h>
#include <TList.h>
#include <TObjArray.h>
#include <TROOT.h>
#include <TTree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TeloBatchPipeline.h"
#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTrack.h"
#include "TeloTrackFit.h"
#include "ToString.h"

namespace {

const char* const kExportOperation = "void TeloTrackManager::exportToRootFile(const char*)";
// Callers match the import's messages by this text, so it keeps its old form.
const char* const kImportOperation = "void TeloTrackManager::recreateFromRootFile(char*)";

const char* const kTreeName = "teloTracks";
const char* const kTreeTitle = "Telo Tracks";
constexpr Int_t kSplitLevel = 99;
constexpr Int_t kBasketSize = 32000;
constexpr Int_t kCompressionLevel = 1;

constexpr unsigned int kSlots = 4;    // sensors whose geometry a track file stores
constexpr unsigned int kMaxHits = 4;  // hits one entry can hold
constexpr unsigned int kX = 0;        // dimension code of the x-z fit

// How the export and the import hand tracks between their two threads.
// Batches are large enough to make the hand-over rare and small enough to
// stay in cache. ROOT fills the export's tree at an even pace, so four
// batches may wait. The import's reading comes in bursts: at each new
// cluster of the tree (some 10^5 entries) ROOT stops for a long read, up to
// 0.1 s for a run of 10^6 tracks. The queue then has to hold enough entries
// (at most 128 batches, 8 MB) to keep the helper building tracks meanwhile.
constexpr TeloBatchShape kExportShape{256, 4};
constexpr TeloBatchShape kImportShape{1024, 128};

// ---------------------------------------------------------------------------
// Layout of the track file

// One track's variables in a tree entry. The writer keeps every integer in
// a UInt_t (stored under a signed leaf, bits unchanged) and every
// floating-point value in a Double_t.
struct TrackValues {
  UInt_t bx;
  UInt_t fourthSensor;
  UInt_t fourthSensorThresh;
  UInt_t nHits;
  UInt_t fourthHitPresent;
  Double_t chiX;
  Double_t chiY;
  Double_t chiXProb;
  Double_t chiYProb;
  Double_t theta;
  Double_t meanX;
  Double_t meanY;
  Double_t p0;
  Double_t p1;
  Double_t q0;
  Double_t q1;
  UInt_t sensorHit[kMaxHits];
  UInt_t xHit[kMaxHits];
  UInt_t yHit[kMaxHits];
  Double_t physX[kMaxHits];
  Double_t physY[kMaxHits];
  Double_t residFourthX[1];
  Double_t residFourthY[1];
  Double_t chiSqProbX3Hit[1];
  Double_t chiSqProbY3Hit[1];
};

// The variables of one tree entry, one per branch: the geometry of the
// sensor slots, the same in every entry, and the track's values.
struct TrackEntry {
  UInt_t sensorIds[kSlots];
  Double_t sensorZs[kSlots];
  Double_t sensorPhis[kSlots];
  Double_t xAlign[kSlots];
  Double_t yAlign[kSlots];
  TrackValues track;
};

// How many values a branch holds in one entry.
enum class Extent { kOne, kSlots, kPerHit, kPerFourthHit };

struct BranchLayout {
  const char* name;
  const char* leafList;
  std::size_t offset;  // of the branch's variable in TrackEntry
  bool isInteger;      // "/I" (Int_t) rather than "/D" (Double_t)
  Extent extent;
};

// The 30 branches in the order in which they are created. The counting
// branches "nHits" and "fourthHitPresent" come before the arrays they count.
const BranchLayout kBranches[] = {
    {"sensorIds", "sensorIds[4]/I", offsetof(TrackEntry, sensorIds), true, Extent::kSlots},
    {"sensorZs", "sensorZs[4]/D", offsetof(TrackEntry, sensorZs), false, Extent::kSlots},
    {"sensorPhis", "sensorPhis[4]/D", offsetof(TrackEntry, sensorPhis), false, Extent::kSlots},
    {"xAlign", "xAlign[4]/D", offsetof(TrackEntry, xAlign), false, Extent::kSlots},
    {"yAlign", "yAlign[4]/D", offsetof(TrackEntry, yAlign), false, Extent::kSlots},
    {"bx", "bx/I", offsetof(TrackEntry, track.bx), true, Extent::kOne},
    {"fourthSensor", "fourthSensor/I", offsetof(TrackEntry, track.fourthSensor), true,
     Extent::kOne},
    {"fourthSensorThresh", "fourthSensorThresh/I", offsetof(TrackEntry, track.fourthSensorThresh),
     true, Extent::kOne},
    {"nHits", "nHits/I", offsetof(TrackEntry, track.nHits), true, Extent::kOne},
    {"fourthHitPresent", "fourthHitPresent/I", offsetof(TrackEntry, track.fourthHitPresent), true,
     Extent::kOne},
    {"chiX", "chiX/D", offsetof(TrackEntry, track.chiX), false, Extent::kOne},
    {"chiY", "chiY/D", offsetof(TrackEntry, track.chiY), false, Extent::kOne},
    {"chiXProb", "chiXProb/D", offsetof(TrackEntry, track.chiXProb), false, Extent::kOne},
    {"chiYProb", "chiYProb/D", offsetof(TrackEntry, track.chiYProb), false, Extent::kOne},
    {"theta", "theta/D", offsetof(TrackEntry, track.theta), false, Extent::kOne},
    {"meanX", "meanX/D", offsetof(TrackEntry, track.meanX), false, Extent::kOne},
    {"meanY", "meanY/D", offsetof(TrackEntry, track.meanY), false, Extent::kOne},
    {"p0", "p0/D", offsetof(TrackEntry, track.p0), false, Extent::kOne},
    {"p1", "p1/D", offsetof(TrackEntry, track.p1), false, Extent::kOne},
    {"q0", "q0/D", offsetof(TrackEntry, track.q0), false, Extent::kOne},
    {"q1", "q1/D", offsetof(TrackEntry, track.q1), false, Extent::kOne},
    {"sensorHit", "sensorHit[nHits]/I", offsetof(TrackEntry, track.sensorHit), true,
     Extent::kPerHit},
    {"xHit", "xHit[nHits]/I", offsetof(TrackEntry, track.xHit), true, Extent::kPerHit},
    {"yHit", "yHit[nHits]/I", offsetof(TrackEntry, track.yHit), true, Extent::kPerHit},
    {"physX", "physX[nHits]/D", offsetof(TrackEntry, track.physX), false, Extent::kPerHit},
    {"physY", "physY[nHits]/D", offsetof(TrackEntry, track.physY), false, Extent::kPerHit},
    {"residFourthX", "fourthHitX[fourthHitPresent]/D", offsetof(TrackEntry, track.residFourthX),
     false, Extent::kPerFourthHit},
    {"residFourthY", "fourthHitY[fourthHitPresent]/D", offsetof(TrackEntry, track.residFourthY),
     false, Extent::kPerFourthHit},
    {"chiSqProbX3Hit", "chiSqProbX3Hit[fourthHitPresent]/D",
     offsetof(TrackEntry, track.chiSqProbX3Hit), false, Extent::kPerFourthHit},
    {"chiSqProbY3Hit", "chiSqProbY3Hit[fourthHitPresent]/D",
     offsetof(TrackEntry, track.chiSqProbY3Hit), false, Extent::kPerFourthHit},
};

const BranchLayout& layoutOf(const std::string& name) {
  for (const BranchLayout& layout : kBranches)
    if (name == layout.name) return layout;
  assert(!"branch name is part of the layout");
  std::abort();
}

void* addressIn(TrackEntry& entry, const BranchLayout& layout) {
  return reinterpret_cast<char*>(&entry) + layout.offset;
}

bool allFinite(std::initializer_list<double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Export

// Why the export cannot write track t, or an empty text when it can.
std::string exportProblem(const TeloTrack& t, const TeloSensor* requiredLeft,
                          const TeloSensor* requiredRight) {
  const TeloHitMap& hits = t.getHits();
  if (hits.empty()) return "has no hits; a track file entry without hits cannot be read back";
  if (hits.size() > kMaxHits)
    return "has " + toString(hits.size()) + " hits; a track file entry holds at most 4";
  if (hits.size() == kMaxHits && hits.count(t.fourthSensor()) == 0)
    return "has four hits, but its fourth sensor is not one of the hit sensors";
  const bool pairRequired = requiredLeft && requiredRight;
  const bool reports =
      !t.residualsReported() && (!pairRequired || t.spans(requiredLeft, requiredRight));
  if (reports && !t.hasResidualAnchors())
    return "would report its residuals, but a hit sensor has no two other hit sensors to be "
           "predicted from";
  return std::string();
}

// Refuses, before any file is touched, a run that one of the export's steps
// could not write.
void checkExportable(const char* rootFileName, const std::vector<TeloSensor*>& sensors,
                     const std::vector<TeloTrack*>& tracks, const TeloSensor* requiredLeft,
                     const TeloSensor* requiredRight) {
  const std::string operation = kExportOperation;
  if (!rootFileName || !*rootFileName)
    throw TeloException(operation + ": no file name given; nothing written.");
  for (std::size_t i = 0; i < sensors.size(); ++i)
    if (!sensors[i])
      throw TeloException(operation + ": sensor " + toString(i) +
                          " of the list is a null pointer; nothing written.");
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!tracks[i])
      throw TeloException(operation + ": track " + toString(i) +
                          " of the list is a null pointer; nothing written.");
    const std::string problem = exportProblem(*tracks[i], requiredLeft, requiredRight);
    if (!problem.empty())
      throw TeloException(operation + ": track " + toString(i) + " (bx " +
                          toString(tracks[i]->timeStamp()) + ") " + problem + "; nothing written.");
  }
}

std::string systemError() { return std::strerror(errno); }

// A file "<target>.tmp-XXXXXX" beside the target, into which the export
// writes; it replaces the target only when complete, and is removed
// otherwise.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) : myTarget(target) {
    struct stat status;
    if (stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) fail("is a directory");
    std::vector<char> pattern(target.begin(), target.end());
    const std::string suffix = ".tmp-XXXXXX";
    pattern.insert(pattern.end(), suffix.begin(), suffix.end());
    pattern.push_back('\0');
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) fail("cannot be created: " + systemError());
    close(descriptor);
    myPath = pattern.data();
  }

  ~TemporaryFile() {
    if (!myPath.empty()) std::remove(myPath.c_str());
  }

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return myPath; }

  // Puts the complete file in the target's place.
  void replaceTarget() {
    if (std::rename(myPath.c_str(), myTarget.c_str()) != 0)
      fail("cannot be replaced: " + systemError());
    myPath.clear();
  }

  [[noreturn]] void fail(const std::string& problem) const {
    throw TeloException(std::string(kExportOperation) + ": the track file '" + myTarget + "' " +
                        problem + "; no file was changed.");
  }

 private:
  std::string myTarget;
  std::string myPath;
};

// The three-hit sub-track of a four-hit track: its prediction at the
// fourth sensor and its probabilities. Other tracks store none.
void setFourthHit(TrackValues& v, const TeloTrack& track, const TeloTrackPoints& points) {
  v.fourthHitPresent = v.nHits == kMaxHits ? 1 : 0;
  if (!v.fourthHitPresent) return;
  const TeloFourthHitFit threeHitFit = fitFourthHit(track, points);
  v.residFourthX[0] = threeHitFit.residual.first;
  v.residFourthY[0] = threeHitFit.residual.second;
  v.chiSqProbX3Hit[0] = threeHitFit.chiSqProbX;
  v.chiSqProbY3Hit[0] = threeHitFit.chiSqProbY;
}

void setHitArrays(TrackValues& v, const TeloHitMap& hits, const TeloTrackPoints& points) {
  unsigned int count = 0;
  for (const auto& hit : hits) {
    const TeloPoint& point = points.find(hit.first)->point;  // every hit sensor has one
    v.sensorHit[count] = hit.first->id();
    v.xHit[count] = static_cast<UInt_t>(hit.second.first);
    v.yHit[count] = static_cast<UInt_t>(hit.second.second);
    v.physX[count] = point.first;
    v.physY[count] = point.second;
    ++count;
  }
}

// Each value is the one that the track's own operation (chiSq, chiSqProb,
// meanX, meanY, theta, fitParameters) gives.
void setFitValues(TrackValues& v, const TeloTrackFit& fit) {
  v.chiX = fit.chiSqX;
  v.chiY = fit.chiSqY;
  v.chiXProb = fit.chiSqProbX;
  v.chiYProb = fit.chiSqProbY;
  v.meanX = fit.meanX;
  v.meanY = fit.meanY;
  v.theta = fit.theta;
  v.p0 = fit.x.first;
  v.p1 = fit.x.second;
  v.q0 = fit.y.first;
  v.q1 = fit.y.second;
}

// Lets the track report its residuals and gives the values of its entry,
// all from one reading of its points.
TrackValues exportedValues(TeloTrack& track, TeloSensor* requiredLeft, TeloSensor* requiredRight) {
  const TeloTrackPoints points(track);
  // The residuals go to the sensors only from tracks between the required
  // outermost sensors, when both are set.
  if (!(requiredLeft && requiredRight) || track.spans(requiredLeft, requiredRight))
    tellSensorsOfResiduals(track, points);
  const TeloHitMap& hits = track.getHits();
  TrackValues v{};
  v.bx = track.timeStamp();
  const TeloSensor* fourth = track.fourthSensor();
  v.fourthSensor = fourth ? fourth->id() : 0;
  v.fourthSensorThresh = fourth ? track.fourthSensorThresh() : 0;
  v.nHits = static_cast<UInt_t>(hits.size());
  setFourthHit(v, track, points);
  setHitArrays(v, hits, points);
  setFitValues(v, fitTrack(track, points));
  return v;
}

// Writes one run into a new track file: owns the file, the tree and the
// variables that the branches are bound to.
class TrackFileWriter {
 public:
  // Creates the temporary file and the tree in it; the tree is given the
  // file as its directory, whatever directory is current.
  explicit TrackFileWriter(const TemporaryFile& temporary) : myTemporary(temporary) {
    myFile.reset(new TFile(temporary.path().c_str(), "recreate", "", kCompressionLevel));
    if (myFile->IsZombie()) temporary.fail("cannot be created");
    myTree = new TTree(kTreeName, kTreeTitle, kSplitLevel, myFile.get());
  }

  TrackFileWriter(const TrackFileWriter&) = delete;
  TrackFileWriter& operator=(const TrackFileWriter&) = delete;

  void defineBranches() {
    for (const BranchLayout& layout : kBranches)
      myTree->Branch(layout.name, addressIn(myEntry, layout), layout.leafList, kBasketSize);
  }

  // Geometry of the sensor in slot 0-3, repeated in every entry.
  void setSensorSlot(unsigned int slot, const TeloSensor& s) {
    myEntry.sensorIds[slot] = s.id();
    myEntry.sensorZs[slot] = s.zPosition();
    myEntry.sensorPhis[slot] = s.phi();
    const std::pair<double, double> alignment = s.getAlignment();
    myEntry.xAlign[slot] = alignment.first;
    myEntry.yAlign[slot] = alignment.second;
  }

  // Writes the entry of a track from its values.
  void writeEntry(const TrackValues& v) {
    myEntry.track = v;
    if (v.fourthHitPresent) ++myFourHitTracks;
    if (allFinite({v.chiX, v.chiY, v.chiXProb, v.chiYProb, v.meanX, v.meanY, v.theta, v.p0, v.p1,
                   v.q0, v.q1}))
      ++myOk;
    else
      ++myAnomaly;
    if (myTree->Fill() < 0) myTemporary.fail("could not be written");
  }

  unsigned int fourHitTracks() const { return myFourHitTracks; }
  unsigned int okTracks() const { return myOk; }
  unsigned int anomalousTracks() const { return myAnomaly; }

  // One residual histogram per sensor, written under its own name.
  void writeResidualHistograms(const std::vector<TeloSensor*>& sensors) {
    for (const TeloSensor* s : sensors) {
      TH2F plot;
      s->getResidualXYPlot(plot);
      plot.SetDirectory(nullptr);  // belongs to no directory; written explicitly below
      if (myFile->WriteTObject(&plot) <= 0) myTemporary.fail("could not be written");
    }
  }

  // Writes the tree and closes the file, checking that ROOT met no write
  // error and that the file on disk is as long as ROOT wrote it.
  void close() {
    myFile->Write();
    if (writeFailed()) myTemporary.fail("could not be written");
    myFile->Close();
    struct stat status;
    if (writeFailed() || stat(myTemporary.path().c_str(), &status) != 0 ||
        status.st_size != myFile->GetEND())
      myTemporary.fail("could not be written completely");
  }

 private:
  bool writeFailed() const { return myFile->TestBit(TFile::kWriteError); }

  const TemporaryFile& myTemporary;
  TrackEntry myEntry{};  // unused sensor slots stay id 0, z 0, angle 0, alignment (0, 0)
  std::unique_ptr<TFile> myFile;
  TTree* myTree = nullptr;  // owned by myFile
  unsigned int myFourHitTracks = 0;
  unsigned int myOk = 0;
  unsigned int myAnomaly = 0;
};

// The export pass proper, into the temporary file.
void writeRun(const TemporaryFile& temporary, const std::vector<TeloSensor*>& sensors,
              const std::vector<TeloTrack*>& tracks, TeloSensor* requiredLeft,
              TeloSensor* requiredRight) {
  TrackFileWriter writer(temporary);
  std::cout << "Created file and tree...\n";
  std::cout << "Defining branches...\n";
  writer.defineBranches();
  std::cout << "Populating sensors...\n";
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    if (i < kSlots) writer.setSensorSlot(static_cast<unsigned int>(i), *sensors[i]);
    std::cout << "\tExporting: " << *sensors[i] << "\n";
  }
  std::cout << "Writing tracks: " << tracks.size() << "\n";
  // A helper thread lets the tracks report their residuals and computes
  // their values while this one fills the tree with the values before.
  teloRunPipelined<TrackValues>(
      tracks.size(), kExportShape, TeloHelperStage::kProducer,
      [&](std::size_t begin, std::size_t end, std::vector<TrackValues>& values) {
        for (std::size_t i = begin; i < end; ++i)
          values.push_back(exportedValues(*tracks[i], requiredLeft, requiredRight));
      },
      [&](std::size_t, std::size_t, const std::vector<TrackValues>& values) {
        for (const TrackValues& v : values) writer.writeEntry(v);
      });
  std::cout << "\tFound " << writer.fourHitTracks() << " 4 hit tracks.\n";
  std::cout << "ok: \t" << writer.okTracks() << ",\t anomolies: \t" << writer.anomalousTracks()
            << "\n";
  writer.writeResidualHistograms(sensors);
  writer.close();
}

// ---------------------------------------------------------------------------
// Import

// The records that ROOT reads when it opens a file, and the lengths it
// trusts: the fixed header at the start (the magic "root", the format
// version, the end of the file and where the streamer-info and
// free-segment records lie, with their lengths), the top directory's record
// (where its list of keys lies) and the key at the head of each record.
// ROOT sizes its buffers by the header's lengths but reads the records by
// the lengths inside them, so a file on which the two disagree, or whose
// records reach past its end, can make ROOT read or allocate wildly before
// any of our code sees a tree. Such a file is refused before ROOT opens it.
class RootFileLayout {
 public:
  RootFileLayout(const std::string& fileName, off_t fileSize)
      : myFile(std::fopen(fileName.c_str(), "rb")), mySize(fileSize) {}
  ~RootFileLayout() {
    if (myFile) std::fclose(myFile);
  }
  RootFileLayout(const RootFileLayout&) = delete;
  RootFileLayout& operator=(const RootFileLayout&) = delete;

  bool isSane() {
    if (!myFile) return false;
    const Bytes header = bytesAt(0, kRootBegin);
    if (header.size() < kRootBegin || std::memcmp(header.data(), "root", 4) != 0) return false;
    // From this version on, the header's seek fields are 64 bits wide.
    constexpr std::int32_t kLargeFileVersion = 1000000;
    const bool large = int32At(header, 4) >= kLargeFileVersion;
    const std::size_t seekBytes = large ? 8 : 4;
    const std::size_t afterEnd = 12 + seekBytes;  // the free segments' seek, then four lengths
    const std::size_t afterCompress = afterEnd + seekBytes + 3 * 4 + 1 + 4;
    myEnd = seekAt(header, 12, large);
    const Record freeSegments{seekAt(header, afterEnd, large),
                              int32At(header, afterEnd + seekBytes)};
    const std::int32_t nameBytes = int32At(header, afterEnd + seekBytes + 8);
    const Record streamerInfo{seekAt(header, afterCompress, large),
                              int32At(header, afterCompress + seekBytes)};
    if (int32At(header, 8) != kRootBegin || myEnd <= kRootBegin || myEnd > mySize) return false;
    Record keys{};
    return hasTopDirectory(nameBytes, keys) && hasKeyAt(streamerInfo) &&
           hasFreeSegments(freeSegments) && hasKeysList(keys);
  }

 private:
  using Bytes = std::vector<unsigned char>;
  struct Record {
    Long64_t seek;
    std::int32_t bytes;
  };
  static constexpr std::int32_t kRootBegin = 100;        // ROOT writes the first record here
  static constexpr std::int16_t kWideKeyVersion = 1000;  // from here on a key's seeks are 64-bit
  static constexpr std::size_t kKeyFixedBytes = 18;      // a key's fields before its seeks

  // The n bytes at `at`, or fewer where the file ends.
  Bytes bytesAt(Long64_t at, std::size_t n) const {
    Bytes bytes(n);
    if (at < 0 || fseeko(myFile, static_cast<off_t>(at), SEEK_SET) != 0) return Bytes();
    bytes.resize(std::fread(bytes.data(), 1, n, myFile));
    return bytes;
  }

  static std::uint64_t unsignedAt(const Bytes& b, std::size_t at, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value << 8 | b[at + i];
    return value;
  }
  static std::int16_t int16At(const Bytes& b, std::size_t at) {
    return static_cast<std::int16_t>(unsignedAt(b, at, 2));
  }
  static std::int32_t int32At(const Bytes& b, std::size_t at) {
    return static_cast<std::int32_t>(unsignedAt(b, at, 4));
  }
  static Long64_t seekAt(const Bytes& b, std::size_t at, bool wide) {
    return wide ? static_cast<Long64_t>(unsignedAt(b, at, 8)) : int32At(b, at);
  }
  // Whether the key at `at` stores 64-bit seeks, and the length of its fixed
  // fields with them.
  static bool isWideKey(const Bytes& b, std::size_t at) {
    return int16At(b, at + 4) > kWideKeyVersion;
  }
  static std::size_t keyFixedLength(bool wide) { return kKeyFixedBytes + (wide ? 16 : 8); }

  bool insideFile(const Record& r) const {
    return r.seek >= kRootBegin && r.bytes > 0 && r.bytes <= myEnd - r.seek;
  }

  // The key of a record: the record's length and place stored in it agree
  // with those the file gives, and its data start inside the record. Gives
  // the key's length, or 0 when the key does not fit.
  std::int16_t keyLengthAt(const Record& r, std::int32_t* objectBytes = nullptr) const {
    if (!insideFile(r)) return 0;
    const Bytes key = bytesAt(r.seek, kKeyFixedBytes + 16);
    if (key.size() < keyFixedLength(false)) return 0;
    const bool wide = isWideKey(key, 0);
    if (key.size() < keyFixedLength(wide)) return 0;
    const std::int16_t keyBytes = int16At(key, 14);
    if (int32At(key, 0) != r.bytes || seekAt(key, kKeyFixedBytes, wide) != r.seek ||
        keyBytes < static_cast<std::int16_t>(keyFixedLength(wide)) || keyBytes > r.bytes)
      return 0;
    if (objectBytes) *objectBytes = int32At(key, 6);
    return keyBytes;
  }
  bool hasKeyAt(const Record& r) const { return keyLengthAt(r) > 0; }

  // The data of a record that ROOT never compresses (the free segments and
  // the lists of keys), or nothing when its key does not describe them.
  Bytes uncompressedData(const Record& r) const {
    std::int32_t objectBytes = 0;
    const std::int16_t keyBytes = keyLengthAt(r, &objectBytes);
    if (keyBytes == 0 || objectBytes != r.bytes - keyBytes) return Bytes();
    Bytes data = bytesAt(r.seek, static_cast<std::size_t>(r.bytes));
    if (data.size() != static_cast<std::size_t>(r.bytes)) return Bytes();
    data.erase(data.begin(), data.begin() + keyBytes);
    return data;
  }

  // The top directory's record, which starts the file: its key, the name
  // and title of the file, and the directory's own data, which say where
  // the directory's list of keys is.
  bool hasTopDirectory(std::int32_t nameBytes, Record& keys) const {
    constexpr std::size_t kDataBytes = 42;  // the directory's data up to its last 64-bit seek
    if (nameBytes <= 0 || nameBytes > myEnd - kRootBegin - static_cast<Long64_t>(kDataBytes))
      return false;
    const std::size_t named = static_cast<std::size_t>(nameBytes);
    const Bytes head = bytesAt(kRootBegin, named + kDataBytes);
    if (head.size() < named + kDataBytes) return false;
    std::size_t keyBytes = 0;
    if (!holdsKey(head, 0, named, keyBytes)) return false;
    std::size_t at = keyBytes;  // the file's name and title follow
    if (!skipString(head, at, named) || !skipString(head, at, named) || at != named) return false;
    const bool wide = int16At(head, named) > kWideKeyVersion;
    const std::size_t seekBytes = wide ? 8 : 4;
    keys = Record{seekAt(head, named + 18 + 2 * seekBytes, wide), int32At(head, named + 10)};
    const Record top{kRootBegin, int32At(head, 0)};
    return keyLengthAt(top) > 0 && seekAt(head, named + 18, wide) == kRootBegin &&
           int32At(head, named + 14) == nameBytes &&
           top.bytes >= nameBytes + 18 + 3 * static_cast<std::int32_t>(seekBytes);
  }

  // The free segments: ROOT reads them until one ends past the end of the
  // file, so one must, inside the record.
  bool hasFreeSegments(const Record& r) const {
    const Bytes data = uncompressedData(r);
    for (std::size_t at = 0; at + 2 <= data.size();) {
      const bool wide = int16At(data, at) > kWideKeyVersion;
      const std::size_t bytes = wide ? 8 : 4;
      if (at + 2 + 2 * bytes > data.size()) return false;
      if (seekAt(data, at + 2 + bytes, wide) > myEnd) return true;
      at += 2 + 2 * bytes;
    }
    return false;
  }

  // A length-prefixed string in a key: one byte, or 255 and four bytes.
  static bool skipString(const Bytes& data, std::size_t& at, std::size_t end) {
    if (at >= end) return false;
    std::size_t length = data[at++];
    if (length == 255) {
      if (at + 4 > end) return false;
      length = static_cast<std::uint32_t>(int32At(data, at));
      at += 4;
    }
    if (length > end - at) return false;
    at += length;
    return true;
  }

  // A key's header at `at` in data, as ROOT reads it: its fixed fields,
  // then its class name, name and title, which end exactly where the
  // length it gives ends, not past `end`. Gives that length.
  static bool holdsKey(const Bytes& data, std::size_t at, std::size_t end, std::size_t& keyBytes) {
    if (end > data.size() || end < at || end - at < keyFixedLength(false)) return false;
    const std::size_t fixed = keyFixedLength(isWideKey(data, at));
    const std::int16_t length = int16At(data, at + 14);
    if (length < static_cast<std::int16_t>(fixed) || static_cast<std::size_t>(length) > end - at)
      return false;
    keyBytes = static_cast<std::size_t>(length);
    std::size_t strings = at + fixed;
    for (int s = 0; s < 3; ++s)  // class name, name, title
      if (!skipString(data, strings, at + keyBytes)) return false;
    return strings == at + keyBytes;
  }

  // The list of keys: ROOT reads as many keys as its count says, each a copy
  // of the key at the head of a record; together they fill the list, and
  // each points at a record inside the file.
  bool hasKeysList(const Record& r) const {
    const Bytes data = uncompressedData(r);
    if (data.size() < 4) return false;
    const std::int32_t count = int32At(data, 0);
    std::size_t at = 4;
    for (std::int32_t k = 0; count >= 0 && k < count; ++k) {
      std::size_t keyBytes = 0;
      if (!holdsKey(data, at, data.size(), keyBytes)) return false;
      const bool wide = isWideKey(data, at);
      if (!insideFile(Record{seekAt(data, at + kKeyFixedBytes, wide), int32At(data, at)}))
        return false;
      at += keyBytes;
    }
    return count >= 0 && at == data.size();
  }

  FILE* myFile;
  off_t mySize;
  Long64_t myEnd = 0;
};

// Opens a ROOT file for reading. A damaged file can make ROOT's TFile
// constructor throw after the file has entered ROOT's list of open files;
// that entry and ROOT's current file are then taken back, so that nothing
// refers to the object that never came to be.
std::unique_ptr<TFile> openForReading(const std::string& fileName) {
  TList* openFiles = dynamic_cast<TList*>(gROOT->GetListOfFiles());
  std::set<const TObject*> openBefore;
  for (TObjLink* link = openFiles ? openFiles->FirstLink() : nullptr; link; link = link->Next())
    openBefore.insert(link->GetObject());
  TFile* const currentFile = gFile;
  try {
    return std::unique_ptr<TFile>(new TFile(fileName.c_str(), "", "", kCompressionLevel));
  } catch (...) {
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
  explicit TrackFileReader(const std::string& fileName) : myFileName(fileName) {
    open();
    findTree();
    for (const char* name : {"sensorIds", "sensorZs", "sensorPhis", "xAlign", "yAlign"})
      mySensorBranches.push_back(bind(name));
    myBx = bind("bx");
    myFourthSensor = bind("fourthSensor");
    myFourthSensorThresh = bind("fourthSensorThresh");
    myNHits = bind("nHits");
    myNHitsLeaf = static_cast<TLeaf*>(myNHits->GetListOfLeaves()->At(0));
    for (const char* name : {"sensorHit", "xHit", "yHit"}) myHitBranches.push_back(bind(name));
  }

  TrackFileReader(const TrackFileReader&) = delete;
  TrackFileReader& operator=(const TrackFileReader&) = delete;

  Long64_t entries() const { return myTree->GetEntries(); }

  // The sensor geometry, from entry 0.
  const TrackEntry& readGeometry() {
    for (TBranch* branch : mySensorBranches) read(branch, 0);
    for (unsigned int k = 0; k < kSlots; ++k)
      if (!allFinite(
              {myEntry.sensorZs[k], myEntry.sensorPhis[k], myEntry.xAlign[k], myEntry.yAlign[k]}))
        refuse(0, "the geometry of sensor slot " + toString(k) + " is not finite");
    return myEntry;
  }

  // The track values of an entry; the sensor geometry must have been read.
  const TrackValues& readTrack(Long64_t entry) {
    read(myNHits, entry);  // first, so that nothing overflows the hit arrays
    const UInt_t nHits = myEntry.track.nHits;
    if (nHits == 0 || nHits > kMaxHits || static_cast<Long64_t>(nHits) > myNHitsLeaf->GetMaximum())
      refuse(entry, "nHits is " + toString(nHits) + ", not 1-4");
    read(myBx, entry);
    read(myFourthSensor, entry);
    read(myFourthSensorThresh, entry);
    for (TBranch* branch : myHitBranches) read(branch, entry);
    for (UInt_t k = 0; k < nHits; ++k) checkHit(entry, k);
    return myEntry.track;
  }

  // Closes the file; everything read stays in the buffers.
  void close() {
    myFile->Close();
    myFile.reset();
  }

 private:
  void open() {
    struct stat status;
    if (stat(myFileName.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        RootFileLayout(myFileName, status.st_size).isSane())
      myFile = openForReading(myFileName);
    if (!myFile || myFile->IsZombie())
      throw TeloException(std::string(kImportOperation) + ": Couldn't open root file!\n");
    if (myFile->TestBit(TFile::kRecovered))
      refuse(-1, "the file is damaged (it was not closed properly or is truncated)");
  }

  void findTree() {
    TObject* object = myFile->Get(kTreeName);
    if (!object) refuse(-1, "there is no tree \"teloTracks\"");
    myTree = dynamic_cast<TTree*>(object);  // a tree belongs to the file
    if (!myTree) {
      const std::string className = object->ClassName();
      // Objects that do not join the file's list (all but trees and
      // histograms) are the reader's to delete.
      if (!myFile->GetList()->FindObject(object)) delete object;
      refuse(-1, "\"teloTracks\" is a " + className + ", not a tree");
    }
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
      stored = stored || myEntry.sensorIds[slot] == id;
    if (!stored)
      refuse(entry, "hit " + toString(k) + " is on sensor " + toString(id) +
                        ", which is not one of the four stored sensors");
    const UInt_t column = myEntry.track.xHit[k];
    const UInt_t row = myEntry.track.yHit[k];
    if (column >= static_cast<UInt_t>(TeloSensor::kColumns) ||
        row >= static_cast<UInt_t>(TeloSensor::kRows))
      refuse(entry, "hit " + toString(k) + " is on pixel (" + toString(static_cast<int>(column)) +
                        ", " + toString(static_cast<int>(row)) + "), outside 0-167");
  }

  [[noreturn]] void refuse(Long64_t entry, const std::string& problem) const {
    std::string where = std::string(kImportOperation) + ": track file '" + myFileName + "'";
    if (entry >= 0) where += ", entry " + toString(entry);
    throw TeloException(where + ": " + problem + "; nothing imported.");
  }

  TrackEntry myEntry{};  // declared first: outlives the file and its tree
  std::string myFileName;
  std::unique_ptr<TFile> myFile;
  TTree* myTree = nullptr;  // owned by myFile
  std::vector<TBranch*> mySensorBranches;
  TBranch* myBx = nullptr;
  TBranch* myFourthSensor = nullptr;
  TBranch* myFourthSensorThresh = nullptr;
  TBranch* myNHits = nullptr;
  TLeaf* myNHitsLeaf = nullptr;  // the leaf that counts the hit arrays
  std::vector<TBranch*> myHitBranches;
};

// The sensors and tracks of a run read from a track file, owned until they
// are handed over.
struct ImportedRun {
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  std::vector<unsigned int> ids;
  std::vector<std::unique_ptr<TeloTrack>> tracks;
};

std::vector<std::unique_ptr<TeloSensor>> recreateSensors(const TrackEntry& geometry) {
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  for (unsigned int k = 0; k < kSlots; ++k) {
    const std::pair<double, double> alignment(geometry.xAlign[k], geometry.yAlign[k]);
    sensors.push_back(std::make_unique<TeloSensor>(geometry.sensorIds[k], geometry.sensorZs[k],
                                                   alignment, geometry.sensorPhis[k]));
    std::cout << "Recreated sensor:\t" << *sensors.back() << "\n";
  }
  return sensors;
}

// The recreated sensors by id, among the four stored slots; of two slots
// with the same id the later one is found.
class SensorsById {
 public:
  explicit SensorsById(const std::vector<std::unique_ptr<TeloSensor>>& sensors) {
    for (const auto& s : sensors) mySensors.emplace_back(s->id(), s.get());
  }

  // The sensor with this id, or null.
  TeloSensor* find(unsigned int id) const {
    for (auto slot = mySensors.rbegin(); slot != mySensors.rend(); ++slot)
      if (slot->first == id) return slot->second;
    return nullptr;
  }

 private:
  std::vector<std::pair<unsigned int, TeloSensor*>> mySensors;
};

// What the import takes of an entry: the track's record and its hits.
struct StoredTrack {
  UInt_t bx;
  UInt_t fourthSensor;
  UInt_t fourthSensorThresh;
  UInt_t nHits;
  UInt_t sensorHit[kMaxHits];
  UInt_t xHit[kMaxHits];
  UInt_t yHit[kMaxHits];
};

StoredTrack storedTrack(const TrackValues& v) {
  StoredTrack t{v.bx, v.fourthSensor, v.fourthSensorThresh, v.nHits, {}, {}, {}};
  std::copy(v.sensorHit, v.sensorHit + kMaxHits, t.sensorHit);
  std::copy(v.xHit, v.xHit + kMaxHits, t.xHit);
  std::copy(v.yHit, v.yHit + kMaxHits, t.yHit);
  return t;
}

// Of two hits on one sensor the later wins.
std::unique_ptr<TeloTrack> recreateTrack(const StoredTrack& t, const SensorsById& sensors) {
  TeloHitMap hits;
  for (UInt_t k = 0; k < t.nHits; ++k)
    hits[sensors.find(t.sensorHit[k])] =
        TeloPixelHit(static_cast<int>(t.xHit[k]), static_cast<int>(t.yHit[k]));
  return std::make_unique<TeloTrack>(t.bx, std::move(hits), sensors.find(t.fourthSensor),
                                     t.fourthSensorThresh);
}

// The import pass proper: reads the whole run and closes the file.
ImportedRun readRun(const std::string& fileName) {
  TrackFileReader reader(fileName);
  ImportedRun run;
  run.sensors = recreateSensors(reader.readGeometry());
  for (const auto& s : run.sensors) run.ids.push_back(s->id());
  const SensorsById sensors(run.sensors);
  std::cout << "Recreated sensors successfully!\n";
  std::cout << "Created branches.\n";
  const Long64_t entries = reader.entries();
  std::cout << "Tree has " << entries << " entries\n";
  double chiXSum = 0;
  // This thread reads the entries while a helper thread builds the tracks
  // of the entries before.
  teloRunPipelined<StoredTrack>(
      static_cast<std::size_t>(entries), kImportShape, TeloHelperStage::kConsumer,
      [&](std::size_t begin, std::size_t end, std::vector<StoredTrack>& stored) {
        for (std::size_t entry = begin; entry < end; ++entry)
          stored.push_back(storedTrack(reader.readTrack(static_cast<Long64_t>(entry))));
      },
      [&](std::size_t, std::size_t, const std::vector<StoredTrack>& stored) {
        for (const StoredTrack& t : stored) {
          run.tracks.push_back(recreateTrack(t, sensors));
          chiXSum += run.tracks.back()->chiSq(kX);  // leaves the global points unstored
        }
      });
  std::cout << "ChiXSum coming in: " << chiXSum << "\n";
  reader.close();
  return run;
}

template <typename T>
std::vector<T*> pointersOf(const std::vector<std::unique_ptr<T>>& owned) {
  std::vector<T*> raw;
  raw.reserve(owned.size());
  for (const auto& p : owned) raw.push_back(p.get());
  return raw;
}

// Gives up ownership: the objects now belong to the caller.
template <typename T>
void release(std::vector<std::unique_ptr<T>>& owned) noexcept {
  for (auto& p : owned) static_cast<void>(p.release());
}

}  // namespace

// ---------------------------------------------------------------------------

TeloTrackManager::TeloTrackManager() : myRequiredLeft(nullptr), myRequiredRight(nullptr) {}

TeloTrackManager::TeloTrackManager(std::vector<TeloSensor*> sensors)
    : myRequiredLeft(nullptr), myRequiredRight(nullptr) {
  // The whole list is checked before any member changes or any id is read. The position in the
  // message counts from 0, so a null second entry is reported as sensor 1.
  for (std::size_t i = 0; i < sensors.size(); ++i)
    if (!sensors[i])
      throw TeloException("TeloTrackManager::TeloTrackManager(std::vector<TeloSensor*>): sensor " +
                          toString(i) + " of the list is a null pointer.");
  mySensors = std::move(sensors);
  for (const TeloSensor* s : mySensors) mySensorIds.push_back(s->id());
}

TeloTrackManager::~TeloTrackManager() = default;

void TeloTrackManager::addTrack(TeloTrack* mt) {
  if (!mt) throw TeloException("void TeloTrackManager::addTrack(TeloTrack*): null track.");
  myTracks.push_back(mt);
}

void TeloTrackManager::addSensor(TeloSensor* s) {
  if (!s) throw TeloException("void TeloTrackManager::addSensor(TeloSensor*): null sensor.");
  mySensorIds.reserve(mySensorIds.size() + 1);  // so that the two lists grow together
  mySensors.push_back(s);
  mySensorIds.push_back(s->id());
}

void TeloTrackManager::setSensors(std::vector<TeloSensor*> sensors) {
  mySensors = std::move(sensors);
}

// The caller gets the list itself, not a copy: what it adds or removes is what the next export
// writes.
std::vector<TeloTrack*>& TeloTrackManager::getTracks() { return myTracks; }

std::vector<TeloSensor*>& TeloTrackManager::getSensors() { return mySensors; }

void TeloTrackManager::setRequiredLeftSensor(TeloSensor* left) { myRequiredLeft = left; }

void TeloTrackManager::setRequiredRightSensor(TeloSensor* right) { myRequiredRight = right; }

void TeloTrackManager::exportToRootFile(const char* rootFileName) {
  checkExportable(rootFileName, mySensors, myTracks, myRequiredLeft, myRequiredRight);
  TDirectory::TContext callersDirectory;  // the track file is current only while it is written
  TemporaryFile temporary(rootFileName);
  writeRun(temporary, mySensors, myTracks, myRequiredLeft, myRequiredRight);
  temporary.replaceTarget();
}

void TeloTrackManager::recreateFromRootFile(const char* rootFileName) {
  const std::string fileName = rootFileName ? rootFileName : "";
  TDirectory::TContext callersDirectory;  // the track file is current only while it is read
  ImportedRun run;
  try {
    run = readRun(fileName);
  } catch (const TeloException&) {
    throw;
  } catch (const std::exception& e) {
    throw TeloException(std::string(kImportOperation) + ": track file '" + fileName +
                        "': reading failed (" + e.what() + "); nothing imported.");
  } catch (...) {
    throw TeloException(std::string(kImportOperation) + ": track file '" + fileName +
                        "': reading failed; nothing imported.");
  }
  std::vector<TeloSensor*> sensors = pointersOf(run.sensors);
  std::vector<TeloTrack*> tracks = pointersOf(run.tracks);
  release(run.sensors);
  release(run.tracks);
  mySensors.swap(sensors);
  mySensorIds.swap(run.ids);
  myTracks.swap(tracks);
  std::cout << "Initialised myTracks with " << myTracks.size() << " entries.\n";
}
