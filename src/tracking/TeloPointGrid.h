#ifndef TELO_POINT_GRID_H
#define TELO_POINT_GRID_H

// Inside the library only: the hits of one plane sorted into square cells by
// their global (x, y), so that a search around a point looks at the hits of
// the few cells near it instead of at every hit of the plane.

#include <cstddef>
#include <vector>

#include "TeloSensor.h"

class TeloPointGrid {
 public:
  // Forgets every point; the cells are rebuilt by the next index.
  void clear();
  // Adds a point (global x, y in mm) under the caller's number id.
  void add(std::size_t id, const TeloPoint& point);
  // Sorts the points added into cells at least cellMm wide (wider where
  // needed to keep the number of cells within a few per point); a cell
  // width that is not a positive number takes the points' whole extent.
  void index(double cellMm);
  // Fills ids, in increasing order, with the number of every point within
  // halfWidthMm of centre in x and in y, and of a few points just beyond
  // (the caller applies its exact cut); points that are not finite numbers
  // are always among them, and every point is for a centre or width that is
  // not a finite number.
  void near(const TeloPoint& centre, double halfWidthMm, std::vector<std::size_t>& ids) const;

 private:
  struct Entry {
    std::size_t id;
    TeloPoint point;
  };

  std::size_t cellOf(double offsetMm, std::size_t cells) const;

  std::vector<Entry> myEntries;
  std::vector<std::size_t> myOutliers;   // ids of points that are not finite
  std::vector<std::size_t> myCellStart;  // per cell (x fastest), then one past the last
  std::vector<std::size_t> myCellIds;    // ids by cell
  double myMinX = 0;
  double myMinY = 0;
  double myCellMm = 1;
  std::size_t myCellsX = 0;
  std::size_t myCellsY = 0;
};

#endif
