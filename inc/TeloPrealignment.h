#ifndef TELO_PREALIGNMENT_H
#define TELO_PREALIGNMENT_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "TeloClusterFinder.h"
#include "TeloTelescope.h"

class TeloHitTable;

// How a prealignment runs. Lengths are in the global frame.
struct TeloPrealignmentSettings {
  // The sensor that keeps its described geometry and so gives the frame;
  // unset for the one with the smallest z (the first of the two that the
  // alignment keeps fixed by default; the first described of equal ones).
  std::optional<unsigned int> referenceId;
  double searchRange = 1.0;         // mm: the largest shift looked for, in x and in y
  unsigned long minPairs = 100;     // hit pairs a correlation peak needs above its background
  double minSignificance = 5.0;     // peak above background, in standard deviations of the counts
  bool measureRotation = true;      // false: shifts only
  double maxAngleError = 2e-3;      // rad: a rotation measured less precisely is left at zero
  unsigned int maxIterations = 50;  // refining steps at most per sensor and round
  // A step that moves the sensor less than this (or than a fifth of the
  // centre's statistical error) and turns it less than this (or a fifth of
  // the turn's) ends the refining.
  double shiftTolerance = 1e-5;   // mm
  double angleTolerance = 1e-6;   // rad
  std::size_t maxClusters = 200;  // a plane with more clusters in a crossing is left out there
  TeloClusterFinderSettings clustering;  // how each plane's hits form clusters
};

// How a sensor's prealignment came out.
enum class TeloPrealignmentQuality {
  kGood,         // a clear peak: the shift (and the rotation, if measured) holds
  kReference,    // the reference sensor: nothing measured, nothing changed
  kNoHits,       // no cluster in a crossing with one of the reference sensor
  kNoPeak,       // no peak stands out of the combinatorial background
  kTooFewPairs,  // a peak, but with fewer than minPairs pairs above the background
  kBeyondRange,  // the peak lies beyond the search range
};

// "good", "reference", "no hits", "no peak", "too few pairs", "beyond range".
std::string toString(TeloPrealignmentQuality quality);

// One sensor's prealignment.
struct TeloPrealignmentResult {
  unsigned int sensorId;
  // What was found (zero for the reference and without hits); geometry()
  // takes it only when good.
  TeloPoint shift;        // mm, to add to the described alignment shift
  double angle;           // rad, to add to the described angle (0 when not measured)
  TeloPoint shiftError;   // mm, statistical: the peak centre's, and the turn's at the shift point
  double angleError;      // rad, statistical (0 when the rotation is not measured)
  bool rotationMeasured;  // the hits spread widely enough to measure the rotation
  TeloPoint peakWidth;    // mm, root mean square of the peak's pairs, in x and in y
  unsigned long pairs;    // pairs in the peak's final window, background included
  double background;      // of them the expected background (pairs of different particles, noise)
  TeloPrealignmentQuality quality;
};

// The prealignment of a telescope from hit correlations, without tracks:
// the coarse shifts (and rotations about the beam axis) that bring a
// telescope whose sensors sit up to a millimetre from their description
// close enough for the track finding, which then feeds TeloAlignment.
//
// Each plane's hits are grouped into clusters crossing by crossing (runs of
// records with one bx; a pixel twice in a crossing counts once; on its
// type's matrix), masked pixels left out, and placed in the global frame of
// the description: a tilted plane's as the beam sees them (R of TeloSensor
// without z: local x shortened by cos of the tilt about y, y by cos of the
// tilt about x). A turn found is added to the angle, which on a tilted
// plane turns it about its normal: near enough for the refining steps. For
// every sensor but the reference, every pair of one of its clusters with
// one of the reference sensor's in the same crossing gives the difference
// d = (X - X_ref, Y - Y_ref). Pairs of one particle gather in a peak at
// minus the sensor's misalignment, widened by the beam's divergence times
// the distance in z and by the pixels; pairs of different particles and of
// noise spread broadly under it.
//  - A coarse step histograms dx and dy in bins of one pitch (so that the
//    lattice of pixel-centre differences puts one value in every bin) and
//    takes, per direction, the centre of a window of 3, 5, 9 or 17 bins
//    whose count stands out most above the level of its two side bands (a
//    straight background cancels), the centre within the search range.
//  - Refining steps then take the pairs within a window about the peak in
//    both directions at once. Their background is that of pairs of a
//    plane's clusters with the reference's of the next crossing, which
//    share no particle, scaled to the pairs of the ring about the window
//    (out to three times its half-widths); the peak's share f of the window
//    follows. The peak's centre is the window's mean less the background's
//    share, over f, and its tilt the fit of dx = cx - a Y_ref and
//    dy = cy + a X_ref (least squares, each direction weighted by the
//    peak's spread; the background's pairs scatter the sums but do not tilt
//    them): a turn a of the sensor tilts the correlation. The sensor is moved
//    to the fitted centre and turned by a (its new angle phi + a and shift
//    R(a) (shift - c), R as TeloSensor turns), and the step repeats in the
//    new geometry until it moves the sensor by less than a fifth of its
//    statistical errors (or the tolerances, when larger). A first round
//    uses the coarse window; a second, three times the peak's spread (at
//    least 3 pitches).
//  - The rotation is fitted once its statistical error is below
//    maxAngleError (the hits must spread across the sensor: a narrow beam
//    gives no lever); until then it is left at zero and only the shift is
//    fitted, which then places the sensor right where the beam crosses it.
// The errors count every pair of the window, the background's too. A
// peak's width is about the beam's divergence times the distance to the
// reference (0.3 mrad over 600 mm: 0.18 mm); with a few thousand crossings
// its centre is found to a few micrometres and the rotation to 1-2 mrad,
// well within the track finding's road. A peak whose pairs above the
// background stand out by less than minSignificance (or number fewer than
// minPairs), or whose centre ends beyond the search range, is reported and
// not applied.
class TeloPrealignment {
 public:
  // Reads the hits into clusters. Throws TeloException for a search range
  // that is not above zero and finite (or above 100 mm), minPairs of zero, a
  // minSignificance, maxAngleError or tolerance that is not above zero, no
  // iterations, maxClusters of zero, a reference id that is not described,
  // a description of one sensor only, a hit on a sensor the description
  // lacks, bad clustering settings, and when the reference sensor has no
  // clusters at all.
  TeloPrealignment(const TeloTelescope& nominal, const TeloHitTable& hits,
                   TeloPrealignmentSettings settings = TeloPrealignmentSettings());

  virtual ~TeloPrealignment();

  // Measures every sensor but the reference (results are then ready);
  // calling it again changes nothing.
  void run();

  // The reference sensor's id.
  unsigned int referenceId() const;
  // Crossings read, and of them those in which the reference sensor has clusters.
  std::size_t crossings() const;
  std::size_t referenceCrossings() const;
  // One result per sensor, in description order (after run; empty before).
  const std::vector<TeloPrealignmentResult>& results() const;
  // The result of sensor id; throws TeloException for an id that is not
  // described or before run.
  const TeloPrealignmentResult& result(unsigned int id) const;
  // The description with every good result's shift and angle added (the
  // nominal description before run): the geometry to find tracks in and to
  // start TeloAlignment from.
  const TeloTelescope& geometry() const;
  // Gives each sensor the prealigned z, angle and alignment shift of its id
  // (TeloTelescope::applyTo of geometry()); throws TeloException, changing
  // no sensor, when one is null or not described.
  void applyTo(const std::vector<TeloSensor*>& sensors) const;

 private:
  struct Pair;

  // The current geometry of a plane: global point of local (x, y).
  struct Placement {
    double cosPhi, sinPhi, shiftX, shiftY;
    // Of a tilted plane, the tilts' part of R (TeloSensor) seen along the
    // beam: the turned point (X', Y') lies at (tiltXX X' + tiltXY Y', tiltYY Y').
    bool tilted = false;
    double tiltXX = 1, tiltXY = 0, tiltYY = 1;
  };
  // The placement of a described sensor.
  static Placement placementOf(const TeloSensorDescription& sensor);

  TeloPrealignmentResult measure(std::size_t plane) const;
  // The pairs of plane in placement with the reference whose differences
  // lie within (halfX, halfY) of zero: of one crossing, or when mixed, of
  // the plane's clusters of the next crossing with the reference's.
  void collectPairs(std::size_t plane, const Placement& placement, double halfX, double halfY,
                    bool mixed, std::vector<Pair>& pairs) const;
  // Histograms of the differences in x and in y of every pair of plane in
  // placement with the reference in one crossing: bins of one pitch, reach
  // of them on either side of the one centred on zero.
  void countDifferences(std::size_t plane, const Placement& placement, int reach,
                        std::vector<double>& countsX, std::vector<double>& countsY) const;

  TeloTelescope myNominal;
  TeloTelescope myGeometry;
  TeloPrealignmentSettings mySettings;
  std::size_t myReference;  // index in the description
  std::size_t myCrossings;
  std::size_t myReferenceCrossings;
  // Local cluster positions, crossing after crossing, plane after plane:
  // those of crossing c and plane k lie in [myStart[c * n + k], myStart[c * n + k + 1]),
  // n the number of planes (plus one final entry).
  std::vector<TeloPoint> myLocal;
  std::vector<std::size_t> myStart;
  std::vector<TeloPrealignmentResult> myResults;
};

#endif
