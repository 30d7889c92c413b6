#ifndef TELO_STRAIGHT_LINE_H
#define TELO_STRAIGHT_LINE_H

// Inside the library only: the least-squares straight line in z through
// points, x = intercept + slope * z and y alike, of equal weight or weighted
// by the inverse variances of their x and y. The track's fits, the
// efficiency decision and the alignment sum their points and solve for the
// line here, so that two of them given the same points in the same order get
// the same bits; points of weight 1 give the bits of the unweighted sums.
// Everything is inline: these run for every track of a run.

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

// The sums of a fit of weighted points, for x (dimension 0) and y
// (dimension 1) at once, each with its own weights (in any unit common to
// the points: the line does not depend on it). A weight of 1 adds exactly
// what Sums adds, so that points of weight 1 give that fit's bits.
struct WeightedSums {
  double n = 0;            // points added
  double w[2] = {0, 0};    // of the weights
  double z[2] = {0, 0};    // of w z, mm
  double zSq[2] = {0, 0};  // of w z^2
  double u[2] = {0, 0};    // of w x and of w y
  double uz[2] = {0, 0};   // of w x z and of w y z
  // Adds the point (x, y) at z (mm) with the weights (wx, wy) of x and y.
  void add(double pz, double px, double py, double wx, double wy) {
    n += 1;
    addTo(0, pz, px, wx);
    addTo(1, pz, py, wy);
  }
  // Takes off a point added before with the same weights: the sums of the
  // others.
  void remove(double pz, double px, double py, double wx, double wy) {
    n -= 1;
    addTo(0, pz, px, -wx);
    addTo(1, pz, py, -wy);
  }
  // The weighted spread of the z of the points in dimension (0 or 1): zero
  // when they lie at one z.
  double spreadZ(unsigned int dimension) const {
    return zSq[dimension] - z[dimension] * z[dimension] / w[dimension];
  }
  // Whether the points lie at two distinct z, so that they define a line.
  bool definesLine() const {
    return n >= 2 && spreadZ(0) > 1e-12 * std::max(1.0, zSq[0]) &&
           spreadZ(1) > 1e-12 * std::max(1.0, zSq[1]);
  }

 private:
  // A weight of -w takes off what w added, bit for bit: the products only
  // change their sign.
  void addTo(unsigned int d, double pz, double pu, double weight) {
    const double wz = weight * pz, wu = weight * pu;
    w[d] += weight;
    z[d] += wz;
    zSq[d] += wz * pz;
    u[d] += wu;
    uz[d] += wu * pz;
  }
};

// The weighted line of dimension (0 or 1) through the points with these
// sums: the solution of lineOf with the sum of the weights for n.
inline Line lineOf(const WeightedSums& sums, unsigned int dimension) {
  const double n = sums.w[dimension];
  const double detM = n * sums.zSq[dimension] - sums.z[dimension] * sums.z[dimension];
  const double delta = 1 / detM;
  const double p0 = delta * sums.zSq[dimension] * sums.u[dimension] -
                    delta * sums.z[dimension] * sums.uz[dimension];
  const double p1 = n * delta * sums.uz[dimension] - delta * sums.z[dimension] * sums.u[dimension];
  return Line(p0, p1);
}

// The variance of the weighted line's value at z (mm) in units of the
// variance of a point of weight 1: 1 / sum w + (z - mean z)^2 / spread.
inline double predictionVariance(const WeightedSums& sums, unsigned int dimension, double at) {
  const double mean = sums.z[dimension] / sums.w[dimension];
  return 1 / sums.w[dimension] + (at - mean) * (at - mean) / sums.spreadZ(dimension);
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
