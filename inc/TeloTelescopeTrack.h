#ifndef TELO_TELESCOPE_TRACK_H
#define TELO_TELESCOPE_TRACK_H

#include <vector>

// One hit of a stored telescope track: its sensor, seed pixel, measured
// point in the sensor's local frame and cluster shape.
struct TeloTelescopeHit {
  unsigned int sensor = 0;
  int column = 0;  // seed pixel
  int row = 0;
  double x = 0;  // measured point (the cluster's position, or the pixel's centre), local, mm
  double y = 0;
  unsigned int size = 1;  // pixels of the cluster
  unsigned int columns = 1;
  unsigned int rows = 1;
};

// What a stored telescope track says of one sensor under test: where the
// line through the telescope planes crosses its plane, in its local frame,
// and the residual of its hit.
struct TeloTelescopeDut {
  unsigned int sensor = 0;
  double predictedX = 0;  // mm, local frame, tilts included
  double predictedY = 0;
  double residualX = 0;  // prediction less the measured point, mm; 0 without a hit
  double residualY = 0;
  bool hit = false;  // whether the track has a hit on this sensor
};

// One entry of a telescope track file ("teloTelescopeTracks"): the track's
// bunch crossing and threshold, the straight line through its telescope
// planes only (global frame, x = x0 + slopeX z), its hits in sensor-id
// order, and one record per sensor under test in the writer's order.
struct TeloTelescopeTrack {
  unsigned int bx = 0;
  unsigned int threshold = 0;
  double x0 = 0;  // mm
  double slopeX = 0;
  double y0 = 0;  // mm
  double slopeY = 0;
  double chi2X = 0;
  double chi2Y = 0;
  unsigned int ndof = 0;  // per projection: telescope-plane hits less two
  double probX = 0;       // TMath::Prob(chi2X, ndof)
  double probY = 0;
  double errorX = 0;  // the per-hit error the fit used, mm
  double errorY = 0;
  std::vector<TeloTelescopeHit> hits;
  std::vector<TeloTelescopeDut> duts;
};

#endif
