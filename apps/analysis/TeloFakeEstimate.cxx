/*
 * Estimates how many of the found tracks are chance combinations, by mixing crossings.
 * teloEstimateFakes builds a second hit table in which one plane's hits are replaced by those of
 * the crossing a fixed shift further on, runs the track finder on it with the same settings and
 * counts the tracks as fakes. That count is set against the tracks of the same crossings unmixed.
 * Without mixedTracks the work is limited to the first kMaxCrossings crossings; with it the whole
 * table is mixed and the caller receives the mixed tracks.
 */
#include "analysis/TeloFakeEstimate.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <utility>

#include "TeloHitTable.h"
#include "TeloTelescope.h"

namespace {

// The id of the plane to mix: the second telescope plane by z, an inner one
// where there are three or more.
unsigned int planeToMix(const TeloTelescope& telescope) {
  // Pairs sort by z first and by id at equal z. Planes at z = 100, 0 and 50 give the one at 50.
  // With fewer than two planes the result is 0, which the caller reads as no plane to mix.
  std::vector<std::pair<double, unsigned int>> planes;
  for (unsigned int id : telescope.telescopePlaneIds())
    for (const TeloSensorDescription& s : telescope.sensors())
      if (s.id == id) planes.emplace_back(s.z, id);
  std::sort(planes.begin(), planes.end());
  return planes.size() < 2 ? 0 : planes[1].second;
}

// The [begin, end) rows of each crossing of the table, the first at most
// limit of them.
std::vector<std::pair<std::size_t, std::size_t>> crossingsOf(const std::vector<TeloHitRecord>& rows,
                                                             std::size_t limit) {
  // A crossing is a run of neighbouring rows with equal bx, so the rows must be grouped by bx; a
  // bx that came back later would count as a further crossing.
  std::vector<std::pair<std::size_t, std::size_t>> crossings;
  for (std::size_t first = 0; first < rows.size() && crossings.size() < limit;) {
    std::size_t end = first;
    while (end < rows.size() && rows[end].bx == rows[first].bx) ++end;
    crossings.emplace_back(first, end);
    first = end;
  }
  return crossings;
}

// Makes a new finder for each call, so the summary counts this table's tracks alone. It is read
// after findEach has gone through the whole table. The callback gets the tracks by non-const
// reference and may therefore take them over.
unsigned long long tracksOf(
    const TeloHitTable& table, const std::vector<TeloSensor*>& sensors,
    const TeloTelescope& telescope, const TeloTrackFinderSettings& settings,
    const std::function<void(std::vector<std::unique_ptr<TeloTrack>>&)>& found = nullptr) {
  TeloTrackFinder finder(sensors, telescope, settings);
  finder.findEach(table, [&found](std::vector<std::unique_ptr<TeloTrack>>& tracks) {
    if (found) found(tracks);
  });
  return finder.summary().tracks;
}

}  // namespace

double TeloFakeEstimate::fraction() const {
  // The mixed crossings can give more tracks than the real ones, so the ratio is capped at 1: 12
  // fakes against 10 tracks give 1, not 1.2.
  if (!estimated || tracks == 0) return std::numeric_limits<double>::quiet_NaN();
  return std::min(1.0, static_cast<double>(fakes) / static_cast<double>(tracks));
}

std::string TeloFakeEstimate::text() const {
  std::ostringstream s;
  if (!estimated) {
    s << "not estimated (a run of one bunch crossing cannot be mixed)";
    return s.str();
  }
  s << std::fixed << std::setprecision(1) << fraction() * 100 << " % (" << fakes << " of " << tracks
    << " tracks in " << crossings << " crossings mixed with plane " << mixedPlane
    << "'s hits of other crossings)";
  return s.str();
}

TeloFakeEstimate teloEstimateFakes(
    const TeloHitTable& hits, const TeloTelescope& telescope,
    const std::vector<TeloSensor*>& sensors, const TeloTrackFinderSettings& finderSettings,
    unsigned long long tracksFound,
    const std::function<void(std::vector<std::unique_ptr<TeloTrack>>&)>& mixedTracks) {
  TeloFakeEstimate estimate;
  estimate.mixedPlane = planeToMix(telescope);
  const std::vector<TeloHitRecord>& rows = hits.hits();
  // Every crossing has at least one row, so the number of rows is a limit that cannot cut any off.
  const std::size_t limit = mixedTracks ? rows.size() : TeloFakeEstimate::kMaxCrossings;
  // Asks for one crossing more than the limit to learn whether the table goes on: with a limit of
  // 3 and five crossings, four come back, whole is false and n is 3.
  const auto crossings = crossingsOf(rows, limit + 1);
  const bool whole = crossings.size() <= limit;
  const std::size_t n = std::min(crossings.size(), limit);
  if (n < 2 || estimate.mixedPlane == 0) return estimate;
  const std::size_t shift = (2 * static_cast<std::size_t>(finderSettings.crossingWindow) + 1) % n;

  // Both tables get the same optional columns as hits, so that copied rows keep their threshold,
  // particle and charge.
  TeloHitTable first(hits.hasThreshold(), hits.hasParticle(), hits.hasCharge());
  TeloHitTable mixed(hits.hasThreshold(), hits.hasParticle(), hits.hasCharge());
  for (std::size_t k = 0; k < n; ++k) {
    const auto own = crossings[k];
    // The index wraps round, so the last crossings borrow from the first: with n = 100 and a shift
    // of 3, crossing 99 takes the plane's hits of crossing 2.
    const auto other = crossings[(k + shift) % n];
    for (std::size_t i = own.first; i < own.second; ++i) {
      // This unmixed copy is needed only when the table was cut, since tracksFound then covers
      // more crossings than were mixed.
      if (!whole) first.add(rows[i], telescope.typeOf(rows[i].sensorId));
      if (rows[i].sensorId != estimate.mixedPlane)
        mixed.add(rows[i], telescope.typeOf(rows[i].sensorId));
    }
    for (std::size_t i = other.first; i < other.second; ++i) {
      if (rows[i].sensorId != estimate.mixedPlane) continue;
      TeloHitRecord moved = rows[i];
      // The borrowed hit takes the bx and threshold of the crossing it joins; with its old bx the
      // finder would not see it together with the other planes' hits. The row at own.first exists
      // because no crossing is empty.
      moved.bx = rows[own.first].bx;
      moved.threshold = rows[own.first].threshold;
      mixed.add(moved, telescope.typeOf(moved.sensorId));
    }
  }
  estimate.crossings = n;
  // Both counts must cover the same crossings. tracksFound therefore has to come from the whole of
  // hits with these same finder settings, or the fraction compares unlike things.
  estimate.tracks = whole ? tracksFound : tracksOf(first, sensors, telescope, finderSettings);
  estimate.fakes = tracksOf(mixed, sensors, telescope, finderSettings, mixedTracks);
  estimate.estimated = true;
  return estimate;
}
