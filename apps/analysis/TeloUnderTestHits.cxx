/*
 * Walks a track file and its hits table forward together and samples the accidentals of each
 * counted track on the crossing it belongs to. readPiece() replaces the crossings held by those of
 * the next piece, with the pixels of the sensor under test already clustered, and sampleEntries()
 * moves a cursor through them and asks for more when it runs off the end. The cursor does not go
 * back within the table, and the table is read to its end, so one object serves one track file.
 */
#include "analysis/TeloUnderTestHits.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "TeloCluster.h"
#include "TeloClusterFinder.h"
#include "TeloEfficiencyMeasurement.h"
#include "TeloEfficiencyResults.h"
#include "TeloHitTable.h"
#include "TeloTelescope.h"
#include "TeloTrackFileEntries.h"

TeloUnderTestHits::TeloUnderTestHits(const std::string& file, const std::vector<unsigned int>& ids,
                                     const TeloSensor& sensor, const TeloTelescope* masks,
                                     std::size_t pieceHits)
    : myFile(file),
      mySensor(&sensor),
      myReader(std::make_unique<TeloHitTableReader>(file, ids, 0, pieceHits)),
      myClusterFinder(std::make_unique<TeloClusterFinder>()),
      myHasThreshold(myReader->hasThreshold()) {
  if (masks) myClusterFinder->mask(*masks);
}

TeloUnderTestHits::~TeloUnderTestHits() = default;

bool TeloUnderTestHits::readPiece() {
  // The outgoing piece is counted before it is cleared, so crossings() also holds after the last
  // call, which leaves no crossings in memory.
  myCrossingsBefore += myBx.size();
  myBx.clear();
  myThreshold.clear();
  myHits.clear();
  TeloHitTable table;
  if (!myReader->next(table)) return false;
  const std::vector<TeloHitRecord>& rows = table.hits();
  std::vector<TeloClusterPixel> pixels;
  std::vector<TeloCluster> clusters;
  // Orders by column, then row. Sorting has to come before std::unique, which removes equal
  // neighbours only.
  const auto place = [](const TeloClusterPixel& a, const TeloClusterPixel& b) {
    return a.column < b.column || (a.column == b.column && a.row < b.row);
  };
  const auto same = [](const TeloClusterPixel& a, const TeloClusterPixel& b) {
    return a.column == b.column && a.row == b.row;
  };
  const unsigned int id = mySensor->id();
  for (std::size_t first = 0; first < rows.size();) {
    const unsigned int bx = rows[first].bx;
    // A crossing is a run of neighbouring rows with the same bx.
    std::size_t end = first;
    while (end < rows.size() && rows[end].bx == bx) ++end;
    myBx.push_back(bx);
    myThreshold.push_back(rows[first].threshold);
    // A crossing without pixels on the sensor keeps an empty list. This holds the three vectors at
    // the same index and lets a track of that crossing be found.
    myHits.emplace_back();
    pixels.clear();
    for (std::size_t i = first; i < end; ++i)
      if (rows[i].sensorId == id)
        pixels.push_back(TeloClusterPixel{rows[i].column, rows[i].row,
                                          table.hasCharge() ? rows[i].charge : 0.0});
    // A pixel recorded twice in a crossing is one pixel, its first record.
    std::stable_sort(pixels.begin(), pixels.end(), place);
    pixels.erase(std::unique(pixels.begin(), pixels.end(), same), pixels.end());
    if (!pixels.empty()) {
      myClusterFinder->find(id, bx, pixels, clusters);
      for (const TeloCluster& c : clusters) {
        TeloPoint global;
        mySensor->convertLocalToPhysical(c.localPosition(), global);
        myHits.back().push_back(global);
      }
    }
    first = end;
  }
  return true;
}

void TeloUnderTestHits::sampleEntries(TeloTrackFileEntries& entries, const std::string& trackFile,
                                      const TeloEfficiencyMeasurement& measurement,
                                      TeloEfficiencyResults& results) {
  // The crossing of the last entry, in the piece held.
  std::size_t crossing = 0;
  bool more = true;
  // One thread, so that the entries arrive in file order; the cursor captured here depends on it.
  entries.read(1, [&](unsigned int, std::size_t entry, const TeloStoredTrack& values) {
    // The threshold is compared only if the table has one and the track names this sensor;
    // otherwise bx alone decides.
    const bool byThreshold = myHasThreshold && values.fourthSensor == mySensor->id();
    // The cursor stays on a match, so several tracks can share a crossing: for tracks of bx 7, 7,
    // 9 it rests on 7 twice and then moves on. At the end of a piece the search restarts at index
    // 0 of the next.
    for (;;) {
      while (crossing < myBx.size() &&
             (myBx[crossing] != values.bx ||
              (byThreshold && myThreshold[crossing] != values.fourthSensorThresh)))
        ++crossing;
      if (crossing < myBx.size() || !more) break;
      more = readPiece();
      crossing = 0;
    }
    // Reached with the cursor at the end only when the table has run out.
    if (crossing == myBx.size())
      throw std::runtime_error("track " + std::to_string(entry) + " of " + trackFile +
                               " is of bunch crossing " + std::to_string(values.bx) +
                               (byThreshold
                                    ? " at threshold " + std::to_string(values.fourthSensorThresh)
                                    : std::string()) +
                               ", which " + myFile +
                               " does not hold at its place: the tracks were not reconstructed "
                               "from that hits table");
    const TeloTrackDecision d = measurement.decide(values, TeloDecisionFields::kForCounting);
    if (d.crossing != TeloCrossing::kNotCounted)
      results.addAccidentals(d, measurement.sampleAccidentals(d, myHits[crossing]));
  });
  // The rest of the table is read for its checks, as a whole reading would.
  while (more) more = readPiece();
}

std::size_t TeloUnderTestHits::crossings() const { return myCrossingsBefore + myBx.size(); }
