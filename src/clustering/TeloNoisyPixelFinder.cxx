/*
 * Counts how often each pixel of the named sensors fires and picks out those that fire too often,
 * both in absolute terms and against their surroundings. Tables of hits go through count(), which
 * adds to per-sensor counters and to one number of crossings shared by all sensors. find() then
 * judges the totals so far, and newMasks() turns its result into masks for pixels the telescope
 * does not mask yet. A sensor's position in the constructor's list is its slot, which links ids,
 * counters and results.
 */
#include "TeloNoisyPixelFinder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "TeloException.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"

namespace {

using teloPixelMatrix::kBuiltInPixelMatrix;

constexpr int kMaxRadius = 20;
constexpr double kMaxLocalRatio = 1e6;

// Column by column: column 2, row 3 lies at 2 * rows + 3. An out-of-range row would land in
// another column, so callers check the pixel first.
std::size_t indexOf(int column, int row) {
  return static_cast<std::size_t>(column) * kBuiltInPixelMatrix.rows + row;
}

void requireSettings(const TeloNoisyPixelSettings& s) {
  const std::string prefix = "TeloNoisyPixelFinder: ";
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(s.minFrequency > 0.0 && s.minFrequency <= 1.0))
    throw TeloException(prefix + "the smallest firing frequency " + toString(s.minFrequency) +
                        " is not above 0 and at most 1.");
  if (!(s.minLocalRatio >= 1.0 && s.minLocalRatio <= kMaxLocalRatio))
    throw TeloException(prefix + "the smallest ratio to the neighbourhood " +
                        toString(s.minLocalRatio) + " is not from 1 to " +
                        toString(kMaxLocalRatio) + ".");
  if (s.neighbourhoodRadius < 1 || s.neighbourhoodRadius > kMaxRadius)
    throw TeloException(prefix + "the neighbourhood radius " + toString(s.neighbourhoodRadius) +
                        " is not from 1 to " + toString(kMaxRadius) + " pixels.");
  if (s.minFirings < 1)
    throw TeloException(prefix + "the smallest number of firings must be at least 1.");
}

}  // namespace

TeloNoisyPixelFinder::TeloNoisyPixelFinder(std::vector<unsigned int> sensorIds,
                                           TeloNoisyPixelSettings settings)
    : myIds(std::move(sensorIds)), mySettings(settings), myCrossings(0) {
  requireSettings(mySettings);
  if (myIds.empty()) throw TeloException("TeloNoisyPixelFinder: no sensors to count for.");
  // Sorting a copy brings equal ids together while myIds keeps the caller's order, which the slots
  // rely on.
  std::vector<unsigned int> sorted = myIds;
  std::sort(sorted.begin(), sorted.end());
  const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
  if (repeated != sorted.end())
    throw TeloException("TeloNoisyPixelFinder: sensor " + toString(*repeated) + " is named twice.");
  const std::size_t pixels =
      static_cast<std::size_t>(kBuiltInPixelMatrix.columns) * kBuiltInPixelMatrix.rows;
  myFirings.assign(myIds.size(), std::vector<unsigned long>(pixels, 0));
}

TeloNoisyPixelFinder::~TeloNoisyPixelFinder() = default;

// A linear search through the ids; an unknown id throws, so a returned slot is a valid index into
// myFirings.
std::size_t TeloNoisyPixelFinder::slotOf(unsigned int sensorId) const {
  const auto found = std::find(myIds.begin(), myIds.end(), sensorId);
  if (found == myIds.end())
    throw TeloException("TeloNoisyPixelFinder: sensor " + toString(sensorId) +
                        " is not one of the sensors counted for.");
  return static_cast<std::size_t>(found - myIds.begin());
}

void TeloNoisyPixelFinder::count(const TeloHitTable& table) {
  const std::vector<TeloHitRecord>& hits = table.hits();
  // Every hit's slot first, so that a table with a stranger counts nothing.
  std::vector<std::size_t> slots(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // Neighbouring hits of one sensor reuse the slot and skip the search.
    if (i > 0 && hits[i].sensorId == hits[i - 1].sensorId)
      slots[i] = slots[i - 1];
    else
      slots[i] = slotOf(hits[i].sensorId);
    teloPixelMatrix::requirePixelInRange("TeloNoisyPixelFinder::count",
                                         {hits[i].column, hits[i].row});
  }
  // The crossing (from 1 within this table) in which each pixel last
  // fired, so that a pixel recorded twice in a crossing counts once.
  std::vector<std::vector<unsigned long>> lastCrossing(
      myIds.size(), std::vector<unsigned long>(myFirings.front().size(), 0));
  // Numbering starts at 1 because 0 in lastCrossing means the pixel has not fired in this table.
  unsigned long crossing = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // A change of bx starts a new crossing, so hits of one crossing must stand together: bx 5, 5,
    // 7 gives 2 crossings, but 5, 7, 5 gives 3. Crossings without a hit in the table are not
    // counted.
    if (i == 0 || hits[i].bx != hits[i - 1].bx) ++crossing;
    const std::size_t pixel = indexOf(hits[i].column, hits[i].row);
    unsigned long& last = lastCrossing[slots[i]][pixel];
    if (last == crossing) continue;
    last = crossing;
    ++myFirings[slots[i]][pixel];
  }
  myCrossings += crossing;
}

const TeloNoisyPixelSettings& TeloNoisyPixelFinder::settings() const { return mySettings; }

unsigned long TeloNoisyPixelFinder::crossings() const { return myCrossings; }

unsigned long TeloNoisyPixelFinder::firings(unsigned int sensorId, int column, int row) const {
  const std::size_t slot = slotOf(sensorId);
  teloPixelMatrix::requirePixelInRange("TeloNoisyPixelFinder::firings", {column, row});
  return myFirings[slot][indexOf(column, row)];
}

// Goes through the pixels by column, then row, and keeps those that pass the cuts on firings,
// frequency and local ratio, each of which accepts a value equal to its limit.
std::vector<TeloNoisyPixel> TeloNoisyPixelFinder::findIn(std::size_t slot) const {
  std::vector<TeloNoisyPixel> noisy;
  // Without crossings there is no frequency to compute; this avoids dividing by zero.
  if (myCrossings == 0) return noisy;
  const std::vector<unsigned long>& firings = myFirings[slot];
  const int columns = kBuiltInPixelMatrix.columns;
  const int rows = kBuiltInPixelMatrix.rows;
  const int radius = mySettings.neighbourhoodRadius;
  const double crossings = static_cast<double>(myCrossings);
  std::vector<unsigned long> around;
  for (int column = 0; column < columns; ++column)
    for (int row = 0; row < rows; ++row) {
      const unsigned long own = firings[indexOf(column, row)];
      const double frequency = own / crossings;
      // The absolute cuts first: they leave few pixels for the median.
      if (own < mySettings.minFirings || frequency < mySettings.minFrequency) continue;
      around.clear();
      // The window is clipped at the matrix's borders: with radius 1 a corner pixel has 3
      // neighbours, one on a side 5 and one inside 8.
      for (int c = std::max(0, column - radius); c <= std::min(columns - 1, column + radius); ++c)
        for (int r = std::max(0, row - radius); r <= std::min(rows - 1, row + radius); ++r)
          if (c != column || r != row) around.push_back(firings[indexOf(c, r)]);
      // The median of an even number of neighbours is the mean of the
      // middle two.
      const std::size_t middle = around.size() / 2;
      // Only a partial sort: the element at middle is in its final place and nothing before it is
      // larger, so the largest of those is the lower middle value. Counts 2, 9, 4, 5 give 5 and 4,
      // hence a median of 4.5.
      std::nth_element(around.begin(), around.begin() + middle, around.end());
      double median = static_cast<double>(around[middle]);
      if (around.size() % 2 == 0) {
        const unsigned long below = *std::max_element(around.begin(), around.begin() + middle);
        median = (median + below) / 2.0;
      }
      // The median is raised to at least 1, so among silent neighbours a ratio of 10 still asks
      // for 10 firings instead of passing any count.
      if (own < mySettings.minLocalRatio * std::max(median, 1.0)) continue;
      noisy.push_back(TeloNoisyPixel{column, row, own, frequency, median});
    }
  return noisy;
}

// Sensors without noisy pixels stay in the result with an empty list, in the constructor's order.
std::vector<TeloNoisySensor> TeloNoisyPixelFinder::find() const {
  std::vector<TeloNoisySensor> sensors;
  for (std::size_t slot = 0; slot < myIds.size(); ++slot)
    sensors.push_back(TeloNoisySensor{myIds[slot], findIn(slot)});
  return sensors;
}

// Pixels already masked are left out, and a sensor with nothing new gets no mask at all, so the
// result can be shorter than the input or empty.
std::vector<TeloPixelMask> TeloNoisyPixelFinder::newMasks(const std::vector<TeloNoisySensor>& noisy,
                                                          const TeloTelescope& telescope) {
  std::vector<TeloPixelMask> masks;
  for (const TeloNoisySensor& sensor : noisy) {
    TeloPixelMask mask{sensor.sensorId, {}, {}, {}};
    for (const TeloNoisyPixel& p : sensor.pixels)
      if (!telescope.isMasked(sensor.sensorId, p.column, p.row))
        mask.pixels.emplace_back(p.column, p.row);
    if (!mask.pixels.empty()) masks.push_back(std::move(mask));
  }
  return masks;
}
