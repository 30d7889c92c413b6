#ifndef TELO_GEOMETRY_PIXEL_MATRIX_H
#define TELO_GEOMETRY_PIXEL_MATRIX_H

// Inside the library only: the pixel matrix of a sensor, its description
// and the formulas of its frames, written once. The numbers of the built-in
// matrix are TeloSensor's public constants; the regions, the dead gaps and
// band, the pixel centres, the pixel of a local point and the pixel groups
// all follow from them here, and every source of the library takes them
// from here.
//
// The operations are inline, so that they stay inside the sensor's and the
// track's conversions, and of hidden visibility, so that none of them is
// exported from the library where the compiler keeps one out of line.

#include <algorithm>
#include <cmath>
#include <string>

#include "TeloSensor.h"
#include "ToString.h"

#pragma GCC visibility push(hidden)
namespace teloPixelMatrix {

// Layout of a pixel matrix in the sensor's local frame (mm): square pixels
// of one pitch, their columns in regions side by side along x with dead gaps
// between the regions, their rows in two halves below and above a dead band
// centred on y = 0.
struct TeloPixelMatrix {
  int columns;
  int rows;
  double pitchMm;
  int regions;
  int columnsPerRegion;
  double regionSpacingMm;         // from the start of one region to the next's
  double regionOffsetMm;          // start of the central region, the first right of x = 0
  double centralBandHalfWidthMm;  // the dead band is |y| < this
  double halfHeightMm;            // the rows reach up to |y| = this
  double leftEdgeMm;              // start of the first region
  double rightEdgeMm;             // end of the last region
  int firstSamplerColumn;         // shaper pixels left of it, sampler pixels from it on
  int firstUpperRow;              // the first row above the band
  int columnsPerGroup;            // columns of a pixel group of the group-efficiency table

  // Region whose start is regionOffsetMm.
  constexpr int centralRegion() const { return regions / 2; }
  // Width of a region, mm.
  constexpr double regionWidthMm() const { return columnsPerRegion * pitchMm; }
  // Pixel groups in a region.
  constexpr int groupsPerRegion() const { return columnsPerRegion / columnsPerGroup; }
  // Pixel groups in the matrix, numbered across it as pseudo-groups.
  constexpr int pseudoGroups() const { return groupsPerRegion() * regions; }
};

// The matrix of every sensor.
inline constexpr TeloPixelMatrix kBuiltInPixelMatrix{
    TeloSensor::kColumns,          TeloSensor::kRows,
    TeloSensor::kPitchMm,          TeloSensor::kRegions,
    TeloSensor::kColumnsPerRegion, TeloSensor::kRegionSpacingMm,
    TeloSensor::kRegionOffsetMm,   TeloSensor::kCentralBandHalfWidthMm,
    TeloSensor::kHalfHeightMm,     TeloSensor::kLeftEdgeMm,
    TeloSensor::kRightEdgeMm,      TeloSensor::kFirstSamplerColumn,
    TeloSensor::kFirstUpperRow,    TeloSensor::kColumnsPerGroup};

// pi as the text form of a sensor uses it to write its angle in degrees.
constexpr double kPi = 3.141592653589793;

// Local x (mm) where region r starts; it spans regionWidthMm() from there.
constexpr double regionStartMm(int region, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  return (region - m.centralRegion()) * m.regionSpacingMm + m.regionOffsetMm;
}

// Local x (mm) where region r ends.
constexpr double regionEndMm(int region, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  return regionStartMm(region, m) + m.regionWidthMm();
}

// Region of a column.
constexpr int regionOfColumn(int column, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  return column / m.columnsPerRegion;
}

// Position of a column inside its region, 0 at the region's left edge.
constexpr int columnInRegion(int column, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  return column % m.columnsPerRegion;
}

// Position of a row inside its half of the matrix (below or above the
// central band), 0 at the half's lower edge.
constexpr int rowInHalf(int row, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  return row < m.firstUpperRow ? row : row - m.firstUpperRow;
}

// Pseudo-group of a column: its group of columnsPerGroup columns in its
// region, plus groupsPerRegion() for every region left of it.
constexpr int pseudoGroupOf(int column, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  return columnInRegion(column, m) / m.columnsPerGroup +
         m.groupsPerRegion() * regionOfColumn(column, m);
}

// The region formula meets the edges of the matrix and of its gaps exactly,
// so the dead-area test and the conversions agree on every edge.
static_assert(regionStartMm(0) == kBuiltInPixelMatrix.leftEdgeMm, "left edge");
static_assert(regionEndMm(kBuiltInPixelMatrix.regions - 1) == kBuiltInPixelMatrix.rightEdgeMm,
              "right edge");
static_assert(regionEndMm(0) == -2.35 && regionStartMm(1) == -2.1, "first gap");
static_assert(regionEndMm(1) == 0.0 && regionStartMm(2) == 0.25, "central gap");
static_assert(regionEndMm(2) == 2.35 && regionStartMm(3) == 2.6, "last gap");
static_assert(kBuiltInPixelMatrix.regionWidthMm() == TeloSensor::kRegionWidthMm, "region width");
static_assert(kBuiltInPixelMatrix.pseudoGroups() == TeloSensor::kPseudoGroups, "pseudo-groups");

// True when pixel c lies in the matrix.
inline bool isPixelInRange(const TeloPixelHit& c, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  return c.first >= 0 && c.first < m.columns && c.second >= 0 && c.second < m.rows;
}

// The end of the message about a pixel outside the matrix:
// " is outside the 168 x 168 pixel matrix."
inline std::string outsideMatrixText(const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  return " is outside the " + toString(m.columns) + " x " + toString(m.rows) + " pixel matrix.";
}

// Throws TeloException: operation's pixel c lies outside the matrix.
[[noreturn]] __attribute__((noinline, cold)) void throwPixelOutOfRange(const char* operation,
                                                                       const TeloPixelHit& c);

// Throws TeloException when pixel c lies outside the matrix. The test stays
// inline in every conversion; the message is built apart.
inline void requirePixelInRange(const char* operation, const TeloPixelHit& c) {
  if (!isPixelInRange(c)) throwPixelOutOfRange(operation, c);
}

// Local point (mm) of the centre of a pixel in range.
inline TeloPoint localCentreOf(const TeloPixelHit& c,
                               const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  const int region = regionOfColumn(c.first, m);
  const int column = columnInRegion(c.first, m);
  TeloPoint centre;
  centre.first = regionStartMm(region, m) + m.pitchMm / 2 + column * m.pitchMm;
  centre.second = (c.second - m.firstUpperRow) * m.pitchMm;
  if (c.second >= m.firstUpperRow) centre.second += m.pitchMm;  // over the central band
  return centre;
}

// True when the local point (mm) lies on no pixel; edges are live.
inline bool isDeadLocal(double x, double y, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  if (std::fabs(y) < m.centralBandHalfWidthMm || std::fabs(y) > m.halfHeightMm ||
      x < m.leftEdgeMm || x > m.rightEdgeMm)
    return true;
  for (int gap = 0; gap + 1 < m.regions; ++gap)
    if (regionEndMm(gap, m) < x && x < regionStartMm(gap + 1, m)) return true;
  return false;
}

// Column of the pixel containing the live local x (mm). A pixel owns its
// left edge; the right edge of a region belongs to the region's last column.
inline int columnOf(double x, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  const int region = static_cast<int>(std::floor(x / m.regionSpacingMm)) + m.centralRegion();
  const int column = static_cast<int>(std::floor((x - regionStartMm(region, m)) / m.pitchMm));
  const int lastColumn = m.columnsPerRegion - 1;
  if (column < 0) return m.columnsPerRegion * region - 1;  // edge of the region before
  return m.columnsPerRegion * region + std::min(column, lastColumn);
}

// Row of the pixel containing the live local y (mm). A pixel owns its lower
// edge; the upper edges of the two halves belong to their last rows.
inline int rowOf(double y, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  const double band = m.centralBandHalfWidthMm;
  const int upper = m.firstUpperRow;
  if (y >= band)
    return std::min(upper + static_cast<int>(std::floor((y - band) / m.pitchMm)), m.rows - 1);
  return std::max(std::min(upper + static_cast<int>(std::floor((y + band) / m.pitchMm)), upper - 1),
                  0);
}

}  // namespace teloPixelMatrix
#pragma GCC visibility pop

#endif
