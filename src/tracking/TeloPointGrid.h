#ifndef TELO_POINT_GRID_H
#define TELO_POINT_GRID_H

// Inside the library only: the hits of one plane sorted into square cells by
// their global (x, y), so that a search around a point looks at the hits of
// the few cells near it instead of at every hit of the plane.

#include <cmath>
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
  // Calls visit(id, point) for each point that near() gives, cell by cell
  // instead of in increasing order, without collecting them: the search of
  // a busy plane, where each cell's points lie side by side.
  template <typename Visit>
  void visitNear(const TeloPoint& centre, double halfWidthMm, Visit&& visit) const;

 private:
  struct Entry {
    std::size_t id;
    TeloPoint point;
  };

  // The half width of a search square widened by the rounding of the
  // caller's own distance computations, mm.
  static double widened(double halfWidthMm) { return halfWidthMm * (1 + 1e-12) + 1e-9; }
  // The cell along one axis of a point offsetMm from the grid's corner.
  std::size_t cellOf(double offsetMm, std::size_t cells) const {
    const double cell = std::floor(offsetMm / myCellMm);
    if (!(cell > 0)) return 0;
    if (cell >= static_cast<double>(cells - 1)) return cells - 1;
    return static_cast<std::size_t>(cell);
  }

  std::vector<Entry> myEntries;            // in the order of addition
  std::vector<Entry> myOutliers;           // points that are not finite
  std::vector<std::size_t> myCellStart;    // per cell (x fastest), then one past the last
  std::vector<Entry> myCellEntries;        // by cell, in the order of addition within a cell
  std::vector<std::size_t> myCellOfEntry;  // work space of index()
  std::vector<std::size_t> myNextOfCell;   // work space of index()
  double myMinX = 0;
  double myMinY = 0;
  double myCellMm = 1;
  std::size_t myCellsX = 0;
  std::size_t myCellsY = 0;
};

template <typename Visit>
void TeloPointGrid::visitNear(const TeloPoint& centre, double halfWidthMm, Visit&& visit) const {
  for (const Entry& e : myOutliers) visit(e.id, e.point);
  const double h = widened(halfWidthMm);
  if (!(std::isfinite(centre.first) && std::isfinite(centre.second) && std::isfinite(h))) {
    for (const Entry& e : myEntries) visit(e.id, e.point);
    return;
  }
  if (myCellsX == 0) return;
  const std::size_t x0 = cellOf(centre.first - h - myMinX, myCellsX);
  const std::size_t x1 = cellOf(centre.first + h - myMinX, myCellsX);
  const std::size_t y0 = cellOf(centre.second - h - myMinY, myCellsY);
  const std::size_t y1 = cellOf(centre.second + h - myMinY, myCellsY);
  // The cells x0..x1 of a row lie side by side.
  for (std::size_t y = y0; y <= y1; ++y) {
    const Entry* e = myCellEntries.data() + myCellStart[y * myCellsX + x0];
    const Entry* const end = myCellEntries.data() + myCellStart[y * myCellsX + x1 + 1];
    for (; e != end; ++e) visit(e->id, e->point);
  }
}

#endif
