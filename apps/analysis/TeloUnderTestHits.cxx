#include "analysis/TeloUnderTestHits.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "TeloCluster.h"
#include "TeloClusterFinder.h"
#include "TeloHitTable.h"
#include "TeloTelescope.h"

TeloUnderTestHits::TeloUnderTestHits(const TeloHitTable& table, const TeloSensor& sensor,
                                     const TeloTelescope* masks, const std::string& file) {
  TeloClusterFinder finder;
  if (masks) finder.mask(*masks);
  const std::vector<TeloHitRecord>& rows = table.hits();
  std::unordered_set<unsigned int> bxSeen;
  std::unordered_set<unsigned long long> seen;
  const auto keyOf = [](unsigned int threshold, unsigned int bx) {
    return (static_cast<unsigned long long>(threshold) << 32) | bx;
  };
  std::vector<TeloClusterPixel> pixels;
  std::vector<TeloCluster> clusters;
  for (std::size_t first = 0; first < rows.size();) {
    const unsigned int bx = rows[first].bx;
    std::size_t end = first;
    while (end < rows.size() && rows[end].bx == bx) ++end;
    ++myCrossings;
    const unsigned int threshold = rows[first].threshold;
    myByThreshold = !bxSeen.insert(bx).second || myByThreshold;
    if (!seen.insert(keyOf(threshold, bx)).second)
      throw std::runtime_error(
          file + ": bunch crossing " + std::to_string(bx) + " comes twice at threshold " +
          std::to_string(threshold) +
          " (a counter that wrapped); tracks name their crossing by its bx and threshold, so the "
          "accidental rate cannot be sampled on this table");
    pixels.clear();
    for (std::size_t i = first; i < end; ++i)
      if (rows[i].sensorId == sensor.id())
        pixels.push_back(TeloClusterPixel{rows[i].column, rows[i].row,
                                          table.hasCharge() ? rows[i].charge : 0.0});
    // A pixel recorded twice in a crossing is one pixel, its first record.
    const auto place = [](const TeloClusterPixel& a, const TeloClusterPixel& b) {
      return a.column < b.column || (a.column == b.column && a.row < b.row);
    };
    std::stable_sort(pixels.begin(), pixels.end(), place);
    pixels.erase(std::unique(pixels.begin(), pixels.end(),
                             [](const TeloClusterPixel& a, const TeloClusterPixel& b) {
                               return a.column == b.column && a.row == b.row;
                             }),
                 pixels.end());
    if (!pixels.empty()) {
      finder.find(sensor.id(), bx, pixels, clusters);
      std::vector<TeloPoint>& points = myHits[keyOf(threshold, bx)];
      for (const TeloCluster& c : clusters) {
        TeloPoint global;
        sensor.convertLocalToPhysical(c.localPosition(), global);
        points.push_back(global);
      }
    }
    first = end;
  }
  if (!myByThreshold) {  // every bx one crossing: the tracks' bx alone names it
    std::unordered_map<unsigned long long, std::vector<TeloPoint>> byBx;
    for (auto& crossing : myHits) byBx[crossing.first & 0xffffffffULL] = std::move(crossing.second);
    myHits = std::move(byBx);
  }
}

const std::vector<TeloPoint>& TeloUnderTestHits::at(unsigned int bx, unsigned int threshold) const {
  const unsigned long long key =
      myByThreshold ? (static_cast<unsigned long long>(threshold) << 32) | bx : bx;
  const auto found = myHits.find(key);
  return found == myHits.end() ? myNone : found->second;
}

std::size_t TeloUnderTestHits::crossings() const { return myCrossings; }
