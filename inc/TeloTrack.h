#ifndef TELO_TRACK_H
#define TELO_TRACK_H

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "TeloSensor.h"

class TeloTrackPoints;  // the library's own flat reading of a track's points

// Pixel hit of every sensor that saw the track, ordered by sensor address.
using TeloHitMap = std::map<TeloSensor*, TeloPixelHit>;
// Global point (mm) of every hit, with the keys of the hit map.
using TeloGlobalHitMap = std::map<TeloSensor*, TeloPoint>;
// Measured point (mm, the sensor's local frame) of a hit, where it is not
// its pixel's centre (a cluster's position), by sensor.
using TeloLocalPointMap = std::map<TeloSensor*, TeloPoint>;
// The shape of the cluster a hit was measured with: its pixels and the
// columns and rows it spans (a pixel hit of its own is one pixel).
struct TeloClusterShape {
  unsigned int size = 1;
  unsigned int columns = 1;
  unsigned int rows = 1;
};
bool operator==(const TeloClusterShape& a, const TeloClusterShape& b);
// The cluster shape of a hit where it is not a single pixel, by sensor.
using TeloClusterShapeMap = std::map<TeloSensor*, TeloClusterShape>;
// Residual (predicted - measured, mm) of every hit sensor.
using TeloResidualMap = std::map<TeloSensor*, std::pair<double, double>>;
// The same as a list in key order, for a caller that reuses one list.
using TeloResidualList = std::vector<std::pair<TeloSensor*, std::pair<double, double>>>;

// Every fit result of a track, as its single operations give them.
struct TeloTrackFit {
  std::pair<double, double> x;  // fitParameters(0): (intercept mm, slope) of the x-z line
  std::pair<double, double> y;  // fitParameters(1): (intercept mm, slope) of the y-z line
  double chiSqX;                // chiSq(0)
  double chiSqY;                // chiSq(1)
  double chiSqProbX;            // chiSqProb(0)
  double chiSqProbY;            // chiSqProb(1)
  double theta;                 // theta(), rad
  double meanX;                 // meanX(), mm
  double meanY;                 // meanY(), mm
};

// The fit of the sub-track of a track less its fourth hit, and that hit's
// residual from it, as make3HitTrack into a blank track, getFourthHitResidual
// and the sub-track's single operations give them.
struct TeloFourthHitFit {
  std::pair<double, double> residual;  // getFourthHitResidual: prediction minus the hit, mm
  std::pair<double, double> x;         // the sub-track's fitParameters(0)
  std::pair<double, double> y;         // the sub-track's fitParameters(1)
  double chiSqX;                       // its chiSq(0)
  double chiSqY;                       // its chiSq(1)
  double chiSqProbX;                   // its chiSqProb(0)
  double chiSqProbY;                   // its chiSqProb(1)
};

// One track candidate: its bunch crossing, the pixel each sensor hit, the
// sensor under test ("fourth sensor") with its threshold, and a straight
// line fitted through the global points in the x-z and y-z planes.
//
// The global points are derived from the hits through the sensors'
// current geometry on every read, so a track follows later changes of a
// sensor's z, angle or alignment. Reads refill the global-hit map, so a
// track must not be used from two threads at once, even through const
// operations. Dimension codes of the fit: 0 = x, 1 = y.
class TeloTrack {
 public:
  // Blank track: bx 0, no hits, no fourth sensor, track error (0, 0),
  // pixel pitch 0; the target of make3HitTrack.
  TeloTrack();
  // Track at bunch crossing bx with the given hits; fourthSensor may be
  // null. Track error (0.1, 0.1) mm, pixel pitch 0.05 mm. Throws
  // TeloException for a null sensor or a pixel outside 0-167 in hits.
  TeloTrack(unsigned int bx, TeloHitMap hits, TeloSensor* fourthSensor,
            unsigned int fourthThreshold);

  virtual ~TeloTrack();

  TeloTrack(const TeloTrack&) = delete;
  TeloTrack& operator=(const TeloTrack&) = delete;

  // Bunch crossing of the track.
  unsigned int timeStamp() const;
  // The hit map.
  const TeloHitMap& getHits() const;
  // Replaces the hit map and refreshes the global points (stale entries of
  // sensors no longer hit stay until eraseGlobalHits), keeping the measured
  // local point of every sensor whose pixel stays the same; throws
  // TeloException and changes nothing for a null sensor or a pixel
  // outside 0-167.
  void setHits(TeloHitMap hits);
  // Global points (mm) of the hits, recomputed from the sensors now: of the
  // measured local point where one is set, of the pixel's centre otherwise.
  const TeloGlobalHitMap& getGlobalHits() const;
  // Takes local (mm, in s's local frame) as the measured point of the hit on
  // s in place of its pixel's centre, as a cluster's position; the global
  // point, the fit and the residuals follow it. Throws TeloException,
  // changing nothing, when s has no hit or the point is not finite.
  void setLocalPosition(TeloSensor* s, TeloPoint local);
  // A copy of the measured local points set (empty for a track of pixel
  // centres). A sensor's point is dropped when setHits changes or removes
  // its hit.
  TeloLocalPointMap localPositions() const;
  // The measured local point of the hit on s, if one is set; false (local
  // untouched) otherwise.
  bool localPositionOf(const TeloSensor* s, TeloPoint& local) const;
  // Takes shape as that of the cluster the hit on s was measured with (its
  // position error follows from it). Throws TeloException, changing nothing,
  // when s has no hit, a count is 0, or the pixels do not fit the span
  // (size below the wider of columns and rows, or above their product).
  void setClusterShape(TeloSensor* s, TeloClusterShape shape);
  // A copy of the cluster shapes set (empty for a track of single pixels); a
  // sensor's shape is dropped with its measured point.
  TeloClusterShapeMap clusterShapes() const;
  // The cluster shape of the hit on s: one pixel where none is set.
  TeloClusterShape clusterShapeOf(TeloSensor* s) const;
  // Both of the hit on s from one look-up: localPositionOf's answer and
  // point, and clusterShapeOf's shape into shape.
  bool measuredHitOf(const TeloSensor* s, TeloPoint& local, TeloClusterShape& shape) const;
  // Empties the global-hit map.
  void eraseGlobalHits();
  // The sensor under test, or null.
  TeloSensor* fourthSensor() const;
  // Threshold of the sensor under test for this track.
  unsigned int fourthSensorThresh() const;
  // Sets the threshold of the sensor under test.
  void setFourthSensorThresh(const unsigned int& fourthThresh);
  // Pixel pitch, mm (stored only).
  double pixelPitch() const;
  // Sets the pixel pitch, mm.
  void setPixelPitch(const double& pitch);
  // Measurement error per hit (x, y), mm, used by the chi-square.
  std::pair<double, double> trackError() const;
  // Sets the measurement error per hit (x, y), mm.
  void setTrackError(const std::pair<double, double>& error);
  // First sensor of sensors without a hit in this track, or null.
  TeloSensor* missingSensor(const std::vector<TeloSensor*>& sensors) const;
  // Mean global x of the points, mm (NaN without hits).
  double meanX() const;
  // Mean global y of the points, mm (NaN without hits).
  double meanY() const;
  // Population spread of global x, mm.
  double sigmaX() const;
  // Population spread of global y, mm.
  double sigmaY() const;
  // Sensor anchoring the left end of the line that predicts s, or null.
  TeloSensor* leftExtrapPoint(const TeloSensor* s) const;
  // Sensor anchoring the right end of the line that predicts s, or null.
  TeloSensor* rightExtrapPoint(const TeloSensor* s) const;

  // Least-squares line (intercept mm, slope) in plane dimension; throws the
  // int 0 for a dimension other than 0 or 1 on a track with hits.
  std::pair<double, double> fitParameters(const unsigned int& dimension) const;
  // Global (x, y) of the fitted lines at z = zpos (mm).
  std::pair<double, double> findXYPrediction(const double& zpos) const;
  // Chi-square of the fit in plane dimension with the track error.
  double chiSq(const unsigned int& dimension) const;
  // TMath::Prob of that chi-square with (points - 2) degrees of freedom.
  double chiSqProb(const unsigned int& dimension) const;
  // Angle between the fitted line and the z axis, rad.
  double theta() const;
  // All of the above from one reading of the points: the values of the
  // single operations, bit for bit, at the cost of about one of them
  // (plus the probabilities).
  TeloTrackFit fit() const;

  // Residual (mm) of the hit on s from the line through two other hit
  // sensors; throws TeloException when s has no hit or no anchor sensors.
  std::pair<double, double> simpleResidual(const TeloSensor* s) const;
  // Simple residual of every hit sensor; throws as simpleResidual.
  TeloResidualMap allResiduals() const;
  // The same residuals into residuals (replacing what it held), in key
  // order: a list reused over many tracks allocates nothing. Throws as
  // simpleResidual, leaving residuals empty.
  void allResiduals(TeloResidualList& residuals) const;
  // Reports every hit sensor's simple residual to it, once per track;
  // throws as simpleResidual.
  void tellSensorsOfResiduals();
  // The same, only when the track's outermost sensors are exactly
  // requiredLeft and requiredRight.
  void tellSensorsOfResiduals(const TeloSensor* requiredLeft, const TeloSensor* requiredRight);
  // Not yet implemented; says so on standard output.
  void tellSensorsOfHits();
  // Fills the blank track mt with this track less the fourth sensor's hit
  // (a three-hit track is copied whole) and this track's settings.
  void make3HitTrack(TeloTrack& mt) const;
  // Prediction of threeHitTrack at the fourth sensor minus its measured
  // point (mm), into answer; returns 0, or 1 (answer untouched) for a
  // track of three points. Throws std::out_of_range when the fourth sensor
  // has no hit.
  unsigned int getFourthHitResidual(const TeloTrack& threeHitTrack,
                                    std::pair<double, double>& answer) const;
  // The sub-track's fit and the fourth hit's residual from one reading of
  // the points, bit for bit the values of make3HitTrack into a blank track,
  // getFourthHitResidual and the sub-track's fit operations, without
  // building the sub-track; throws TeloException unless the fourth sensor is
  // hit and the track has at least four hits.
  TeloFourthHitFit fourthHitFit() const;

  // Residual (predicted - measured, mm) of the hit on s from the
  // least-squares lines through the other hit sensors, its own hit left
  // out; throws TeloException when s has no hit or the other hits do not lie
  // at two distinct z positions.
  std::pair<double, double> unbiasedResidual(const TeloSensor* s) const;

  // True once the residuals were reported to the sensors.
  bool residualsReported() const;
  // True when the track's outermost sensors are exactly left and right.
  bool spans(const TeloSensor* left, const TeloSensor* right) const;
  // True when every hit sensor has two anchor sensors, so that
  // simpleResidual succeeds for each.
  bool hasResidualAnchors() const;

  // Writes one line per hit: sensor, pixel, shown pixel, global point.
  std::ostream& printCoords(std::ostream& s) const;

 private:
  // Global point (mm) of the hit pixel on s: of its measured local point
  // when one is set, of the pixel's centre otherwise.
  void globalPointOf(TeloSensor* s, const TeloPixelHit& pixel, TeloPoint& point) const;
  // Hit sensor with the smallest z, or null; ties go to the first in order.
  TeloSensor* leftSensor() const;
  // Hit sensor with the largest z, or null; ties go to the first in order.
  TeloSensor* rightSensor() const;

  friend std::ostream& diagnose(std::ostream& s, const TeloTrack& mt);
  friend class TeloTrackPoints;  // the library's flat reading of the global points
  // The report of residuals from points already read (the export's).
  friend void tellSensorsOfResiduals(TeloTrack& track, const TeloTrackPoints& points);

  unsigned int myT;
  unsigned int myFourthThresh;
  TeloSensor* myFourthSensor;
  TeloHitMap myHits;
  mutable TeloGlobalHitMap myGlobalHits;
  // A hit's measured local point and cluster shape, where either is set.
  struct MeasuredHit {
    TeloSensor* sensor;
    TeloPoint local;
    TeloClusterShape shape;
    bool hasLocal;
    bool hasShape;
  };
  // The entry of s, or null.
  const MeasuredHit* measuredOf(const TeloSensor* s) const;
  // The entry of s, made when there is none.
  MeasuredHit& measuredEntryOf(TeloSensor* s);
  // Measured hits in the order set, a few per track; null for a track of
  // pixel centres, which stays as small as one without them.
  std::unique_ptr<std::vector<MeasuredHit>> myMeasured;
  std::pair<double, double> myTrackError;
  double myPixelPitch;
  // Sensor geometry generation of the last refill of the global points, 0
  // when they must be refilled (hits changed or points erased). Every
  // sensor's construction counts, so no refill ever records 0. (A count of
  // geometry changes does not reach 2^61; beyond it every read refills.)
  mutable std::uint64_t myGlobalHitsGeneration : 61;
  // The computations read the global points without storing them while the
  // map is empty: then true once such a read has happened, that is, once the
  // map holds, as far as the track's operations can tell, the points of the
  // current hits.
  mutable bool myGlobalHitsUnstored : 1;
  bool myToldSensorsResids : 1;
  bool myToldSensorsHits : 1;
};

// Writes "Track at BX = <bx>, meanX: <x>, meanY: <y>, fourth sens: <sensor>"
// ("none" without a fourth sensor); no newline.
std::ostream& operator<<(std::ostream& s, const TeloTrack& mt);

// Writes a full report of the track and its fit; leaves s at precision 3,
// fixed notation.
std::ostream& diagnose(std::ostream& s, const TeloTrack& mt);

#endif
