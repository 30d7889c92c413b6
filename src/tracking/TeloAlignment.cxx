#include "TeloAlignment.h"

#include <Math/QuantFuncMathCore.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "TeloClusterFinder.h"
#include "TeloException.h"
#include "TeloTrack.h"
#include "geometry/TeloPixelMatrix.h"
#include "tracking/TeloStraightLine.h"

namespace {

using teloPixelMatrix::kPi;
// Hit sensors are kept as indices of one byte and track compositions as
// bit masks of 64 bits.
constexpr std::size_t kMaxSensors = 64;
// More hits than this on one track do not occur in a telescope.
constexpr std::size_t kMaxHits = 16;

double radians(double degrees) { return degrees * kPi / 180.0; }
double degrees(double radians) { return radians * 180.0 / kPi; }

[[noreturn]] void fail(const std::string& problem) { throw TeloException("alignment: " + problem); }

// Local x of every column's pixel centres and local y of every row's, the
// same for every sensor.
struct LocalTable {
  std::array<double, TeloSensor::kColumns> x;
  std::array<double, TeloSensor::kRows> y;
};

const LocalTable& localTable() {
  static const LocalTable table = [] {
    LocalTable t;
    const TeloSensor probe(0, 0.0, 0.0);
    for (int c = 0; c < TeloSensor::kColumns; ++c) {
      TeloPoint p;
      probe.convertHitToLocal(TeloPixelHit(c, 0), p);
      t.x[static_cast<std::size_t>(c)] = p.first;
    }
    for (int r = 0; r < TeloSensor::kRows; ++r) {
      TeloPoint p;
      probe.convertHitToLocal(TeloPixelHit(0, r), p);
      t.y[static_cast<std::size_t>(r)] = p.second;
    }
    return t;
  }();
  return table;
}

// Sums of a weighted straight-line fit in z of x and y.
struct LineSums {
  teloStraightLine::WeightedSums sums;

  void add(double pz, double px, double py, double wx, double wy) { sums.add(pz, px, py, wx, wy); }
  // The sums of the other points.
  void remove(double pz, double px, double py, double wx, double wy) {
    sums.remove(pz, px, py, wx, wy);
  }
  bool definesLine() const { return sums.definesLine(); }
  // The fitted line of dimension 0 (x) or 1 (y).
  teloStraightLine::Line line(unsigned int dimension) const {
    return teloStraightLine::lineOf(sums, dimension);
  }
  // The fitted (x, y) at z = at.
  TeloPoint at(double at) const {
    return TeloPoint(teloStraightLine::valueAt(line(0), at),
                     teloStraightLine::valueAt(line(1), at));
  }
  // The variances (x, y) of the fitted point at z = at, in units of a
  // point of weight 1.
  TeloPoint varianceAt(double at) const {
    return TeloPoint(teloStraightLine::predictionVariance(sums, 0, at),
                     teloStraightLine::predictionVariance(sums, 1, at));
  }
};

// The weight, relative to a hit of variance 1 + h, of a residual whose hit
// has weight w (variance 1 / w) on a line of variance h at the sensor: 1
// for w = 1.
double residualWeight(double w, double h) { return (1 + h) / (1 / w + h); }

// Global variances (x, y) of a point of local variances (x, y) on a sensor
// turned by (cos, sin) of its angle.
TeloPoint turnedVariance(const TeloPoint& localSq, double cosPhi, double sinPhi) {
  return TeloPoint(localSq.first * cosPhi * cosPhi + localSq.second * sinPhi * sinPhi,
                   localSq.first * sinPhi * sinPhi + localSq.second * cosPhi * cosPhi);
}

struct Median {
  static double of(std::vector<double>& values) {
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid),
                     values.end());
    double median = values[mid];
    if (values.size() % 2 == 0) {
      const double below =
          *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
      median = (median + below) / 2;
    }
    return median;
  }
};

// Mean and root mean square (about zero) of residuals.
struct Spread {
  double n = 0, x = 0, y = 0, xx = 0, yy = 0;
  void add(const TeloPoint& r) {
    n += 1;
    x += r.first;
    y += r.second;
    xx += r.first * r.first;
    yy += r.second * r.second;
  }
  TeloPoint mean() const { return TeloPoint(x / n, y / n); }
  TeloPoint rms() const { return TeloPoint(std::sqrt(xx / n), std::sqrt(yy / n)); }
};

}  // namespace

// The geometry as numbers per sensor index, with the track errors of every
// track composition and the chi-square limit of every number of degrees of
// freedom.
struct TeloAlignment::Frame {
  struct Plane {
    double z, cosPhi, sinPhi, shiftX, shiftY;
    // A tilted sensor's R (TeloSensor): its local point (x, y) lies at
    // R (x, y, 0) + (shiftX, shiftY, z).
    bool tilted;
    std::array<std::array<double, 3>, 3> rotation;
  };
  std::vector<Plane> planes;
  std::map<std::uint64_t, TeloPoint> errors;  // by composition
  // Squared local cluster errors (x, y) by width, per sensor index, mm^2.
  std::vector<std::vector<TeloPoint>> errorsSq;
  double minProb;
  // Largest chi-square of probability minProb, by degrees of freedom.
  std::array<double, kMaxHits> chiSqLimits;
};

// A track's points in one geometry.
struct TeloAlignment::TrackFit {
  struct Point {
    std::size_t sensor;
    double z, x, y;           // global, mm
    double turnedX, turnedY;  // global orientation before the shift, mm
    // The change of (x, y) by a turn dphi of the sensor is dphi (leverY,
    // -leverX): (turnedX, turnedY) on an untilted sensor.
    double leverX, leverY;
    double wx, wy;  // weights of x and y: 1 for a one-pixel hit
  };
  std::array<Point, kMaxHits> points;
  std::size_t size = 0;
  LineSums sums;
};

// What a fine step adds up per sensor to align.
struct TeloAlignment::Sums {
  Spread residuals;  // unweighted, as reported
  // Of the weights of x and y, and the weighted residuals, X' of y and Y'
  // of x, squares and torque.
  double weightX = 0, weightY = 0, rx = 0, ry = 0;
  double turnedX = 0, turnedY = 0, radiusSq = 0, torque = 0;
};

TeloAlignment::TeloAlignment(const TeloTelescope& start, const std::vector<TeloTrack*>& tracks,
                             TeloAlignmentSettings settings)
    : myGeometry(start), mySettings(std::move(settings)), myConverged(false) {
  const std::vector<TeloSensorDescription>& sensors = myGeometry.sensors();
  if (sensors.size() > kMaxSensors)
    fail("at most " + std::to_string(kMaxSensors) + " sensors can be aligned, not " +
         std::to_string(sensors.size()));
  if (!(mySettings.minProb >= 0.0 && mySettings.minProb < 1.0))
    fail("the least chi-square probability must lie in [0, 1), not " +
         std::to_string(mySettings.minProb));
  if (!(mySettings.shiftTolerance > 0.0) || !(mySettings.angleTolerance > 0.0))
    fail("the tolerances must be above zero");
  std::map<unsigned int, std::size_t> indexOf;
  for (std::size_t i = 0; i < sensors.size(); ++i) indexOf[sensors[i].id] = i;

  // Fixed sensors: as given, or the two outermost in z.
  myFixed.assign(sensors.size(), false);
  std::vector<unsigned int> fixed = mySettings.fixedIds;
  if (fixed.empty()) {
    std::size_t first = 0, last = 0;
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      if (sensors[i].z < sensors[first].z) first = i;
      if (sensors[i].z > sensors[last].z) last = i;
    }
    fixed = {sensors[first].id};
    if (last != first) fixed.push_back(sensors[last].id);
  }
  for (unsigned int id : fixed) {
    const auto found = indexOf.find(id);
    if (found == indexOf.end())
      fail("fixed sensor " + std::to_string(id) + " is not in the telescope description");
    if (myFixed[found->second]) fail("fixed sensor " + std::to_string(id) + " is named twice");
    myFixed[found->second] = true;
  }
  double lowestZ = std::numeric_limits<double>::infinity(), highestZ = -lowestZ;
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    if (myFixed[i]) {
      myFixedIds.push_back(sensors[i].id);
      lowestZ = std::min(lowestZ, sensors[i].z);
      highestZ = std::max(highestZ, sensors[i].z);
    } else {
      myAlignedIds.push_back(sensors[i].id);
    }
  }
  if (myFixedIds.size() < 2 || !(highestZ > lowestZ))
    fail("two fixed sensors at different z pin the frame; " + std::to_string(myFixedIds.size()) +
         (myFixedIds.size() < 2 ? " fixed" : " fixed, all at one z"));
  if (myAlignedIds.empty())
    fail("all " + std::to_string(sensors.size()) + " sensors are fixed: none is left to align");

  // The cluster errors of every sensor, squared.
  std::vector<TeloPoint> defaults = mySettings.clusterErrors;
  if (defaults.empty()) {
    const std::vector<double> byWidth = TeloClusterFinderSettings().positionErrorByWidthMm;
    for (double e : byWidth) defaults.emplace_back(e, e);
  }
  for (const TeloSensorDescription& d : sensors) {
    const std::vector<TeloPoint>& errors = d.clusterErrors.empty() ? defaults : d.clusterErrors;
    std::vector<TeloPoint> squared;
    for (const TeloPoint& e : errors) {
      if (!(e.first > 0.0 && e.second > 0.0 && std::isfinite(e.first) && std::isfinite(e.second)))
        fail("the cluster errors of sensor " + std::to_string(d.id) +
             " must be positive and finite");
      squared.emplace_back(e.first * e.first, e.second * e.second);
    }
    myErrorsSq.push_back(squared);
  }

  // The hits, compactly.
  const LocalTable& table = localTable();
  std::vector<bool> builtIn;
  for (const TeloSensorDescription& d : sensors)
    builtIn.push_back(myGeometry.typeOf(d.id).isBuiltIn());
  myStart.push_back(0);
  for (const TeloTrack* track : tracks) {
    if (!track) fail("a track is null");
    const TeloHitMap& hits = track->getHits();
    if (hits.size() < 3) continue;
    if (hits.size() > kMaxHits)
      fail("a track has " + std::to_string(hits.size()) + " hits, more than " +
           std::to_string(kMaxHits));
    const TeloLocalPointMap& positions = track->localPositions();
    std::uint64_t seen = 0;
    for (const auto& hit : hits) {
      const auto found = indexOf.find(hit.first->id());
      if (found == indexOf.end())
        fail("a track has a hit on sensor " + std::to_string(hit.first->id()) +
             ", which is not in the telescope description");
      const std::uint64_t bit = std::uint64_t(1) << found->second;
      if (seen & bit) fail("a track has two hits on sensor " + std::to_string(hit.first->id()));
      seen |= bit;
      const TeloClusterShape shape = track->clusterShapeOf(hit.first);
      TeloPoint point;
      const auto measured = positions.find(hit.first);
      if (measured != positions.end())
        point = measured->second;
      else if (builtIn[found->second])
        point = TeloPoint(table.x[static_cast<std::size_t>(hit.second.first)],
                          table.y[static_cast<std::size_t>(hit.second.second)]);
      else
        point =
            teloPixelMatrix::localCentreOf(hit.second, myGeometry.typeOf(hit.first->id()).layout());
      myHits.push_back(Hit{static_cast<std::uint8_t>(found->second),
                           static_cast<std::uint8_t>(std::min(shape.columns, 255u)),
                           static_cast<std::uint8_t>(std::min(shape.rows, 255u)), point.first,
                           point.second});
    }
    // In the order of the description, not of the map's keys (the sensors'
    // addresses), so that every sum over a track's hits runs in one order.
    std::sort(myHits.begin() + myStart.back(), myHits.end(),
              [](const Hit& a, const Hit& b) { return a.sensor < b.sensor; });
    myStart.push_back(static_cast<std::uint32_t>(myHits.size()));
  }
  // Every sensor to align needs its tracks.
  std::vector<unsigned long> count(sensors.size(), 0);
  for (const Hit& h : myHits) ++count[h.sensor];
  for (std::size_t i = 0; i < sensors.size(); ++i)
    if (!myFixed[i]) requireTracks(count[i], i, "in the track file");
}

TeloAlignment::~TeloAlignment() = default;

void TeloAlignment::requireTracks(unsigned long count, std::size_t sensor, const char* when) const {
  if (count < mySettings.minTracks)
    fail("sensor " + std::to_string(myGeometry.sensors()[sensor].id) + " has " +
         std::to_string(count) + " tracks of three hits or more " + when + ", fewer than the " +
         std::to_string(mySettings.minTracks) + " needed");
}

TeloAlignment::Frame TeloAlignment::frameOf(const TeloTelescope& geometry, double minProb) const {
  Frame frame;
  frame.minProb = minProb;
  frame.errorsSq = myErrorsSq;
  frame.chiSqLimits.fill(std::numeric_limits<double>::infinity());
  if (minProb > 0.0)
    for (std::size_t ndf = 1; ndf < kMaxHits; ++ndf)
      frame.chiSqLimits[ndf] = ROOT::Math::chisquared_quantile_c(minProb, static_cast<double>(ndf));
  for (const TeloSensorDescription& own : myGeometry.sensors()) {
    const TeloSensorDescription& d = geometry.sensor(own.id);
    const double phi = radians(d.angleDeg);
    Frame::Plane plane{d.z, std::cos(phi), std::sin(phi), d.shift.first, d.shift.second, false, {}};
    if (d.tiltDeg.first != 0.0 || d.tiltDeg.second != 0.0) {
      // R as the sensor itself computes it: its columns are the global
      // images of the local axes.
      TeloSensor sensor(d.id, d.z, d.shift, phi);
      sensor.setTilt(TeloPoint(radians(d.tiltDeg.first), radians(d.tiltDeg.second)));
      const TeloPoint3 origin = sensor.localToGlobal(TeloPoint(0.0, 0.0));
      const TeloPoint3 alongX = sensor.localToGlobal(TeloPoint(1.0, 0.0));
      const TeloPoint3 alongY = sensor.localToGlobal(TeloPoint(0.0, 1.0));
      const TeloPoint3 normal = sensor.normal();
      plane.tilted = true;
      plane.rotation = {{{alongX.x - origin.x, alongY.x - origin.x, normal.x},
                         {alongX.y - origin.y, alongY.y - origin.y, normal.y},
                         {alongX.z - origin.z, alongY.z - origin.z, normal.z}}};
    }
    frame.planes.push_back(plane);
  }
  for (std::size_t k = 0; k + 1 < myStart.size(); ++k) {
    std::uint64_t composition = 0;
    for (std::uint32_t h = myStart[k]; h < myStart[k + 1]; ++h)
      composition |= std::uint64_t(1) << myHits[h].sensor;
    if (frame.errors.count(composition)) continue;
    std::vector<unsigned int> ids;
    for (std::size_t i = 0; i < myGeometry.sensors().size(); ++i)
      if (composition & (std::uint64_t(1) << i)) ids.push_back(myGeometry.sensors()[i].id);
    frame.errors[composition] = geometry.trackError(ids);
  }
  return frame;
}

bool TeloAlignment::fitTrack(const Frame& frame, std::size_t k, TrackFit& fit) const {
  fit.size = 0;
  fit.sums = LineSums();
  std::uint64_t composition = 0;
  for (std::uint32_t h = myStart[k]; h < myStart[k + 1]; ++h) {
    const Hit& hit = myHits[h];
    const Frame::Plane& plane = frame.planes[hit.sensor];
    const double lx = hit.x, ly = hit.y;
    TrackFit::Point& p = fit.points[fit.size++];
    p.sensor = hit.sensor;
    if (plane.tilted) {
      // The hit's point in space: its z is where the tilted plane lies
      // there, the z at which every line meets it. A turn dphi moves the
      // point by dphi R (ly, -lx, 0).
      const auto& r = plane.rotation;
      p.z = plane.z + r[2][0] * lx + r[2][1] * ly;
      p.turnedX = r[0][0] * lx + r[0][1] * ly;
      p.turnedY = r[1][0] * lx + r[1][1] * ly;
      p.leverX = r[1][1] * lx - r[1][0] * ly;
      p.leverY = r[0][0] * ly - r[0][1] * lx;
    } else {
      p.z = plane.z;
      p.turnedX = lx * plane.cosPhi + ly * plane.sinPhi;
      p.turnedY = -lx * plane.sinPhi + ly * plane.cosPhi;
      p.leverX = p.turnedX;
      p.leverY = p.turnedY;
    }
    p.x = p.turnedX + plane.shiftX;
    p.y = p.turnedY + plane.shiftY;
    // One-pixel hits weigh exactly 1: the same variance over itself.
    const std::vector<TeloPoint>& errorsSq = frame.errorsSq[hit.sensor];
    const TeloPoint& one = errorsSq.front();
    const TeloPoint own(errorsSq[std::min<std::size_t>(hit.columns, errorsSq.size()) - 1].first,
                        errorsSq[std::min<std::size_t>(hit.rows, errorsSq.size()) - 1].second);
    const TeloPoint reference = turnedVariance(one, plane.cosPhi, plane.sinPhi);
    const TeloPoint variance = turnedVariance(own, plane.cosPhi, plane.sinPhi);
    p.wx = reference.first / variance.first;
    p.wy = reference.second / variance.second;
    fit.sums.add(p.z, p.x, p.y, p.wx, p.wy);
    composition |= std::uint64_t(1) << hit.sensor;
  }
  if (frame.minProb <= 0.0) return true;
  if (!fit.sums.definesLine()) return false;
  // Chi-square of the fit through all points against the limit of minProb.
  const teloStraightLine::Line lineX = fit.sums.line(0);
  const teloStraightLine::Line lineY = fit.sums.line(1);
  const TeloPoint& error = frame.errors.at(composition);
  const double errorSqX = error.first * error.first, errorSqY = error.second * error.second;
  double chiX = 0, chiY = 0;
  for (std::size_t i = 0; i < fit.size; ++i) {
    const TrackFit::Point& p = fit.points[i];
    chiX += teloStraightLine::squaredPull(p.x, lineX, p.z, errorSqX / p.wx);
    chiY += teloStraightLine::squaredPull(p.y, lineY, p.z, errorSqY / p.wy);
  }
  const double limit = frame.chiSqLimits[fit.size - 2];
  return chiX <= limit && chiY <= limit;
}

void TeloAlignment::coarseStep(std::vector<TeloSensorDescription>& sensors) {
  const Frame frame = frameOf(TeloTelescope(sensors, myGeometry.masks(), myGeometry.types()), 0.0);
  std::vector<std::vector<double>> rx(sensors.size()), ry(sensors.size());
  TrackFit fit;
  for (std::size_t k = 0; k + 1 < myStart.size(); ++k) {
    fitTrack(frame, k, fit);
    LineSums fixedLine;
    for (std::size_t i = 0; i < fit.size; ++i)
      if (myFixed[fit.points[i].sensor])
        fixedLine.add(fit.points[i].z, fit.points[i].x, fit.points[i].y, fit.points[i].wx,
                      fit.points[i].wy);
    if (!fixedLine.definesLine()) continue;
    for (std::size_t i = 0; i < fit.size; ++i) {
      const TrackFit::Point& p = fit.points[i];
      if (myFixed[p.sensor]) continue;
      const TeloPoint q = fixedLine.at(p.z);
      rx[p.sensor].push_back(q.first - p.x);
      ry[p.sensor].push_back(q.second - p.y);
    }
  }
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    if (myFixed[i]) continue;
    requireTracks(rx[i].size(), i, "with hits on two fixed sensors");
    Spread spread;
    for (std::size_t j = 0; j < rx[i].size(); ++j) spread.add(TeloPoint(rx[i][j], ry[i][j]));
    const TeloPoint shift(Median::of(rx[i]), Median::of(ry[i]));
    sensors[i].shift =
        TeloPoint(sensors[i].shift.first + shift.first, sensors[i].shift.second + shift.second);
    mySteps.push_back(
        TeloAlignmentStep{0, sensors[i].id, shift, 0.0, spread.mean(), spread.rms(), rx[i].size()});
  }
}

bool TeloAlignment::fineStep(unsigned int iteration, std::vector<TeloSensorDescription>& sensors) {
  const Frame frame =
      frameOf(TeloTelescope(sensors, myGeometry.masks(), myGeometry.types()), mySettings.minProb);
  std::vector<Sums> sums(sensors.size());
  TrackFit fit;
  for (std::size_t k = 0; k + 1 < myStart.size(); ++k) {
    if (!fitTrack(frame, k, fit)) continue;
    for (std::size_t i = 0; i < fit.size; ++i) {
      const TrackFit::Point& p = fit.points[i];
      if (myFixed[p.sensor]) continue;
      LineSums others = fit.sums;
      others.remove(p.z, p.x, p.y, p.wx, p.wy);
      if (!others.definesLine()) continue;
      const TeloPoint q = others.at(p.z);
      const double rx = q.first - p.x, ry = q.second - p.y;
      const TeloPoint h = others.varianceAt(p.z);
      const double ux = residualWeight(p.wx, h.first), uy = residualWeight(p.wy, h.second);
      Sums& s = sums[p.sensor];
      s.residuals.add(TeloPoint(rx, ry));
      s.weightX += ux;
      s.weightY += uy;
      s.rx += ux * rx;
      s.ry += uy * ry;
      s.turnedX += uy * p.leverX;
      s.turnedY += ux * p.leverY;
      s.radiusSq += uy * p.leverX * p.leverX + ux * p.leverY * p.leverY;
      s.torque += ux * rx * p.leverY - uy * ry * p.leverX;
    }
  }
  bool settled = true;
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    if (myFixed[i]) continue;
    const Sums& s = sums[i];
    const double n = s.residuals.n;
    requireTracks(static_cast<unsigned long>(n), i, "passing the chi-square cut");
    // Weighted least squares of r = (dx + dphi Y', dy - dphi X') over the
    // hits; where x and y weigh alike in sum (every hit of one pixel) the
    // two terms share one division.
    const double wx = s.weightX, wy = s.weightY;
    const double lever = wx == wy
                             ? s.radiusSq - (s.turnedX * s.turnedX + s.turnedY * s.turnedY) / wx
                             : s.radiusSq - s.turnedX * s.turnedX / wy - s.turnedY * s.turnedY / wx;
    const double drive = wx == wy ? s.torque - (s.turnedY * s.rx - s.turnedX * s.ry) / wx
                                  : s.torque - s.turnedY * s.rx / wx + s.turnedX * s.ry / wy;
    const double dphi = lever > 1e-9 * ((wx + wy) / 2) ? drive / lever : 0.0;
    const double dx = (s.rx - dphi * s.turnedY) / wx;
    const double dy = (s.ry + dphi * s.turnedX) / wy;
    sensors[i].shift = TeloPoint(sensors[i].shift.first + dx, sensors[i].shift.second + dy);
    sensors[i].angleDeg += degrees(dphi);
    mySteps.push_back(TeloAlignmentStep{iteration, sensors[i].id, TeloPoint(dx, dy), dphi,
                                        s.residuals.mean(), s.residuals.rms(),
                                        static_cast<unsigned long>(n)});
    if (std::fabs(dx) > mySettings.shiftTolerance || std::fabs(dy) > mySettings.shiftTolerance ||
        std::fabs(dphi) > mySettings.angleTolerance)
      settled = false;
  }
  return settled;
}

void TeloAlignment::run() {
  std::vector<TeloSensorDescription> sensors = myGeometry.sensors();
  const std::vector<TeloAlignmentStep> before = mySteps;
  try {
    coarseStep(sensors);
    bool settled = false;
    for (unsigned int iteration = 1; iteration <= mySettings.maxIterations && !settled; ++iteration)
      settled = fineStep(iteration, sensors);
    myGeometry = TeloTelescope(sensors, myGeometry.masks(), myGeometry.types());
    myConverged = settled;
  } catch (...) {
    mySteps = before;
    throw;
  }
}

const TeloTelescope& TeloAlignment::geometry() const { return myGeometry; }

const std::vector<TeloAlignmentStep>& TeloAlignment::steps() const { return mySteps; }

bool TeloAlignment::converged() const { return myConverged; }

const std::vector<unsigned int>& TeloAlignment::fixedIds() const { return myFixedIds; }

const std::vector<unsigned int>& TeloAlignment::alignedIds() const { return myAlignedIds; }

std::size_t TeloAlignment::trackCount() const { return myStart.size() - 1; }

std::vector<TeloPoint> TeloAlignment::residuals(const TeloTelescope& geometry, unsigned int id,
                                                double minProb) const {
  std::size_t sensor = myGeometry.sensors().size();
  for (std::size_t i = 0; i < myGeometry.sensors().size(); ++i)
    if (myGeometry.sensors()[i].id == id) sensor = i;
  if (sensor == myGeometry.sensors().size())
    fail("sensor " + std::to_string(id) + " is not in the telescope description");
  if (!(minProb >= 0.0 && minProb < 1.0))
    fail("the least chi-square probability must lie in [0, 1), not " + std::to_string(minProb));
  const Frame frame = frameOf(geometry, minProb);
  std::vector<TeloPoint> found;
  TrackFit fit;
  for (std::size_t k = 0; k + 1 < myStart.size(); ++k) {
    if (!fitTrack(frame, k, fit)) continue;
    for (std::size_t i = 0; i < fit.size; ++i) {
      const TrackFit::Point& p = fit.points[i];
      if (p.sensor != sensor) continue;
      LineSums others = fit.sums;
      others.remove(p.z, p.x, p.y, p.wx, p.wy);
      if (!others.definesLine()) continue;
      const TeloPoint q = others.at(p.z);
      found.emplace_back(q.first - p.x, q.second - p.y);
    }
  }
  return found;
}

TeloClusterErrorMeasurement TeloAlignment::measureClusterErrors(
    const TeloTelescope& geometry, const std::vector<unsigned int>& ids) const {
  std::vector<bool> measured(myGeometry.sensors().size(), false);
  for (unsigned int id : ids) {
    std::size_t sensor = measured.size();
    for (std::size_t i = 0; i < measured.size(); ++i)
      if (myGeometry.sensors()[i].id == id) sensor = i;
    if (sensor == measured.size())
      fail("sensor " + std::to_string(id) + " is not in the telescope description");
    measured[sensor] = true;
  }
  Frame frame = frameOf(geometry, mySettings.minProb);
  constexpr std::size_t kWidths = TeloClusterErrorMeasurement::kWidths;
  constexpr std::size_t kUnknowns = 2 * kWidths;  // x variances by width, then y's
  TeloClusterErrorMeasurement result;
  // The measured sensors start from the errors of the first of them,
  // widened to a table of every width measured.
  std::vector<TeloPoint> estimateSq;
  for (std::size_t i = 0; i < measured.size() && estimateSq.empty(); ++i)
    if (measured[i]) estimateSq = frame.errorsSq[i];
  if (estimateSq.empty()) return result;
  while (estimateSq.size() < kWidths) estimateSq.push_back(estimateSq.back());
  estimateSq.resize(kWidths);
  const auto widthOf = [](unsigned int pixels) -> std::size_t {
    return std::min<std::size_t>(pixels, TeloClusterErrorMeasurement::kWidths) - 1;
  };
  // The residual of a hit against the line through the others is the sum
  // of its own error and the line's, a known combination of the other hits'
  // errors whatever the weights: the expected square of every residual is
  // linear in the variances by width, and the sums of the squares of each
  // width's residuals give as many equations as unknowns. The weights only
  // make the estimate better: each pass weights the lines by the variances
  // of the pass before.
  constexpr int kPasses = 3;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (std::size_t i = 0; i < measured.size(); ++i)
      if (measured[i]) frame.errorsSq[i] = estimateSq;
    double matrix[kUnknowns][kUnknowns] = {};
    double squares[kUnknowns] = {};
    unsigned long count[kUnknowns] = {};
    TrackFit fit;
    for (std::size_t k = 0; k + 1 < myStart.size(); ++k) {
      if (!fitTrack(frame, k, fit)) continue;
      // The lines run through the measured sensors' hits alone.
      LineSums line = fit.sums;
      for (std::size_t j = 0; j < fit.size; ++j) {
        const TrackFit::Point& r = fit.points[j];
        if (!measured[r.sensor]) line.remove(r.z, r.x, r.y, r.wx, r.wy);
      }
      for (std::size_t i = 0; i < fit.size; ++i) {
        const TrackFit::Point& p = fit.points[i];
        if (!measured[p.sensor]) continue;
        LineSums others = line;
        others.remove(p.z, p.x, p.y, p.wx, p.wy);
        if (!others.definesLine()) continue;
        const TeloPoint q = others.at(p.z);
        const Frame::Plane& own = frame.planes[p.sensor];
        const double ci = own.cosPhi, si = own.sinPhi;
        const double gx = q.first - p.x, gy = q.second - p.y;
        const Hit& hit = myHits[myStart[k] + i];
        const std::size_t rowX = widthOf(hit.columns), rowY = kWidths + widthOf(hit.rows);
        squares[rowX] += (gx * ci - gy * si) * (gx * ci - gy * si);
        squares[rowY] += (gx * si + gy * ci) * (gx * si + gy * ci);
        ++count[rowX];
        ++count[rowY];
        matrix[rowX][rowX] += 1;
        matrix[rowY][rowY] += 1;
        const teloStraightLine::WeightedSums& o = others.sums;
        const double meanX = o.z[0] / o.w[0], meanY = o.z[1] / o.w[1];
        const double spreadX = o.spreadZ(0), spreadY = o.spreadZ(1);
        for (std::size_t j = 0; j < fit.size; ++j) {
          const TrackFit::Point& r = fit.points[j];
          if (j == i || !measured[r.sensor]) continue;
          // The other hit's share of the prediction in global x and in y.
          const double ax = r.wx * (1 / o.w[0] + (p.z - meanX) * (r.z - meanX) / spreadX);
          const double ay = r.wy * (1 / o.w[1] + (p.z - meanY) * (r.z - meanY) / spreadY);
          const Frame::Plane& plane = frame.planes[r.sensor];
          const double cc = plane.cosPhi * plane.cosPhi, ss = plane.sinPhi * plane.sinPhi;
          // Of its local x and y variances: in global x (cc, ss), in y (ss, cc).
          const double xx = ax * ax, yy = ay * ay;
          const double toX[2] = {ci * ci * xx * cc + si * si * yy * ss,
                                 ci * ci * xx * ss + si * si * yy * cc};
          const double toY[2] = {si * si * xx * cc + ci * ci * yy * ss,
                                 si * si * xx * ss + ci * ci * yy * cc};
          const Hit& other = myHits[myStart[k] + j];
          const std::size_t ux = widthOf(other.columns), uy = kWidths + widthOf(other.rows);
          matrix[rowX][ux] += toX[0];
          matrix[rowX][uy] += toX[1];
          matrix[rowY][ux] += toY[0];
          matrix[rowY][uy] += toY[1];
        }
      }
    }
    // Widths with too few residuals keep their variances: known terms.
    double before[kUnknowns];
    bool solved[kUnknowns];
    for (std::size_t u = 0; u < kUnknowns; ++u) {
      before[u] = u < kWidths ? estimateSq[u].first : estimateSq[u - kWidths].second;
      solved[u] = count[u] >= TeloClusterErrorMeasurement::kMinHits;
    }
    for (std::size_t g = 0; g < kUnknowns; ++g)
      for (std::size_t u = 0; u < kUnknowns; ++u)
        if (!solved[u] && u != g) {
          squares[g] -= matrix[g][u] * before[u];
          matrix[g][u] = 0;
        }
    for (std::size_t u = 0; u < kUnknowns; ++u)
      if (!solved[u]) {
        for (std::size_t v = 0; v < kUnknowns; ++v) matrix[u][v] = 0;
        matrix[u][u] = 1;
        squares[u] = before[u];
      }
    // Gaussian elimination with partial pivoting of the small system.
    for (std::size_t col = 0; col < kUnknowns; ++col) {
      std::size_t pivot = col;
      for (std::size_t r = col + 1; r < kUnknowns; ++r)
        if (std::fabs(matrix[r][col]) > std::fabs(matrix[pivot][col])) pivot = r;
      for (std::size_t v = 0; v < kUnknowns; ++v) std::swap(matrix[col][v], matrix[pivot][v]);
      std::swap(squares[col], squares[pivot]);
      for (std::size_t r = col + 1; r < kUnknowns; ++r) {
        const double f = matrix[r][col] / matrix[col][col];
        for (std::size_t v = col; v < kUnknowns; ++v) matrix[r][v] -= f * matrix[col][v];
        squares[r] -= f * squares[col];
      }
    }
    double variance[kUnknowns];
    for (std::size_t u = kUnknowns; u-- > 0;) {
      double rest = squares[u];
      for (std::size_t v = u + 1; v < kUnknowns; ++v) rest -= matrix[u][v] * variance[v];
      variance[u] = rest / matrix[u][u];
    }
    for (std::size_t w = 0; w < kWidths; ++w) {
      // A width measured far better than the lines can come out below zero
      // by chance: it keeps its variance then.
      const auto kept = [](double v, double old) { return v > 0 && std::isfinite(v) ? v : old; };
      estimateSq[w] =
          TeloPoint(kept(variance[w], before[w]), kept(variance[kWidths + w], before[kWidths + w]));
      result.hits[w] = std::make_pair(count[w], count[kWidths + w]);
      result.measured[w] = std::make_pair(solved[w] && variance[w] > 0,
                                          solved[kWidths + w] && variance[kWidths + w] > 0);
    }
  }
  for (std::size_t w = 0; w < kWidths; ++w)
    result.errors[w] = TeloPoint(std::sqrt(estimateSq[w].first), std::sqrt(estimateSq[w].second));
  return result;
}

TeloTelescope TeloAlignment::withClusterErrors(const TeloTelescope& geometry,
                                               const std::vector<unsigned int>& ids,
                                               const TeloClusterErrorMeasurement& measured) {
  constexpr std::size_t kWidths = TeloClusterErrorMeasurement::kWidths;
  for (unsigned int id : ids)
    if (!geometry.describes(id))
      fail("sensor " + std::to_string(id) + " is not in the telescope description");
  const std::vector<double> defaults = TeloClusterFinderSettings().positionErrorByWidthMm;
  std::vector<TeloSensorDescription> sensors = geometry.sensors();
  for (TeloSensorDescription& d : sensors) {
    if (std::find(ids.begin(), ids.end(), d.id) == ids.end()) continue;
    std::vector<TeloPoint> errors = d.clusterErrors;
    if (errors.empty())
      for (double e : defaults) errors.emplace_back(e, e);
    while (errors.size() < kWidths) errors.push_back(errors.back());
    for (std::size_t w = 0; w < kWidths; ++w) {
      if (measured.measured[w].first) errors[w].first = measured.errors[w].first;
      if (measured.measured[w].second) errors[w].second = measured.errors[w].second;
    }
    d.clusterErrors = errors;
  }
  return TeloTelescope(sensors, geometry.masks(), geometry.types());
}
