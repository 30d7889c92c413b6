#ifndef TELO_CLUSTER_H
#define TELO_CLUSTER_H

#include <cstddef>
#include <vector>

#include "TeloSensor.h"

// One fired pixel of a cluster, with its collected charge (electrons, or a
// time over threshold standing for it; 0 when not recorded).
struct TeloClusterPixel {
  int column;
  int row;
  double charge;
};

// The fired pixels of one sensor in one bunch crossing (or crossing window)
// that one particle is taken to have made: neighbours of one another, all in
// one region and on one side of the dead band.
//
// Its position lies in the sensor's local frame (mm): the charge-weighted
// mean of the pixel centres when every pixel has a positive charge, else the
// plain mean of the centres; a single pixel's position is exactly its centre.
// Its seed is the pixel of highest charge (the first of equal ones), or,
// without charges, the pixel whose centre lies nearest the position (the
// first of equally near ones).
class TeloCluster {
 public:
  // The cluster of these pixels of sensor sensorId at bunch crossing bx;
  // throws TeloException for no pixels, a pixel outside the matrix, a pixel
  // given twice, or a charge that is negative or not finite.
  TeloCluster(unsigned int sensorId, unsigned int bx, std::vector<TeloClusterPixel> pixels);

  virtual ~TeloCluster();
  // Copies and moves (a moved cluster keeps its pixels' storage).
  TeloCluster(const TeloCluster&);
  TeloCluster(TeloCluster&&) noexcept;
  TeloCluster& operator=(const TeloCluster&);
  TeloCluster& operator=(TeloCluster&&) noexcept;

  // Sensor the pixels are on.
  unsigned int sensorId() const;
  // Bunch crossing of the cluster (of its seed within a crossing window).
  unsigned int bx() const;
  // The pixels, in the order given.
  const std::vector<TeloClusterPixel>& pixels() const;
  // Number of pixels.
  std::size_t size() const;
  // Columns spanned, from the leftmost to the rightmost pixel.
  int columnSize() const;
  // Rows spanned, from the lowest to the highest pixel.
  int rowSize() const;
  // Sum of the pixels' charges.
  double totalCharge() const;
  // True when every pixel has a positive charge, so that the position is
  // charge-weighted.
  bool hasCharge() const;
  // Position in the sensor's local frame, mm.
  TeloPoint localPosition() const;
  // Replaces the position (mm), as a correction of it does; throws
  // TeloException for a point that is not finite.
  void setLocalPosition(TeloPoint position);
  // The seed pixel.
  TeloPixelHit seed() const;
  // Index of the seed pixel in pixels().
  std::size_t seedIndex() const;
  // Error (x, y) of the position in the local frame, mm; (0, 0) until set.
  TeloPoint positionError() const;
  // Sets the error of the position (mm); throws TeloException unless both
  // are positive and finite.
  void setPositionError(TeloPoint error);

 private:
  friend class TeloClusterFinder;  // refills its clusters in place

  // Takes the pixels [first, last), checked by the caller, and works out
  // the sizes, the charge, the position and the seed, on the matrix of
  // matrix (a sensor type's layout; null: the built-in one).
  void assign(unsigned int sensorId, unsigned int bx, const TeloClusterPixel* first,
              const TeloClusterPixel* last, const TeloSensorType::Layout* matrix = nullptr);
  // Works out the sizes, the charge, the position and the seed of myPixels.
  void describe(const TeloSensorType::Layout* matrix = nullptr);

  unsigned int mySensorId;
  unsigned int myBx;
  std::vector<TeloClusterPixel> myPixels;
  int myColumnSize;
  int myRowSize;
  double myTotalCharge;
  bool myHasCharge;
  TeloPoint myPosition;
  std::size_t mySeed;
  TeloPoint myError;
};

#endif
