#include "TeloTrack.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <utility>

#include "Operators.h"
#include "TeloException.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"
#include "tracking/TeloStraightLine.h"
#include "tracking/TeloTrackFit.h"

// The track as a record: its hits, their global points, the simple
// residuals and the text output. The line fits, their chi-squares and
// probabilities and the sub-tracks are in TeloTrackFit.cxx.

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

using teloPixelMatrix::isPixelInRange;

// Every hit must name a sensor and a pixel of its matrix, so that every later
// conversion of the track succeeds.
void requireValidHits(const TeloHitMap& hits, const char* operation) {
  for (const auto& hit : hits) {
    if (!hit.first) throw TeloException(std::string(operation) + ": hit map holds a null sensor.");
    const teloPixelMatrix::TeloPixelMatrix& matrix = hit.first->type().layout();
    if (!isPixelInRange(hit.second, matrix))
      throw TeloException(std::string(operation) + ": pixel " + toString(hit.second) +
                          " of sensor id " + toString(hit.first->id()) +
                          teloPixelMatrix::outsideMatrixText(matrix));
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

struct CoordinateSums {
  double sum = 0;
  double sumSq = 0;
};

CoordinateSums coordinateSums(const TeloTrackPoints& points, unsigned int dimension) {
  CoordinateSums sums;
  for (const TeloPlanePoint& p : points) {
    const double v = teloStraightLine::coordinate(p.point, dimension);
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
    sortByPlane();
    return;
  }
  // Without stored points the map would be refilled from the hits alone.
  reserve(track.myHits.size());
  for (const auto& hit : track.myHits) {
    TeloPlanePoint p{hit.first, hit.first->zPosition(), TeloPoint(0, 0)};
    track.globalPointOf(hit.first, hit.second, p.point);
    add(p);
  }
  sortByPlane();
  track.myGlobalHitsUnstored = !track.myHits.empty();
}

TeloTrackPoints::TeloTrackPoints(const TeloTrackPoints& source, const TeloHitMap& hits,
                                 const TeloSensor* leftOut)
    : myPoints(myInline) {
  reserve(hits.size());
  // The source holds a point for every hit sensor, in plane order.
  for (const TeloPlanePoint& p : source)
    if (p.sensor != leftOut && hits.count(p.sensor) == 1) add(p);
}

void TeloTrackPoints::sortByPlane() {
  // Insertion sort: a track has a handful of points.
  for (std::size_t i = 1; i < mySize; ++i)
    for (std::size_t j = i; j > 0 && comesBefore(myPoints[j], myPoints[j - 1]); --j)
      std::swap(myPoints[j], myPoints[j - 1]);
}

bool TeloTrackPoints::comesBefore(const TeloPlanePoint& a, const TeloPlanePoint& b) {
  if (a.z != b.z) return a.z < b.z;
  return a.sensor->id() < b.sensor->id();
}

void TeloTrackPoints::reserve(std::size_t count) {
  if (count <= kInlinePoints) return;
  myOverflow.resize(count);
  myPoints = myOverflow.data();
}

const TeloPlanePoint* TeloTrackPoints::find(const TeloSensor* s) const {
  const TeloPlanePoint* at =
      std::find_if(begin(), end(), [s](const TeloPlanePoint& p) { return p.sensor == s; });
  return at != end() ? at : nullptr;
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
      myPixelPitch(TeloSensor::kPitchMm),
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
  if (myMeasured) {
    // The measured hits of sensors whose pixel the new hits remove or change
    // are dropped.
    std::vector<MeasuredHit>& measured = *myMeasured;
    measured.erase(std::remove_if(measured.begin(), measured.end(),
                                  [&](const MeasuredHit& m) {
                                    const auto hit = hits.find(m.sensor);
                                    return hit == hits.end() || hit->second != myHits.at(m.sensor);
                                  }),
                   measured.end());
  }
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
    globalPointOf(hit.first, hit.second, slot->second);
    ++slot;
  }
  myGlobalHitsGeneration = generation;
  myGlobalHitsUnstored = false;
  return myGlobalHits;
}

void TeloTrack::globalPointOf(TeloSensor* s, const TeloPixelHit& pixel, TeloPoint& point) const {
  if (myMeasured) {
    const MeasuredHit* measured = measuredOf(s);
    if (measured && measured->hasLocal) {
      s->convertLocalToPhysical(measured->local, point);
      return;
    }
  }
  s->convertHitToPhysical(pixel, point);
}

void TeloTrack::setLocalPosition(TeloSensor* s, TeloPoint local) {
  if (myHits.find(s) == myHits.end())
    throw TeloException("TeloTrack::setLocalPosition: the sensor has no hit in this track.");
  if (!std::isfinite(local.first) || !std::isfinite(local.second))
    throw TeloException("TeloTrack::setLocalPosition: the local point " + toString(local) +
                        " is not finite.");
  MeasuredHit& measured = measuredEntryOf(s);
  measured.local = local;
  measured.hasLocal = true;
  myGlobalHitsGeneration = 0;
  if (!myGlobalHits.empty()) getGlobalHits();
}

TeloLocalPointMap TeloTrack::localPositions() const {
  TeloLocalPointMap positions;
  if (myMeasured)
    for (const MeasuredHit& m : *myMeasured)
      if (m.hasLocal) positions.emplace(m.sensor, m.local);
  return positions;
}

bool TeloTrack::localPositionOf(const TeloSensor* s, TeloPoint& local) const {
  const MeasuredHit* measured = measuredOf(s);
  if (!measured || !measured->hasLocal) return false;
  local = measured->local;
  return true;
}

const TeloTrack::MeasuredHit* TeloTrack::measuredOf(const TeloSensor* s) const {
  if (myMeasured)
    for (const MeasuredHit& m : *myMeasured)
      if (m.sensor == s) return &m;
  return nullptr;
}

TeloTrack::MeasuredHit& TeloTrack::measuredEntryOf(TeloSensor* s) {
  if (!myMeasured) {
    myMeasured = std::make_unique<std::vector<MeasuredHit>>();
    myMeasured->reserve(myHits.size());
  }
  for (MeasuredHit& m : *myMeasured)
    if (m.sensor == s) return m;
  myMeasured->push_back(MeasuredHit{s, TeloPoint(0, 0), TeloClusterShape(), false, false});
  return myMeasured->back();
}

void TeloTrack::setClusterShape(TeloSensor* s, TeloClusterShape shape) {
  if (myHits.find(s) == myHits.end())
    throw TeloException("TeloTrack::setClusterShape: the sensor has no hit in this track.");
  const unsigned long long span =
      static_cast<unsigned long long>(shape.columns) * static_cast<unsigned long long>(shape.rows);
  if (shape.size == 0 || shape.columns == 0 || shape.rows == 0 ||
      shape.size < std::max(shape.columns, shape.rows) || shape.size > span)
    throw TeloException("TeloTrack::setClusterShape: " + std::to_string(shape.size) +
                        " pixels cannot span " + std::to_string(shape.columns) + " columns and " +
                        std::to_string(shape.rows) + " rows.");
  MeasuredHit& measured = measuredEntryOf(s);
  measured.shape = shape;
  measured.hasShape = true;
}

TeloClusterShapeMap TeloTrack::clusterShapes() const {
  TeloClusterShapeMap shapes;
  if (myMeasured)
    for (const MeasuredHit& m : *myMeasured)
      if (m.hasShape) shapes.emplace(m.sensor, m.shape);
  return shapes;
}

TeloClusterShape TeloTrack::clusterShapeOf(TeloSensor* s) const {
  const MeasuredHit* measured = measuredOf(s);
  return measured && measured->hasShape ? measured->shape : TeloClusterShape();
}

bool TeloTrack::measuredHitOf(const TeloSensor* s, TeloPoint& local,
                              TeloClusterShape& shape) const {
  const MeasuredHit* measured = measuredOf(s);
  shape = measured && measured->hasShape ? measured->shape : TeloClusterShape();
  if (!measured || !measured->hasLocal) return false;
  local = measured->local;
  return true;
}

bool operator==(const TeloClusterShape& a, const TeloClusterShape& b) {
  return a.size == b.size && a.columns == b.columns && a.rows == b.rows;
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
