#include "TeloPrealignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "TeloCluster.h"
#include "TeloException.h"
#include "TeloHitTable.h"
#include "geometry/TeloPixelMatrix.h"

namespace {

using teloPixelMatrix::kPi;

[[noreturn]] void fail(const std::string& problem) {
  throw TeloException("prealignment: " + problem);
}

constexpr double kBin = TeloSensor::kPitchMm;  // mm, the coarse histograms' bin
constexpr double kLargestRange = 100.0;        // mm
constexpr int kWindowScales[] = {1, 2, 4, 8};  // half-widths of the coarse windows, bins
// Bins from a coarse window's centre to the far end of its side bands.
constexpr int kSidebandReach = 4 * 8 + 2;
constexpr double kMinWindow = 3 * kBin;  // mm, the least half-width of a refining window

// Where a coarse step puts the peak of one direction.
struct CoarsePeak {
  double centre;      // mm
  double halfWindow;  // mm, of the window that stood out most
  double significance;
};

// Bins on each side of the zero bin of a coarse histogram for a search range.
int coarseReach(double range) { return static_cast<int>(std::ceil(range / kBin)) + kSidebandReach; }

// The peak of a coarse histogram of differences (bin i centred on (i -
// reach) pitches) within the search range: the centre of the window (2k + 1
// bins, k of kWindowScales) whose count stands out most above its side
// bands (2k + 1 bins each, k + 1 bins away on either side), refined by the
// background-subtracted mean of the window's bins.
CoarsePeak coarsePeak(const std::vector<double>& count, double range) {
  const int reach = coarseReach(range);
  std::vector<double> cumulative(count.size() + 1, 0.0);
  for (std::size_t i = 0; i < count.size(); ++i) cumulative[i + 1] = cumulative[i] + count[i];
  const auto sum = [&](int from, int to) {  // bins [from, to]
    return cumulative[static_cast<std::size_t>(to + 1)] -
           cumulative[static_cast<std::size_t>(from)];
  };
  const int inRange = static_cast<int>(std::floor(range / kBin + 0.5));
  CoarsePeak best{0.0, kMinWindow, -std::numeric_limits<double>::infinity()};
  int bestBin = reach, bestScale = 1;
  double bestBackground = 0;
  for (int k : kWindowScales) {
    const int width = 2 * k + 1;
    for (int centre = reach - inRange; centre <= reach + inRange; ++centre) {
      const double inner = sum(centre - k, centre + k);
      const double sides = sum(centre - 2 * k - 1 - width, centre - 2 * k - 2) +
                           sum(centre + 2 * k + 2, centre + 2 * k + 1 + width);
      const double background = sides / 2;  // the side bands together are twice the window
      const double significance = (inner - background) / std::sqrt(inner + sides / 4 + 1);
      if (significance > best.significance) {
        best.significance = significance;
        bestBin = centre;
        bestScale = k;
        bestBackground = background / width;
      }
    }
  }
  double weight = 0, moment = 0;
  for (int i = bestBin - bestScale; i <= bestBin + bestScale; ++i) {
    const double signal = std::max(0.0, count[static_cast<std::size_t>(i)] - bestBackground);
    weight += signal;
    moment += signal * (i - reach) * kBin;
  }
  best.centre = weight > 0 ? moment / weight : (bestBin - reach) * kBin;
  best.halfWindow = std::max((2 * bestScale + 1) * kBin, kMinWindow);
  return best;
}

// The global point of a local one in a placement (TeloSensor's frames; a
// tilted plane's point seen along the beam).
template <typename P>
TeloPoint place(const P& p, const TeloPoint& local) {
  const double x = local.first * p.cosPhi + local.second * p.sinPhi;
  const double y = -local.first * p.sinPhi + local.second * p.cosPhi;
  if (!p.tilted) return TeloPoint(x + p.shiftX, y + p.shiftY);
  return TeloPoint(p.tiltXX * x + p.tiltXY * y + p.shiftX, p.tiltYY * y + p.shiftY);
}

}  // namespace

std::string toString(TeloPrealignmentQuality quality) {
  switch (quality) {
    case TeloPrealignmentQuality::kGood:
      return "good";
    case TeloPrealignmentQuality::kReference:
      return "reference";
    case TeloPrealignmentQuality::kNoHits:
      return "no hits";
    case TeloPrealignmentQuality::kNoPeak:
      return "no peak";
    case TeloPrealignmentQuality::kTooFewPairs:
      return "too few pairs";
    case TeloPrealignmentQuality::kBeyondRange:
      return "beyond range";
  }
  return "unknown";
}

// A cluster of a plane with one of the reference sensor in one crossing.
struct TeloPrealignment::Pair {
  double dx, dy;      // mm, the plane's global point minus the reference's
  double refX, refY;  // mm, the reference's global point
};

TeloPrealignment::TeloPrealignment(const TeloTelescope& nominal, const TeloHitTable& hits,
                                   TeloPrealignmentSettings settings)
    : myNominal(nominal),
      myGeometry(nominal),
      mySettings(std::move(settings)),
      myReference(0),
      myCrossings(0),
      myReferenceCrossings(0) {
  const std::vector<TeloSensorDescription>& sensors = myNominal.sensors();
  if (!(mySettings.searchRange > 0.0 && mySettings.searchRange <= kLargestRange))
    fail("the search range must lie above 0 and at most " + std::to_string(kLargestRange) +
         " mm, not " + std::to_string(mySettings.searchRange));
  if (mySettings.minPairs == 0) fail("a peak needs at least one pair");
  if (!(mySettings.minSignificance > 0.0) || !std::isfinite(mySettings.minSignificance))
    fail("the least significance of a peak must be above zero and finite");
  if (!(mySettings.maxAngleError > 0.0) || !(mySettings.shiftTolerance > 0.0) ||
      !(mySettings.angleTolerance > 0.0))
    fail("the largest angle error and the tolerances must be above zero");
  if (mySettings.maxIterations == 0) fail("at least one refining step is needed");
  if (mySettings.maxClusters == 0) fail("a plane needs room for at least one cluster");
  if (sensors.size() < 2) fail("a telescope of one sensor has nothing to prealign");

  if (mySettings.referenceId) {
    const unsigned int id = *mySettings.referenceId;
    const auto found = std::find_if(sensors.begin(), sensors.end(),
                                    [id](const TeloSensorDescription& s) { return s.id == id; });
    if (found == sensors.end())
      fail("reference sensor " + std::to_string(id) + " is not in the telescope description");
    myReference = static_cast<std::size_t>(found - sensors.begin());
  } else {
    for (std::size_t i = 0; i < sensors.size(); ++i)
      if (sensors[i].z < sensors[myReference].z) myReference = i;
  }

  std::map<unsigned int, std::size_t> indexOf;
  for (std::size_t i = 0; i < sensors.size(); ++i) indexOf[sensors[i].id] = i;
  TeloClusterFinder finder(mySettings.clustering);
  finder.mask(myNominal);
  for (const TeloSensorDescription& d : sensors)
    if (!myNominal.typeOf(d.id).isBuiltIn()) finder.setType(d.id, myNominal.typeOf(d.id));

  // Crossing by crossing: each plane's pixels (each once), their clusters.
  const std::size_t n = sensors.size();
  const std::vector<TeloHitRecord>& records = hits.hits();
  std::vector<std::vector<TeloClusterPixel>> pixels(n);
  std::vector<TeloCluster> clusters;
  std::vector<TeloPoint> local;
  std::vector<std::size_t> counts(n);
  myStart.push_back(0);
  std::size_t first = 0;
  while (first < records.size()) {
    std::size_t end = first;
    while (end < records.size() && records[end].bx == records[first].bx) ++end;
    ++myCrossings;
    for (auto& p : pixels) p.clear();
    for (std::size_t i = first; i < end; ++i) {
      const TeloHitRecord& h = records[i];
      const auto found = indexOf.find(h.sensorId);
      if (found == indexOf.end())
        fail("hit " + std::to_string(i) + " lies on sensor " + std::to_string(h.sensorId) +
             ", which is not in the telescope description");
      pixels[found->second].push_back(TeloClusterPixel{h.column, h.row, h.charge});
    }
    local.clear();
    for (std::size_t k = 0; k < n; ++k) {
      counts[k] = 0;
      if (pixels[k].empty()) continue;
      // A pixel that fires twice in a crossing is one pixel, with its first charge.
      const auto byPixel = [](const TeloClusterPixel& a, const TeloClusterPixel& b) {
        return std::make_pair(a.column, a.row) < std::make_pair(b.column, b.row);
      };
      std::stable_sort(pixels[k].begin(), pixels[k].end(), byPixel);
      pixels[k].erase(std::unique(pixels[k].begin(), pixels[k].end(),
                                  [](const TeloClusterPixel& a, const TeloClusterPixel& b) {
                                    return a.column == b.column && a.row == b.row;
                                  }),
                      pixels[k].end());
      finder.find(sensors[k].id, records[first].bx, pixels[k], clusters);
      if (clusters.size() > mySettings.maxClusters) continue;
      for (const TeloCluster& c : clusters) local.push_back(c.localPosition());
      counts[k] = clusters.size();
    }
    first = end;
    if (counts[myReference] == 0) continue;
    ++myReferenceCrossings;
    myLocal.insert(myLocal.end(), local.begin(), local.end());
    for (std::size_t k = 0; k < n; ++k) myStart.push_back(myStart.back() + counts[k]);
  }
  if (myReferenceCrossings == 0)
    fail("reference sensor " + std::to_string(sensors[myReference].id) + " has no clusters");
}

TeloPrealignment::~TeloPrealignment() = default;

TeloPrealignment::Placement TeloPrealignment::placementOf(const TeloSensorDescription& sensor) {
  const double phi = sensor.angleDeg * kPi / 180.0;
  Placement placement{std::cos(phi), std::sin(phi), sensor.shift.first, sensor.shift.second};
  if (sensor.tiltDeg.first != 0.0 || sensor.tiltDeg.second != 0.0) {
    // R = Ry(ty) Rx(tx) Rz: seen along the beam, the tilt about y shortens
    // the turned x by cos(ty) and the tilt about x the turned y by cos(tx),
    // which also leans x by sin(ty) sin(tx) y.
    const double tx = sensor.tiltDeg.first * kPi / 180.0, ty = sensor.tiltDeg.second * kPi / 180.0;
    placement.tilted = true;
    placement.tiltXX = std::cos(ty);
    placement.tiltXY = std::sin(ty) * std::sin(tx);
    placement.tiltYY = std::cos(tx);
  }
  return placement;
}

void TeloPrealignment::collectPairs(std::size_t plane, const Placement& placement, double halfX,
                                    double halfY, bool mixed, std::vector<Pair>& pairs) const {
  pairs.clear();
  const std::size_t n = myNominal.sensors().size();
  const TeloSensorDescription& ref = myNominal.sensors()[myReference];
  const Placement reference = placementOf(ref);
  for (std::size_t c = 0; c < myReferenceCrossings; ++c) {
    const std::size_t refFrom = myStart[c * n + myReference],
                      refTo = myStart[c * n + myReference + 1];
    const std::size_t other = mixed ? (c + 1) % myReferenceCrossings : c;
    const std::size_t from = myStart[other * n + plane], to = myStart[other * n + plane + 1];
    for (std::size_t j = from; j < to; ++j) {
      const TeloPoint p = place(placement, myLocal[j]);
      for (std::size_t i = refFrom; i < refTo; ++i) {
        const TeloPoint r = place(reference, myLocal[i]);
        const Pair pair{p.first - r.first, p.second - r.second, r.first, r.second};
        if (std::fabs(pair.dx) < halfX && std::fabs(pair.dy) < halfY) pairs.push_back(pair);
      }
    }
  }
}

void TeloPrealignment::countDifferences(std::size_t plane, const Placement& placement, int reach,
                                        std::vector<double>& countsX,
                                        std::vector<double>& countsY) const {
  const std::size_t bins = 2 * static_cast<std::size_t>(reach) + 1;
  countsX.assign(bins, 0.0);
  countsY.assign(bins, 0.0);
  const std::size_t n = myNominal.sensors().size();
  const TeloSensorDescription& ref = myNominal.sensors()[myReference];
  const Placement reference = placementOf(ref);
  const auto count = [&](double difference, std::vector<double>& counts) {
    const double at = std::floor(difference / kBin + 0.5) + reach;
    if (at >= 0 && at < static_cast<double>(bins)) counts[static_cast<std::size_t>(at)] += 1;
  };
  for (std::size_t c = 0; c < myReferenceCrossings; ++c) {
    const std::size_t refFrom = myStart[c * n + myReference],
                      refTo = myStart[c * n + myReference + 1];
    for (std::size_t j = myStart[c * n + plane]; j < myStart[c * n + plane + 1]; ++j) {
      const TeloPoint p = place(placement, myLocal[j]);
      for (std::size_t i = refFrom; i < refTo; ++i) {
        const TeloPoint r = place(reference, myLocal[i]);
        count(p.first - r.first, countsX);
        count(p.second - r.second, countsY);
      }
    }
  }
}

namespace {

// Sums over pairs for the fit of a correlation peak.
struct Moments {
  double n = 0, dx = 0, dy = 0, rx = 0, ry = 0;
  double dxdx = 0, dydy = 0, rxrx = 0, ryry = 0, dxry = 0, dyrx = 0;

  template <typename P>
  void add(const P& p, double w) {
    n += w;
    dx += w * p.dx;
    dy += w * p.dy;
    rx += w * p.refX;
    ry += w * p.refY;
    dxdx += w * p.dx * p.dx;
    dydy += w * p.dy * p.dy;
    rxrx += w * p.refX * p.refX;
    ryry += w * p.refY * p.refY;
    dxry += w * p.dx * p.refY;
    dyrx += w * p.dy * p.refX;
  }
};

// Pairs within (wx, wy) of zero, and of them those beyond: the window and
// the ring about it out to three times as far.
template <typename P>
void splitByWindow(const std::vector<P>& pairs, double wx, double wy, Moments& window,
                   double& ring) {
  for (const P& p : pairs) {
    if (std::fabs(p.dx) < wx && std::fabs(p.dy) < wy)
      window.add(p, 1.0);
    else
      ring += 1;
  }
}

}  // namespace

TeloPrealignmentResult TeloPrealignment::measure(std::size_t plane) const {
  const TeloSensorDescription& sensor = myNominal.sensors()[plane];
  TeloPrealignmentResult result{sensor.id, {0, 0}, 0, {0, 0}, 0,
                                false,     {0, 0}, 0, 0,      TeloPrealignmentQuality::kNoHits};
  const std::size_t n = myNominal.sensors().size();
  bool anyHits = false;
  for (std::size_t c = 0; c < myReferenceCrossings && !anyHits; ++c)
    anyHits = myStart[c * n + plane + 1] > myStart[c * n + plane];
  if (!anyHits) return result;

  const double phi0 = sensor.angleDeg * kPi / 180.0;
  Placement placement = placementOf(sensor);
  double phi = phi0;
  const double range = mySettings.searchRange;

  // Coarse step: the peaks of dx and dy over every pair.
  std::vector<double> countsX, countsY;
  countDifferences(plane, placement, coarseReach(range), countsX, countsY);
  const CoarsePeak inX = coarsePeak(countsX, range);
  const CoarsePeak inY = coarsePeak(countsY, range);
  std::vector<Pair> pairs, mixedPairs;
  placement.shiftX -= inX.centre;
  placement.shiftY -= inY.centre;
  TeloPoint window(inX.halfWindow, inY.halfWindow);
  const TeloPoint coarseWindow = window;

  // Refining steps, in two rounds of windows. The background in a window is
  // that of pairs of different crossings (which share no particle), scaled
  // to the pairs of the ring about the window.
  bool rotationMeasured = false, lost = false;
  double angleError = 0, signal = 0, background = 0, inner = 0;
  TeloPoint spread(0, 0), centreError(0, 0), referenceCentre(0, 0);
  unsigned int steps = 0;
  for (int round = 0; round < 2 && !lost; ++round) {
    for (;;) {
      const double wx = window.first, wy = window.second;
      collectPairs(plane, placement, 3 * wx, 3 * wy, false, pairs);
      collectPairs(plane, placement, 3 * wx, 3 * wy, true, mixedPairs);
      Moments same, mixed;
      double sameRing = 0, mixedRing = 0;
      splitByWindow(pairs, wx, wy, same, sameRing);
      splitByWindow(mixedPairs, wx, wy, mixed, mixedRing);
      const double scale = mixedRing > 0 ? sameRing / mixedRing : 0.0;
      inner = same.n;
      background = std::min(scale * mixed.n, inner);
      signal = inner - background;
      if (!(signal >= 2.0)) {
        lost = true;
        break;
      }
      // The pairs of the window are a share f of the peak's and 1 - f of the
      // background's, whose shape the mixed pairs give: the peak's centre
      // and tilt are those of the window less the background's part, over f.
      const double f = std::max(signal / inner, 0.2);
      const double bx = mixed.n > 0 ? mixed.dx / mixed.n : 0.0,
                   by = mixed.n > 0 ? mixed.dy / mixed.n : 0.0;
      const double mx = same.dx / inner, my = same.dy / inner, rx = same.rx / inner,
                   ry = same.ry / inner;
      const double sx = (mx - (1 - f) * bx) / f, sy = (my - (1 - f) * by) / f;
      // The peak's spread: the window's, less the background's share.
      const double rawX = std::max(same.dxdx / inner - mx * mx, 1e-12),
                   rawY = std::max(same.dydy / inner - my * my, 1e-12);
      const double mixedX = mixed.n > 0 ? mixed.dxdx / mixed.n - bx * bx : 0.0,
                   mixedY = mixed.n > 0 ? mixed.dydy / mixed.n - by * by : 0.0;
      const double floor = 0.01 * kBin * kBin;
      const double vx = std::min(rawX, std::max((rawX - (1 - f) * mixedX) / f, floor)),
                   vy = std::min(rawY, std::max((rawY - (1 - f) * mixedY) / f, floor));
      const double sxx = std::max(same.rxrx - inner * rx * rx, 0.0),
                   syy = std::max(same.ryry - inner * ry * ry, 0.0);
      // The spread of the peak's reference points, the window's less the
      // background's share (noise spreads wider than the beam).
      const auto peakSpread = [&](double sum, double mixedSum, double mixedSquares) {
        const double all = sum / inner;
        if (!(mixed.n > 0)) return all;
        const double mean = mixedSum / mixed.n;
        const double others = mixedSquares / mixed.n - mean * mean;
        return std::min(all, std::max((all - (1 - f) * others) / f, 0.0));
      };
      const double pxx = peakSpread(sxx, mixed.rx, mixed.rxrx),
                   pyy = peakSpread(syy, mixed.ry, mixed.ryry);
      const double torqueX = same.dxry - inner * mx * ry, torqueY = same.dyrx - inner * my * rx;
      spread = TeloPoint(std::sqrt(vx), std::sqrt(vy));
      // dx = cx - a Y_ref and dy = cy + a X_ref, each weighted by 1 /
      // spread^2: the background's pairs scatter the sums of the window
      // (and so the error) without tilting the differences.
      const double lever = signal * (pyy / vx + pxx / vy);
      const double scatter = rawX * syy / (vx * vx) + rawY * sxx / (vy * vy);
      const double error =
          lever > 0 ? std::sqrt(scatter) / lever : std::numeric_limits<double>::infinity();
      const double share = (1 - f) / f;
      centreError = TeloPoint(
          std::sqrt(rawX / inner / (f * f) + (mixed.n > 0 ? share * share * mixedX / mixed.n : 0)),
          std::sqrt(rawY / inner / (f * f) + (mixed.n > 0 ? share * share * mixedY / mixed.n : 0)));
      // Once precise enough (a window about a narrower peak may make it so),
      // the turn is fitted from then on.
      if (mySettings.measureRotation && error <= mySettings.maxAngleError) rotationMeasured = true;
      const double turn = rotationMeasured ? (-torqueX / vx + torqueY / vy) / lever : 0.0;
      angleError = rotationMeasured ? error : 0.0;
      const double cx = sx + turn * ry, cy = sy - turn * rx;
      referenceCentre = TeloPoint(rx, ry);
      const double cosT = std::cos(turn), sinT = std::sin(turn);
      const double ax = placement.shiftX - cx, ay = placement.shiftY - cy;
      const double newX = ax * cosT + ay * sinT, newY = -ax * sinT + ay * cosT;
      // Pairs move in and out of the window as it moves, so steps end once
      // they are small against the statistical errors.
      const bool settled = std::hypot(newX - placement.shiftX, newY - placement.shiftY) <
                               std::max(mySettings.shiftTolerance,
                                        0.2 * std::hypot(centreError.first, centreError.second)) &&
                           std::fabs(turn) < std::max(mySettings.angleTolerance, 0.2 * error);
      phi += turn;
      placement.cosPhi = std::cos(phi);
      placement.sinPhi = std::sin(phi);
      placement.shiftX = newX;
      placement.shiftY = newY;
      if (settled || ++steps >= mySettings.maxIterations * (round + 1u)) break;
    }
    if (round == 0)
      window = TeloPoint(std::max(3 * spread.first, kMinWindow),
                         std::max(3 * spread.second, kMinWindow));
  }

  const double significance = signal / std::sqrt(inner + background + 1.0);
  result.shift =
      TeloPoint(placement.shiftX - sensor.shift.first, placement.shiftY - sensor.shift.second);
  result.angle = phi - phi0;
  result.rotationMeasured = rotationMeasured;
  result.angleError = angleError;
  result.peakWidth = spread;
  result.pairs = static_cast<unsigned long>(inner);
  result.background = background;
  // The shift's error: the centre's at the pairs' reference points, and the
  // turn's error over the distance from there to the sensor's shift point.
  const double lever = std::hypot(placement.shiftX - referenceCentre.first,
                                  placement.shiftY - referenceCentre.second);
  result.shiftError = TeloPoint(std::hypot(centreError.first, angleError * lever),
                                std::hypot(centreError.second, angleError * lever));
  if (lost || significance < mySettings.minSignificance)
    result.quality = TeloPrealignmentQuality::kNoPeak;
  else if (signal < static_cast<double>(mySettings.minPairs))
    result.quality = TeloPrealignmentQuality::kTooFewPairs;
  else if (std::fabs(result.shift.first) > range + coarseWindow.first ||
           std::fabs(result.shift.second) > range + coarseWindow.second)
    result.quality = TeloPrealignmentQuality::kBeyondRange;
  else
    result.quality = TeloPrealignmentQuality::kGood;
  return result;
}

void TeloPrealignment::run() {
  if (!myResults.empty()) return;
  const std::vector<TeloSensorDescription>& sensors = myNominal.sensors();
  std::vector<TeloPrealignmentResult> results;
  std::vector<TeloSensorMisalignment> changes;
  for (std::size_t k = 0; k < sensors.size(); ++k) {
    if (k == myReference) {
      results.push_back(TeloPrealignmentResult{sensors[k].id,
                                               {0, 0},
                                               0,
                                               {0, 0},
                                               0,
                                               false,
                                               {0, 0},
                                               0,
                                               0,
                                               TeloPrealignmentQuality::kReference});
      continue;
    }
    results.push_back(measure(k));
    const TeloPrealignmentResult& r = results.back();
    if (r.quality == TeloPrealignmentQuality::kGood)
      changes.push_back(TeloSensorMisalignment{r.sensorId, r.shift, r.angle * 180.0 / kPi});
  }
  myGeometry = myNominal.misalignedBy(changes);
  myResults = std::move(results);
}

unsigned int TeloPrealignment::referenceId() const { return myNominal.sensors()[myReference].id; }

std::size_t TeloPrealignment::crossings() const { return myCrossings; }

std::size_t TeloPrealignment::referenceCrossings() const { return myReferenceCrossings; }

const std::vector<TeloPrealignmentResult>& TeloPrealignment::results() const { return myResults; }

const TeloPrealignmentResult& TeloPrealignment::result(unsigned int id) const {
  if (myResults.empty()) fail("no results before the prealignment has run");
  for (const TeloPrealignmentResult& r : myResults)
    if (r.sensorId == id) return r;
  fail("sensor " + std::to_string(id) + " is not in the telescope description");
}

const TeloTelescope& TeloPrealignment::geometry() const { return myGeometry; }

void TeloPrealignment::applyTo(const std::vector<TeloSensor*>& sensors) const {
  myGeometry.applyTo(sensors);
}
