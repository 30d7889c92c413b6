#ifndef TELO_ALIGNMENT_H
#define TELO_ALIGNMENT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "TeloTelescope.h"

class TeloTrack;

// How an alignment runs.
struct TeloAlignmentSettings {
  // Sensors that keep their described geometry and so pin the frame; empty
  // for the two with the smallest and the largest z.
  std::vector<unsigned int> fixedIds;
  unsigned int maxIterations = 20;  // fine steps at most
  double minProb = 0.01;          // tracks below this chi-square probability (x or y) are left out
  double shiftTolerance = 1e-4;   // mm: a step that moves no sensor farther ends the alignment
  double angleTolerance = 1e-5;   // rad: and turns none by more
  unsigned long minTracks = 100;  // tracks each sensor to align needs in every step
  // Errors (x, y) of a cluster's position in the local frame, mm, by its
  // width (entry k for k + 1 columns in x and k + 1 rows in y, wider ones
  // taking the last), for the sensors whose description gives none; empty
  // for the cluster finder's defaults.
  std::vector<TeloPoint> clusterErrors{};
};

// The errors of cluster positions measured from the residuals, by width:
// entry k for clusters k + 1 columns wide (x) or k + 1 rows high (y), the
// last for every wider one.
struct TeloClusterErrorMeasurement {
  static constexpr std::size_t kWidths = 3;
  // Fewer hits of a width than this leave its error as it was.
  static constexpr unsigned long kMinHits = 50;
  std::array<TeloPoint, kWidths> errors{};                              // (x, y), mm, local frame
  std::array<std::pair<unsigned long, unsigned long>, kWidths> hits{};  // residuals in x and in y
  std::array<std::pair<bool, bool>, kWidths> measured{};                // enough hits in x, in y
};

// One sensor in one step of an alignment.
struct TeloAlignmentStep {
  unsigned int iteration;  // 0 for the coarse step, then 1, 2, ...
  unsigned int sensorId;
  TeloPoint shiftChange;   // mm, added to the sensor's alignment shift by this step
  double angleChange;      // rad, added to its angle
  TeloPoint meanResidual;  // mm, of the tracks used, in the geometry the step started from
  TeloPoint rmsResidual;   // mm, root mean square about zero, likewise
  unsigned long tracks;    // tracks used
};

// The alignment of a telescope from its tracks. For every sensor that is not
// fixed it finds the shift (x, y) and the angle about the beam axis that
// minimise the residuals of its hits against the line through the other
// sensors' hits of the same track (TeloTrack::unbiasedResidual). A hit is
// its cluster's measured point (TeloTrack::localPositions, the pixel's
// centre without one), weighted in every line and sum by its error: its
// cluster's width in columns gives the local x error and its height in rows
// the local y error (the description's clusterErrors, or the settings'),
// turned into global x and y as TeloTelescope::trackError turns the
// resolutions. The weight is the sensor's one-pixel variance over the hit's,
// so one-pixel hits weigh 1 on every sensor (tracks of single pixels are
// fitted unweighted, as the track fit does) and two-pixel hits, measured
// better, weigh more:
//  - a coarse step moves each such sensor by the median of its residuals
//    against the line through the fixed sensors alone, so that large shifts
//    are found before the chi-square is trusted;
//  - each fine step refits every track in the current geometry, leaves out
//    the tracks with a chi-square probability below minProb in x or y (with
//    the track errors of TeloTelescope::trackError), and moves every sensor
//    to align at once by the least-squares solution of the linearised
//    problem: residual (rx, ry) = (dx + dphi * Y', dy - dphi * X'), where
//    (X', Y') is the hit turned into the global orientation before its
//    shift, each residual weighted by the inverse of its variance (the
//    hit's and the other hits' line's at the sensor) relative to that of a
//    one-pixel hit on the same line;
//  - steps end when one moves no sensor by more than the tolerances, or
//    after maxIterations fine steps. Sensors between the fixed ones settle
//    in a few steps; sensors beyond them (the prediction extrapolated) lean
//    on each other more and take more.
// Sensors may be of any described type (a hit without a measured point
// sits at its pixel's centre in its type's matrix) and tilted about x or y:
// a tilted sensor's hit lies at R (x, y, 0) + (shift, z) (TeloSensor), so
// at a z that varies across the plane, and every line is fitted and read at
// that z, where it meets the tilted plane. Its turn dphi moves the hit by
// dphi R (y, -x, 0), which takes the place of (Y', -X') above. The tilts
// and z are not aligned: they keep their described values.
// The tracks are read once, at construction (their hits only: the track's
// sensors keep their geometry); the alignment works on the description.
class TeloAlignment {
 public:
  // Reads the hits of the tracks (tracks with fewer than three hits are of
  // no use and left out) with their measured points and cluster shapes.
  // Throws TeloException for a null track, a track
  // with a hit on a sensor the description lacks, two hits on one id or more
  // than 16 hits, a cluster error that is not positive and finite, a
  // description of more than 64 sensors, a fixed id that is
  // not described or given twice, fewer than two fixed sensors or fixed
  // sensors all at one z, no sensor left to align, a minProb outside [0, 1),
  // a tolerance that is not positive, or fewer than minTracks usable tracks
  // (three hits or more, one on the sensor) on a sensor to align.
  TeloAlignment(const TeloTelescope& start, const std::vector<TeloTrack*>& tracks,
                TeloAlignmentSettings settings);

  virtual ~TeloAlignment();

  // Runs the coarse step and the fine steps; throws TeloException, leaving
  // the geometry as it was, when a step keeps fewer than minTracks tracks on
  // a sensor to align.
  void run();

  // The geometry now: the start until run, the aligned geometry after it
  // (with the start's masks and cluster errors).
  const TeloTelescope& geometry() const;
  // Every step so far, one entry per sensor aligned, in order.
  const std::vector<TeloAlignmentStep>& steps() const;
  // True when the last fine step moved no sensor beyond the tolerances.
  bool converged() const;
  // The fixed sensors' ids, and those of the sensors to align, in
  // description order.
  const std::vector<unsigned int>& fixedIds() const;
  const std::vector<unsigned int>& alignedIds() const;
  // Tracks read (with three hits or more).
  std::size_t trackCount() const;

  // The residuals (predicted - measured, mm) of the hits on sensor id
  // against the line through the other hits of their track, in geometry,
  // of the tracks whose chi-square probabilities in x and y reach minProb
  // (0 keeps every track). Throws TeloException for an id that is not
  // described or a geometry that lacks a sensor of the tracks.
  std::vector<TeloPoint> residuals(const TeloTelescope& geometry, unsigned int id,
                                   double minProb) const;

  // The errors of the cluster positions of the sensors ids (together, in
  // their local frames) in geometry, by width, from the residuals of their
  // hits against the weighted line through the other hits of these sensors
  // on tracks passing minProb. The expected square of a residual is its
  // hit's variance plus the line's, a known sum of the other hits'
  // variances whatever the weights; the sums of the squares of each width's
  // residuals give as many equations as there are widths, solved for the
  // variances. A few passes weight the lines by the variances of the pass
  // before. A width with fewer than kMinHits residuals, or one whose
  // variance comes out below zero, keeps its error. Throws TeloException
  // for an id that is not described.
  TeloClusterErrorMeasurement measureClusterErrors(const TeloTelescope& geometry,
                                                   const std::vector<unsigned int>& ids) const;
  // geometry with measured as the cluster errors of the sensors ids: a
  // table of every width measured, each width measured in x or in y taking
  // the measured error there, the others keeping the sensor's own (or the
  // cluster finder's defaults); masks and other sensors as they were.
  // Throws TeloException for an id that is not described.
  static TeloTelescope withClusterErrors(const TeloTelescope& geometry,
                                         const std::vector<unsigned int>& ids,
                                         const TeloClusterErrorMeasurement& measured);

 private:
  struct Hit {
    std::uint8_t sensor;   // index in the description
    std::uint8_t columns;  // of its cluster, at most 255
    std::uint8_t rows;
    double x, y;  // measured point in the sensor's local frame, mm
  };
  struct Frame;     // the geometry as numbers per sensor index
  struct Sums;      // what a fine step adds up per sensor
  struct TrackFit;  // a track's points and lines in one geometry

  // The geometry of the sensors read, for a cut at minProb (0: none).
  Frame frameOf(const TeloTelescope& geometry, double minProb) const;
  // Points of track k in frame; false when the track fails the frame's cut.
  bool fitTrack(const Frame& frame, std::size_t k, TrackFit& fit) const;
  void coarseStep(std::vector<TeloSensorDescription>& sensors);
  bool fineStep(unsigned int iteration, std::vector<TeloSensorDescription>& sensors);
  void requireTracks(unsigned long count, std::size_t sensor, const char* when) const;

  TeloTelescope myGeometry;
  TeloAlignmentSettings mySettings;
  std::vector<unsigned int> myFixedIds;
  std::vector<unsigned int> myAlignedIds;
  std::vector<bool> myFixed;  // per sensor index
  std::vector<Hit> myHits;    // every track's hits, track after track
  // Squared local cluster errors (x, y) by width, per sensor index, mm^2.
  std::vector<std::vector<TeloPoint>> myErrorsSq;
  std::vector<std::uint32_t> myStart;  // first hit of track k; one past the last at the end
  std::vector<TeloAlignmentStep> mySteps;
  bool myConverged;
};

#endif
