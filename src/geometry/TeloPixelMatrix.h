#ifndef TELO_GEOMETRY_PIXEL_MATRIX_H
#define TELO_GEOMETRY_PIXEL_MATRIX_H

// Inside the library only: the pixel matrix of a sensor, its description
// and the formulas of its frames, written once. The numbers of the built-in
// matrix are TeloSensor's public constants; the regions, the dead gaps and
// band, the pixel centres, the pixel of a local point and the pixel groups
// all follow from them here, and every source of the library takes them
// from here. The same formulas serve every other type's layout, which
// TeloSensorType.cxx derives from the type's description.
//
// The operations are inline, so that they stay inside the sensor's and the
// track's conversions, and of hidden visibility, so that none of them is
// exported from the library where the compiler keeps one out of line.

#include <algorithm>
#include <cmath>
#include <string>

#include "TeloSensor.h"
#include "TeloSensorType.h"
#include "ToString.h"

#pragma GCC visibility push(hidden)
namespace teloPixelMatrix {

// Layout of a pixel matrix in the sensor's local frame (mm), as a sensor
// type holds it (TeloSensorType.h).
using TeloPixelMatrix = TeloSensorType::Layout;

// The matrix of the built-in type. Its rows' centres lie a whole number of
// pitches from y = 0 (the band is half a pitch wide on either side), and
// the cell of its central region starts at x = 0.
inline constexpr TeloPixelMatrix kBuiltInPixelMatrix{TeloSensor::kColumns,
                                                     TeloSensor::kRows,
                                                     TeloSensor::kPitchMm,
                                                     TeloSensor::kRegions,
                                                     TeloSensor::kColumnsPerRegion,
                                                     TeloSensor::kRegionSpacingMm,
                                                     TeloSensor::kRegionOffsetMm,
                                                     TeloSensor::kCentralBandHalfWidthMm,
                                                     TeloSensor::kLeftEdgeMm,
                                                     TeloSensor::kRightEdgeMm,
                                                     TeloSensor::kFirstSamplerColumn,
                                                     TeloSensor::kFirstUpperRow,
                                                     TeloSensor::kColumnsPerGroup,
                                                     TeloSensor::kPitchMm,
                                                     -TeloSensor::kHalfHeightMm,
                                                     TeloSensor::kHalfHeightMm,
                                                     0.0,
                                                     0.0,
                                                     TeloSensor::kPitchMm};

static_assert(kBuiltInPixelMatrix.lowerRowCentreMm ==
                  kBuiltInPixelMatrix.pitchYMm / 2 - kBuiltInPixelMatrix.centralBandHalfWidthMm,
              "lower rows' centres");
static_assert(kBuiltInPixelMatrix.upperRowCentreMm ==
                  kBuiltInPixelMatrix.pitchYMm / 2 + kBuiltInPixelMatrix.centralBandHalfWidthMm,
              "upper rows' centres");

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

// The cell of the central region (the gap before it and the region) starts
// where the region before it ends.
static_assert(kBuiltInPixelMatrix.regionCellOriginMm ==
                  regionEndMm(kBuiltInPixelMatrix.centralRegion() - 1),
              "central cell");

// True when pixel c lies in the matrix.
inline bool isPixelInRange(const TeloPixelHit& c, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  return c.first >= 0 && c.first < m.columns && c.second >= 0 && c.second < m.rows;
}

// The end of the message about a pixel outside the matrix:
// " is outside the 168 x 168 pixel matrix."
inline std::string outsideMatrixText(const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  return " is outside the " + toString(m.columns) + " x " + toString(m.rows) + " pixel matrix.";
}

// Throws TeloException: operation's pixel c lies outside the matrix m.
[[noreturn]] __attribute__((noinline, cold)) void throwPixelOutOfRange(const char* operation,
                                                                       const TeloPixelHit& c,
                                                                       const TeloPixelMatrix& m);

// Throws TeloException when pixel c lies outside the matrix. The test stays
// inline in every conversion; the message is built apart.
inline void requirePixelInRange(const char* operation, const TeloPixelHit& c,
                                const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  if (!isPixelInRange(c, m)) throwPixelOutOfRange(operation, c, m);
}

// Local point (mm) of the centre of a pixel in range of the built-in
// matrix, in the form its conversions have always computed.
inline TeloPoint localCentreOf(const TeloPixelHit& c) {
  const TeloPixelMatrix& m = kBuiltInPixelMatrix;
  const int region = regionOfColumn(c.first, m);
  const int column = columnInRegion(c.first, m);
  TeloPoint centre;
  centre.first = regionStartMm(region, m) + m.pitchMm / 2 + column * m.pitchMm;
  centre.second = (c.second - m.firstUpperRow) * m.pitchYMm;
  if (c.second >= m.firstUpperRow) centre.second += m.pitchYMm;  // over the central band
  return centre;
}

// Local point (mm) of the centre of a pixel in range of matrix m; on the
// built-in matrix the same, bit for bit, as the form above.
inline TeloPoint localCentreOf(const TeloPixelHit& c, const TeloPixelMatrix& m) {
  const int region = regionOfColumn(c.first, m);
  const int column = columnInRegion(c.first, m);
  TeloPoint centre;
  centre.first = regionStartMm(region, m) + m.pitchMm / 2 + column * m.pitchMm;
  centre.second = (c.second - m.firstUpperRow) * m.pitchYMm;
  // Over the central band, or below it.
  centre.second += c.second >= m.firstUpperRow ? m.upperRowCentreMm : m.lowerRowCentreMm;
  return centre;
}

// True when the local point (mm) lies on no pixel; edges are live.
inline bool isDeadLocal(double x, double y, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  // Rows symmetric about y = 0 (the built-in matrix's) take one test.
  const bool outsideRows = m.lowerEdgeMm == -m.upperEdgeMm ? std::fabs(y) > m.upperEdgeMm
                                                           : y < m.lowerEdgeMm || y > m.upperEdgeMm;
  if (std::fabs(y) < m.centralBandHalfWidthMm || outsideRows || x < m.leftEdgeMm ||
      x > m.rightEdgeMm)
    return true;
  for (int gap = 0; gap + 1 < m.regions; ++gap)
    if (regionEndMm(gap, m) < x && x < regionStartMm(gap + 1, m)) return true;
  return false;
}

// Column of the pixel containing the live local x (mm) of the built-in
// matrix. A pixel owns its left edge; the right edge of a region belongs to
// the region's last column, which the gap after every region (the last
// one's too, as the cell after it starts beyond the matrix) makes the
// column before a negative one.
inline int columnOf(double x) {
  const TeloPixelMatrix& m = kBuiltInPixelMatrix;
  const int region = static_cast<int>(std::floor(x / m.regionSpacingMm)) + m.centralRegion();
  const int column = static_cast<int>(std::floor((x - regionStartMm(region, m)) / m.pitchMm));
  const int lastColumn = m.columnsPerRegion - 1;
  if (column < 0) return m.columnsPerRegion * region - 1;  // edge of the region before
  return m.columnsPerRegion * region + std::min(column, lastColumn);
}

// Column of the pixel containing the live local x (mm) of matrix m, with or
// without gaps; on the built-in matrix the same as the form above.
inline int columnOf(double x, const TeloPixelMatrix& m) {
  const int cell = static_cast<int>(std::floor((x - m.regionCellOriginMm) / m.regionSpacingMm)) +
                   m.centralRegion();
  // The right edge of the last region, where no gap follows it, opens no cell.
  const int region = std::min(std::max(cell, 0), m.regions - 1);
  const int column = static_cast<int>(std::floor((x - regionStartMm(region, m)) / m.pitchMm));
  const int lastColumn = m.columnsPerRegion - 1;
  if (column < 0)
    return region > 0 ? m.columnsPerRegion * region - 1 : 0;  // edge of the region before
  return m.columnsPerRegion * region + std::min(column, lastColumn);
}

// Row of the pixel containing the live local y (mm). A pixel owns its lower
// edge; the upper edges of the two halves belong to their last rows.
inline int rowOf(double y, const TeloPixelMatrix& m = kBuiltInPixelMatrix) {
  const double band = m.centralBandHalfWidthMm;
  const int upper = m.firstUpperRow;
  if (y >= band)
    return std::min(upper + static_cast<int>(std::floor((y - band) / m.pitchYMm)), m.rows - 1);
  return std::max(
      std::min(upper + static_cast<int>(std::floor((y + band) / m.pitchYMm)), upper - 1), 0);
}

}  // namespace teloPixelMatrix
#pragma GCC visibility pop

#endif
