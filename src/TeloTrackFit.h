#ifndef TELO_TRACK_FIT_H
#define TELO_TRACK_FIT_H

// Inside the library only: every fit result of a track from one read of its
// global points, for the export pass, which writes all of them for every
// track. Each value is the one that the track's own operation gives
// (fitParameters, chiSq, chiSqProb, theta, meanX, meanY), computed by the
// same steps.

#include <utility>

class TeloTrack;

struct TeloTrackFit {
  std::pair<double, double> x;  // (intercept mm, slope) of the x-z line
  std::pair<double, double> y;  // (intercept mm, slope) of the y-z line
  double chiSqX;
  double chiSqY;
  double chiSqProbX;
  double chiSqProbY;
  double theta;  // rad
  double meanX;  // mm
  double meanY;  // mm
};

// The fit of track through its global points as they are now.
TeloTrackFit fitTrack(const TeloTrack& track);

#endif
