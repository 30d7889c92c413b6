#include "tracking/TeloPointGrid.h"

#include <algorithm>
#include <cmath>

namespace {

// Widening of a search square, mm: covers the rounding of the caller's own
// distance computations.
double widened(double halfWidthMm) { return halfWidthMm * (1 + 1e-12) + 1e-9; }

}  // namespace

void TeloPointGrid::clear() {
  myEntries.clear();
  myOutliers.clear();
  myCellStart.clear();
  myCellIds.clear();
  myCellsX = myCellsY = 0;
}

void TeloPointGrid::add(std::size_t id, const TeloPoint& point) {
  if (std::isfinite(point.first) && std::isfinite(point.second))
    myEntries.push_back(Entry{id, point});
  else
    myOutliers.push_back(id);
}

void TeloPointGrid::index(double cellMm) {
  myCellStart.clear();
  myCellIds.clear();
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
  const auto cellsAlong = [this](double span) { return std::floor(span / myCellMm) + 1; };
  while (cellsAlong(maxX - myMinX) * cellsAlong(maxY - myMinY) > cellLimit) myCellMm *= 2;
  myCellsX = static_cast<std::size_t>(cellsAlong(maxX - myMinX));
  myCellsY = static_cast<std::size_t>(cellsAlong(maxY - myMinY));

  // Counting sort by cell, keeping the order of addition within a cell.
  std::vector<std::size_t> cellOfEntry(myEntries.size());
  myCellStart.assign(myCellsX * myCellsY + 1, 0);
  for (std::size_t i = 0; i < myEntries.size(); ++i) {
    const TeloPoint& p = myEntries[i].point;
    cellOfEntry[i] =
        cellOf(p.second - myMinY, myCellsY) * myCellsX + cellOf(p.first - myMinX, myCellsX);
    ++myCellStart[cellOfEntry[i] + 1];
  }
  for (std::size_t c = 1; c < myCellStart.size(); ++c) myCellStart[c] += myCellStart[c - 1];
  std::vector<std::size_t> next(myCellStart.begin(), myCellStart.end() - 1);
  myCellIds.resize(myEntries.size());
  for (std::size_t i = 0; i < myEntries.size(); ++i)
    myCellIds[next[cellOfEntry[i]]++] = myEntries[i].id;
}

std::size_t TeloPointGrid::cellOf(double offsetMm, std::size_t cells) const {
  const double cell = std::floor(offsetMm / myCellMm);
  if (!(cell > 0)) return 0;
  if (cell >= static_cast<double>(cells - 1)) return cells - 1;
  return static_cast<std::size_t>(cell);
}

void TeloPointGrid::near(const TeloPoint& centre, double halfWidthMm,
                         std::vector<std::size_t>& ids) const {
  ids.assign(myOutliers.begin(), myOutliers.end());
  const double h = widened(halfWidthMm);
  if (!(std::isfinite(centre.first) && std::isfinite(centre.second) && std::isfinite(h))) {
    for (const Entry& e : myEntries) ids.push_back(e.id);
  } else if (myCellsX > 0) {
    const std::size_t x0 = cellOf(centre.first - h - myMinX, myCellsX);
    const std::size_t x1 = cellOf(centre.first + h - myMinX, myCellsX);
    const std::size_t y0 = cellOf(centre.second - h - myMinY, myCellsY);
    const std::size_t y1 = cellOf(centre.second + h - myMinY, myCellsY);
    for (std::size_t y = y0; y <= y1; ++y)
      for (std::size_t x = x0; x <= x1; ++x) {
        const std::size_t cell = y * myCellsX + x;
        ids.insert(ids.end(), myCellIds.begin() + static_cast<std::ptrdiff_t>(myCellStart[cell]),
                   myCellIds.begin() + static_cast<std::ptrdiff_t>(myCellStart[cell + 1]));
      }
  }
  std::sort(ids.begin(), ids.end());
}
