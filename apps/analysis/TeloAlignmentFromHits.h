#ifndef TELO_APPS_ALIGNMENT_FROM_HITS_H
#define TELO_APPS_ALIGNMENT_FROM_HITS_H

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TeloPrealignment.h"
#include "TeloTelescope.h"
#include "TeloTrackFinder.h"

class TeloHitTable;
class TeloTrack;

// How an alignment from a hits table runs.
struct TeloAlignmentFromHitsSettings {
  // Telescope planes that pin the frame; empty for the two telescope planes
  // with the smallest and the largest z. The first (in z) is the
  // prealignment's reference and keeps its described geometry; the others
  // keep what the prealignment gives them.
  std::vector<unsigned int> fixedIds;
  unsigned int maxSteps = 10;  // rounds of track finding and alignment at most, per stage
  // The prealignment and the rounds up to the first that settles take the
  // first sampleCrossings bunch crossings only; rounds on every crossing
  // follow until one settles there too (none when the table holds no more).
  std::size_t sampleCrossings = 5000;
  double minProb = 0.01;  // the alignment's chi-square cut once the rotations are found
  // Track finding while the rotations are not yet found: a wide road and
  // slope, no chi-square cut.
  TeloTrackFinderSettings wideCuts = wideFinderCuts();
  // Track finding afterwards (the finder's defaults).
  TeloTrackFinderSettings tightCuts{};
  // A round with wide cuts that turns no plane by more than this (rad) and
  // moves none by more than wideShiftFound (mm) ends the wide rounds.
  double wideAngleFound = 2e-3;
  double wideShiftFound = 2e-2;
  // A round with tight cuts that moves no sensor by more than these ends
  // the rounds of its stage.
  double shiftTolerance = 1e-4;           // mm
  double angleTolerance = 1e-5;           // rad
  bool alignZ = false;                    // also find the z of every plane that is not fixed
  double maxZError = 0.05;                // mm: a z measured less precisely is not applied
  double zTolerance = 1e-3;               // mm (or a fifth of the z's error, when larger)
  unsigned int alignmentIterations = 20;  // fine steps of each round's TeloAlignment at most
  TeloPrealignmentSettings prealignment = widePrealignment();

  // Road 1 mm, slope 50 mrad, no chi-square cut, search window 0.5 mm.
  static TeloTrackFinderSettings wideFinderCuts();
  // The prealignment's defaults with a search range of 3 mm: two sensors a
  // millimetre off in opposite directions lie 2 mm apart.
  static TeloPrealignmentSettings widePrealignment();
};

// One step of an alignment from hits.
struct TeloAlignmentFromHitsStep {
  enum class Kind { kPrealignment, kWideCuts, kTightCuts };
  unsigned int number;  // 0 for the prealignment, then 1, 2, ...
  Kind kind;
  unsigned long long crossings;  // bunch crossings it read
  unsigned long long found;      // tracks found (sensors moved, for the prealignment)
  unsigned long long kept;       // of them the tracks the telescope planes' alignment used
  unsigned long long underTest;  // and those the sensor under test's alignment used
  double largestShift;           // mm, of the sensors it moved, in x or y
  unsigned int shiftSensor;      // the sensor that moved farthest
  double largestTurn;            // rad
  unsigned int turnSensor;       // the sensor that turned most
  double largestZ;               // mm, the largest z change (0 without z alignment)
  bool settled;                  // moved no sensor beyond the tolerances
  // With two sensors under test, each one's id and the tracks its alignment
  // used (underTest is the first's); empty with one.
  std::vector<std::pair<unsigned int, unsigned long long>> underTestTracks{};
};

// A plane's z as measured from the correlation of its residuals with the
// tracks' slopes (dx = -slope dz).
struct TeloZMeasurement {
  unsigned int sensorId;
  double dz;           // mm, found against the geometry it was measured in
  double error;        // mm, statistical
  double slopeSpread;  // rad, root mean square of the slopes about their mean, x and y together
  unsigned long tracks;
  bool applied;  // error within maxZError
};

// The alignment of a telescope from its hits alone, from a description up to
// about a millimetre and 50 mrad off:
//  - the prealignment (TeloPrealignment) shifts and turns every sensor but
//    the first fixed one from the hits' correlations of the sample;
//  - rounds with wide cuts then find the tracks through the telescope planes
//    and align every plane that is not fixed on them with no chi-square cut
//    (TeloAlignment, on the tracks with the sensor under test's hits left
//    out, so that it pulls on none of them), until a round turns no plane by
//    more than wideAngleFound and moves none by more than wideShiftFound;
//  - rounds with tight cuts find the tracks again in the new geometry and
//    align with the chi-square cut minProb, until a round moves no sensor
//    beyond the tolerances (the track set then no longer changes);
//  - in every round, once the telescope planes have moved, each sensor under
//    test is aligned alone from its residuals against the tracks through
//    the telescope planes (all of them fixed, and the other sensor under
//    test's hits left out), with the round's chi-square cut; its hits join
//    the tracks within the wide cuts' search window, and the chi-square cut
//    leaves out those of other particles. A tilted sensor under test (about
//    x or y) is predicted where each line meets its tilted plane, and found
//    in shift (x, y) and angle about the beam axis as an untilted one; its
//    tilts are not aligned, and its z is not either (with alignZ too): they
//    keep their described values. The prealignment places its hits with
//    the tilts, local x shortened by cos(tilt about y) in global x.
// The rounds up to the first that settles read the first sampleCrossings
// crossings; rounds on all of them follow until one settles (the finding is
// the cost: two finds of the whole table when the sample has settled).
// With alignZ, every tight round also measures the z of each plane that is
// not fixed and of each untilted sensor under test (measureZ) and applies it
// where its error lies within maxZError.
class TeloAlignmentFromHits {
 public:
  // Takes the hits (held by reference: they must outlive the alignment) and
  // the description to start from (one or two sensors under test). Throws
  // TeloException for fewer than three telescope planes,
  // a tilted telescope plane, a fixed id that is not a telescope plane or is given
  // twice, fewer than two fixed planes, no plane left to align and bad
  // settings (as TeloPrealignment, TeloTrackFinder and TeloAlignment do).
  TeloAlignmentFromHits(const TeloTelescope& nominal, const TeloHitTable& hits,
                        TeloAlignmentFromHitsSettings settings = TeloAlignmentFromHitsSettings());

  virtual ~TeloAlignmentFromHits();

  // Runs every step, printing each step's line (stepLine) to out when given.
  // Throws TeloException when a step finds too few tracks to align on, or
  // what the prealignment, the finding or the alignment throw; geometry then
  // stays the start.
  void run(std::ostream* out = nullptr);

  // Aligns on tracks already found in the description given (those of a
  // telescope track file, on sensors of that description): the telescope
  // planes that are not fixed on the tracks with every sensor under test's
  // hits left out, then each sensor under test alone against them, as a
  // round does, with minProb and at most alignmentIterations fine steps;
  // no prealignment, finding or z. steps() then holds that one step (kind
  // kTightCuts, crossings 0, found: the tracks given). Throws TeloException
  // as TeloAlignment does; geometry then stays the start.
  void runOnTracks(const std::vector<TeloTrack*>& tracks);

  // The geometry: the start until run, the aligned one after.
  const TeloTelescope& geometry() const;
  // True when the last round of each stage moved no sensor beyond the tolerances.
  bool converged() const;
  const std::vector<TeloAlignmentFromHitsStep>& steps() const;
  // The fixed telescope planes, by z.
  const std::vector<unsigned int>& fixedIds() const;
  // The last z measurement of every sensor measured (with alignZ).
  const std::vector<TeloZMeasurement>& zMeasurements() const;
  // Fixed planes (but the first) whose turn the prealignment could not
  // measure: they keep their described angle, which then twists the frame.
  const std::vector<TeloPrealignmentResult>& unmeasuredFixedTurns() const;

  // The line of a step: "Step 2, tight cuts: 5123 tracks found, 4987 kept,
  // 4012 with the sensor under test, largest shift 1.23 um (sensor 2),
  // largest turn 0.012 mrad (sensor 2)", with " on 20000 of 100000
  // crossings" after the cuts for a round on the sample. With two sensors
  // under test, "4012 with sensor under test 7, 3990 with sensor under
  // test 8" in place of "4012 with the sensor under test".
  static std::string stepLine(const TeloAlignmentFromHitsStep& step, std::size_t crossings);
  // Whether fileName holds a hits table (a name ending in ".csv", or a ROOT
  // file with the tree "teloHits") rather than a track file.
  static bool holdsHitsTable(const std::string& fileName);

 private:
  // The steps of run.
  void runSteps(std::ostream* out);
  // One round of finding in hits and aligning in myGeometry with the given
  // cuts and alignment cut.
  TeloAlignmentFromHitsStep round(TeloAlignmentFromHitsStep::Kind kind, const TeloHitTable& hits,
                                  const TeloTrackFinderSettings& cuts, double minProb);
  // The alignment of a round on the tracks found: the telescope planes,
  // then each sensor under test (with z, on sensors, when withZ); fills the
  // step's counts and gives whether every alignment settled.
  bool alignOn(const std::vector<TeloTrack*>& found, bool withZ,
               const std::vector<TeloSensor*>& sensors, double minProb,
               TeloAlignmentFromHitsStep& step);
  // One alignment of the sensors not in fixed on tracks, from myGeometry;
  // kept: the tracks of its last step (the fewest of its sensors').
  bool align(const std::vector<TeloTrack*>& tracks, std::vector<unsigned int> fixed, double minProb,
             unsigned long long& kept);
  // With alignZ, the z of the sensors ids measured on tracks in myGeometry
  // and applied; false when one moved beyond its tolerance.
  bool alignZ(const std::vector<TeloTrack*>& tracks, const std::vector<TeloSensor*>& sensors,
              const std::vector<unsigned int>& ids, double minProb);
  // z of the sensors ids from the tracks, in the geometry their sensors
  // have: each hit's residual against the line through the track's other
  // hits, regressed on that line's slope in x and y together.
  std::vector<TeloZMeasurement> measureZ(const std::vector<TeloTrack*>& tracks,
                                         const std::vector<unsigned int>& ids,
                                         double minProb) const;
  // The step's largest changes from before to myGeometry.
  void fillChanges(const TeloTelescope& before, TeloAlignmentFromHitsStep& step) const;
  void report(std::ostream* out, const TeloAlignmentFromHitsStep& step);
  // Rounds until one with tight cuts settles, at most maxSteps; true when one did.
  bool stage(std::ostream* out, const TeloHitTable& hits, bool wideFirst);

  TeloTelescope myNominal;
  TeloTelescope myGeometry;
  const TeloHitTable& myHits;
  TeloAlignmentFromHitsSettings mySettings;
  std::vector<unsigned int> myUnderTestIds;
  std::vector<unsigned int> myFixedIds;
  std::vector<unsigned int> myAlignedIds;  // telescope planes that are not fixed
  std::size_t myCrossings = 0;             // of the whole table
  std::vector<TeloAlignmentFromHitsStep> mySteps;
  std::vector<TeloZMeasurement> myZ;
  std::vector<TeloPrealignmentResult> myUnmeasuredTurns;
  bool myConverged = false;
};

#endif
