#include "analysis/TeloUnderTestHits.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "TeloCluster.h"
#include "TeloClusterFinder.h"
#include "TeloHitTable.h"
#include "TeloTelescope.h"
#include "TeloTrackFileEntries.h"

TeloUnderTestHits::TeloUnderTestHits(const TeloHitTable& table, const TeloSensor& sensor,
                                     const TeloTelescope* masks, std::string file)
    : myFile(std::move(file)), mySensorId(sensor.id()), myHasThreshold(table.hasThreshold()) {
  TeloClusterFinder finder;
  if (masks) finder.mask(*masks);
  const std::vector<TeloHitRecord>& rows = table.hits();
  std::vector<TeloClusterPixel> pixels;
  std::vector<TeloCluster> clusters;
  const auto place = [](const TeloClusterPixel& a, const TeloClusterPixel& b) {
    return a.column < b.column || (a.column == b.column && a.row < b.row);
  };
  const auto same = [](const TeloClusterPixel& a, const TeloClusterPixel& b) {
    return a.column == b.column && a.row == b.row;
  };
  for (std::size_t first = 0; first < rows.size();) {
    const unsigned int bx = rows[first].bx;
    std::size_t end = first;
    while (end < rows.size() && rows[end].bx == bx) ++end;
    myBx.push_back(bx);
    myThreshold.push_back(rows[first].threshold);
    myHits.emplace_back();
    pixels.clear();
    for (std::size_t i = first; i < end; ++i)
      if (rows[i].sensorId == sensor.id())
        pixels.push_back(TeloClusterPixel{rows[i].column, rows[i].row,
                                          table.hasCharge() ? rows[i].charge : 0.0});
    // A pixel recorded twice in a crossing is one pixel, its first record.
    std::stable_sort(pixels.begin(), pixels.end(), place);
    pixels.erase(std::unique(pixels.begin(), pixels.end(), same), pixels.end());
    if (!pixels.empty()) {
      finder.find(sensor.id(), bx, pixels, clusters);
      for (const TeloCluster& c : clusters) {
        TeloPoint global;
        sensor.convertLocalToPhysical(c.localPosition(), global);
        myHits.back().push_back(global);
      }
    }
    first = end;
  }
}

void TeloUnderTestHits::matchEntries(TeloTrackFileEntries& entries, const std::string& trackFile) {
  myCrossingOfEntry.assign(entries.size(), 0);
  std::size_t crossing = 0;
  entries.read(1, [&](unsigned int, std::size_t entry, const TeloStoredTrack& values) {
    const bool byThreshold = myHasThreshold && values.fourthSensor == mySensorId;
    while (crossing < myBx.size() &&
           (myBx[crossing] != values.bx ||
            (byThreshold && myThreshold[crossing] != values.fourthSensorThresh)))
      ++crossing;
    if (crossing == myBx.size())
      throw std::runtime_error("track " + std::to_string(entry) + " of " + trackFile +
                               " is of bunch crossing " + std::to_string(values.bx) +
                               (byThreshold
                                    ? " at threshold " + std::to_string(values.fourthSensorThresh)
                                    : std::string()) +
                               ", which " + myFile +
                               " does not hold at its place: the tracks were not reconstructed "
                               "from that hits table");
    myCrossingOfEntry[entry] = static_cast<std::uint32_t>(crossing);
  });
}

const std::vector<TeloPoint>& TeloUnderTestHits::ofEntry(std::size_t entry) const {
  return myHits[myCrossingOfEntry[entry]];
}

std::size_t TeloUnderTestHits::crossings() const { return myBx.size(); }
