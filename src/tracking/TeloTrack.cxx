#include "TeloTrack.h"

#include <TMath.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "Operators.h"
#include "TeloException.h"
#include "ToString.h"
#include "tracking/TeloStraightLine.h"
#include "tracking/TeloTrackFit.h"

namespace {

// A sensor turned by at least this angle (rad) shows its pixels counted back
// from the far corner of the matrix, as the physicist sees them.
constexpr double kMirrorPhi = 1.5;
const TeloPixelHit kMirrorCorner(TeloSensor::kColumns, TeloSensor::kRows);

// An anchor of the line that predicts an outermost sensor must lie closer
// than this to it: downstream of the left end, upstream of the right end.
constexpr double kLeftAnchorReachMm = 255.0;
constexpr double kRightAnchorReachMm = 256.0;

const char* const kConstructorSignature =
    "TeloTrack::TeloTrack(unsigned int, std::map<TeloSensor*, std::pair<int, int> >, "
    "TeloSensor*, unsigned int)";
const char* const kSetHitsSignature =
    "void TeloTrack::setHits(std::map<TeloSensor*, std::pair<int, int> >)";
const char* const kSimpleResidualSignature =
    "std::pair<double, double> TeloTrack::simpleResidual(TeloSensor*) const";

bool isPixelInRange(const TeloPixelHit& c) {
  return c.first >= 0 && c.first < TeloSensor::kColumns && c.second >= 0 &&
         c.second < TeloSensor::kRows;
}

// Every hit must name a sensor and a pixel of its matrix, so that every later
// conversion of the track succeeds.
void requireValidHits(const TeloHitMap& hits, const char* operation) {
  for (const auto& hit : hits) {
    if (!hit.first) throw TeloException(std::string(operation) + ": hit map holds a null sensor.");
    if (!isPixelInRange(hit.second))
      throw TeloException(std::string(operation) + ": pixel " + toString(hit.second) +
                          " of sensor id " + toString(hit.first->id()) +
                          " is outside the 168 x 168 pixel matrix.");
  }
}

// A hit sensor with its z (mm), as read once per operation.
struct Plane {
  TeloSensor* sensor = nullptr;
  double z = 0;
  const TeloPlanePoint* point = nullptr;  // its point, when read from the points
};

// The hit sensors with the smallest and the largest z; a tie goes to the
// sensor met first in key order. Both null for a track without hits.
struct EndSensors {
  Plane left;
  Plane right;
};

// A hit sensor and its z, from the hit map or from the points of the hits.
Plane planeOf(const TeloHitMap::value_type& hit) {
  return Plane{hit.first, hit.first->zPosition()};
}
Plane planeOf(const TeloPlanePoint& point) { return Plane{point.sensor, point.z, &point}; }

// Planes: the hit map, or points that are exactly those of the hits, in key
// order.
template <typename Planes>
EndSensors endSensors(const Planes& planes) {
  EndSensors ends;
  for (const auto& item : planes) {
    const Plane plane = planeOf(item);
    if (!ends.left.sensor || plane.z < ends.left.z) ends.left = plane;
    if (!ends.right.sensor || plane.z > ends.right.z) ends.right = plane;
  }
  return ends;
}

// The two sensors that anchor the line predicting any sensor of a track: the
// outermost sensors, except that an outermost sensor is predicted from its
// nearest inner neighbour (closer than the reach of its end) and the
// opposite end.
struct Anchors {
  EndSensors ends;
  Plane nextToLeft;   // nearest other hit sensor downstream of the left end
  Plane nextToRight;  // nearest other hit sensor upstream of the right end
  std::size_t hitCount = 0;

  const Plane& leftOf(const TeloSensor* s) const {
    return s == ends.left.sensor ? nextToLeft : ends.left;
  }
  const Plane& rightOf(const TeloSensor* s) const {
    return s == ends.right.sensor ? nextToRight : ends.right;
  }
  bool exist(const TeloSensor* s) const { return leftOf(s).sensor && rightOf(s).sensor; }
};

// Equal distances keep the neighbour met first in key order. Planes as for
// endSensors.
template <typename Planes>
Anchors anchorsOf(const Planes& planes) {
  Anchors anchors;
  anchors.ends = endSensors(planes);
  anchors.hitCount = planes.size();
  const Plane& left = anchors.ends.left;
  const Plane& right = anchors.ends.right;
  if (!left.sensor) return anchors;
  double leftSeparation = kLeftAnchorReachMm;
  double rightSeparation = kRightAnchorReachMm;
  for (const auto& item : planes) {
    const Plane plane = planeOf(item);
    if (plane.sensor != left.sensor && plane.z - left.z < leftSeparation) {
      leftSeparation = plane.z - left.z;
      anchors.nextToLeft = plane;
    }
    if (plane.sensor != right.sensor && right.z - plane.z < rightSeparation) {
      rightSeparation = right.z - plane.z;
      anchors.nextToRight = plane;
    }
  }
  return anchors;
}

// The anchors of the hit sensors of a track with these points and hits. The
// points hold every hit sensor, so when they are as many as the hits they
// are the hits' own and serve instead of the map.
Anchors anchorsOf(const TeloTrackPoints& points, const TeloHitMap& hits) {
  return points.size() == hits.size() ? anchorsOf(points) : anchorsOf(hits);
}

// The simple-residual failure for a sensor that has no line to be predicted
// from, naming the reason.
TeloException missingAnchorError(const Anchors& anchors, const TeloSensor* s) {
  std::string reason;
  if (anchors.hitCount < 2)
    reason = "the track has fewer than two hit sensors";
  else if (!anchors.leftOf(s).sensor)
    reason = "no other hit sensor lies less than 255 mm downstream of it";
  else
    reason = "no other hit sensor lies less than 256 mm upstream of it";
  return TeloException(std::string(kSimpleResidualSignature) +
                       ": No anchor sensors for sensor id " + toString(s->id()) + ": " + reason +
                       "!\n");
}

void requireAnchors(const Anchors& anchors, const TeloSensor* s) {
  if (!anchors.exist(s)) throw missingAnchorError(anchors, s);
}

const TeloPoint& pointOf(const TeloTrackPoints& points, const Plane& plane) {
  if (plane.point) return plane.point->point;
  const TeloPlanePoint* entry = points.find(plane.sensor);
  assert(entry);  // anchors are hit sensors, and every hit sensor has a point
  return entry->point;
}

// Point on the line through the anchors of the sensor of measured at its z,
// minus its measured point.
std::pair<double, double> residualOf(const TeloTrackPoints& points, const Anchors& anchors,
                                     const TeloPlanePoint& measured) {
  const TeloSensor* s = measured.sensor;
  requireAnchors(anchors, s);
  const Plane& left = anchors.leftOf(s);
  const Plane& right = anchors.rightOf(s);
  const TeloPoint& l = pointOf(points, left);
  const TeloPoint& r = pointOf(points, right);
  const double zscale = (measured.z - left.z) / (right.z - left.z);
  const TeloPoint prediction(l.first + (r.first - l.first) * zscale,
                             l.second + (r.second - l.second) * zscale);
  return prediction - measured.point;
}

// Sums of the least-squares fit over the global points, for both planes.
telo_line::Sums fitSums(const TeloTrackPoints& points) {
  telo_line::Sums sums;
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
  return telo_line::lineOf(fitSums(points), dimension, static_cast<double>(hitCount));
}

// The x line and the y line through the global points, from one walk.
struct Lines {
  std::pair<double, double> x;
  std::pair<double, double> y;
};

Lines bothLines(const TeloTrackPoints& points, std::size_t hitCount) {
  const telo_line::Sums sums = fitSums(points);
  const double n = static_cast<double>(hitCount);
  return Lines{telo_line::lineOf(sums, 0, n), telo_line::lineOf(sums, 1, n)};
}

std::pair<double, double> predictionAt(const Lines& lines, double z) {
  return std::pair<double, double>(telo_line::valueAt(lines.x, z), telo_line::valueAt(lines.y, z));
}

double chiSquareOf(const TeloTrackPoints& points, const std::pair<double, double>& line,
                   unsigned int dimension, double error) {
  const double errorSq = error * error;
  double chi2 = 0;
  for (const TeloPlanePoint& p : points)
    chi2 += telo_line::squaredPull(telo_line::coordinate(p.point, dimension), line, p.z, errorSq);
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

struct CoordinateSums {
  double sum = 0;
  double sumSq = 0;
};

CoordinateSums coordinateSums(const TeloTrackPoints& points, unsigned int dimension) {
  CoordinateSums sums;
  for (const TeloPlanePoint& p : points) {
    const double v = telo_line::coordinate(p.point, dimension);
    sums.sum += v;
    sums.sumSq += v * v;
  }
  return sums;
}

double meanOf(const TeloTrackPoints& points, unsigned int dimension) {
  return coordinateSums(points, dimension).sum / static_cast<double>(points.size());
}

// Population standard deviation (divides by N).
double spreadOf(const TeloTrackPoints& points, unsigned int dimension) {
  const CoordinateSums sums = coordinateSums(points, dimension);
  const double n = static_cast<double>(points.size());
  return std::sqrt(sums.sumSq / n - sums.sum * sums.sum / (n * n));
}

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

void writeSensor(std::ostream& s, const TeloSensor* sensor) {
  if (sensor)
    s << *sensor;
  else
    s << "none";
}

// The pixel as shown to the physicist: a sensor turned upside down counts
// its columns and rows back from the far corner (a NaN angle counts as
// turned).
TeloPixelHit shownPixel(const TeloSensor& sensor, const TeloPixelHit& pixel) {
  if (sensor.phi() < kMirrorPhi) return pixel;
  return kMirrorCorner - pixel;
}

void writeHitLines(std::ostream& s, const TeloHitMap& hits, const TeloGlobalHitMap& global) {
  for (const auto& hit : hits) {
    const TeloPixelHit shown = shownPixel(*hit.first, hit.second);
    const auto point = global.find(hit.first);
    assert(point != global.end());
    s << *hit.first << "\t: " << hit.second << "\t--> [" << shown << "], " << point->second << "\n";
  }
}

// True when every sensor hit in before is hit in after.
bool keepsEverySensor(const TeloHitMap& before, const TeloHitMap& after) {
  return std::includes(after.begin(), after.end(), before.begin(), before.end(),
                       [](const TeloHitMap::value_type& a, const TeloHitMap::value_type& b) {
                         return std::less<TeloSensor*>()(a.first, b.first);
                       });
}

}  // namespace

// ---------------------------------------------------------------------------
// The flat reading of the global points

TeloTrackPoints::TeloTrackPoints(const TeloTrack& track) : myPoints(myInline) {
  if (!track.myGlobalHits.empty()) {
    const TeloGlobalHitMap& global = track.getGlobalHits();
    reserve(global.size());
    for (const auto& entry : global)
      add(TeloPlanePoint{entry.first, entry.first->zPosition(), entry.second});
    return;
  }
  // Without stored points the map would be refilled from the hits alone.
  reserve(track.myHits.size());
  for (const auto& hit : track.myHits) {
    TeloPlanePoint p{hit.first, hit.first->zPosition(), TeloPoint(0, 0)};
    hit.first->convertHitToPhysical(hit.second, p.point);
    add(p);
  }
  track.myGlobalHitsUnstored = !track.myHits.empty();
}

TeloTrackPoints::TeloTrackPoints(const TeloTrackPoints& source, const TeloHitMap& hits,
                                 const TeloSensor* leftOut)
    : myPoints(myInline) {
  reserve(hits.size());
  const TeloPlanePoint* from = source.begin();
  for (const auto& hit : hits) {
    if (hit.first == leftOut) continue;
    // The source holds a point for every hit sensor, in the same order.
    while (from->sensor != hit.first) ++from;
    assert(from < source.end());
    add(*from);
  }
}

void TeloTrackPoints::reserve(std::size_t count) {
  if (count <= kInlinePoints) return;
  myOverflow.resize(count);
  myPoints = myOverflow.data();
}

const TeloPlanePoint* TeloTrackPoints::find(const TeloSensor* s) const {
  const TeloPlanePoint* at =
      std::lower_bound(begin(), end(), s, [](const TeloPlanePoint& p, const TeloSensor* key) {
        return std::less<const TeloSensor*>()(p.sensor, key);
      });
  return at != end() && at->sensor == s ? at : nullptr;
}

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
// The track

TeloTrack::TeloTrack()
    : myT(0),
      myFourthThresh(0),
      myFourthSensor(nullptr),
      myTrackError(0, 0),
      myPixelPitch(0),
      myGlobalHitsGeneration(0),
      myGlobalHitsUnstored(false),
      myToldSensorsResids(false),
      myToldSensorsHits(false) {}

TeloTrack::TeloTrack(unsigned int bx, TeloHitMap hits, TeloSensor* fourthSensor,
                     unsigned int fourthThreshold)
    : myT(bx),
      myFourthThresh(fourthThreshold),
      myFourthSensor(fourthSensor),
      myTrackError(0.1, 0.1),
      myPixelPitch(0.05),
      myGlobalHitsGeneration(0),
      myGlobalHitsUnstored(false),
      myToldSensorsResids(false),
      myToldSensorsHits(false) {
  requireValidHits(hits, kConstructorSignature);
  myHits = std::move(hits);
}

TeloTrack::~TeloTrack() = default;

unsigned int TeloTrack::timeStamp() const { return myT; }

const TeloHitMap& TeloTrack::getHits() const { return myHits; }

// The refresh of the points is left to the next read while no points are
// stored, unless sensors leave the hits after a read: the map keeps their
// points, so those are stored first.
void TeloTrack::setHits(TeloHitMap hits) {
  requireValidHits(hits, kSetHitsSignature);
  if (myGlobalHits.empty() && myGlobalHitsUnstored && !keepsEverySensor(myHits, hits))
    getGlobalHits();
  myHits = std::move(hits);
  myGlobalHitsGeneration = 0;
  if (myGlobalHits.empty())
    myGlobalHitsUnstored = !myHits.empty();
  else
    getGlobalHits();
}

// Every read gives the points of the sensors' geometry at that moment; a
// refill is skipped only when it would write the same values again. Both
// maps are ordered alike, so one merge walk finds each hit's slot; existing
// slots are overwritten in place, and entries of sensors no longer hit are
// stepped over and kept.
const TeloGlobalHitMap& TeloTrack::getGlobalHits() const {
  const std::uint64_t generation = TeloSensor::geometryGeneration();
  if (generation == myGlobalHitsGeneration) return myGlobalHits;
  const auto before = myGlobalHits.key_comp();
  auto slot = myGlobalHits.begin();
  for (const auto& hit : myHits) {
    while (slot != myGlobalHits.end() && before(slot->first, hit.first)) ++slot;
    if (slot == myGlobalHits.end() || before(hit.first, slot->first))
      slot = myGlobalHits.emplace_hint(slot, hit.first, TeloPoint(0, 0));
    hit.first->convertHitToPhysical(hit.second, slot->second);
    ++slot;
  }
  myGlobalHitsGeneration = generation;
  myGlobalHitsUnstored = false;
  return myGlobalHits;
}

void TeloTrack::eraseGlobalHits() {
  myGlobalHits.clear();
  myGlobalHitsGeneration = 0;
  myGlobalHitsUnstored = false;
}

TeloSensor* TeloTrack::fourthSensor() const { return myFourthSensor; }

unsigned int TeloTrack::fourthSensorThresh() const { return myFourthThresh; }

void TeloTrack::setFourthSensorThresh(const unsigned int& fourthThresh) {
  myFourthThresh = fourthThresh;
}

double TeloTrack::pixelPitch() const { return myPixelPitch; }

void TeloTrack::setPixelPitch(const double& pitch) { myPixelPitch = pitch; }

std::pair<double, double> TeloTrack::trackError() const { return myTrackError; }

void TeloTrack::setTrackError(const std::pair<double, double>& error) { myTrackError = error; }

TeloSensor* TeloTrack::missingSensor(const std::vector<TeloSensor*>& sensors) const {
  for (TeloSensor* sensor : sensors)
    if (myHits.find(sensor) == myHits.end()) return sensor;
  return nullptr;
}

double TeloTrack::meanX() const { return meanOf(TeloTrackPoints(*this), 0); }

double TeloTrack::meanY() const { return meanOf(TeloTrackPoints(*this), 1); }

double TeloTrack::sigmaX() const { return spreadOf(TeloTrackPoints(*this), 0); }

double TeloTrack::sigmaY() const { return spreadOf(TeloTrackPoints(*this), 1); }

TeloSensor* TeloTrack::leftExtrapPoint(const TeloSensor* s) const {
  return anchorsOf(myHits).leftOf(s).sensor;
}

TeloSensor* TeloTrack::rightExtrapPoint(const TeloSensor* s) const {
  return anchorsOf(myHits).rightOf(s).sensor;
}

TeloSensor* TeloTrack::leftSensor() const { return endSensors(myHits).left.sensor; }

TeloSensor* TeloTrack::rightSensor() const { return endSensors(myHits).right.sensor; }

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

std::pair<double, double> TeloTrack::simpleResidual(const TeloSensor* s) const {
  const TeloTrackPoints points(*this);
  const TeloPlanePoint* measured = points.find(s);
  if (!measured)
    throw TeloException(std::string(kSimpleResidualSignature) + ": Sensor doesn't exist!\n");
  return residualOf(points, anchorsOf(points, myHits), *measured);
}

TeloResidualMap TeloTrack::allResiduals() const {
  const TeloTrackPoints points(*this);
  const Anchors anchors = anchorsOf(points, myHits);
  TeloResidualMap residuals;
  for (const TeloPlanePoint& p : points)
    residuals.emplace_hint(residuals.end(), p.sensor, residualOf(points, anchors, p));
  return residuals;
}

void TeloTrack::allResiduals(TeloResidualList& residuals) const {
  residuals.clear();
  const TeloTrackPoints points(*this);
  const Anchors anchors = anchorsOf(points, myHits);
  for (const TeloPlanePoint& p : points) requireAnchors(anchors, p.sensor);
  for (const TeloPlanePoint& p : points)
    residuals.emplace_back(p.sensor, residualOf(points, anchors, p));
}

// Every sensor's anchors are checked before the first sensor is told, so a
// track that cannot report leaves every sensor as it was.
void tellSensorsOfResiduals(TeloTrack& track, const TeloTrackPoints& points) {
  if (track.myToldSensorsResids) return;
  const Anchors anchors = anchorsOf(points, track.myHits);
  for (const TeloPlanePoint& p : points) requireAnchors(anchors, p.sensor);
  for (const TeloPlanePoint& p : points) p.sensor->setResidual(residualOf(points, anchors, p));
  track.myToldSensorsResids = true;
}

void TeloTrack::tellSensorsOfResiduals() {
  if (!myToldSensorsResids) ::tellSensorsOfResiduals(*this, TeloTrackPoints(*this));
}

void TeloTrack::tellSensorsOfResiduals(const TeloSensor* requiredLeft,
                                       const TeloSensor* requiredRight) {
  if (spans(requiredLeft, requiredRight)) tellSensorsOfResiduals();
}

void TeloTrack::tellSensorsOfHits() {
  std::cout << "void TeloTrack::tellSensorsOfHits()"
            << ":\t Not yet implemented!\n";
}

void TeloTrack::make3HitTrack(TeloTrack& mt) const {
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
  telo_line::Sums others = fitSums(points);
  const double n = static_cast<double>(points.size()) - 1;
  others.remove(measured->z, measured->point.first, measured->point.second);
  // The other sensors' z must spread: at least two of them, at distinct z.
  if (!others.definesLine())
    throw TeloException(std::string(operation) + ": No line through the other hits of sensor id " +
                        toString(s->id()) + ": they do not lie at two distinct z positions!\n");
  const Lines lines{telo_line::lineOf(others, 0, n), telo_line::lineOf(others, 1, n)};
  return predictionAt(lines, measured->z) - measured->point;
}

bool TeloTrack::residualsReported() const { return myToldSensorsResids; }

bool TeloTrack::spans(const TeloSensor* left, const TeloSensor* right) const {
  const EndSensors ends = endSensors(myHits);
  return ends.left.sensor == left && ends.right.sensor == right;
}

bool TeloTrack::hasResidualAnchors() const {
  if (myHits.empty()) return false;
  const Anchors anchors = anchorsOf(myHits);
  for (const auto& hit : myHits)
    if (!anchors.exist(hit.first)) return false;
  return true;
}

std::ostream& TeloTrack::printCoords(std::ostream& s) const {
  writeHitLines(s, myHits, getGlobalHits());
  return s;
}

std::ostream& operator<<(std::ostream& s, const TeloTrack& mt) {
  const TeloSensor* fourth = mt.fourthSensor();
  const TeloTrackPoints points(mt);
  const double meanY = meanOf(points, 1);
  const double meanX = meanOf(points, 0);
  const unsigned int bx = mt.timeStamp();
  s << "Track at BX = " << bx << ", meanX: " << meanX << ", meanY: " << meanY << ", fourth sens: ";
  writeSensor(s, fourth);
  return s;
}

// Each line's values are computed before the line is started, so a failing
// computation leaves only complete lines behind.
std::ostream& diagnose(std::ostream& s, const TeloTrack& mt) {
  s.precision(3);
  s.setf(std::ios::fixed, std::ios::floatfield);
  s.width(3);
  s << "Track at BX:\t" << mt.timeStamp() << ", hit pattern:\n";

  writeHitLines(s, mt.myHits, mt.getGlobalHits());

  const TeloTrackFit fit = mt.fit();
  s << "\t\tchi2X:\t" << fit.chiSqX << "\t chi2Y:\t" << fit.chiSqY << "\tp:\t" << fit.x << "\tq:\t"
    << fit.y << "\n";
  s << "\t\tchi2ProbX:\t" << fit.chiSqProbX << "\t chi2ProbY:\t" << fit.chiSqProbY << "\n";
  s << "\t\ttheta:\t" << fit.theta << "\tmeanX:\t" << fit.meanX << "\tmeanY:\t" << fit.meanY
    << "\n";

  const EndSensors ends = endSensors(mt.myHits);
  s << "\t\tleftSensor:\t";
  writeSensor(s, ends.left.sensor);
  s << "\trightSensor:\t";
  writeSensor(s, ends.right.sensor);
  s << "\n";
  return s;
}
