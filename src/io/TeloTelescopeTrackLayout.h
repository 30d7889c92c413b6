#ifndef TELO_TELESCOPE_TRACK_LAYOUT_H
#define TELO_TELESCOPE_TRACK_LAYOUT_H

// Inside the library only: the layout of the track file of a telescope of
// any size, shared by its writer, its reader and the check of a file. One
// tree "teloTelescopeTracks" with one entry per track: the straight line
// through the telescope planes (global frame), every hit as measured in its
// sensor's local frame, and per sensor under test the line's crossing with
// its plane. Plain leaves and arrays counted by a leaf of their own, so that
// every branch reads in RDataFrame, TTreeReader, uproot and TTree::Draw.

#include <Rtypes.h>

#include "TeloTelescopeTrack.h"

#include <cstddef>

namespace teloTelescopeTracks {

// The texts with which the writer's and the reader's messages begin.
inline const char* const kWriteOperation = "TeloTelescopeTrackWriter";
inline const char* const kReadOperation = "TeloTelescopeTrackReader";

inline const char* const kTreeName = "teloTelescopeTracks";
inline const char* const kTreeTitle = "Telo Telescope Tracks";
constexpr Int_t kSplitLevel = 99;
constexpr Int_t kBasketSize = 32000;
constexpr Int_t kCompressionLevel = 1;
// Entries per cluster of the tree (TTree::SetAutoFlush), as the four-slot
// track file has them: a reader on several threads shares the tree out by
// clusters.
constexpr Long64_t kClusterEntries = 10000;

// The most sensors a run may have, and so hits an entry may hold; and the
// most sensors under test.
constexpr unsigned int kMaxHits = 64;
constexpr unsigned int kMaxDuts = 16;

// The variables of one tree entry, one per branch; the arrays hold nHits
// and nDuts values.
struct Entry {
  UInt_t bx;
  UInt_t threshold;
  // The line through the telescope planes, x = x0 + slopeX z (mm, rad).
  Double_t x0;
  Double_t slopeX;
  Double_t y0;
  Double_t slopeY;
  Double_t chi2X;
  Double_t chi2Y;
  UInt_t ndof;  // per projection: telescope-plane hits less two
  Double_t probX;
  Double_t probY;
  Double_t errorX;  // the per-hit error of the fit, mm
  Double_t errorY;
  UInt_t nHits;
  UInt_t hitSensor[kMaxHits];
  Int_t hitColumn[kMaxHits];  // seed pixel
  Int_t hitRow[kMaxHits];
  Double_t hitX[kMaxHits];  // measured point, the sensor's local frame, mm
  Double_t hitY[kMaxHits];
  UInt_t hitSize[kMaxHits];  // cluster shape (1, 1, 1 for a single pixel)
  UInt_t hitColumns[kMaxHits];
  UInt_t hitRows[kMaxHits];
  UInt_t nDuts;
  UInt_t dutSensor[kMaxDuts];
  Double_t dutPredictedX[kMaxDuts];  // the line's crossing, the sensor's local frame, mm
  Double_t dutPredictedY[kMaxDuts];
  Double_t dutResidualX[kMaxDuts];  // prediction less the measured point, mm; 0 without a hit
  Double_t dutResidualY[kMaxDuts];
  Bool_t dutHit[kMaxDuts];
};

// What one value of a branch is stored as.
enum class Kind { kUInt, kInt, kDouble, kBool };
// How many values a branch holds in one entry.
enum class Extent { kOne, kPerHit, kPerDut };

struct BranchLayout {
  const char* name;
  const char* leafList;
  std::size_t offset;  // of the branch's variable in Entry
  Kind kind;
  Extent extent;
};

// ROOT's name of the type of a leaf of this kind.
inline const char* typeNameOf(Kind kind) {
  switch (kind) {
    case Kind::kUInt:
      return "UInt_t";
    case Kind::kInt:
      return "Int_t";
    case Kind::kDouble:
      return "Double_t";
    case Kind::kBool:
      return "Bool_t";
  }
  return "";
}

// The branches in the order in which they are created; each counter comes
// before the arrays it counts.
inline const BranchLayout kBranches[] = {
    {"bx", "bx/i", offsetof(Entry, bx), Kind::kUInt, Extent::kOne},
    {"threshold", "threshold/i", offsetof(Entry, threshold), Kind::kUInt, Extent::kOne},
    {"x0", "x0/D", offsetof(Entry, x0), Kind::kDouble, Extent::kOne},
    {"slopeX", "slopeX/D", offsetof(Entry, slopeX), Kind::kDouble, Extent::kOne},
    {"y0", "y0/D", offsetof(Entry, y0), Kind::kDouble, Extent::kOne},
    {"slopeY", "slopeY/D", offsetof(Entry, slopeY), Kind::kDouble, Extent::kOne},
    {"chi2X", "chi2X/D", offsetof(Entry, chi2X), Kind::kDouble, Extent::kOne},
    {"chi2Y", "chi2Y/D", offsetof(Entry, chi2Y), Kind::kDouble, Extent::kOne},
    {"ndof", "ndof/i", offsetof(Entry, ndof), Kind::kUInt, Extent::kOne},
    {"probX", "probX/D", offsetof(Entry, probX), Kind::kDouble, Extent::kOne},
    {"probY", "probY/D", offsetof(Entry, probY), Kind::kDouble, Extent::kOne},
    {"errorX", "errorX/D", offsetof(Entry, errorX), Kind::kDouble, Extent::kOne},
    {"errorY", "errorY/D", offsetof(Entry, errorY), Kind::kDouble, Extent::kOne},
    {"nHits", "nHits/i", offsetof(Entry, nHits), Kind::kUInt, Extent::kOne},
    {"hitSensor", "hitSensor[nHits]/i", offsetof(Entry, hitSensor), Kind::kUInt, Extent::kPerHit},
    {"hitColumn", "hitColumn[nHits]/I", offsetof(Entry, hitColumn), Kind::kInt, Extent::kPerHit},
    {"hitRow", "hitRow[nHits]/I", offsetof(Entry, hitRow), Kind::kInt, Extent::kPerHit},
    {"hitX", "hitX[nHits]/D", offsetof(Entry, hitX), Kind::kDouble, Extent::kPerHit},
    {"hitY", "hitY[nHits]/D", offsetof(Entry, hitY), Kind::kDouble, Extent::kPerHit},
    {"hitSize", "hitSize[nHits]/i", offsetof(Entry, hitSize), Kind::kUInt, Extent::kPerHit},
    {"hitColumns", "hitColumns[nHits]/i", offsetof(Entry, hitColumns), Kind::kUInt,
     Extent::kPerHit},
    {"hitRows", "hitRows[nHits]/i", offsetof(Entry, hitRows), Kind::kUInt, Extent::kPerHit},
    {"nDuts", "nDuts/i", offsetof(Entry, nDuts), Kind::kUInt, Extent::kOne},
    {"dutSensor", "dutSensor[nDuts]/i", offsetof(Entry, dutSensor), Kind::kUInt, Extent::kPerDut},
    {"dutPredictedX", "dutPredictedX[nDuts]/D", offsetof(Entry, dutPredictedX), Kind::kDouble,
     Extent::kPerDut},
    {"dutPredictedY", "dutPredictedY[nDuts]/D", offsetof(Entry, dutPredictedY), Kind::kDouble,
     Extent::kPerDut},
    {"dutResidualX", "dutResidualX[nDuts]/D", offsetof(Entry, dutResidualX), Kind::kDouble,
     Extent::kPerDut},
    {"dutResidualY", "dutResidualY[nDuts]/D", offsetof(Entry, dutResidualY), Kind::kDouble,
     Extent::kPerDut},
    {"dutHit", "dutHit[nDuts]/O", offsetof(Entry, dutHit), Kind::kBool, Extent::kPerDut},
};

inline void* addressIn(Entry& entry, const BranchLayout& layout) {
  return reinterpret_cast<char*>(&entry) + layout.offset;
}

// The entry of a track's values, as the writer stores them: every per-hit
// and per-sensor-under-test value at its place (at most kMaxHits and
// kMaxDuts, which the caller has checked).
inline void fillEntry(const TeloTelescopeTrack& v, Entry& e) {
  e.bx = v.bx;
  e.threshold = v.threshold;
  e.x0 = v.x0;
  e.slopeX = v.slopeX;
  e.y0 = v.y0;
  e.slopeY = v.slopeY;
  e.chi2X = v.chi2X;
  e.chi2Y = v.chi2Y;
  e.ndof = v.ndof;
  e.probX = v.probX;
  e.probY = v.probY;
  e.errorX = v.errorX;
  e.errorY = v.errorY;
  e.nHits = static_cast<UInt_t>(v.hits.size());
  for (std::size_t k = 0; k < v.hits.size(); ++k) {
    const TeloTelescopeHit& h = v.hits[k];
    e.hitSensor[k] = h.sensor;
    e.hitColumn[k] = h.column;
    e.hitRow[k] = h.row;
    e.hitX[k] = h.x;
    e.hitY[k] = h.y;
    e.hitSize[k] = h.size;
    e.hitColumns[k] = h.columns;
    e.hitRows[k] = h.rows;
  }
  e.nDuts = static_cast<UInt_t>(v.duts.size());
  for (std::size_t k = 0; k < v.duts.size(); ++k) {
    const TeloTelescopeDut& d = v.duts[k];
    e.dutSensor[k] = d.sensor;
    e.dutPredictedX[k] = d.predictedX;
    e.dutPredictedY[k] = d.predictedY;
    e.dutResidualX[k] = d.residualX;
    e.dutResidualY[k] = d.residualY;
    e.dutHit[k] = d.hit;
  }
}

}  // namespace teloTelescopeTracks

#endif
