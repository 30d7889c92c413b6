#ifndef TELO_TRACK_FINDER_H
#define TELO_TRACK_FINDER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "TeloClusterFinder.h"
#include "TeloEfficiencyMeasurement.h"
#include "TeloSensor.h"
#include "TeloTrack.h"

class TeloHitTable;
class TeloPointGrid;
class TeloTelescope;

// Cuts of the track finding. Distances are in the global frame.
struct TeloTrackFinderSettings {
  double roadMm = 0.2;         // largest distance of an inner telescope hit from the line
                               // through the two outermost telescope hits, mm
  double maxSlopeMrad = 10.0;  // largest slope of that line in x and in y, mrad
  double minChiSqProb = 1e-3;  // smallest chi-square probability of the telescope fit, x and y
  // Largest distance of the sensor under test's hit from the telescope track's prediction, mm;
  // by default the analysis's match radius: a wider window lets a track whose particle did not
  // fire take a neighbouring particle's hit, which biases the efficiency low where particles are
  // dense.
  double searchWindowMm = TeloEfficiencyCuts::kDefaultMatchRadiusMm;
  unsigned int crossingWindow = 0;       // neighbouring bunch crossings on each side whose hits
                                         // join a crossing's (bx within this many of its bx)
  unsigned int maxCrossingHits = 4000;   // largest number of hits of one bunch crossing that
                                         // is searched; a busier crossing is skipped
  TeloClusterFinderSettings clustering;  // how each plane's hits form clusters
};

// What one run of the track finding saw and made.
struct TeloTrackFinderSummary {
  unsigned long long crossings = 0;         // bunch crossings (runs of hits with the same bx)
  unsigned long long hits = 0;              // hits read
  unsigned long long candidates = 0;        // telescope combinations within the road, near
                                            // enough to a line for the chi-square cut, fitted
  unsigned long long tracks = 0;            // tracks kept
  unsigned long long fourHitTracks = 0;     // of them with a hit of the (first) sensor under test
  unsigned long long leftOverHits = 0;      // hits on no track
  unsigned long long skippedCrossings = 0;  // crossings with more hits than maxCrossingHits
  unsigned long long skippedHits = 0;       // their hits (among the hits left over)
  // Per sensor under test, in the finder's order (sensorUnderTestIds): the tracks with a hit of
  // it; the first is fourHitTracks.
  std::vector<unsigned long long> underTestHitTracks;
};

// Finds straight tracks in the hits of a run.
//
// Per bunch crossing (with its window), the unused hits of each plane are
// first grouped into clusters, masked pixels left out; each cluster is one
// measurement, at its position, and "hit" below means such a measurement.
// A track keeps a cluster's seed pixel as its pixel hit (where a cluster
// without charges has several pixels equally near its position, the one of
// them nearest the track's line) and, for a cluster
// of several pixels, the cluster's position as the hit's measured local
// point (TeloTrack::setLocalPosition); taking a cluster uses all its hits.
// A one-pixel cluster is its pixel, so such hits give the tracks of pixels.
// With the clustering's eta correction on, find first measures the charge
// sharing from all clusters of the run.
//
// Per bunch crossing, every pair of hits on the two outermost telescope
// planes (every sensor but the sensor under test) whose line has a slope
// within the cut seeds candidates: the line predicts each inner telescope
// plane, and every combination of inner hits within the road around the
// predictions is a candidate. A candidate's three (or more) telescope hits
// are fitted as a TeloTrack with the telescope's track error and kept when
// the chi-square probability passes the cut in x and in y. Candidates are
// then taken best first (smallest sum of the x and y chi-squares; ties in
// the order found), each only when none of its hits belongs to a track
// already taken, so every hit is used at most once. Each track's line then
// predicts the sensor under test, and its nearest unused hit within the
// search window joins the track as its fourth hit; the track's error then
// becomes that of all its sensors. With a crossing window, the hits of
// neighbouring crossings join the search, but a candidate needs a hit of
// the crossing itself, and its track carries that crossing's bx.
//
// A crossing with more hits than maxCrossingHits is not searched, and its
// hits join no neighbour's search either: the combinations of a crossing
// grow with the square of its hits. Each plane's hits are sorted into cells
// by position, so a seed, road or search window looks only at the hits near
// it. A combination whose inner hit lies so far off its seed's line that
// the chi-square of the seed and that hit alone fails the cut is neither
// counted nor fitted, and a busy crossing is searched from the first plane
// through an inner plane to the last, so that the cost per particle stays
// within a few times that of a crossing of one particle up to 1000
// particles per crossing; the tracks are those of trying every seed.
//
// With several sensors under test, every sensor but them is a telescope
// plane, and each sensor under test in turn gives the tracks its hits,
// nearest pairs first within the search window as above. The first of them
// is the tracks' fourth sensor; the hits of the others are in the tracks'
// hit maps as well, so a track's fit (and the sub-track that leaves out the
// fourth hit) includes them.
//
// A sensor under test may be tilted: a track predicts it where its line
// crosses the sensor's plane, and a hit's distance from the prediction is
// measured in the sensor's local frame, along its plane. The telescope
// planes must not be tilted: the candidates' lines are fitted to their hits
// at the planes' z, as the track fits them.
//
// Tracks carry the given sensors, the (first) sensor under test as fourth
// sensor and the threshold of the crossing's hits (0 when the table has
// none). Sensors of another type than the built-in one are clustered on
// their own matrix (their types as at construction).
class TeloTrackFinder {
 public:
  // sensors: the run's sensors with their geometry (the finder holds
  // pointers; they must outlive it); sensorUnderTestId: one of them;
  // telescopeTrackError: per-hit (x, y) error (mm) of a track through the
  // telescope planes alone; fullTrackError: of a track through these and the
  // sensor under test. Throws TeloException for a null or repeated sensor,
  // an unknown sensor under test, fewer than three telescope planes, two
  // telescope planes at one z, a tilted telescope plane, errors that are not
  // positive or cuts that are not positive finite numbers (the probability
  // cut may be 0, and must be below 1), and a hit limit of 0.
  TeloTrackFinder(std::vector<TeloSensor*> sensors, unsigned int sensorUnderTestId,
                  TeloPoint telescopeTrackError, TeloPoint fullTrackError,
                  TeloTrackFinderSettings settings = TeloTrackFinderSettings());
  // The same with several sensors under test (their hits in this order, the
  // first the tracks' fourth sensor); fullTrackError: of a track through the
  // telescope planes and any of them. Throws TeloException as above, and for
  // no sensor under test or one named twice.
  TeloTrackFinder(std::vector<TeloSensor*> sensors, std::vector<unsigned int> sensorUnderTestIds,
                  TeloPoint telescopeTrackError, TeloPoint fullTrackError,
                  TeloTrackFinderSettings settings = TeloTrackFinderSettings());
  // The same with every sensor under test (in description order) and the
  // track errors of a telescope description: TeloTrack::setTrackError of each
  // track is TeloTelescope::trackError of its telescope planes and the
  // sensors under test it has a hit of; the sensors are matched to it by id.
  // Throws TeloException as above, and for a sensor it does not describe.
  TeloTrackFinder(std::vector<TeloSensor*> sensors, const TeloTelescope& telescope,
                  TeloTrackFinderSettings settings = TeloTrackFinderSettings());

  virtual ~TeloTrackFinder();

  TeloTrackFinder(const TeloTrackFinder&) = delete;
  TeloTrackFinder& operator=(const TeloTrackFinder&) = delete;

  // The tracks of every bunch crossing of hits, in crossing order and best
  // first within a crossing, skipping a crossing above the hit limit;
  // progress, when given, is told after each crossing how many of the
  // crossings are done. Throws TeloException,
  // finding nothing, for a hit on a sensor the finder does not know or on a
  // pixel outside its sensor's matrix, and for a telescope plane tilted since.
  std::vector<std::unique_ptr<TeloTrack>> find(
      const TeloHitTable& hits,
      const std::function<void(std::size_t done, std::size_t total)>& progress = nullptr);
  // The same tracks handed over crossing by crossing as found: found gets
  // each crossing's tracks (never none) to take what it keeps, and the
  // summary is complete on return. Throws TeloException as find, or what
  // found throws, which ends the search.
  void findEach(
      const TeloHitTable& hits,
      const std::function<void(std::vector<std::unique_ptr<TeloTrack>>& crossingTracks)>& found,
      const std::function<void(std::size_t done, std::size_t total)>& progress = nullptr);
  // Searches a run handed over in pieces of whole bunch crossings, in the
  // table's order (as TeloHitTableReader reads them), with what findEach
  // finds in the whole table: a piece's crossings join those held back from
  // the pieces before, and each crossing is searched once the crossings of
  // its window after it are known, with the hits of the crossingWindow
  // crossings before it held over (each hit used at most once over the
  // run). The first piece after construction, a findEach or finishPieces
  // starts a run; the eta correction is not measured (the cluster
  // finder's, as set, is used). found, as findEach; progress is told the
  // crossings of the run searched and those handed over so far. Throws
  // TeloException as findEach (a hit counted over the run), or what found
  // throws; the run then ends.
  void findPiece(
      const TeloHitTable& piece,
      const std::function<void(std::vector<std::unique_ptr<TeloTrack>>& crossingTracks)>& found,
      const std::function<void(std::size_t done, std::size_t total)>& progress = nullptr);
  // Searches the crossings held back at the end of a run handed over in
  // pieces and ends it: summary() then holds the counts of the whole run.
  // Throws what found throws.
  void finishPieces(
      const std::function<void(std::vector<std::unique_ptr<TeloTrack>>& crossingTracks)>& found,
      const std::function<void(std::size_t done, std::size_t total)>& progress = nullptr);
  // The finder that forms the clusters, to mask pixels with.
  TeloClusterFinder& clusterFinder();
  // Counts of the last find (of a run in pieces, of the run so far).
  const TeloTrackFinderSummary& summary() const;
  // The cuts.
  const TeloTrackFinderSettings& settings() const;
  // The ids of the sensors under test, the tracks' fourth sensor first.
  const std::vector<unsigned int>& sensorUnderTestIds() const;

 private:
  struct PoolHit;
  struct Candidate;
  struct Crossing;

  void validate() const;
  // Throws TeloException when a hit of table is on an unknown sensor or
  // outside its matrix; firstRow: the row of its first hit in the run.
  void refuseUnknownHits(const TeloHitTable& table, std::size_t firstRow) const;
  // The bunch crossings of table, the skipped ones marked.
  std::vector<Crossing> crossingsOf(const TeloHitTable& table) const;
  // The search of a run in pieces: piece (null at the end) joins the held
  // crossings, which are searched up to those still waiting for their window.
  void searchPieces(
      const TeloHitTable* piece,
      const std::function<void(std::vector<std::unique_ptr<TeloTrack>>& crossingTracks)>& found,
      const std::function<void(std::size_t done, std::size_t total)>& progress);
  // Throws TeloException (from operation) when a telescope plane is tilted.
  void refuseTiltedTelescopePlanes(const char* operation) const;
  // The track error of a track with hits of the sensors under test in the
  // bits of underTestHits (bit k: number k).
  TeloPoint trackErrorFor(std::size_t underTestHits) const;
  // Tracks of crossing number index among crossings, into tracks.
  void findInCrossing(const std::vector<Crossing>& crossings, std::size_t index,
                      const TeloHitTable& table, std::vector<std::unique_ptr<TeloTrack>>& tracks);
  void fillPool(const std::vector<Crossing>& crossings, std::size_t index,
                const TeloHitTable& table);
  void indexPool();
  // The clusters of one plane's rows of the pool into the pool.
  void addClusters(std::size_t slot, const TeloHitTable& table, const Crossing& centre);
  // Marks every hit of a pool entry's cluster used.
  void markUsed(const PoolHit& p);
  // The hits of chosen pool entries as a track's, with their measured points.
  TeloHitMap hitsOf(const std::vector<std::size_t>& chosen) const;
  // The pixel a track with the fitted lines x, y keeps of a pool entry.
  TeloPixelHit keptPixel(const PoolHit& p, const TeloHitTable& table, std::pair<double, double> x,
                         std::pair<double, double> y) const;
  void setMeasuredPoints(const std::vector<std::size_t>& chosen, TeloTrack& track) const;
  void prepareSearch();
  // The candidates of the crossing, fitted, those that pass the cut kept.
  void formCandidates(const Crossing& crossing);
  // Chooses the hits of inner plane number plane and beyond in myChosen,
  // but the one of inner plane number pivot; central: a hit of the crossing
  // itself is among those chosen.
  void extendCandidate(std::size_t plane, bool central, const Crossing& crossing,
                       std::size_t pivot = static_cast<std::size_t>(-1));
  // Whether a point dx, dy (mm) from the road's centre lies outside the road.
  bool outsideRoad(double dx, double dy) const;
  bool clearlyFailsChiSquare(const std::vector<std::size_t>& chosen) const;
  // Fits the candidate of myChosen and keeps it when it passes the cut.
  void fitCandidate(const Crossing& crossing);
  // Whether a telescope chi-square passes the probability cut.
  bool passesChiSquare(double chiSq) const;
  // The fit of fitCandidate from the pool's points, as the track would fit them.
  void fitCandidateFromPoints();
  // The fit of fitCandidate through the track the candidate would make.
  void fitCandidateAsTrack(const Crossing& crossing);
  // Puts the candidates best first, and the tracks' fixed order among equals.
  void sortCandidates();
  // Gives the tracks taken in the crossing their hits of sensor under test number k, nearest
  // pairs of track and unused hit within the search window first (into myTakenDutHit).
  void assignSensorUnderTestHits(std::size_t k);
  // dutHits: per sensor under test, the track's pool hit, or the pool's size for none.
  std::unique_ptr<TeloTrack> makeTrack(const Candidate& c, const Crossing& crossing,
                                       const TeloHitTable& table, const std::size_t* dutHits);

  std::vector<TeloSensor*> mySensors;
  TeloSensor* mySensorUnderTest;
  std::vector<std::size_t> myTelescopePlanes;  // slots of mySensors, by z
  std::size_t mySensorUnderTestSlot;
  std::vector<unsigned int> myUnderTestIds;
  std::vector<std::size_t> myUnderTestSlots;  // slots of mySensors, in the order of the ids
  std::vector<char> myIsUnderTest;            // per slot of mySensors
  // Per set of sensors under test hit (bit k: number k), the track's error; empty: the
  // telescope error without, the full error with any.
  std::vector<TeloPoint> myErrorsByUnderTestHits;
  TeloPoint myTelescopeError;
  TeloPoint myFullError;
  TeloTrackFinderSettings mySettings;
  TeloTrackFinderSummary mySummary;
  double myChiSqLimit;  // largest chi-square of a telescope fit that passes the cut

  // Work space of one crossing, kept between crossings.
  std::vector<PoolHit> myPool;
  std::vector<std::vector<std::size_t>> myPlaneHits;  // pool indices per slot of mySensors
  std::vector<TeloPointGrid> myPlaneGrids;            // the same sorted by position
  std::vector<std::vector<std::size_t>> myNearby;     // pool indices near a point, per depth
  std::vector<Candidate> myCandidates;
  std::vector<bool> myUsed;  // per hit of the table
  TeloClusterFinder myClusterFinder;
  std::vector<std::size_t> myMembers;                 // table rows of the pool's clusters
  std::vector<std::vector<std::size_t>> myPlaneRows;  // unused table rows per slot
  std::vector<TeloClusterPixel> myPixels;             // of one plane's rows
  std::vector<TeloCluster> myClusters;                // of one plane's rows
  std::vector<std::size_t> myClusterOf;               // of each of them
  std::vector<std::size_t> myPixelOrder;              // of the rows by pixel
  std::vector<std::size_t> myFirstRowOf;              // of each row's pixel
  std::vector<std::size_t> myPixelIndexOf;            // in myPixels, of each row
  std::vector<std::size_t> myPixelClusterOf;          // of each of myPixels
  std::vector<std::size_t> myFirstOf;                 // first row's place of each cluster
  std::vector<std::size_t> myNextOf;                  // next free place of each cluster
  std::vector<std::size_t> myInnerPlanes;             // slots of the inner telescope planes, by z
  std::vector<double> myInnerScales;                  // of each: its z's share of the seed's length
  std::vector<double> myPlaneZ;                       // of the telescope planes, by z, mm
  bool myPointsFitInOrder = true;         // the telescope planes still lie in their z order
  std::vector<std::size_t> myChosen;      // pool indices of the candidate being formed
  std::vector<TeloPoint> myChosenPoints;  // their global points
  std::vector<TeloPoint> myInnerReach;    // per inner plane: farthest (x, y) off the seed's
                                          // line of a hit that may pass the cut, mm
  std::vector<std::pair<std::uint64_t, std::size_t>> myCandidateOrder;    // (chi-square's key,
                                                                          // candidate), best first
  std::vector<std::pair<std::uint64_t, std::size_t>> myCandidateScratch;  // of sortCandidates
  std::vector<std::size_t> myDigitStart;                                  // of sortCandidates
  std::vector<char> myPoolTaken;             // per pool entry: its cluster is used (as myUsed says)
  std::size_t myPivot = 0;                   // the inner plane that pivots the search, by number
  std::vector<std::size_t> myCandidateHits;  // of the candidates, one per telescope plane each
  std::vector<std::size_t> myTaken;          // of the candidates, those that form tracks
  std::vector<std::size_t> myTakenDutHit;    // per taken track and sensor under test (track
                                             // by track): its pool hit of the sensor, or the
                                             // pool's size for none
  std::vector<std::pair<double, std::pair<std::size_t, std::size_t>>>
      myDutPairs;              // distance (mm), taken track and pool hit of the sensor under test
  double myRoadSqInside = 0;   // squared distances (mm^2) surely within the road
  double myRoadSqOutside = 0;  // and surely beyond it
  double mySurePass = -1;      // chi-squares up to this one surely pass the cut
  double mySureFail = std::numeric_limits<double>::infinity();  // beyond this one surely fail

  // A run searched in pieces: the held crossings' hits and whether each is used, of which the
  // first myHeldSearched crossings are searched (the window before the rest).
  bool myInPieces = false;
  std::unique_ptr<TeloHitTable> myHeld;
  std::vector<bool> myHeldUsed;
  std::size_t myHeldSearched = 0;
  std::size_t myPieceRows = 0;      // rows of the run handed over
  std::size_t myPieceSearched = 0;  // crossings of the run searched
};

#endif
