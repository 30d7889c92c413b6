#include "TeloTrack.h"

#include <TMath.h>

#include <cassert>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "Operators.h"
#include "TeloException.h"
#include "ToString.h"
#include "tracking/TeloStraightLine.h"
#include "tracking/TeloTrackFit.h"

// The track's fit mathematics: the least-squares lines through its global
// points, their chi-squares and probabilities, the line's angle, the
// unbiased residual and the sub-track without the fourth sensor. The track
// record itself is in TeloTrack.cxx.

namespace {

// Sums of the least-squares fit over the global points, for both planes.
teloStraightLine::Sums fitSums(const TeloTrackPoints& points) {
  teloStraightLine::Sums sums;
  for (const TeloPlanePoint& p : points) sums.add(p.z, p.point.first, p.point.second);
  return sums;
}

// The least-squares line of plane dimension through the global points. Only
// planes 0 (x) and 1 (y) exist: another one is an error as soon as there is
// a point to fit; without points every sum is zero, whatever the plane.
std::pair<double, double> fittedLine(const TeloTrackPoints& points, unsigned int dimension,
                                     std::size_t hitCount) {
  if (dimension > 1) {
    if (!points.empty()) throw 0;
    dimension = 1;
  }
  return teloStraightLine::lineOf(fitSums(points), dimension, static_cast<double>(hitCount));
}

// The x line and the y line through the global points, from one walk.
struct Lines {
  std::pair<double, double> x;
  std::pair<double, double> y;
};

Lines bothLines(const TeloTrackPoints& points, std::size_t hitCount) {
  const teloStraightLine::Sums sums = fitSums(points);
  const double n = static_cast<double>(hitCount);
  return Lines{teloStraightLine::lineOf(sums, 0, n), teloStraightLine::lineOf(sums, 1, n)};
}

std::pair<double, double> predictionAt(const Lines& lines, double z) {
  return std::pair<double, double>(teloStraightLine::valueAt(lines.x, z),
                                   teloStraightLine::valueAt(lines.y, z));
}

double chiSquareOf(const TeloTrackPoints& points, const std::pair<double, double>& line,
                   unsigned int dimension, double error) {
  const double errorSq = error * error;
  double chi2 = 0;
  for (const TeloPlanePoint& p : points)
    chi2 += teloStraightLine::squaredPull(teloStraightLine::coordinate(p.point, dimension), line,
                                          p.z, errorSq);
  return chi2;
}

double trackErrorOf(const std::pair<double, double>& trackError, unsigned int dimension) {
  return dimension == 0 ? trackError.first : trackError.second;
}

// The chi-square of the line of plane dimension fitted through points.
double fittedChiSquare(const TeloTrackPoints& points, unsigned int dimension, std::size_t hitCount,
                       const std::pair<double, double>& trackError) {
  return chiSquareOf(points, fittedLine(points, dimension, hitCount), dimension,
                     trackErrorOf(trackError, dimension));
}

// Chi-square probability with one degree of freedom per point beyond two;
// fewer points give zero or negative degrees of freedom, passed on as such.
double probabilityOf(double chi2, std::size_t pointCount) {
  return TMath::Prob(chi2, static_cast<int>(pointCount) - 2);
}

double thetaOf(double p1, double q1) { return std::acos(1 / std::sqrt(p1 * p1 + q1 * q1 + 1)); }

// The lines, chi-squares and probabilities from one reading of the global
// points, by the steps of the track's own operations.
template <typename Fit>
void fitLinesOf(Fit& fit, const TeloTrackPoints& points, std::size_t hitCount,
                const std::pair<double, double>& trackError) {
  const Lines lines = bothLines(points, hitCount);
  fit.x = lines.x;
  fit.y = lines.y;
  fit.chiSqX = chiSquareOf(points, lines.x, 0, trackError.first);
  fit.chiSqY = chiSquareOf(points, lines.y, 1, trackError.second);
  fit.chiSqProbX = probabilityOf(fit.chiSqX, points.size());
  fit.chiSqProbY = probabilityOf(fit.chiSqY, points.size());
}

// Every fit result from one reading of the global points. The means sum
// x and y in one walk, each in the order of meanOf.
TeloTrackFit fitOf(const TeloTrackPoints& points, std::size_t hitCount,
                   const std::pair<double, double>& trackError) {
  TeloTrackFit fit;
  fitLinesOf(fit, points, hitCount, trackError);
  fit.theta = thetaOf(fit.x.second, fit.y.second);
  double sumX = 0, sumY = 0;
  for (const TeloPlanePoint& p : points) {
    sumX += p.point.first;
    sumY += p.point.second;
  }
  const double n = static_cast<double>(points.size());
  fit.meanX = sumX / n;
  fit.meanY = sumY / n;
  return fit;
}

}  // namespace

TeloTrackFit fitTrack(const TeloTrack& track, const TeloTrackPoints& points) {
  return fitOf(points, track.getHits().size(), track.trackError());
}

TeloFourthHitFit fitFourthHit(const TeloTrack& track, const TeloTrackPoints& points) {
  const TeloSensor* fourth = track.fourthSensor();
  const TeloPlanePoint* measured = points.find(fourth);
  assert(measured && track.getHits().count(const_cast<TeloSensor*>(fourth)) == 1);
  // The sub-track's points, as a blank track given its hits would read them.
  const TeloTrackPoints threeHits(points, track.getHits(), fourth);
  TeloFourthHitFit fit;
  fitLinesOf(fit, threeHits, threeHits.size(), track.trackError());
  fit.residual = predictionAt(Lines{fit.x, fit.y}, fourth->zPosition()) - measured->point;
  return fit;
}

// ---------------------------------------------------------------------------
// The track's fits

std::pair<double, double> TeloTrack::fitParameters(const unsigned int& dimension) const {
  return fittedLine(TeloTrackPoints(*this), dimension, myHits.size());
}

std::pair<double, double> TeloTrack::findXYPrediction(const double& zpos) const {
  return predictionAt(bothLines(TeloTrackPoints(*this), myHits.size()), zpos);
}

double TeloTrack::chiSq(const unsigned int& dimension) const {
  return fittedChiSquare(TeloTrackPoints(*this), dimension, myHits.size(), myTrackError);
}

double TeloTrack::chiSqProb(const unsigned int& dimension) const {
  const TeloTrackPoints points(*this);
  return probabilityOf(fittedChiSquare(points, dimension, myHits.size(), myTrackError),
                       points.size());
}

double TeloTrack::theta() const {
  const Lines lines = bothLines(TeloTrackPoints(*this), myHits.size());
  return thetaOf(lines.x.second, lines.y.second);
}

TeloTrackFit TeloTrack::fit() const { return fitTrack(*this, TeloTrackPoints(*this)); }

void TeloTrack::make3HitTrack(TeloTrack& mt) const {
  // The blank track's points are those of this track's hits, measured
  // points included; none is stored before they are in place.
  mt.myMeasured.reset();
  if (myHits.size() == 3) {
    mt.setHits(myHits);
  } else {
    TeloHitMap withoutFourth;
    for (const auto& hit : myHits)
      if (hit.first != myFourthSensor) withoutFourth.emplace_hint(withoutFourth.end(), hit);
    mt.setHits(std::move(withoutFourth));
  }
  mt.setFourthSensorThresh(myFourthThresh);
  mt.setPixelPitch(myPixelPitch);
  mt.setTrackError(myTrackError);
  if (myMeasured) {
    mt.myMeasured = std::make_unique<std::vector<MeasuredHit>>();
    for (const MeasuredHit& m : *myMeasured)
      if (mt.myHits.count(m.sensor)) mt.myMeasured->push_back(m);
    mt.myGlobalHitsGeneration = 0;
    if (!mt.myGlobalHits.empty()) mt.getGlobalHits();
  }
  mt.myT = myT;
  mt.myFourthSensor = myFourthSensor;
  mt.myToldSensorsHits = myToldSensorsHits;
  mt.myToldSensorsResids = myToldSensorsResids;
}

unsigned int TeloTrack::getFourthHitResidual(const TeloTrack& threeHitTrack,
                                             std::pair<double, double>& answer) const {
  const TeloTrackPoints points(*this);
  if (points.size() == 3) return 1;
  const TeloPlanePoint* measured = points.find(myFourthSensor);
  if (!measured)
    throw std::out_of_range(
        "TeloTrack::getFourthHitResidual: the fourth sensor has no point in the track");
  answer = threeHitTrack.findXYPrediction(myFourthSensor->zPosition()) - measured->point;
  return 0;
}

TeloFourthHitFit TeloTrack::fourthHitFit() const {
  const bool fourthHit = myFourthSensor && myHits.count(myFourthSensor) == 1;
  if (!fourthHit || myHits.size() < 4)
    throw TeloException(
        "TeloFourthHitFit TeloTrack::fourthHitFit() const: the track needs a hit of its fourth "
        "sensor and at least four hits, not " +
        toString(myHits.size()) + (fourthHit ? "" : " without a fourth hit") + ".");
  return fitFourthHit(*this, TeloTrackPoints(*this));
}

std::pair<double, double> TeloTrack::unbiasedResidual(const TeloSensor* s) const {
  const char* const operation =
      "std::pair<double, double> TeloTrack::unbiasedResidual(const TeloSensor*) const";
  const TeloTrackPoints points(*this);
  const TeloPlanePoint* measured = points.find(s);
  if (!measured) throw TeloException(std::string(operation) + ": Sensor doesn't exist!\n");
  // The sums of every point less those of the measured one.
  teloStraightLine::Sums others = fitSums(points);
  const double n = static_cast<double>(points.size()) - 1;
  others.remove(measured->z, measured->point.first, measured->point.second);
  // The other sensors' z must spread: at least two of them, at distinct z.
  if (!others.definesLine(n))
    throw TeloException(std::string(operation) + ": No line through the other hits of sensor id " +
                        toString(s->id()) + ": they do not lie at two distinct z positions!\n");
  const Lines lines{teloStraightLine::lineOf(others, 0, n), teloStraightLine::lineOf(others, 1, n)};
  return predictionAt(lines, measured->z) - measured->point;
}
