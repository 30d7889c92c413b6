#include "TeloAlignment.h"

#include <Math/QuantFuncMathCore.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>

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

// Sums of an unweighted straight-line fit in z of x and y, with their
// number of points.
struct LineSums {
  teloStraightLine::Sums sums;
  double n = 0;

  void add(double pz, double px, double py) {
    sums.add(pz, px, py);
    n += 1;
  }
  // The sums of the other points.
  void remove(double pz, double px, double py) {
    sums.remove(pz, px, py);
    n -= 1;
  }
  bool definesLine() const { return sums.definesLine(n); }
  // The fitted line of dimension 0 (x) or 1 (y).
  teloStraightLine::Line line(unsigned int dimension) const {
    return teloStraightLine::lineOf(sums, dimension, n);
  }
  // The fitted (x, y) at z = at.
  TeloPoint at(double at) const {
    return TeloPoint(teloStraightLine::valueAt(line(0), at),
                     teloStraightLine::valueAt(line(1), at));
  }
};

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
  };
  std::vector<Plane> planes;
  std::map<std::uint64_t, TeloPoint> errors;  // by composition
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
  };
  std::array<Point, kMaxHits> points;
  std::size_t size = 0;
  LineSums sums;
};

// What a fine step adds up per sensor to align.
struct TeloAlignment::Sums {
  Spread residuals;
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
  // The fit places every hit at its sensor's z with the built-in matrix's
  // pixel centres.
  for (const TeloSensorDescription& d : sensors) {
    if (!myGeometry.typeOf(d.id).isBuiltIn())
      fail("sensor " + std::to_string(d.id) + " is of type \"" + d.type +
           "\"; sensors of the built-in type only can be aligned");
    if (d.tiltDeg.first != 0.0 || d.tiltDeg.second != 0.0)
      fail("sensor " + std::to_string(d.id) + " is tilted; untilted sensors only can be aligned");
  }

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

  // The hits, compactly.
  myStart.push_back(0);
  for (const TeloTrack* track : tracks) {
    if (!track) fail("a track is null");
    const TeloHitMap& hits = track->getHits();
    if (hits.size() < 3) continue;
    if (hits.size() > kMaxHits)
      fail("a track has " + std::to_string(hits.size()) + " hits, more than " +
           std::to_string(kMaxHits));
    std::uint64_t seen = 0;
    for (const auto& hit : hits) {
      const auto found = indexOf.find(hit.first->id());
      if (found == indexOf.end())
        fail("a track has a hit on sensor " + std::to_string(hit.first->id()) +
             ", which is not in the telescope description");
      const std::uint64_t bit = std::uint64_t(1) << found->second;
      if (seen & bit) fail("a track has two hits on sensor " + std::to_string(hit.first->id()));
      seen |= bit;
      myHits.push_back(Hit{static_cast<std::uint8_t>(found->second),
                           static_cast<std::uint8_t>(hit.second.first),
                           static_cast<std::uint8_t>(hit.second.second)});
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
  frame.chiSqLimits.fill(std::numeric_limits<double>::infinity());
  if (minProb > 0.0)
    for (std::size_t ndf = 1; ndf < kMaxHits; ++ndf)
      frame.chiSqLimits[ndf] = ROOT::Math::chisquared_quantile_c(minProb, static_cast<double>(ndf));
  for (const TeloSensorDescription& own : myGeometry.sensors()) {
    const TeloSensorDescription& d = geometry.sensor(own.id);
    const double phi = radians(d.angleDeg);
    frame.planes.push_back(
        Frame::Plane{d.z, std::cos(phi), std::sin(phi), d.shift.first, d.shift.second});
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
  const LocalTable& local = localTable();
  fit.size = 0;
  fit.sums = LineSums();
  std::uint64_t composition = 0;
  for (std::uint32_t h = myStart[k]; h < myStart[k + 1]; ++h) {
    const Hit& hit = myHits[h];
    const Frame::Plane& plane = frame.planes[hit.sensor];
    const double lx = local.x[hit.column], ly = local.y[hit.row];
    TrackFit::Point& p = fit.points[fit.size++];
    p.sensor = hit.sensor;
    p.z = plane.z;
    p.turnedX = lx * plane.cosPhi + ly * plane.sinPhi;
    p.turnedY = -lx * plane.sinPhi + ly * plane.cosPhi;
    p.x = p.turnedX + plane.shiftX;
    p.y = p.turnedY + plane.shiftY;
    fit.sums.add(p.z, p.x, p.y);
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
    chiX += teloStraightLine::squaredPull(p.x, lineX, p.z, errorSqX);
    chiY += teloStraightLine::squaredPull(p.y, lineY, p.z, errorSqY);
  }
  const double limit = frame.chiSqLimits[fit.size - 2];
  return chiX <= limit && chiY <= limit;
}

void TeloAlignment::coarseStep(std::vector<TeloSensorDescription>& sensors) {
  const Frame frame = frameOf(TeloTelescope(sensors), 0.0);
  std::vector<std::vector<double>> rx(sensors.size()), ry(sensors.size());
  TrackFit fit;
  for (std::size_t k = 0; k + 1 < myStart.size(); ++k) {
    fitTrack(frame, k, fit);
    LineSums fixedLine;
    for (std::size_t i = 0; i < fit.size; ++i)
      if (myFixed[fit.points[i].sensor])
        fixedLine.add(fit.points[i].z, fit.points[i].x, fit.points[i].y);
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
  const Frame frame = frameOf(TeloTelescope(sensors), mySettings.minProb);
  std::vector<Sums> sums(sensors.size());
  TrackFit fit;
  for (std::size_t k = 0; k + 1 < myStart.size(); ++k) {
    if (!fitTrack(frame, k, fit)) continue;
    for (std::size_t i = 0; i < fit.size; ++i) {
      const TrackFit::Point& p = fit.points[i];
      if (myFixed[p.sensor]) continue;
      LineSums others = fit.sums;
      others.remove(p.z, p.x, p.y);
      if (!others.definesLine()) continue;
      const TeloPoint q = others.at(p.z);
      const double rx = q.first - p.x, ry = q.second - p.y;
      Sums& s = sums[p.sensor];
      s.residuals.add(TeloPoint(rx, ry));
      s.turnedX += p.turnedX;
      s.turnedY += p.turnedY;
      s.radiusSq += p.turnedX * p.turnedX + p.turnedY * p.turnedY;
      s.torque += rx * p.turnedY - ry * p.turnedX;
    }
  }
  bool settled = true;
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    if (myFixed[i]) continue;
    const Sums& s = sums[i];
    const double n = s.residuals.n;
    requireTracks(static_cast<unsigned long>(n), i, "passing the chi-square cut");
    // Least squares of r = (dx + dphi Y', dy - dphi X') over the hits.
    const double lever = s.radiusSq - (s.turnedX * s.turnedX + s.turnedY * s.turnedY) / n;
    const double drive = s.torque - (s.turnedY * s.residuals.x - s.turnedX * s.residuals.y) / n;
    const double dphi = lever > 1e-9 * n ? drive / lever : 0.0;
    const double dx = (s.residuals.x - dphi * s.turnedY) / n;
    const double dy = (s.residuals.y + dphi * s.turnedX) / n;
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
    myGeometry = TeloTelescope(sensors);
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
      others.remove(p.z, p.x, p.y);
      if (!others.definesLine()) continue;
      const TeloPoint q = others.at(p.z);
      found.emplace_back(q.first - p.x, q.second - p.y);
    }
  }
  return found;
}
