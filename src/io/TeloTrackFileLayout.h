#ifndef TELO_TRACK_FILE_LAYOUT_H
#define TELO_TRACK_FILE_LAYOUT_H

// Inside the library only: the layout of the track file, shared by its
// writer and its reader. One tree "teloTracks" with one entry per track and
// 30 branches; the first five hold the geometry of four sensor slots,
// repeated in every entry. A run in which some hit was measured with a
// cluster of several pixels has five more branches, per hit, with each
// hit's cluster: its position in the sensor's local frame and its shape.

#include <Rtypes.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "ToString.h"

namespace teloTrackFile {

// The texts with which the two passes begin their messages.
inline const char* const kExportOperation = "void TeloTrackManager::exportToRootFile(const char*)";
// Callers match the import's messages by this text, so it keeps its old form.
inline const char* const kImportOperation = "void TeloTrackManager::recreateFromRootFile(char*)";

inline const char* const kTreeName = "teloTracks";
inline const char* const kTreeTitle = "Telo Tracks";
constexpr Int_t kSplitLevel = 99;
constexpr Int_t kBasketSize = 32000;
constexpr Int_t kCompressionLevel = 1;
// Entries per cluster of the tree (TTree::SetAutoFlush): the baskets of all
// branches are flushed together every so many entries. A reader on several
// threads shares a tree out by clusters, so a run of 10^5 tracks gives ten
// pieces of work instead of the one that ROOT's default (some 30 MB of
// compressed baskets) would give.
constexpr Long64_t kClusterEntries = 10000;

constexpr unsigned int kSlots = 4;    // sensors whose geometry a track file stores
constexpr unsigned int kMaxHits = 4;  // hits one entry can hold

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
  // The hit's cluster: its position (mm, the sensor's local frame; the
  // pixel's centre for a hit of one pixel), its pixels and the columns and
  // rows it spans. Stored only in the cluster branches.
  Double_t clusterX[kMaxHits];
  Double_t clusterY[kMaxHits];
  UInt_t clusterSize[kMaxHits];
  UInt_t clusterColumns[kMaxHits];
  UInt_t clusterRows[kMaxHits];
};

// The geometry of the four sensor slots, the same in every entry of a run.
struct SensorSlots {
  UInt_t sensorIds[kSlots];
  Double_t sensorZs[kSlots];
  Double_t sensorPhis[kSlots];
  Double_t xAlign[kSlots];
  Double_t yAlign[kSlots];
};

// The variables of one tree entry, one per branch.
struct TrackEntry {
  SensorSlots slots;
  TrackValues track;
};

// A slot that no sensor fills (a run of fewer than four sensors) holds the
// id 4294967295 (-1 under the signed leaf) and NaN for z, angle and both
// alignment shifts. No sensor has a z that is not a number, so such a slot
// can never be taken for a sensor. Files written before this marking hold
// id 0 and zeros there, which readers take as a sensor, as they always did.
constexpr UInt_t kUnusedSlotId = std::numeric_limits<UInt_t>::max();

inline void markUnused(SensorSlots& s, unsigned int slot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  s.sensorIds[slot] = kUnusedSlotId;
  s.sensorZs[slot] = s.sensorPhis[slot] = s.xAlign[slot] = s.yAlign[slot] = nan;
}

inline bool isUnused(const SensorSlots& s, unsigned int slot) {
  return s.sensorIds[slot] == kUnusedSlotId && std::isnan(s.sensorZs[slot]) &&
         std::isnan(s.sensorPhis[slot]) && std::isnan(s.xAlign[slot]) && std::isnan(s.yAlign[slot]);
}

// Whether two entries hold the same slots, bit for bit (NaN included).
inline bool sameSlots(const SensorSlots& a, const SensorSlots& b) {
  return std::memcmp(&a, &b, sizeof(SensorSlots)) == 0;
}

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
inline const BranchLayout kBranches[] = {
    {"sensorIds", "sensorIds[4]/I", offsetof(TrackEntry, slots.sensorIds), true, Extent::kSlots},
    {"sensorZs", "sensorZs[4]/D", offsetof(TrackEntry, slots.sensorZs), false, Extent::kSlots},
    {"sensorPhis", "sensorPhis[4]/D", offsetof(TrackEntry, slots.sensorPhis), false,
     Extent::kSlots},
    {"xAlign", "xAlign[4]/D", offsetof(TrackEntry, slots.xAlign), false, Extent::kSlots},
    {"yAlign", "yAlign[4]/D", offsetof(TrackEntry, slots.yAlign), false, Extent::kSlots},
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

// The five cluster branches, after the 30, written all or none: only a run
// with a hit measured by a cluster of several pixels (or at a point other
// than its pixel's centre) has them, so that a run of single pixels gives
// the file it always gave. The hit's seed pixel stays in xHit and yHit, its
// global point (of the cluster's position) in physX and physY.
inline const BranchLayout kClusterBranches[] = {
    {"clusterX", "clusterX[nHits]/D", offsetof(TrackEntry, track.clusterX), false, Extent::kPerHit},
    {"clusterY", "clusterY[nHits]/D", offsetof(TrackEntry, track.clusterY), false, Extent::kPerHit},
    {"clusterSize", "clusterSize[nHits]/I", offsetof(TrackEntry, track.clusterSize), true,
     Extent::kPerHit},
    {"clusterColumns", "clusterColumns[nHits]/I", offsetof(TrackEntry, track.clusterColumns), true,
     Extent::kPerHit},
    {"clusterRows", "clusterRows[nHits]/I", offsetof(TrackEntry, track.clusterRows), true,
     Extent::kPerHit},
};

// The layout of the branch of this name, which must be one of kBranches or
// kClusterBranches.
inline const BranchLayout& layoutOf(const std::string& name) {
  for (const BranchLayout& layout : kBranches)
    if (name == layout.name) return layout;
  for (const BranchLayout& layout : kClusterBranches)
    if (name == layout.name) return layout;
  assert(!"branch name is part of the layout");
  std::abort();
}

inline void* addressIn(TrackEntry& entry, const BranchLayout& layout) {
  return reinterpret_cast<char*>(&entry) + layout.offset;
}

inline bool allFinite(std::initializer_list<double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// The widest a cluster can be: a region's columns, a half's rows (no
// cluster crosses a region gap or the central band).
constexpr unsigned int kMaxClusterColumns = 42;
constexpr unsigned int kMaxClusterRows = 84;
// How far a cluster's computed position may lie beyond where its shape
// allows (rounding of its centroid), mm.
constexpr double kClusterRoundingMm = 1e-9;

// Why a hit's cluster, at local point (x, y) mm with size pixels over
// columns and rows, cannot be that of a hit whose seed pixel has its centre
// at (centreX, centreY) mm, on pixels of pitchMm; an empty text when it
// can. A cluster's position lies on its pixels, so at most columns - 1/2
// pitches from the seed's centre in x and rows - 1/2 in y; a cluster of one
// pixel lies at that pixel's centre.
inline std::string clusterProblem(double centreX, double centreY, double x, double y,
                                  unsigned int size, unsigned int columns, unsigned int rows,
                                  double pitchMm) {
  const auto point = [](double a, double b) { return toString(std::make_pair(a, b)) + " mm"; };
  if (!std::isfinite(x) || !std::isfinite(y)) return "its position is not finite";
  const unsigned long long span =
      static_cast<unsigned long long>(columns) * static_cast<unsigned long long>(rows);
  if (size == 0 || columns == 0 || rows == 0 || columns > kMaxClusterColumns ||
      rows > kMaxClusterRows || size < std::max(columns, rows) || size > span)
    return toString(size) + " pixels cannot span " + toString(columns) + " columns and " +
           toString(rows) + " rows";
  if (size == 1) {
    if (std::fabs(x - centreX) > kClusterRoundingMm || std::fabs(y - centreY) > kClusterRoundingMm)
      return "it is one pixel, but its position " + point(x, y) + " lies " +
             point(x - centreX, y - centreY) + " off the pixel's centre " + point(centreX, centreY);
    return std::string();
  }
  const double reachX = (columns - 0.5) * pitchMm + kClusterRoundingMm;
  const double reachY = (rows - 0.5) * pitchMm + kClusterRoundingMm;
  if (std::fabs(x - centreX) > reachX || std::fabs(y - centreY) > reachY)
    return "its position " + point(x, y) + " lies farther from the seed pixel's centre " +
           point(centreX, centreY) + " than " + toString(columns) + " columns and " +
           toString(rows) + " rows reach";
  return std::string();
}

}  // namespace teloTrackFile

#endif
