/*
 * Draws straight tracks through a fixed four-plane telescope and turns them into pixels, hit
 * tables, closed-form fits and library objects. simulateTracks makes the tracks; simulateHits
 * groups such tracks into crossings and adds noise, while reconstruct goes back from pixels to
 * points and lines, which makeEntry lays out as one entry. BenchRun wraps the same tracks in
 * library objects. All of them take the geometry from benchTelescope, so a change there moves both
 * the simulation and the reference values.
 */
#include "BenchData.h"

#include <TMath.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

BenchPlane makePlane(unsigned int id, double z, double phi, double alignX, double alignY) {
  return {id, z, phi, alignX, alignY, std::cos(phi), std::sin(phi)};
}

std::vector<std::unique_ptr<TeloSensor>> makeSensors(const BenchTelescope& planes) {
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  for (const BenchPlane& p : planes)
    sensors.push_back(
        std::make_unique<TeloSensor>(p.id, p.z, std::make_pair(p.alignX, p.alignY), p.phi));
  return sensors;
}

// Pixel under the global point (x, y) on sensor s; false in a dead area.
bool pixelAt(const TeloSensor& s, double x, double y, TeloPixelHit& pixel) {
  const TeloPoint point(x, y);
  if (s.isDeadArea(point)) return false;
  s.convertPhysicalToHit(point, pixel);
  return true;
}

// Global point of the centre of a pixel: local pixel centre, turned
// through -phi, shifted by the alignment.
void pixelCentre(const BenchPlane& plane, const TeloPixelHit& pixel, double& x, double& y) {
  // The column number is split into a region and a column within it, because the regions are
  // spaced by their own constant; region 2 is the one whose spacing term is zero.
  const int region = pixel.first / TeloSensor::kColumnsPerRegion;
  const int column = pixel.first % TeloSensor::kColumnsPerRegion;
  const double lx = (region - 2) * TeloSensor::kRegionSpacingMm + TeloSensor::kRegionOffsetMm +
                    TeloSensor::kPitchMm / 2 + column * TeloSensor::kPitchMm;
  double ly = (pixel.second - TeloSensor::kFirstUpperRow) * TeloSensor::kPitchMm;
  // The upper rows move up by one more pitch, so the rows on either side of the boundary have
  // centres at -1 and +1 pitch, two pitches apart.
  if (pixel.second >= TeloSensor::kFirstUpperRow) ly += TeloSensor::kPitchMm;
  // For the plane at phi = pi/2 this gives x = ly + alignX and y = -lx + alignY.
  x = lx * plane.cosPhi + ly * plane.sinPhi + plane.alignX;
  y = -lx * plane.sinPhi + ly * plane.cosPhi + plane.alignY;
}

struct Line {
  double intercept;
  double slope;
};

// Least squares with equal weights, from sums over the points. It needs at least two different z,
// or the divisor is zero. For z = 0, 10, 20 and v = 0, 1, 2 the divisor is 3 * 500 - 30 * 30 =
// 600, the intercept 0 and the slope (3 * 50 - 30 * 3) / 600 = 0.1.
Line fitLine(const double* v, const double* z, int n) {
  double sz = 0, szz = 0, sv = 0, svz = 0;
  for (int i = 0; i < n; ++i) {
    sz += z[i];
    szz += z[i] * z[i];
    sv += v[i];
    svz += v[i] * z[i];
  }
  const double delta = 1.0 / (n * szz - sz * sz);
  return {delta * szz * sv - delta * sz * svz, n * delta * svz - delta * sz * sv};
}

double chiSquare(const double* v, const double* z, int n, const Line& line, double error) {
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const double r = v[i] - (line.slope * z[i] + line.intercept);
    sum += r * r / (error * error);
  }
  return sum;
}

// Simple residual of point k: the prediction from the straight line through
// its two anchor points (the outermost points, or for an outermost point
// its inner neighbour and the other end) minus the point.
double simpleResidual(const double* v, const double* z, int n, int k) {
  const int left = k == 0 ? 1 : 0;
  const int right = k == n - 1 ? n - 2 : n - 1;
  // Outside 0 to 1 for an end point, which is extrapolated: with z = 0, 10, 20, 30, point 0 gets
  // (0 - 10) / (30 - 10) = -0.5 and point 3 gets 30 / 20 = 1.5. With fewer than three points both
  // anchors of an end point would coincide and the division would fail.
  const double scale = (z[k] - z[left]) / (z[right] - z[left]);
  return v[left] + (v[right] - v[left]) * scale - v[k];
}

}  // namespace

const BenchTelescope& benchTelescope() {
  static const BenchTelescope planes{
      makePlane(1, 0.0, 0.0, 0.0, 0.0), makePlane(2, 10.0, 0.0, 0.0, 0.0),
      makePlane(3, 20.0, M_PI / 2, 0.1, -0.2), makePlane(4, 30.0, 0.0, -0.05, 0.03)};
  return planes;
}

std::vector<BenchTrack> simulateTracks(std::size_t n, double fourHitFraction, std::uint64_t seed) {
  // These sensors serve only to find pixels and are dropped on return; the tracks keep plain pixel
  // values and offsets.
  const std::vector<std::unique_ptr<TeloSensor>> sensors = makeSensors(benchTelescope());
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> position(-4.2, 4.2);
  std::uniform_real_distribution<double> slope(-0.003, 0.003);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> scatter(0.0, 0.01);
  std::uniform_int_distribution<unsigned int> bx(0, 8191);
  const std::array<unsigned int, 4> thresholds{20, 30, 40, 50};

  std::vector<BenchTrack> tracks;
  tracks.reserve(n);
  // A rejected candidate leaves tracks.size() as it was, so the loop runs until n tracks are
  // accepted and the thresholds cycle 20, 30, 40, 50 over the accepted ones without gaps.
  while (tracks.size() < n) {
    // Braces evaluate their values from left to right, which fixes the order of the two random
    // draws and keeps a seed reproducible.
    BenchTrack track{bx(random),
                     thresholds[tracks.size() % thresholds.size()],
                     unit(random) < fourHitFraction ? 4 : 3,
                     {}};
    const double x0 = position(random), y0 = position(random);
    const double tx = slope(random), ty = slope(random);
    bool live = true;
    // Stops at the first dead area. A three-hit track is not tested against the fourth plane, so
    // it may cross a dead area there.
    for (int k = 0; k < track.nHits && live; ++k) {
      const double z = benchTelescope()[k].z;
      const double x = x0 + tx * z + scatter(random), y = y0 + ty * z + scatter(random);
      live = pixelAt(*sensors[k], x, y, track.pixels[k]);
      TeloPixelHit same;
      // The pixel is already known; this call is made for the offset within it, which simulateHits
      // later uses to share charge.
      if (live) sensors[k]->findPixel(TeloPoint(x, y), same, track.inPixel[k]);
    }
    if (live) tracks.push_back(track);
  }
  return tracks;
}

TeloHitTable simulateHits(std::size_t crossings, double particlesPerCrossing, double noise,
                          std::uint64_t seed, bool sharedCharge) {
  std::mt19937_64 random(seed);
  std::poisson_distribution<int> particles(particlesPerCrossing);
  // The mean is per plane and crossing: the occupancy of one pixel times the number of pixels.
  std::poisson_distribution<int> noiseHits(noise * TeloSensor::kColumns * TeloSensor::kRows);
  std::uniform_int_distribution<int> pixel(0, TeloSensor::kColumns - 1);
  std::vector<int> counts(crossings);
  std::size_t total = 0;
  // All counts are drawn before any track, so that one call can simulate the total; next then
  // hands the tracks out crossing by crossing.
  for (int& c : counts) total += static_cast<std::size_t>(c = particles(random));
  // The shifted seed keeps the tracks from replaying the random sequence that gave the counts.
  const std::vector<BenchTrack> tracks = simulateTracks(total, 0.9, seed + 1);

  TeloHitTable table(true, false, sharedCharge);
  std::size_t next = 0;
  struct Hit {
    unsigned int sensor;
    TeloPixelHit pixel;
    double charge;
    bool operator<(const Hit& o) const {
      return sensor != o.sensor ? sensor < o.sensor : pixel < o.pixel;
    }
    // Charge takes no part in the order or in equality, so two hits on one pixel are duplicates
    // even when their charges differ.
    bool operator==(const Hit& o) const { return sensor == o.sensor && pixel == o.pixel; }
  };
  std::vector<Hit> hits;
  for (std::size_t k = 0; k < crossings; ++k) {
    hits.clear();
    for (int n = 0; n < counts[k]; ++n, ++next)
      for (int p = 0; p < tracks[next].nHits; ++p) {
        const unsigned int id = benchTelescope()[p].id;
        const TeloPixelHit pixel = tracks[next].pixels[p];
        if (!sharedCharge) {
          hits.push_back(Hit{id, pixel, 0.0});
          continue;
        }
        // The share beyond a side: 0 at 0.2 pitch from it, a half at it.
        const auto share = [](double offset, int& step) {
          const double half = TeloSensor::kPitchMm / 2, band = 0.2 * TeloSensor::kPitchMm;
          const double fromSide = half - std::abs(offset);
          step = offset > 0 ? 1 : -1;
          return fromSide < band ? 0.5 * (1 - fromSide / band) : 0.0;
        };
        int dc = 0, dr = 0;
        const double sx = share(tracks[next].inPixel[p].first, dc);
        const double sy = share(tracks[next].inPixel[p].second, dr);
        const int c = pixel.first + dc, r = pixel.second + dr;
        // A neighbour fires only if it has a share and lies on the sensor; a share beyond the
        // sensor's edge is dropped, not returned to the hit pixel.
        const bool column = sx > 0 && c >= 0 && c < TeloSensor::kColumns;
        const bool row = sy > 0 && r >= 0 && r < TeloSensor::kRows;
        const double kCharge = 10000;  // electrons
        // The four products add up to kCharge: sx = 0.375 and sy = 0.5 give 3125 here, 1875 in the
        // next column, 3125 in the next row and 1875 on the diagonal.
        hits.push_back(Hit{id, pixel, kCharge * (1 - sx) * (1 - sy)});
        if (column) hits.push_back(Hit{id, TeloPixelHit(c, pixel.second), kCharge * sx * (1 - sy)});
        if (row) hits.push_back(Hit{id, TeloPixelHit(pixel.first, r), kCharge * (1 - sx) * sy});
        if (column && row) hits.push_back(Hit{id, TeloPixelHit(c, r), kCharge * sx * sy});
      }
    for (const BenchPlane& plane : benchTelescope())
      for (int n = noiseHits(random); n > 0; --n)
        hits.push_back(
            Hit{plane.id, TeloPixelHit(pixel(random), pixel(random)), sharedCharge ? 2000.0 : 0.0});
    // unique removes only adjacent duplicates, so the sort has to come first. One hit is kept per
    // pixel, and charges of duplicates are not summed.
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    const unsigned int bx = static_cast<unsigned int>(k % 8192);
    for (const Hit& h : hits)
      table.add(TeloHitRecord{bx, h.sensor, h.pixel.first, h.pixel.second, 40, -1, h.charge});
  }
  return table;
}

std::vector<std::unique_ptr<TeloSensor>> benchSensors() { return makeSensors(benchTelescope()); }

BenchReco reconstruct(const BenchTelescope& planes, const BenchTrack& track) {
  constexpr double kError = 0.1;  // the library's default track error, mm
  // Zeroed, so a three-hit track leaves the slots and results of the fourth plane at 0.
  BenchReco r{};
  const int n = track.nHits;
  r.n = n;
  for (int k = 0; k < n; ++k) {
    pixelCentre(planes[k], track.pixels[k], r.x[k], r.y[k]);
    r.z[k] = planes[k].z;
  }
  const Line lx = fitLine(r.x.data(), r.z.data(), n);
  const Line ly = fitLine(r.y.data(), r.z.data(), n);
  r.p0 = lx.intercept;
  r.p1 = lx.slope;
  r.q0 = ly.intercept;
  r.q1 = ly.slope;
  r.chiX = chiSquare(r.x.data(), r.z.data(), n, lx, kError);
  r.chiY = chiSquare(r.y.data(), r.z.data(), n, ly, kError);
  // A line takes two parameters per projection, leaving one degree of freedom with three hits and
  // two with four.
  r.chiXProb = TMath::Prob(r.chiX, n - 2);
  r.chiYProb = TMath::Prob(r.chiY, n - 2);
  for (int k = 0; k < n; ++k) {
    r.residX[k] = simpleResidual(r.x.data(), r.z.data(), n, k);
    r.residY[k] = simpleResidual(r.y.data(), r.z.data(), n, k);
  }
  if (n == kBenchPlanes) {
    // The sub-track of the three planes before the one under test.
    const int m = kBenchFourthSlot;
    const Line sx = fitLine(r.x.data(), r.z.data(), m);
    const Line sy = fitLine(r.y.data(), r.z.data(), m);
    const double z4 = r.z[kBenchFourthSlot];
    // Prediction minus measurement, the same sign as in simpleResidual. The tested point is left
    // out of the fit, so it cannot pull the line towards itself.
    r.fourthX = sx.intercept + z4 * sx.slope - r.x[kBenchFourthSlot];
    r.fourthY = sy.intercept + z4 * sy.slope - r.y[kBenchFourthSlot];
    r.chiXProb3Hit = TMath::Prob(chiSquare(r.x.data(), r.z.data(), m, sx, kError), m - 2);
    r.chiYProb3Hit = TMath::Prob(chiSquare(r.y.data(), r.z.data(), m, sy, kError), m - 2);
  }
  return r;
}

BenchEntry makeEntry(const BenchTelescope& planes, const BenchTrack& track) {
  const BenchReco r = reconstruct(planes, track);
  BenchEntry e{};
  e.bx = track.bx;
  e.fourthSensor = planes[kBenchFourthSlot].id;
  e.fourthSensorThresh = track.threshold;
  e.nHits = static_cast<UInt_t>(r.n);
  e.fourthHitPresent = r.n == kBenchPlanes ? 1 : 0;
  e.chiX = r.chiX;
  e.chiY = r.chiY;
  e.chiXProb = r.chiXProb;
  e.chiYProb = r.chiYProb;
  // The angle between the direction (p1, q1, 1) and the z axis: slopes of 0.003 and 0.004 give
  // about 0.005 rad.
  e.theta = std::acos(1.0 / std::sqrt(r.p1 * r.p1 + r.q1 * r.q1 + 1));
  e.meanX = 0;
  e.meanY = 0;
  e.p0 = r.p0;
  e.p1 = r.p1;
  e.q0 = r.q0;
  e.q1 = r.q1;
  // Only the hits present are filled and averaged; with three hits the last slot of each array
  // keeps its initial 0.
  for (int k = 0; k < r.n; ++k) {
    e.sensorHit[k] = planes[k].id;
    e.xHit[k] = static_cast<UInt_t>(track.pixels[k].first);
    e.yHit[k] = static_cast<UInt_t>(track.pixels[k].second);
    e.physX[k] = r.x[k];
    e.physY[k] = r.y[k];
    e.meanX += r.x[k] / r.n;
    e.meanY += r.y[k] / r.n;
  }
  e.residFourthX[0] = r.fourthX;
  e.residFourthY[0] = r.fourthY;
  e.chiSqProbX3Hit[0] = r.chiXProb3Hit;
  e.chiSqProbY3Hit[0] = r.chiYProb3Hit;
  return e;
}

// The tracks and the manager receive raw pointers, while this object owns the sensors and tracks.
// Members are destroyed in reverse order of declaration, so the manager goes first, then the
// tracks, then the sensors they refer to.
BenchRun::BenchRun(const std::vector<BenchTrack>& tracks)
    : mySensors(makeSensors(benchTelescope())) {
  std::vector<TeloSensor*> sensors;
  for (const auto& s : mySensors) sensors.push_back(s.get());
  myManager.setSensors(sensors);
  TeloSensor* fourth = sensors[kBenchFourthSlot];
  myTracks.reserve(tracks.size());
  for (const BenchTrack& t : tracks) {
    TeloHitMap hits;
    // A three-hit track has no map entry for the fourth sensor, although that sensor is still
    // passed to the track as the one under test.
    for (int k = 0; k < t.nHits; ++k) hits[sensors[k]] = t.pixels[k];
    myTracks.push_back(std::make_unique<TeloTrack>(t.bx, hits, fourth, t.threshold));
    myManager.addTrack(myTracks.back().get());
  }
}
