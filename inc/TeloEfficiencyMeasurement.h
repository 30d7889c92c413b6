#ifndef TELO_EFFICIENCY_MEASUREMENT_H
#define TELO_EFFICIENCY_MEASUREMENT_H

#include <limits>
#include <vector>

#include "TeloSensor.h"
#include "TeloSkipReasons.h"  // TeloSkipReason and the reasons' names
#include "TeloStoredTrack.h"

class TeloTrack;
class TeloEfficiencyResults;

// The cuts of an efficiency measurement; the defaults are those of
// telo analyse.
struct TeloEfficiencyCuts {
  // Default match radius, mm; also the track finding's default search window
  // of the sensor under test, so a track takes no hit that would not confirm it.
  static constexpr double kDefaultMatchRadiusMm = 0.2;
  // Largest distance (mm) of the hit of the sensor under test from the
  // predicted point for the crossing to be confirmed.
  double matchRadius = kDefaultMatchRadiusMm;
  // Crossings predicted closer than this many pixels to an edge of a region
  // or of the central band are not counted (the prediction may be off by the
  // misalignment); at most kMaxEdgePixels.
  unsigned int edgePixels = 2;
  // Smallest chi-square probability of the telescope line, in x and in y
  // alike, 0-1; 0 means no cut.
  double minProb = 0.0;
  // Largest slope of the telescope line against the beam axis,
  // sqrt((dx/dz)^2 + (dy/dz)^2), in mrad; infinity means no cut.
  double maxSlopeMrad = std::numeric_limits<double>::infinity();
  // Confidence level of the Clopper-Pearson intervals, 0-1 exclusive (one
  // Gaussian standard deviation by default).
  double confidenceLevel = 0.682689492137086;
  // Per-hit (x, y) error in the global frame, mm, for the chi-square of the
  // telescope line.
  TeloPoint trackError{0.1, 0.1};

  static constexpr unsigned int kMaxEdgePixels = 20;
};

// Which fields of a decision to compute: all, or what counting the
// crossings needs, which is all but the telescope line's chi-square
// probabilities and slope (left NaN); the probabilities cost twice the rest
// of the decision together. The cuts on them apply alike either way.
enum class TeloDecisionFields { kAll, kForCounting };

// What a track tells about the sensor under test.
enum class TeloCrossing { kConfirmed, kMissed, kNotCounted };

// The decision on one track.
struct TeloTrackDecision {
  TeloCrossing crossing = TeloCrossing::kNotCounted;
  TeloSkipReason reason = TeloSkipReason::kTelescopeIncomplete;
  // Global point (mm) where the telescope line crosses the sensor under
  // test; NaN without a line.
  TeloPoint predicted{std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::quiet_NaN()};
  // Its pixel; (-1, -1) when it lies on no pixel.
  TeloPixelHit predictedPixel{-1, -1};
  // Position of the prediction relative to that pixel's centre in the
  // sensor's local frame (mm, each within half a pitch); NaN without pixel.
  TeloPoint inPixel{std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::quiet_NaN()};
  // The sensor under test has a hit on the track, at this pixel.
  bool hasHit = false;
  TeloPixelHit measuredPixel{-1, -1};
  // Predicted minus measured point (mm) of that hit; NaN without a hit or
  // without a line.
  TeloPoint residual{std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::quiet_NaN()};
  // Threshold of the sensor under test: the track's fourth-sensor threshold
  // when the sensor under test is its fourth sensor, otherwise 0 (the track
  // holds no threshold of another sensor).
  unsigned int threshold = 0;
  unsigned int bx = 0;
  // The telescope line's chi-square probabilities (x, y) and slope (mrad);
  // NaN without a line.
  double chiSqProbX = std::numeric_limits<double>::quiet_NaN();
  double chiSqProbY = std::numeric_limits<double>::quiet_NaN();
  double slopeMrad = std::numeric_limits<double>::quiet_NaN();

  // The pixel whose variant the crossing counts for, as the sensor's own
  // bookkeeping sees it: the hit's pixel for a confirm, the predicted pixel
  // for a miss.
  TeloPixelHit countedPixel() const {
    return crossing == TeloCrossing::kConfirmed ? measuredPixel : predictedPixel;
  }
};

// The accidental samples of one counted crossing: of the points around its
// prediction that were probed, how many have a hit of the sensor under test
// within the match radius.
struct TeloAccidentalSamples {
  unsigned int probes = 0;
  unsigned int found = 0;
};

// The confirm-or-miss measurement of one sensor under test. The telescope is
// every other sensor given: a track with a hit on each of them defines a
// least-squares line (x-z and y-z, unweighted, as the track fit) that
// predicts where the sensor under test was crossed. The track is counted
// when the line passes the chi-square and slope cuts and the prediction
// lies on a pixel at least edgePixels from the edges and neither on nor next
// to (its 8 neighbours) a masked pixel of the sensor under test; it is
// confirmed when the sensor under test has a hit within the match radius of
// the prediction, and missed otherwise. A hit is its measured point: the
// position of its cluster where the track (TeloTrack::localPositions) or the
// entry (clusterX, clusterY) holds one, its pixel's centre otherwise; the match
// is the distance from the prediction to the sensor under test's one hit,
// so a track confirms once at most. Hits on sensors not given are ignored.
//
// The decisions are const, and safe to take from several threads at once on
// one measurement while no one changes the sensors' geometry; handing them
// to the sensor's bookkeeping is not.
class TeloEfficiencyMeasurement {
 public:
  // sensors: the run's sensors (the telescope in this order, and the sensor
  // under test); throws TeloException for a null sensor, two sensors of one
  // id, a sensor under test id that is not among them, a telescope of fewer
  // than two sensors or without two different z, a tilted telescope sensor,
  // or a bad cut. A tilted sensor under test is predicted where the line
  // crosses its plane.
  TeloEfficiencyMeasurement(std::vector<TeloSensor*> sensors, unsigned int sensorUnderTestId,
                            TeloEfficiencyCuts cuts = TeloEfficiencyCuts());
  virtual ~TeloEfficiencyMeasurement();

  // Throws TeloException, naming the cut and its value, for cuts that the
  // constructor refuses.
  static void requireValid(const TeloEfficiencyCuts& cuts);

  // Takes pixels (column, row) of the sensor under test as masked (added to
  // those masked before): a crossing predicted on one of them or on one of
  // its 8 neighbours is not counted (TeloSkipReason::kMasked). Throws
  // TeloException, masking nothing, for a pixel outside 0-167. Not safe
  // while decisions are taken.
  void maskPixels(const std::vector<TeloPixelHit>& pixels);
  // The masked pixels, in the order given.
  const std::vector<TeloPixelHit>& maskedPixels() const;

  // The cuts in use.
  const TeloEfficiencyCuts& cuts() const;
  // The sensor under test.
  TeloSensor& sensorUnderTest() const;
  // The telescope sensors, in the order given.
  const std::vector<TeloSensor*>& telescope() const;

  // The decision on track, whose hits are on the measurement's sensors,
  // with the fields asked for.
  TeloTrackDecision decide(const TeloTrack& track,
                           TeloDecisionFields fields = TeloDecisionFields::kAll) const;
  // The same decision, bit for bit, from a track file entry's stored values
  // (hits on ids not among the sensors are ignored; of two hits on one
  // sensor the later counts, as in the import), without building any
  // object; throws TeloException for a pixel outside 0-167 or null arrays
  // with hits.
  TeloTrackDecision decide(const TeloStoredTrack& entry,
                           TeloDecisionFields fields = TeloDecisionFields::kAll) const;

  // Hands a counted decision to the sensor under test's bookkeeping:
  // registerTrackConfirm with the hit's pixel and the residual, or
  // registerTrackMiss at the predicted point; nothing for one not counted.
  void registerWithSensor(const TeloTrackDecision& decision) const;
  // The same onto another sensor, one that sums the crossings of several
  // runs of the sensor under test (with its geometry).
  static void registerWithSensor(const TeloTrackDecision& decision, TeloSensor& sensor);
  // Decides every track, hands each decision to the sensor under test and
  // returns their counts.
  TeloEfficiencyResults measure(const std::vector<TeloTrack*>& tracks) const;
  // Results without decisions, for the sensor under test and the cuts'
  // confidence level.
  TeloEfficiencyResults emptyResults() const;

  // Distance, in match radii, by which a prediction is moved to sample the
  // accidental rate.
  static constexpr double kAccidentalOffsetRadii = 5.0;
  // The points at which a counted decision samples the accidental rate: its
  // prediction moved by kAccidentalOffsetRadii match radii along +x, -x, +y
  // and -y of the global frame, each kept only where a prediction would be
  // counted (on a pixel, not near an edge, not on or next to a masked
  // pixel); none for a decision not counted.
  std::vector<TeloPoint> accidentalProbes(const TeloTrackDecision& decision) const;
  // Samples the accidental rate around a decision: its probes, and those of
  // them with one of hits (global points, mm, of the sensor under test's
  // hits in the decision's bunch crossing) within the match radius.
  TeloAccidentalSamples sampleAccidentals(const TeloTrackDecision& decision,
                                          const std::vector<TeloPoint>& hits) const;

 private:
  struct Hits;  // the pixels of one track on the measurement's sensors
  TeloTrackDecision decideFrom(const Hits& hits, TeloDecisionFields fields) const;
  // Whether a line of these chi-squares (x, y) passes the chi-square cut;
  // the probabilities are computed only where the chi-squares lie too near
  // the cut's own chi-square to tell without them.
  bool passesChiSquareCut(double chiSqX, double chiSqY) const;
  // Whether a residual (mm) lies within the match radius.
  bool isWithinMatchRadius(const TeloPoint& residual) const;
  // Whether pixel lies within the edge cut of the sensor under test.
  bool isNearEdgePixel(const TeloPixelHit& pixel) const;
  // Whether pixel is, or lies next to, a masked pixel.
  bool isNearMaskedPixel(const TeloPixelHit& pixel) const;
  // Whether a line of these slopes (dx/dz, dy/dz) passes the slope cut.
  bool passesSlopeCut(double slopeX, double slopeY) const;

  std::vector<TeloSensor*> myTelescope;
  TeloSensor* mySensorUnderTest;
  TeloEfficiencyCuts myCuts;
  std::vector<unsigned int> myTelescopeIds;
  std::vector<TeloPixelHit> myMaskedPixels;
  // Per pixel (column * rows + row), 1 when it or a neighbour is masked;
  // empty while none is.
  std::vector<unsigned char> myNearMasked;
  // Chi-squares of the telescope line's degrees of freedom that surely pass
  // (at most myChiSqSurelyPassing) and surely fail (at least
  // myChiSqSurelyFailing) the chi-square cut; between them, and for every
  // chi-square when no such bounds were found, the probability decides.
  double myMatchRadiusSq = 0.0;  // mm^2
  double myMaxSlopeSq = 0.0;     // (dx/dz)^2 + (dy/dz)^2 of the slope cut
  double myChiSqSurelyPassing = -1.0;
  double myChiSqSurelyFailing = std::numeric_limits<double>::infinity();
};

#endif
