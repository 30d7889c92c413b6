/*
 * Simulates tracks through six planes and two sensors under test, fits them by hand and measures
 * how far a library result lies from that fit. SixPlaneFitRun stores each track twice at the same
 * index, as a library track and as plain numbers, both from the same smeared points.
 * SixPlaneHandFit prepares the geometry once and then fits one plain track per call.
 * sixPlaneDeviation reduces the comparison to one number. The constants below feed both the
 * sensors and the hand fit, so the two share one geometry.
 */
#include "BenchSixPlaneFit.h"

#include <TMath.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "TeloSensorType.h"

namespace {

// The telescope: six fine-pitch planes, every third from the second turned
// by pi/2, all slightly shifted; the sensors under test of the built-in
// type between the third and the fourth, the second tilted by 30 degrees
// about y and shifted.
constexpr double kPlaneZ[kSixPlanes] = {0, 20, 40, 100, 120, 140};
constexpr double kDutZ[kSixPlaneDuts] = {60, 80};
constexpr double kDutShiftX[kSixPlaneDuts] = {0, 0.02};
constexpr double kDutShiftY[kSixPlaneDuts] = {0, -0.01};
constexpr double kDutTiltY[kSixPlaneDuts] = {0, M_PI / 6};

// True for indices 1 and 4, which are sensors 2 and 5.
double planePhi(std::size_t i) { return i % 3 == 1 ? M_PI / 2 : 0.0; }
double planeShiftX(std::size_t i) { return 0.01 * static_cast<double>(i); }
double planeShiftY(std::size_t i) { return -0.005 * static_cast<double>(i); }

}  // namespace

SixPlaneFitRun::SixPlaneFitRun(std::size_t n) {
  // Used for the six planes only: 1024 by 512 pixels of 0.02 mm, or 20.48 mm by 10.24 mm.
  TeloSensorTypeDescription fine;
  fine.name = "fine";
  fine.columns = 1024;
  fine.rows = 512;
  fine.pitchMm = {0.02, 0.02};
  fine.thicknessMm = 0.05;
  const TeloSensorType type(fine);
  for (std::size_t i = 0; i < kSixPlanes; ++i)
    myOwned.push_back(std::make_unique<TeloSensor>(static_cast<unsigned int>(i + 1), kPlaneZ[i],
                                                   std::make_pair(planeShiftX(i), planeShiftY(i)),
                                                   planePhi(i), type));
  for (std::size_t d = 0; d < kSixPlaneDuts; ++d) {
    // Ids 7 and 8 follow the planes' 1 to 6, so a sensor's id is its index in mySensors plus one;
    // fit relies on this when it numbers the hits.
    myOwned.push_back(std::make_unique<TeloSensor>(static_cast<unsigned int>(7 + d), kDutZ[d],
                                                   std::make_pair(kDutShiftX[d], kDutShiftY[d]),
                                                   0.0));
    if (kDutTiltY[d] != 0) myOwned.back()->setTilt({0.0, kDutTiltY[d]});
  }
  for (const auto& s : myOwned) mySensors.push_back(s.get());

  // A fixed seed, so that the same n gives the same tracks on every run with the same library.
  std::mt19937_64 random(6606);
  std::uniform_real_distribution<double> place(-1.5, 1.5), slope(-0.004, 0.004);
  std::normal_distribution<double> smearX(0, kErrorX), smearY(0, kErrorY);
  while (myTracks.size() < n) {
    const double a = place(random), b = slope(random), c = place(random), d = slope(random);
    // Tracks 9, 19, 29 and so on have no hit on the tilted sensor. The count covers accepted
    // tracks, so a retry after a rejected candidate keeps the same choice.
    const bool missesTilted = myTracks.size() % 10 == 9;
    TeloHitMap hits;
    std::vector<std::pair<TeloSensor*, TeloPoint>> measured;
    SixPlaneHandTrack hand{};
    bool onPixels = true;
    for (std::size_t k = 0; k < mySensors.size() && onPixels; ++k) {
      TeloSensor* s = mySensors[k];
      if (k == kSixPlanes + 1 && missesTilted) continue;
      const TeloPoint3 crossing = s->crossing(a, b, c, d);
      TeloPixelHit pixel;
      TeloPoint offset;
      // A crossing that misses the pixels ends the loop; the whole candidate is then dropped and
      // new line parameters are drawn.
      onPixels = s->findPixel(TeloPoint(crossing.x, crossing.y), pixel, offset);
      hits[s] = pixel;
      hand.column[k] = pixel.first;
      hand.row[k] = pixel.second;
      const TeloPoint3 local = s->globalToLocal(crossing);
      // The pixel comes from the exact crossing, the measured point from the smeared one. Both
      // fits get this same point, so the smearing itself adds no difference between them.
      const TeloPoint point(local.x + smearX(random), local.y + smearY(random));
      measured.emplace_back(s, point);
      if (k < kSixPlanes) {
        hand.x[k] = point.first;
        hand.y[k] = point.second;
      } else {
        hand.dutX[k - kSixPlanes] = point.first;
        hand.dutY[k - kSixPlanes] = point.second;
        hand.dutHit[k - kSixPlanes] = true;
      }
    }
    if (!onPixels) continue;
    // The first sensor under test, id 7, is the track's tested sensor. The points were kept aside
    // in measured because the track can be built only once all its hits are known.
    auto track = std::make_unique<TeloTrack>(static_cast<unsigned int>(myTracks.size()),
                                             std::move(hits), mySensors[kSixPlanes], 100);
    // Every second track carries 2 by 2 clusters and the others the default shape. The hand fit
    // only copies shapes into its hits; they do not enter its line.
    const bool wide = myTracks.size() % 2 == 0;
    for (const auto& m : measured) {
      track->setLocalPosition(m.first, m.second);
      if (wide) track->setClusterShape(m.first, TeloClusterShape{2, 2, 1});
    }
    for (TeloClusterShape& shape : hand.shape)
      shape = wide ? TeloClusterShape{2, 2, 1} : TeloClusterShape();
    // Must match the errors behind the hand fit's weights, or the chi-squares would differ.
    track->setTrackError({kErrorX, kErrorY});
    myTracks.push_back(std::move(track));
    myHandTracks.push_back(hand);
  }
}

// Sines, cosines and weights (one over the error squared) are computed here, so fit calls no
// trigonometric function.
SixPlaneHandFit::SixPlaneHandFit() {
  for (std::size_t i = 0; i < kSixPlanes; ++i)
    myPlanes[i] = Plane{kPlaneZ[i],
                        planeShiftX(i),
                        planeShiftY(i),
                        std::cos(planePhi(i)),
                        std::sin(planePhi(i)),
                        1 / (SixPlaneFitRun::kErrorX * SixPlaneFitRun::kErrorX),
                        1 / (SixPlaneFitRun::kErrorY * SixPlaneFitRun::kErrorY)};
  for (std::size_t d = 0; d < kSixPlaneDuts; ++d) {
    // R = Ry(ty) of an untwisted sensor tilted about y only.
    const double cy = std::cos(kDutTiltY[d]), sy = std::sin(kDutTiltY[d]);
    // The last column of R, (sy, 0, cy), is the sensor's normal in global coordinates: about (0.5,
    // 0, 0.866) for the tilt of 30 degrees.
    myDuts[d] = Dut{kDutZ[d], kDutShiftX[d], kDutShiftY[d], {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
  }
}

SixPlaneHandResult SixPlaneHandFit::fit(const SixPlaneHandTrack& t) const {
  // Weighted sums for two separate line fits, index 0 for global x and index 1 for global y.
  double sw[2] = {0, 0}, swz[2] = {0, 0}, swzz[2] = {0, 0}, swu[2] = {0, 0}, swuz[2] = {0, 0};
  double gx[kSixPlanes], gy[kSixPlanes];
  for (std::size_t i = 0; i < kSixPlanes; ++i) {
    const Plane& p = myPlanes[i];
    // Local to global as a turn through -phi and then the shift: on a turned plane global x is
    // local y plus ax.
    gx[i] = t.x[i] * p.cosPhi + t.y[i] * p.sinPhi + p.ax;
    gy[i] = -t.x[i] * p.sinPhi + t.y[i] * p.cosPhi + p.ay;
    const double w[2] = {p.weightX, p.weightY}, u[2] = {gx[i], gy[i]};
    for (int k = 0; k < 2; ++k) {
      sw[k] += w[k];
      swz[k] += w[k] * p.z;
      swzz[k] += w[k] * p.z * p.z;
      swu[k] += w[k] * u[k];
      swuz[k] += w[k] * u[k] * p.z;
    }
  }
  double intercept[2], slope[2];
  for (int k = 0; k < 2; ++k) {
    // Zero only if all planes shared one z. Here the z values sum to 420 and their squares to
    // 46000, so with equal weights w it is (6 * 46000 - 420 * 420) * w * w = 99600 * w * w.
    const double det = sw[k] * swzz[k] - swz[k] * swz[k];
    intercept[k] = (swzz[k] * swu[k] - swz[k] * swuz[k]) / det;
    slope[k] = (sw[k] * swuz[k] - swz[k] * swu[k]) / det;
  }
  double chi2X = 0, chi2Y = 0;
  for (std::size_t i = 0; i < kSixPlanes; ++i) {
    const Plane& p = myPlanes[i];
    const double rx = gx[i] - (intercept[0] + slope[0] * p.z);
    const double ry = gy[i] - (intercept[1] + slope[1] * p.z);
    chi2X += p.weightX * rx * rx;
    chi2Y += p.weightY * ry * ry;
  }
  SixPlaneHandResult r;
  r.x0 = intercept[0];
  r.slopeX = slope[0];
  r.y0 = intercept[1];
  r.slopeY = slope[1];
  r.chi2X = chi2X;
  r.chi2Y = chi2Y;
  // Six points less two line parameters leave four degrees of freedom in each projection.
  const int ndf = static_cast<int>(kSixPlanes) - 2;
  r.probX = TMath::Prob(chi2X, ndf);
  r.probY = TMath::Prob(chi2Y, ndf);
  for (std::size_t d = 0; d < kSixPlaneDuts; ++d) {
    const Dut& s = myDuts[d];
    // The line (a, c, 0) + z (b, e, 1) meets the plane (p - o) . n = 0.
    const double nx = s.r[0][2], ny = s.r[1][2], nz = s.r[2][2];
    // Solved for z. An upright sensor has normal (0, 0, 1) and gives its own z; for the tilted
    // one, a track along the z axis gives 80 + 0.02 * 0.5 / 0.866, about 80.012.
    const double z =
        ((s.ax - r.x0) * nx + (s.ay - r.y0) * ny + s.z * nz) / (r.slopeX * nx + r.slopeY * ny + nz);
    const double dx = r.x0 + r.slopeX * z - s.ax, dy = r.y0 + r.slopeY * z - s.ay, dz = z - s.z;
    // Multiplies by the transpose of R, its inverse, to take the crossing into the sensor's local
    // frame, where the measured point is given.
    r.predictedX[d] = s.r[0][0] * dx + s.r[1][0] * dy + s.r[2][0] * dz;
    r.predictedY[d] = s.r[0][1] * dx + s.r[1][1] * dy + s.r[2][1] * dz;
    // The prediction is filled for a missed sensor too; only its residual is set to 0.
    r.residualX[d] = t.dutHit[d] ? r.predictedX[d] - t.dutX[d] : 0;
    r.residualY[d] = t.dutHit[d] ? r.predictedY[d] - t.dutY[d] : 0;
    r.dutHit[d] = t.dutHit[d];
  }
  // The entry's hits, planes and then the sensors under test that were hit.
  r.hitCount = 0;
  for (std::size_t k = 0; k < kSixPlaneSensors; ++k) {
    const bool onDut = k >= kSixPlanes;
    if (onDut && !t.dutHit[k - kSixPlanes]) continue;
    // Hits are packed without gaps, so a track that misses the tilted sensor has seven, and
    // hitCount tells how many entries are valid.
    TeloTelescopeHit& h = r.hits[r.hitCount++];
    h.sensor = static_cast<unsigned int>(k + 1);
    h.column = t.column[k];
    h.row = t.row[k];
    h.x = onDut ? t.dutX[k - kSixPlanes] : t.x[k];
    h.y = onDut ? t.dutY[k - kSixPlanes] : t.y[k];
    h.size = t.shape[k].size;
    h.columns = t.shape[k].columns;
    h.rows = t.shape[k].rows;
  }
  return r;
}

double sixPlaneDeviation(const TeloTelescopeTrack& ours, const SixPlaneHandResult& hand) {
  double worst = 0;
  const auto add = [&worst](double a, double b) {
    // Absolute for references up to 1 and relative above: 0.51 against 0.5 and 202 against 200
    // both give 0.01.
    const double d = std::fabs(a - b) / std::max(1.0, std::fabs(b));
    // std::max(worst, d) would return worst for a NaN and hide it, so a NaN becomes infinity,
    // which no later value can lower.
    worst = std::isnan(d) ? INFINITY : std::max(worst, d);
  };
  add(ours.x0, hand.x0);
  add(ours.slopeX, hand.slopeX);
  add(ours.y0, hand.y0);
  add(ours.slopeY, hand.slopeY);
  add(ours.chi2X, hand.chi2X);
  add(ours.chi2Y, hand.chi2Y);
  add(ours.probX, hand.probX);
  add(ours.probY, hand.probY);
  // The counts are checked before indexing. A different count, hit flag, pixel or cluster shape is
  // a mismatch of kind, not of size, and gives infinity at once.
  if (ours.duts.size() != kSixPlaneDuts) return INFINITY;
  for (std::size_t d = 0; d < kSixPlaneDuts; ++d) {
    const TeloTelescopeDut& dut = ours.duts[d];
    if (dut.hit != hand.dutHit[d]) return INFINITY;
    add(dut.predictedX, hand.predictedX[d]);
    add(dut.predictedY, hand.predictedY[d]);
    add(dut.residualX, hand.residualX[d]);
    add(dut.residualY, hand.residualY[d]);
  }
  if (ours.hits.size() != hand.hitCount) return INFINITY;
  for (std::size_t k = 0; k < hand.hitCount; ++k) {
    const TeloTelescopeHit &a = ours.hits[k], &b = hand.hits[k];
    // Hits are compared by position, so the library's list must have the same order: planes first,
    // then the sensors under test.
    if (a.sensor != b.sensor || a.column != b.column || a.row != b.row || a.size != b.size ||
        a.columns != b.columns || a.rows != b.rows)
      return INFINITY;
    add(a.x, b.x);
    add(a.y, b.y);
  }
  return worst;
}
