#ifndef TELO_TRACK_FIT_H
#define TELO_TRACK_FIT_H

// Inside the library only: a track's global points as one flat list, and the
// results of its fits computed from such a list. The track's own operations
// and the export and import passes all compute from it, so the export and
// the import get exactly the values of the track's operations (fitParameters,
// chiSq, chiSqProb, theta, meanX, meanY, getFourthHitResidual) from one
// reading of the points.

#include <cstddef>
#include <utility>
#include <vector>

#include "TeloTrack.h"

// A point of the global-hit map with its sensor's z (mm).
struct TeloPlanePoint {
  TeloSensor* sensor;
  double z;
  TeloPoint point;  // global (x, y), mm
};

// The points of a track's global-hit map ordered by z, then by sensor id (not
// by the map's keys, the sensors' addresses, which change from run to run:
// every sum over the points runs in this fixed order), from the sensors'
// geometry now: read from the map when the track keeps one, converted from
// the hits otherwise (the map then stays unstored, see TeloTrack). A track's
// usual handful of points lives in the object itself, on the caller's stack;
// more go to the heap.
class TeloTrackPoints {
 public:
  // The points of track, as its next read of the global-hit map gives them.
  explicit TeloTrackPoints(const TeloTrack& track);
  // The points of source whose sensor is in hits, less that of leftOut: the
  // global-hit map that a blank track given those hits would read.
  TeloTrackPoints(const TeloTrackPoints& source, const TeloHitMap& hits, const TeloSensor* leftOut);

  TeloTrackPoints(const TeloTrackPoints&) = delete;
  TeloTrackPoints& operator=(const TeloTrackPoints&) = delete;

  const TeloPlanePoint* begin() const { return myPoints; }
  const TeloPlanePoint* end() const { return myPoints + mySize; }
  std::size_t size() const { return mySize; }
  bool empty() const { return mySize == 0; }
  // The point of sensor s, or null when s has none.
  const TeloPlanePoint* find(const TeloSensor* s) const;

 private:
  // Room for count points: the inline buffer, or the heap beyond it.
  void reserve(std::size_t count);
  void add(const TeloPlanePoint& p) { myPoints[mySize++] = p; }
  // Puts the points in their fixed order.
  void sortByPlane();
  static bool comesBefore(const TeloPlanePoint& a, const TeloPlanePoint& b);

  static constexpr std::size_t kInlinePoints = 8;

  TeloPlanePoint* myPoints;
  std::size_t mySize = 0;
  TeloPlanePoint myInline[kInlinePoints];
  std::vector<TeloPlanePoint> myOverflow;
};

// The fit of track through points, its points as they are now.
TeloTrackFit fitTrack(const TeloTrack& track, const TeloTrackPoints& points);

// What tellSensorsOfResiduals() does, from points, the track's points as
// they are now.
void tellSensorsOfResiduals(TeloTrack& track, const TeloTrackPoints& points);

// The values that make3HitTrack into a blank track, getFourthHitResidual
// and the sub-track's fit give, for a track whose fourth sensor is hit and
// which has more than three points; points are the track's.
TeloFourthHitFit fitFourthHit(const TeloTrack& track, const TeloTrackPoints& points);

#endif
