#include "TeloEfficiencyMeasurement.h"

#include <Math/QuantFuncMathCore.h>
#include <TMath.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "TeloEfficiencyResults.h"
#include "TeloException.h"
#include "TeloTrack.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"
#include "tracking/TeloStraightLine.h"

namespace {

const char* const kConstructorSignature =
    "TeloEfficiencyMeasurement::TeloEfficiencyMeasurement(std::vector<TeloSensor*>, unsigned "
    "int, TeloEfficiencyCuts)";
const char* const kStoredDecideSignature =
    "TeloTrackDecision TeloEfficiencyMeasurement::decide(const TeloStoredTrack&) const";

constexpr TeloPixelHit kNoPixel(-1, -1);

void requireCut(bool ok, const std::string& what) {
  if (!ok) throw TeloException(std::string(kConstructorSignature) + ": " + what + ".");
}

void checkCuts(const TeloEfficiencyCuts& c) {
  requireCut(std::isfinite(c.matchRadius) && c.matchRadius > 0,
             "the match radius must be a positive number of mm, not " + toString(c.matchRadius));
  requireCut(c.edgePixels <= TeloEfficiencyCuts::kMaxEdgePixels,
             "the edge pixels must be at most " + toString(TeloEfficiencyCuts::kMaxEdgePixels) +
                 ", not " + toString(c.edgePixels));
  requireCut(c.minProb >= 0 && c.minProb <= 1,
             "the smallest chi-square probability must lie in 0-1, not " + toString(c.minProb));
  requireCut(c.maxSlopeMrad > 0, "the largest slope must be a positive number of mrad, not " +
                                     toString(c.maxSlopeMrad));
  requireCut(
      c.confidenceLevel > 0 && c.confidenceLevel < 1,
      "the confidence level must lie strictly between 0 and 1, not " + toString(c.confidenceLevel));
  requireCut(std::isfinite(c.trackError.first) && c.trackError.first > 0 &&
                 std::isfinite(c.trackError.second) && c.trackError.second > 0,
             "the track error must be positive in x and y, not " + toString(c.trackError));
}

using teloPixelMatrix::columnInRegion;
using teloPixelMatrix::isPixelInRange;
using teloPixelMatrix::rowInHalf;

// Where the line crosses a tilted sensor's plane, as the global (x, y) of
// the plane's point there; not finite, and so on no pixel, for a line that
// runs along the plane.
__attribute__((noinline)) TeloPoint tiltedPrediction(const TeloSensor& sensor,
                                                     const teloStraightLine::Line& lineX,
                                                     const teloStraightLine::Line& lineY) {
  try {
    const TeloPoint3 p = sensor.crossing(lineX.first, lineX.second, lineY.first, lineY.second);
    return TeloPoint(p.x, p.y);
  } catch (const TeloException&) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return TeloPoint(nan, nan);
  }
}

// True when pixel lies within edgePixels of the edge of its region or of
// its half of the rows.
bool isNearEdge(const TeloPixelHit& pixel, unsigned int edgePixels,
                const teloPixelMatrix::TeloPixelMatrix& m) {
  const int edge = static_cast<int>(edgePixels);
  const int column = columnInRegion(pixel.first, m);
  const int row = rowInHalf(pixel.second, m);
  const int halfRows = pixel.second < m.firstUpperRow ? m.firstUpperRow : m.rows - m.firstUpperRow;
  return column < edge || column >= m.columnsPerRegion - edge || row < edge ||
         row >= halfRows - edge;
}

// The chi-square bounds on either side of the cut's own chi-square
// quantile, (a bit below, a bit above), that the computed probabilities put
// clearly on the passing and on the failing side; (-1, infinity), which
// leaves every line to its probability, when the cut has no such bounds.
// The probability falls as the chi-square rises, and its computed value is
// good to far better than the margin asked for here, so a chi-square below
// the first passes and one above the second fails, whatever the
// probability's last digits.
std::pair<double, double> chiSquareBounds(double minProb, int ndf) {
  const std::pair<double, double> none(-1.0, std::numeric_limits<double>::infinity());
  if (!(minProb > 0 && minProb < 1) || ndf < 1) return none;
  const double quantile = ROOT::Math::chisquared_quantile_c(minProb, ndf);
  if (!std::isfinite(quantile) || !(quantile > 0)) return none;
  constexpr double kBand = 1e-6;
  constexpr double kMargin = 1e-9;
  const double passing = quantile * (1 - kBand);
  const double failing = quantile * (1 + kBand);
  if (!(TMath::Prob(passing, ndf) >= minProb * (1 + kMargin)) ||
      !(TMath::Prob(failing, ndf) <= minProb * (1 - kMargin)))
    return none;
  return std::pair<double, double>(passing, failing);
}

// Whether a length lies within a limit (mm, or a slope), from their
// squares where those settle it; within rounding of the limit, where they
// cannot, exactlyWithin() decides with the length itself.
template <class Exact>
bool isWithinBySquares(double lengthSq, double limitSq, Exact exactlyWithin) {
  constexpr double kRounding = 1e-9;
  if (lengthSq < limitSq * (1 - kRounding)) return true;
  if (lengthSq > limitSq * (1 + kRounding)) return false;
  return exactlyWithin();
}

}  // namespace

// The pixels of one track on the measurement's sensors, in telescope order.
// A usual telescope fits in the object itself, larger ones go to the heap.
struct TeloEfficiencyMeasurement::Hits {
  static constexpr std::size_t kInline = 8;

  explicit Hits(std::size_t telescopeSize) : pixels(inlinePixels), present(inlinePresent) {
    if (telescopeSize > kInline) {
      morePixels.assign(telescopeSize, kNoPixel);
      morePresent.assign(telescopeSize, 0);
      pixels = morePixels.data();
      present = morePresent.data();
    }
  }
  Hits(const Hits&) = delete;
  Hits& operator=(const Hits&) = delete;

  void set(std::size_t i, const TeloPixelHit& p) {
    pixels[i] = p;
    present[i] = 1;
  }
  // Hit i with its measured local point (mm).
  void set(std::size_t i, const TeloPixelHit& p, const TeloPoint& local) {
    set(i, p);
    if (!locals) {
      if (morePixels.empty()) {
        locals = inlineLocals;
      } else {
        moreLocals.assign(morePixels.size(), TeloPoint());
        locals = moreLocals.data();
      }
    }
    locals[i] = local;
    present[i] = 2;
  }

  TeloPixelHit inlinePixels[kInline];
  char inlinePresent[kInline] = {};  // 1: a hit at its pixel's centre, 2: at locals[i]
  std::vector<TeloPixelHit> morePixels;
  std::vector<char> morePresent;
  TeloPoint inlineLocals[kInline];
  std::vector<TeloPoint> moreLocals;
  TeloPixelHit* pixels;
  char* present;
  TeloPoint* locals = nullptr;
  bool underTestHit = false;
  TeloPixelHit underTestPixel = kNoPixel;
  bool underTestHasLocal = false;
  TeloPoint underTestLocal;
  unsigned int threshold = 0;
  unsigned int bx = 0;
};

TeloEfficiencyMeasurement::TeloEfficiencyMeasurement(std::vector<TeloSensor*> sensors,
                                                     unsigned int sensorUnderTestId,
                                                     TeloEfficiencyCuts cuts)
    : mySensorUnderTest(nullptr), myCuts(cuts) {
  std::string ids;
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    if (!sensors[i])
      throw TeloException(std::string(kConstructorSignature) + ": sensor " + toString(i) +
                          " of the list is a null pointer.");
    for (std::size_t j = 0; j < i; ++j)
      if (sensors[j]->id() == sensors[i]->id())
        throw TeloException(std::string(kConstructorSignature) + ": two sensors have the id " +
                            toString(sensors[i]->id()) + ".");
    ids += (i ? ", " : "") + toString(sensors[i]->id());
  }
  for (TeloSensor* s : sensors) {
    if (s->id() == sensorUnderTestId)
      mySensorUnderTest = s;
    else
      myTelescope.push_back(s);
  }
  if (!mySensorUnderTest)
    throw TeloException(std::string(kConstructorSignature) + ": the sensor under test, id " +
                        toString(sensorUnderTestId) + ", is not among the sensors (ids " + ids +
                        ").");
  bool twoPlanes = false;
  for (const TeloSensor* s : myTelescope)
    twoPlanes = twoPlanes || s->zPosition() != myTelescope.front()->zPosition();
  if (!twoPlanes)
    throw TeloException(std::string(kConstructorSignature) +
                        ": the telescope (the sensors other than the sensor under test) needs "
                        "at least two sensors at different z to predict a crossing.");
  checkCuts(myCuts);
  // The line is fitted to the hits at their sensors' z.
  for (const TeloSensor* s : myTelescope)
    if (s->isTilted())
      throw TeloException(std::string(kConstructorSignature) + ": the telescope's sensor " +
                          toString(s->id()) +
                          " is tilted; the line is fitted to hits of untilted sensors only.");
  for (const TeloSensor* s : myTelescope) myTelescopeIds.push_back(s->id());
  const std::pair<double, double> bounds =
      chiSquareBounds(myCuts.minProb, static_cast<int>(myTelescope.size()) - 2);
  myMatchRadiusSq = myCuts.matchRadius * myCuts.matchRadius;
  myMaxSlopeSq = (myCuts.maxSlopeMrad / 1000.0) * (myCuts.maxSlopeMrad / 1000.0);
  myChiSqSurelyPassing = bounds.first;
  myChiSqSurelyFailing = bounds.second;
}

TeloEfficiencyMeasurement::~TeloEfficiencyMeasurement() = default;

void TeloEfficiencyMeasurement::requireValid(const TeloEfficiencyCuts& cuts) { checkCuts(cuts); }

void TeloEfficiencyMeasurement::maskPixels(const std::vector<TeloPixelHit>& pixels) {
  for (const TeloPixelHit& p : pixels)
    if (!isPixelInRange(p))
      throw TeloException(
          "void TeloEfficiencyMeasurement::maskPixels(const std::vector<TeloPixelHit>&): pixel " +
          toString(p) + " is outside 0-167.");
  if (pixels.empty()) return;
  if (myNearMasked.empty())
    myNearMasked.assign(static_cast<std::size_t>(TeloSensor::kColumns) * TeloSensor::kRows, 0);
  for (const TeloPixelHit& p : pixels) {
    myMaskedPixels.push_back(p);
    for (int c = std::max(0, p.first - 1); c <= std::min(TeloSensor::kColumns - 1, p.first + 1);
         ++c)
      for (int r = std::max(0, p.second - 1); r <= std::min(TeloSensor::kRows - 1, p.second + 1);
           ++r)
        myNearMasked[static_cast<std::size_t>(c) * TeloSensor::kRows +
                     static_cast<std::size_t>(r)] = 1;
  }
}

const std::vector<TeloPixelHit>& TeloEfficiencyMeasurement::maskedPixels() const {
  return myMaskedPixels;
}

const TeloEfficiencyCuts& TeloEfficiencyMeasurement::cuts() const { return myCuts; }

TeloSensor& TeloEfficiencyMeasurement::sensorUnderTest() const { return *mySensorUnderTest; }

const std::vector<TeloSensor*>& TeloEfficiencyMeasurement::telescope() const { return myTelescope; }

TeloTrackDecision TeloEfficiencyMeasurement::decide(const TeloTrack& track,
                                                    TeloDecisionFields fields) const {
  Hits hits(myTelescope.size());
  const TeloHitMap& map = track.getHits();
  // Each hit's measured point looked up where it is, not in a copy of the
  // track's points.
  for (std::size_t i = 0; i < myTelescope.size(); ++i) {
    const auto hit = map.find(myTelescope[i]);
    if (hit == map.end()) continue;
    TeloPoint local;
    if (track.localPositionOf(myTelescope[i], local))
      hits.set(i, hit->second, local);
    else
      hits.set(i, hit->second);
  }
  const auto underTest = map.find(mySensorUnderTest);
  if (underTest != map.end()) {
    hits.underTestHit = true;
    hits.underTestPixel = underTest->second;
    hits.underTestHasLocal = track.localPositionOf(mySensorUnderTest, hits.underTestLocal);
  }
  hits.threshold = track.fourthSensor() == mySensorUnderTest ? track.fourthSensorThresh() : 0;
  hits.bx = track.timeStamp();
  return decideFrom(hits, fields);
}

TeloTrackDecision TeloEfficiencyMeasurement::decide(const TeloStoredTrack& entry,
                                                    TeloDecisionFields fields) const {
  if (entry.nHits > 0 && (!entry.sensorHit || !entry.xHit || !entry.yHit))
    throw TeloException(std::string(kStoredDecideSignature) + ": the entry has " +
                        toString(entry.nHits) + " hits but no arrays to hold them.");
  Hits hits(myTelescope.size());
  const unsigned int underTestId = mySensorUnderTest->id();
  const bool withLocals = entry.clusterX && entry.clusterY;
  for (unsigned int k = 0; k < entry.nHits; ++k) {
    const TeloPixelHit pixel(entry.xHit[k], entry.yHit[k]);
    if (!isPixelInRange(pixel))
      throw TeloException(std::string(kStoredDecideSignature) + ": hit " + toString(k) +
                          " is on pixel " + toString(pixel) + ", outside 0-167.");
    const TeloPoint local =
        withLocals ? TeloPoint(entry.clusterX[k], entry.clusterY[k]) : TeloPoint();
    if (withLocals && !(std::isfinite(local.first) && std::isfinite(local.second)))
      throw TeloException(std::string(kStoredDecideSignature) + ": hit " + toString(k) +
                          " has the measured point " + toString(local) + ", not finite.");
    // The stored ids are unsigned values kept in signed leaves.
    const unsigned int id = static_cast<unsigned int>(entry.sensorHit[k]);
    if (id == underTestId) {
      hits.underTestHit = true;
      hits.underTestPixel = pixel;
      hits.underTestHasLocal = withLocals;
      hits.underTestLocal = local;
      continue;
    }
    for (std::size_t i = 0; i < myTelescopeIds.size(); ++i)
      if (myTelescopeIds[i] == id) {
        if (withLocals)
          hits.set(i, pixel, local);
        else
          hits.set(i, pixel);
      }
  }
  hits.threshold = entry.fourthSensor == underTestId ? entry.fourthSensorThresh : 0;
  hits.bx = entry.bx;
  return decideFrom(hits, fields);
}

bool TeloEfficiencyMeasurement::isWithinMatchRadius(const TeloPoint& residual) const {
  return isWithinBySquares(
      residual.first * residual.first + residual.second * residual.second, myMatchRadiusSq,
      [&] { return std::hypot(residual.first, residual.second) <= myCuts.matchRadius; });
}

bool TeloEfficiencyMeasurement::passesSlopeCut(double slopeX, double slopeY) const {
  // A finite slope passes a cut at infinity.
  if (std::isinf(myCuts.maxSlopeMrad) && std::isfinite(slopeX) && std::isfinite(slopeY))
    return true;
  return isWithinBySquares(slopeX * slopeX + slopeY * slopeY, myMaxSlopeSq, [&] {
    return std::hypot(slopeX, slopeY) * 1000.0 <= myCuts.maxSlopeMrad;
  });
}

bool TeloEfficiencyMeasurement::passesChiSquareCut(double chiSqX, double chiSqY) const {
  const int ndf = static_cast<int>(myTelescope.size()) - 2;
  const auto passes = [&](double chiSq) {
    if (chiSq <= myChiSqSurelyPassing) return true;
    if (chiSq >= myChiSqSurelyFailing) return false;
    return TMath::Prob(chiSq, ndf) >= myCuts.minProb;
  };
  return passes(chiSqX) && passes(chiSqY);
}

TeloTrackDecision TeloEfficiencyMeasurement::decideFrom(const Hits& hits,
                                                        TeloDecisionFields fields) const {
  TeloTrackDecision d;
  d.threshold = hits.threshold;
  d.bx = hits.bx;
  d.hasHit = hits.underTestHit;
  d.measuredPixel = hits.underTestPixel;
  d.reason = TeloSkipReason::kTelescopeIncomplete;
  const std::size_t n = myTelescope.size();
  for (std::size_t i = 0; i < n; ++i)
    if (!hits.present[i]) return d;

  // The line through the telescope hits, in telescope order, as the track
  // fit computes it.
  teloStraightLine::Sums sums;
  TeloPoint pointsInline[Hits::kInline];
  std::vector<TeloPoint> pointsOverflow(n > Hits::kInline ? n : 0);
  TeloPoint* points = n > Hits::kInline ? pointsOverflow.data() : pointsInline;
  for (std::size_t i = 0; i < n; ++i) {
    if (hits.present[i] == 2)
      myTelescope[i]->convertLocalToPhysical(hits.locals[i], points[i]);
    else
      myTelescope[i]->convertHitToPhysical(hits.pixels[i], points[i]);
    sums.add(myTelescope[i]->zPosition(), points[i].first, points[i].second);
  }
  const double count = static_cast<double>(n);
  const teloStraightLine::Line lineX = teloStraightLine::lineOf(sums, 0, count);
  const teloStraightLine::Line lineY = teloStraightLine::lineOf(sums, 1, count);
  double chiX = 0, chiY = 0;
  const double errorXSq = myCuts.trackError.first * myCuts.trackError.first;
  const double errorYSq = myCuts.trackError.second * myCuts.trackError.second;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = myTelescope[i]->zPosition();
    chiX += teloStraightLine::squaredPull(points[i].first, lineX, z, errorXSq);
    chiY += teloStraightLine::squaredPull(points[i].second, lineY, z, errorYSq);
  }
  const bool allFields = fields == TeloDecisionFields::kAll;
  if (allFields) {
    const int ndf = static_cast<int>(n) - 2;
    d.chiSqProbX = TMath::Prob(chiX, ndf);
    d.chiSqProbY = TMath::Prob(chiY, ndf);
    d.slopeMrad = std::hypot(lineX.second, lineY.second) * 1000.0;
  }
  if (__builtin_expect(mySensorUnderTest->isTilted(), false)) {
    d.predicted = tiltedPrediction(*mySensorUnderTest, lineX, lineY);
  } else {
    const double zUnderTest = mySensorUnderTest->zPosition();
    d.predicted = TeloPoint(teloStraightLine::valueAt(lineX, zUnderTest),
                            teloStraightLine::valueAt(lineY, zUnderTest));
  }
  if (hits.underTestHit) {
    TeloPoint measured;
    if (hits.underTestHasLocal)
      mySensorUnderTest->convertLocalToPhysical(hits.underTestLocal, measured);
    else
      mySensorUnderTest->convertHitToPhysical(hits.underTestPixel, measured);
    d.residual =
        TeloPoint(d.predicted.first - measured.first, d.predicted.second - measured.second);
  }

  const bool passesChiSquare =
      myCuts.minProb <= 0 ||
      (allFields ? d.chiSqProbX >= myCuts.minProb && d.chiSqProbY >= myCuts.minProb
                 : passesChiSquareCut(chiX, chiY));
  if (!passesChiSquare) {
    d.reason = TeloSkipReason::kChiSquare;
    return d;
  }
  const bool passesSlope =
      allFields ? d.slopeMrad <= myCuts.maxSlopeMrad : passesSlopeCut(lineX.second, lineY.second);
  if (!passesSlope) {
    d.reason = TeloSkipReason::kSlope;
    return d;
  }
  d.reason = TeloSkipReason::kDeadArea;
  TeloPixelHit pixel;
  if (!mySensorUnderTest->findPixel(d.predicted, pixel, d.inPixel)) return d;
  d.predictedPixel = pixel;
  if (isNearEdgePixel(pixel)) {
    d.reason = TeloSkipReason::kNearEdge;
    return d;
  }
  if (isNearMaskedPixel(pixel)) {
    d.reason = TeloSkipReason::kMasked;
    return d;
  }

  d.reason = TeloSkipReason::kCounted;
  const bool matched = hits.underTestHit && isWithinMatchRadius(d.residual);
  d.crossing = matched ? TeloCrossing::kConfirmed : TeloCrossing::kMissed;
  return d;
}

bool TeloEfficiencyMeasurement::isNearEdgePixel(const TeloPixelHit& pixel) const {
  return mySensorUnderTest->type().isBuiltIn()
             ? isNearEdge(pixel, myCuts.edgePixels, teloPixelMatrix::kBuiltInPixelMatrix)
             : isNearEdge(pixel, myCuts.edgePixels, mySensorUnderTest->type().layout());
}

bool TeloEfficiencyMeasurement::isNearMaskedPixel(const TeloPixelHit& pixel) const {
  return !myNearMasked.empty() &&
         myNearMasked[static_cast<std::size_t>(pixel.first) * TeloSensor::kRows +
                      static_cast<std::size_t>(pixel.second)];
}

// The accidental rate is sampled in the crossing of the track itself, so
// that it sees that crossing's noise and other particles: around the
// prediction moved by five match radii (1 mm by default), the disk of one
// match radius lies four radii from the track's own hit, beyond the
// particle's cluster (tens of um) and its resolution, so what it finds is
// there by chance. The four directions (+x, -x, +y, -y) average the beam's
// density gradient out to first order, so the rate is that at the
// prediction itself; their disks lie at least 5 sqrt(2) radii apart and do
// not overlap, so for hits independent of each other the probes are
// independent trials. Hits of other crossings would miss the occupancy of
// the track's own crossing, which grows with its particles.
std::vector<TeloPoint> TeloEfficiencyMeasurement::accidentalProbes(
    const TeloTrackDecision& d) const {
  std::vector<TeloPoint> probes;
  if (d.crossing == TeloCrossing::kNotCounted) return probes;
  const double offset = kAccidentalOffsetRadii * myCuts.matchRadius;
  const TeloPoint moves[4] = {{offset, 0.0}, {-offset, 0.0}, {0.0, offset}, {0.0, -offset}};
  for (const TeloPoint& move : moves) {
    const TeloPoint probe(d.predicted.first + move.first, d.predicted.second + move.second);
    TeloPixelHit pixel;
    TeloPoint inPixel;
    if (!mySensorUnderTest->findPixel(probe, pixel, inPixel)) continue;
    if (isNearEdgePixel(pixel) || isNearMaskedPixel(pixel)) continue;
    probes.push_back(probe);
  }
  return probes;
}

TeloAccidentalSamples TeloEfficiencyMeasurement::sampleAccidentals(
    const TeloTrackDecision& d, const std::vector<TeloPoint>& hits) const {
  TeloAccidentalSamples samples;
  for (const TeloPoint& probe : accidentalProbes(d)) {
    ++samples.probes;
    for (const TeloPoint& hit : hits)
      if (isWithinMatchRadius(TeloPoint(probe.first - hit.first, probe.second - hit.second))) {
        ++samples.found;
        break;
      }
  }
  return samples;
}

void TeloEfficiencyMeasurement::registerWithSensor(const TeloTrackDecision& d) const {
  registerWithSensor(d, *mySensorUnderTest);
}

void TeloEfficiencyMeasurement::registerWithSensor(const TeloTrackDecision& d, TeloSensor& sensor) {
  if (d.crossing == TeloCrossing::kConfirmed)
    sensor.registerTrackConfirm(d.threshold, d.measuredPixel, d.bx, d.residual);
  else if (d.crossing == TeloCrossing::kMissed)
    sensor.registerTrackMiss(d.threshold, d.predicted, d.bx);
}

TeloEfficiencyResults TeloEfficiencyMeasurement::measure(
    const std::vector<TeloTrack*>& tracks) const {
  TeloEfficiencyResults results = emptyResults();
  for (const TeloTrack* track : tracks) {
    if (!track) continue;
    const TeloTrackDecision d = decide(*track);
    results.add(d);
    registerWithSensor(d);
  }
  return results;
}

TeloEfficiencyResults TeloEfficiencyMeasurement::emptyResults() const {
  return TeloEfficiencyResults(mySensorUnderTest->id(), myCuts.confidenceLevel,
                               mySensorUnderTest->type());
}
