/*
 * Buckets 2D points into square cells so that a search reads only the cells its square touches.
 * Points gather through add, and index then lays copies of them out cell by cell; a point added
 * later stays out of finite searches until index runs again. Points with a non-finite coordinate
 * bypass the cells and reach every search.
 */
#include "tracking/TeloPointGrid.h"

#include <algorithm>

void TeloPointGrid::clear() {
  myEntries.clear();
  myOutliers.clear();
  myCellStart.clear();
  myCellEntries.clear();
  myCellsX = myCellsY = 0;
}

void TeloPointGrid::add(std::size_t id, const TeloPoint& point) {
  if (std::isfinite(point.first) && std::isfinite(point.second))
    myEntries.push_back(Entry{id, point});
  else
    myOutliers.push_back(Entry{id, point});
}

void TeloPointGrid::index(double cellMm) {
  myCellStart.clear();
  myCellEntries.clear();
  // Zero cells make visitNear return before it reads the emptied myCellStart.
  myCellsX = myCellsY = 0;
  if (myEntries.empty()) return;
  double maxX = myEntries.front().point.first;
  double maxY = myEntries.front().point.second;
  myMinX = maxX;
  myMinY = maxY;
  for (const Entry& e : myEntries) {
    myMinX = std::min(myMinX, e.point.first);
    myMinY = std::min(myMinY, e.point.second);
    maxX = std::max(maxX, e.point.first);
    maxY = std::max(maxY, e.point.second);
  }
  const double extent = std::max(maxX - myMinX, maxY - myMinY);
  myCellMm = std::isfinite(cellMm) && cellMm > 0 ? cellMm : extent;
  if (!(std::isfinite(extent) && extent > 0)) myCellMm = 1;  // every point in one cell
  // At most about four cells per point: wider cells for sparse planes.
  const double cellLimit = 4.0 * static_cast<double>(myEntries.size()) + 16;
  // The extra cell holds the points at the far edge: a span of 10 mm in 5 mm cells gives 3, the
  // last for offset 10.
  const auto cellsAlong = [this](double span) { return std::floor(span / myCellMm) + 1; };
  while (cellsAlong(maxX - myMinX) * cellsAlong(maxY - myMinY) > cellLimit) myCellMm *= 2;
  myCellsX = static_cast<std::size_t>(cellsAlong(maxX - myMinX));
  myCellsY = static_cast<std::size_t>(cellsAlong(maxY - myMinY));

  // Counting sort by cell, keeping the order of addition within a cell.
  myCellOfEntry.resize(myEntries.size());
  myCellStart.assign(myCellsX * myCellsY + 1, 0);
  for (std::size_t i = 0; i < myEntries.size(); ++i) {
    const TeloPoint& p = myEntries[i].point;
    myCellOfEntry[i] =
        cellOf(p.second - myMinY, myCellsY) * myCellsX + cellOf(p.first - myMinX, myCellsX);
    ++myCellStart[myCellOfEntry[i] + 1];
  }
  // Counts sit one slot late, so the running sum gives starts: cells of 2, 0 and 1 points turn
  // 0,2,0,1 into 0,2,2,3.
  for (std::size_t c = 1; c < myCellStart.size(); ++c) myCellStart[c] += myCellStart[c - 1];
  // The fill advances these copies, as visitNear still needs the starts.
  myNextOfCell.assign(myCellStart.begin(), myCellStart.end() - 1);
  myCellEntries.resize(myEntries.size());
  for (std::size_t i = 0; i < myEntries.size(); ++i)
    myCellEntries[myNextOfCell[myCellOfEntry[i]]++] = myEntries[i];
}

void TeloPointGrid::near(const TeloPoint& centre, double halfWidthMm,
                         std::vector<std::size_t>& ids) const {
  ids.clear();
  visitNear(centre, halfWidthMm, [&ids](std::size_t id, const TeloPoint&) { ids.push_back(id); });
  // The visit runs outliers first, then cell by cell, so the order of ids must be restored.
  std::sort(ids.begin(), ids.end());
}
