#ifndef TELO_STRAIGHT_LINE_H
#define TELO_STRAIGHT_LINE_H

// Inside the library only: the least-squares straight line in z through
// points of equal weight, x = intercept + slope * z and y alike. The track's
// fits, the efficiency decision and the alignment sum their points and
// solve for the line here, so that two of them given the same points in the
// same order get the same bits. Everything is inline: these run for every
// track of a run.

#include <algorithm>
#include <utility>

namespace teloStraightLine {

// A fitted line of one plane dimension, (intercept mm, slope).
using Line = std::pair<double, double>;

// The coordinate of plane dimension (0 = x, otherwise y) of a global point
// (x, y), mm.
inline double coordinate(const std::pair<double, double>& point, unsigned int dimension) {
  return dimension == 0 ? point.first : point.second;
}

// The sums of the fit over the points added, for x (dimension 0) and y
// (dimension 1) at once. The number of points is the caller's to count:
// the track fit counts its hits, not its points.
struct Sums {
  double z = 0;           // of z, mm
  double zSq = 0;         // of z^2
  double u[2] = {0, 0};   // of x and of y
  double uz[2] = {0, 0};  // of x z and of y z
  // Adds the point (x, y) at z (mm).
  void add(double pz, double px, double py) {
    z += pz;
    zSq += pz * pz;
    u[0] += px;
    uz[0] += px * pz;
    u[1] += py;
    uz[1] += py * pz;
  }
  // Takes off a point added before: the sums of the others.
  void remove(double pz, double px, double py) {
    z -= pz;
    zSq -= pz * pz;
    u[0] -= px;
    uz[0] -= px * pz;
    u[1] -= py;
    uz[1] -= py * pz;
  }
  // n times the variance of the z of the n points: zero when they lie at
  // one z.
  double spreadZ(double n) const { return zSq - z * z / n; }
  // Whether the n points lie at two distinct z, so that they define a line.
  bool definesLine(double n) const { return n >= 2 && spreadZ(n) > 1e-12 * std::max(1.0, zSq); }
};

// The line of dimension (0 or 1) through n points with these sums, the
// track fit's solution: by the inverse of the determinant.
inline Line lineOf(const Sums& sums, unsigned int dimension, double n) {
  const double sumU = sums.u[dimension];
  const double sumUZ = sums.uz[dimension];
  const double detM = n * sums.zSq - sums.z * sums.z;
  const double delta = 1 / detM;
  const double p0 = delta * sums.zSq * sumU - delta * sums.z * sumUZ;
  const double p1 = n * delta * sumUZ - delta * sums.z * sumU;
  return Line(p0, p1);
}

// The line's value at z (mm): the prediction of a sensor at that z.
inline double valueAt(const Line& line, double z) { return line.first + z * line.second; }

// A point's term of the chi-square: its squared distance from the line at
// its z, measured being its coordinate (mm), over the squared error (mm^2).
inline double squaredPull(double measured, const Line& line, double z, double errorSq) {
  const double r = measured - valueAt(line, z);
  return r * r / errorSq;
}

}  // namespace teloStraightLine

#endif
