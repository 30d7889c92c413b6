#ifndef TELO_STORED_TRACK_H
#define TELO_STORED_TRACK_H

// One track file entry's stored values, as RDataFrame gives them (the
// leaves are Int_t): the arrays hold nHits values each, hit k being on the
// sensor of id sensorHit[k] at pixel (xHit[k], yHit[k]). A fourthSensor that
// names none of the run's sensors means the track has no sensor under test.
// Where the file stores the hits' clusters, hit k was measured with a
// cluster at (clusterX[k], clusterY[k]) mm in its sensor's local frame, of
// clusterSize[k] pixels over clusterColumns[k] columns and clusterRows[k]
// rows, its seed pixel being (xHit[k], yHit[k]); without them the cluster
// arrays are null and every hit is one pixel measured at its centre.
struct TeloStoredTrack {
  unsigned int bx, fourthSensor, fourthSensorThresh, nHits;
  const int* sensorHit;
  const int* xHit;
  const int* yHit;
  const double* clusterX = nullptr;
  const double* clusterY = nullptr;
  const int* clusterSize = nullptr;
  const int* clusterColumns = nullptr;
  const int* clusterRows = nullptr;
};

#endif
