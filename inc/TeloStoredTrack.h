#ifndef TELO_STORED_TRACK_H
#define TELO_STORED_TRACK_H

// One track file entry's stored values, as RDataFrame gives them (the
// leaves are Int_t): the arrays hold nHits values each, hit k being on the
// sensor of id sensorHit[k] at pixel (xHit[k], yHit[k]). A fourthSensor that
// names none of the run's sensors means the track has no sensor under test.
// A file of clusters holds every hit's measured point too, (xLocal[k],
// yLocal[k]) in mm in its sensor's local frame; null arrays stand for the
// pixels' centres.
struct TeloStoredTrack {
  unsigned int bx, fourthSensor, fourthSensorThresh, nHits;
  const int* sensorHit;
  const int* xHit;
  const int* yHit;
  const double* xLocal = nullptr;
  const double* yLocal = nullptr;
};

#endif
