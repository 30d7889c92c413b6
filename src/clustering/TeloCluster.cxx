/*
 * Keeps the pixels of one cluster together with what is derived from them: its extent in columns
 * and rows, summed charge, local position and seed pixel. The constructor checks its pixels, while
 * assign refills an existing object without checks; both end in describe, which recomputes the
 * derived values from myPixels. The setters can then replace the position and the error, and both
 * replacements last until the next assign.
 */
#include "TeloCluster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "TeloException.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"

namespace {

const char* const kConstructor = "TeloCluster::TeloCluster";

bool isPositiveNumber(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

TeloCluster::TeloCluster(unsigned int sensorId, unsigned int bx,
                         std::vector<TeloClusterPixel> pixels)
    : mySensorId(sensorId),
      myBx(bx),
      myPixels(std::move(pixels)),
      myColumnSize(0),
      myRowSize(0),
      myTotalCharge(0),
      myHasCharge(false),
      myPosition(0, 0),
      mySeed(0),
      myError(0, 0) {
  const std::string prefix = std::string(kConstructor) + ": ";
  if (myPixels.empty()) throw TeloException(prefix + "a cluster needs at least one pixel.");
  for (std::size_t i = 0; i < myPixels.size(); ++i) {
    const TeloClusterPixel& p = myPixels[i];
    const TeloPixelHit pixel(p.column, p.row);
    if (!teloPixelMatrix::isPixelInRange(pixel))
      throw TeloException(prefix + "pixel " + toString(pixel) +
                          teloPixelMatrix::outsideMatrixText());
    if (!(std::isfinite(p.charge) && p.charge >= 0))
      throw TeloException(prefix + "pixel " + toString(pixel) + " has the charge " +
                          toString(p.charge) + ", not a finite number of at least 0.");
    // Compares each pixel with those before it, so the cost grows with the square of the cluster
    // size. A repeated pixel would otherwise count twice in the charge and in the weights of the
    // position.
    for (std::size_t j = 0; j < i; ++j)
      if (myPixels[j].column == p.column && myPixels[j].row == p.row)
        throw TeloException(prefix + "pixel " + toString(pixel) + " is given twice.");
  }
  describe();
}

TeloCluster::~TeloCluster() = default;
TeloCluster::TeloCluster(const TeloCluster&) = default;
// A moved-from cluster can be left with no pixels while mySeed keeps its value, so seed() must not
// be called on it until assign has filled it again.
TeloCluster::TeloCluster(TeloCluster&&) noexcept = default;
TeloCluster& TeloCluster::operator=(const TeloCluster&) = default;
TeloCluster& TeloCluster::operator=(TeloCluster&&) noexcept = default;

// The caller must pass at least one pixel, already checked and free of duplicates, because
// describe reads the first one unconditionally. The range must not point into this cluster's own
// pixels, which are overwritten here.
void TeloCluster::assign(unsigned int sensorId, unsigned int bx, const TeloClusterPixel* first,
                         const TeloClusterPixel* last, const TeloSensorType::Layout* matrix) {
  mySensorId = sensorId;
  myBx = bx;
  myPixels.assign(first, last);
  // The error belongs to the previous pixels. As setPositionError refuses zero, (0, 0) marks an
  // error that has not been set.
  myError = TeloPoint(0, 0);
  describe(matrix);
}

// Needs a non-empty myPixels. A null matrix selects the conversion that takes no layout.
void TeloCluster::describe(const TeloSensorType::Layout* matrix) {
  const auto centreOf = [matrix](const TeloClusterPixel& p) {
    const TeloPixelHit pixel(p.column, p.row);
    return matrix ? teloPixelMatrix::localCentreOf(pixel, *matrix)
                  : teloPixelMatrix::localCentreOf(pixel);
  };
  int minColumn = myPixels.front().column;
  int maxColumn = minColumn;
  int minRow = myPixels.front().row;
  int maxRow = minRow;
  double charge = 0;
  bool everyCharged = true;
  for (const TeloClusterPixel& p : myPixels) {
    minColumn = std::min(minColumn, p.column);
    maxColumn = std::max(maxColumn, p.column);
    minRow = std::min(minRow, p.row);
    maxRow = std::max(maxRow, p.row);
    charge += p.charge;
    everyCharged = everyCharged && p.charge > 0;
  }
  // Extents include both ends: columns 4 to 6 give 3. They measure the bounding box, so two pixels
  // touching at a corner have size 2 in both directions.
  myColumnSize = maxColumn - minColumn + 1;
  myRowSize = maxRow - minRow + 1;
  myTotalCharge = charge;
  // One pixel without charge switches the whole cluster to equal weights: charges 5, 0 and 3 give
  // a total of 8 but no usable charge. This also keeps the sum of weights above zero for the
  // division below.
  myHasCharge = everyCharged;
  mySeed = 0;
  if (myPixels.size() == 1) {
    // Exactly the pixel's centre, as the pixel's own conversions give it.
    myPosition = centreOf(myPixels[0]);
    return;
  }
  double sumX = 0;
  double sumY = 0;
  double weights = 0;
  for (const TeloClusterPixel& p : myPixels) {
    const TeloPoint centre = centreOf(p);
    const double w = myHasCharge ? p.charge : 1.0;
    sumX += w * centre.first;
    sumY += w * centre.second;
    weights += w;
  }
  // With charges 3 and 1 at x = 0 and x = 1, the position is (3 * 0 + 1 * 1) / 4 = 0.25; without
  // charges it would be 0.5.
  myPosition = TeloPoint(sumX / weights, sumY / weights);
  if (myHasCharge) {
    // The strict comparison keeps the earliest of equal charges: 2, 5, 5 gives seed index 1.
    for (std::size_t i = 1; i < myPixels.size(); ++i)
      if (myPixels[i].charge > myPixels[mySeed].charge) mySeed = i;
    return;
  }
  // Without charges the seed is the pixel whose centre lies closest to the mean position; at an
  // equal distance the earlier pixel stays.
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < myPixels.size(); ++i) {
    const TeloPoint c = centreOf(myPixels[i]);
    const double d = std::hypot(c.first - myPosition.first, c.second - myPosition.second);
    if (d < nearest) {
      nearest = d;
      mySeed = i;
    }
  }
}

unsigned int TeloCluster::sensorId() const { return mySensorId; }

unsigned int TeloCluster::bx() const { return myBx; }

const std::vector<TeloClusterPixel>& TeloCluster::pixels() const { return myPixels; }

std::size_t TeloCluster::size() const { return myPixels.size(); }

int TeloCluster::columnSize() const { return myColumnSize; }

int TeloCluster::rowSize() const { return myRowSize; }

double TeloCluster::totalCharge() const { return myTotalCharge; }

bool TeloCluster::hasCharge() const { return myHasCharge; }

TeloPoint TeloCluster::localPosition() const { return myPosition; }

// Changes the position alone; the seed and the sizes still describe the pixels. A position that is
// not finite is refused before anything is stored.
void TeloCluster::setLocalPosition(TeloPoint position) {
  if (!std::isfinite(position.first) || !std::isfinite(position.second))
    throw TeloException("TeloCluster::setLocalPosition: the position " + toString(position) +
                        " is not finite.");
  myPosition = position;
}

TeloPixelHit TeloCluster::seed() const {
  return TeloPixelHit(myPixels[mySeed].column, myPixels[mySeed].row);
}

std::size_t TeloCluster::seedIndex() const { return mySeed; }

TeloPoint TeloCluster::positionError() const { return myError; }

void TeloCluster::setPositionError(TeloPoint error) {
  if (!isPositiveNumber(error.first) || !isPositiveNumber(error.second))
    throw TeloException("TeloCluster::setPositionError: the error " + toString(error) +
                        " must be positive finite numbers of mm.");
  myError = error;
}
