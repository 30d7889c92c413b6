#include "TeloTrackFinder.h"

#include <TMath.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "TeloException.h"
#include "TeloHitTable.h"
#include "TeloTelescope.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"
#include "tracking/TeloPointGrid.h"
#include "tracking/TeloStraightLine.h"

namespace {

const char* const kConstructor = "TeloTrackFinder::TeloTrackFinder";
const char* const kFind = "TeloTrackFinder::find";

bool isPositive(double v) { return std::isfinite(v) && v > 0; }

unsigned int distance(unsigned int a, unsigned int b) { return a > b ? a - b : b - a; }

// The chi-square of the least-squares line through (z, v) in units of error
// squared; points: at least two, at distinct z.
double lineChiSquare(const double* z, const double* v, std::size_t points, double error) {
  double sz = 0, sv = 0, szz = 0, szv = 0;
  for (std::size_t i = 0; i < points; ++i) {
    sz += z[i];
    sv += v[i];
    szz += z[i] * z[i];
    szv += z[i] * v[i];
  }
  const double n = static_cast<double>(points);
  const double slope = (n * szv - sz * sv) / (n * szz - sz * sz);
  const double intercept = (sv - slope * sz) / n;
  double chiSq = 0;
  for (std::size_t i = 0; i < points; ++i) {
    const double pull = (v[i] - intercept - slope * z[i]) / error;
    chiSq += pull * pull;
  }
  return chiSq;
}

// The ids of sensors, less the sensors under test, in order; throws for a
// null sensor or one the telescope does not describe.
std::vector<unsigned int> describedIds(const std::vector<TeloSensor*>& sensors,
                                       const TeloTelescope& telescope) {
  const std::vector<unsigned int> underTest = telescope.underTestIds();
  std::vector<unsigned int> ids;
  for (const TeloSensor* s : sensors) {
    if (!s) throw TeloException(std::string(kConstructor) + ": a sensor is null.");
    if (!telescope.describes(s->id()))
      throw TeloException(std::string(kConstructor) + ": sensor id " + toString(s->id()) +
                          " is not in the telescope description.");
    if (std::find(underTest.begin(), underTest.end(), s->id()) == underTest.end())
      ids.push_back(s->id());
  }
  if (ids.empty())
    throw TeloException(std::string(kConstructor) + ": there are no telescope planes.");
  return ids;
}

// The track error of the telescope planes among sensors and the sensors
// under test in the bits of underTestHits (bit k: the description's k-th).
TeloPoint trackErrorOf(const std::vector<TeloSensor*>& sensors, const TeloTelescope& telescope,
                       std::size_t underTestHits) {
  std::vector<unsigned int> ids = describedIds(sensors, telescope);
  const std::vector<unsigned int> underTest = telescope.underTestIds();
  for (std::size_t k = 0; k < underTest.size(); ++k)
    if (underTestHits >> k & 1) ids.push_back(underTest[k]);
  return telescope.trackError(ids);
}

// Every sensor under test's bit set.
std::size_t allOf(const TeloTelescope& telescope) {
  return (std::size_t(1) << telescope.underTestIds().size()) - 1;
}

// A key whose order as an unsigned number is that of the values: the
// negative numbers' bits turned over, the others' sign bit set; both zeros
// are one, and every value that is no number is one, after all numbers.
std::uint64_t orderKey(double value) {
  if (std::isnan(value)) return ~std::uint64_t(0);
  if (value == 0) value = 0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint64_t sign = std::uint64_t(1) << 63;
  return bits & sign ? ~bits : bits | sign;
}

}  // namespace

// A measurement of the crossing's search, a cluster of hits, with its global
// point.
struct TeloTrackFinder::PoolHit {
  std::size_t row;          // in the table: the cluster's first
  std::size_t slot;         // of its sensor
  TeloPixelHit pixel;       // the cluster's seed
  TeloPoint point;          // global, mm
  bool central;             // with a hit of the crossing itself, not only of neighbours
  std::size_t firstMember;  // the cluster's table rows in myMembers
  std::size_t members;
  bool measured;  // of several pixels: local is its position
  TeloPoint local;
  bool charged;  // its seed is its pixel of highest charge
  TeloClusterShape shape;
};

// A fitted combination of telescope hits.
struct TeloTrackFinder::Candidate {
  std::size_t firstHit;         // its pool indices in myCandidateHits, one per telescope plane
  double chiSq;                 // x plus y
  std::pair<double, double> x;  // fitted lines (intercept mm, slope)
  std::pair<double, double> y;
};

// A run of consecutive hits of the table with the same bx.
struct TeloTrackFinder::Crossing {
  std::size_t first;  // row of its first hit
  std::size_t end;    // one past its last
  unsigned int bx;
  unsigned int threshold;
  bool skipped = false;  // above the hit limit: not searched, and in no neighbour's search
};

TeloTrackFinder::TeloTrackFinder(std::vector<TeloSensor*> sensors, unsigned int sensorUnderTestId,
                                 TeloPoint telescopeTrackError, TeloPoint fullTrackError,
                                 TeloTrackFinderSettings settings)
    : TeloTrackFinder(std::move(sensors), std::vector<unsigned int>{sensorUnderTestId},
                      telescopeTrackError, fullTrackError, settings) {}

TeloTrackFinder::TeloTrackFinder(std::vector<TeloSensor*> sensors,
                                 std::vector<unsigned int> sensorUnderTestIds,
                                 TeloPoint telescopeTrackError, TeloPoint fullTrackError,
                                 TeloTrackFinderSettings settings)
    : mySensors(std::move(sensors)),
      mySensorUnderTest(nullptr),
      mySensorUnderTestSlot(0),
      myUnderTestIds(std::move(sensorUnderTestIds)),
      myTelescopeError(telescopeTrackError),
      myFullError(fullTrackError),
      mySettings(settings),
      myClusterFinder(mySettings.clustering) {
  if (myUnderTestIds.empty())
    throw TeloException(std::string(kConstructor) + ": there is no sensor under test.");
  for (std::size_t k = 1; k < myUnderTestIds.size(); ++k)
    if (std::find(myUnderTestIds.begin(), myUnderTestIds.begin() + static_cast<std::ptrdiff_t>(k),
                  myUnderTestIds[k]) != myUnderTestIds.begin() + static_cast<std::ptrdiff_t>(k))
      throw TeloException(std::string(kConstructor) + ": the sensor under test " +
                          toString(myUnderTestIds[k]) + " is named twice.");
  const std::size_t none = static_cast<std::size_t>(-1);
  myUnderTestSlots.assign(myUnderTestIds.size(), none);
  myIsUnderTest.assign(mySensors.size(), 0);
  std::set<unsigned int> ids;
  for (std::size_t i = 0; i < mySensors.size(); ++i) {
    TeloSensor* s = mySensors[i];
    if (!s) throw TeloException(std::string(kConstructor) + ": a sensor is null.");
    if (!ids.insert(s->id()).second)
      throw TeloException(std::string(kConstructor) + ": sensor id " + toString(s->id()) +
                          " is given twice.");
    const auto underTest = std::find(myUnderTestIds.begin(), myUnderTestIds.end(), s->id());
    if (underTest != myUnderTestIds.end()) {
      myUnderTestSlots[static_cast<std::size_t>(underTest - myUnderTestIds.begin())] = i;
      myIsUnderTest[i] = 1;
    } else {
      myTelescopePlanes.push_back(i);
    }
  }
  for (std::size_t k = 0; k < myUnderTestIds.size(); ++k)
    if (myUnderTestSlots[k] == none)
      throw TeloException(std::string(kConstructor) + ": the sensor under test, id " +
                          toString(myUnderTestIds[k]) + ", is not among the sensors.");
  mySensorUnderTestSlot = myUnderTestSlots.front();
  mySensorUnderTest = mySensors[mySensorUnderTestSlot];
  std::stable_sort(myTelescopePlanes.begin(), myTelescopePlanes.end(),
                   [this](std::size_t a, std::size_t b) {
                     return mySensors[a]->zPosition() < mySensors[b]->zPosition();
                   });
  validate();
  // The largest chi-square (x or y) of a telescope fit that passes the cut,
  // one degree of freedom per plane beyond two; no limit without a cut, or
  // where the quantile cannot be trusted (a cut so small that 1 - cut
  // rounds to 1): beyond twice the limit, every chi-square must fail.
  const int degreesOfFreedom = static_cast<int>(myTelescopePlanes.size()) - 2;
  myChiSqLimit = std::numeric_limits<double>::infinity();
  if (mySettings.minChiSqProb > 0 && 1 - mySettings.minChiSqProb < 1) {
    const double limit = TMath::ChisquareQuantile(1 - mySettings.minChiSqProb, degreesOfFreedom);
    if (limit > 0 && std::isfinite(limit) &&
        TMath::Prob(2 * limit, degreesOfFreedom) < mySettings.minChiSqProb)
      myChiSqLimit = limit;
  }
  // Chi-squares a little below the cut's quantile surely pass it, and those
  // a little above surely fail: only those in between need the probability.
  if (mySettings.minChiSqProb > 0) {
    const double quantile = TMath::ChisquareQuantile(1 - mySettings.minChiSqProb, degreesOfFreedom);
    const auto passes = [&](double chiSq) {
      return TMath::Prob(chiSq, degreesOfFreedom) >= mySettings.minChiSqProb;
    };
    if (quantile > 0 && std::isfinite(quantile)) {
      for (double below : {1 - 1e-6, 0.999, 0.9, 0.5})
        if (passes(quantile * below)) {
          mySurePass = quantile * below;
          break;
        }
      for (double above : {1 + 1e-6, 1.001, 1.1, 2.0})
        if (!passes(quantile * above)) {
          mySureFail = quantile * above;
          break;
        }
    }
  }
  // Squares of distances a little within the road and a little beyond it,
  // for roads whose square neither underflows nor overflows.
  if (mySettings.roadMm > 1e-100 && mySettings.roadMm < 1e100) {
    const double roadSq = mySettings.roadMm * mySettings.roadMm;
    myRoadSqInside = roadSq * (1 - 1e-9);
    myRoadSqOutside = roadSq * (1 + 1e-9);
  } else {
    myRoadSqInside = -1;
    myRoadSqOutside = std::numeric_limits<double>::infinity();
  }
  myInnerPlanes.assign(myTelescopePlanes.begin() + 1, myTelescopePlanes.end() - 1);
  myPlaneHits.resize(mySensors.size());
  myPlaneGrids.resize(mySensors.size());
  myNearby.resize(myTelescopePlanes.size());
  myPlaneRows.resize(mySensors.size());
  for (TeloSensor* s : mySensors)
    if (!s->type().isBuiltIn()) myClusterFinder.setType(s->id(), s->type());
}

TeloTrackFinder::TeloTrackFinder(std::vector<TeloSensor*> sensors, const TeloTelescope& telescope,
                                 TeloTrackFinderSettings settings)
    : TeloTrackFinder(sensors, telescope.underTestIds(), trackErrorOf(sensors, telescope, 0),
                      trackErrorOf(sensors, telescope, allOf(telescope)), settings) {
  for (std::size_t hit = 0; hit <= allOf(telescope); ++hit)
    myErrorsByUnderTestHits.push_back(trackErrorOf(sensors, telescope, hit));
  myClusterFinder.mask(telescope);
}

TeloTrackFinder::~TeloTrackFinder() = default;

void TeloTrackFinder::validate() const {
  const auto refuse = [](const std::string& problem) {
    throw TeloException(std::string(kConstructor) + ": " + problem + ".");
  };
  if (myTelescopePlanes.size() < 3)
    refuse(std::string("the telescope needs at least three planes besides the ") +
           (myUnderTestIds.size() > 1 ? "sensors" : "sensor") + " under test, not " +
           toString(myTelescopePlanes.size()));
  refuseTiltedTelescopePlanes(kConstructor);
  for (std::size_t k = 1; k < myTelescopePlanes.size(); ++k)
    if (!(mySensors[myTelescopePlanes[k]]->zPosition() >
          mySensors[myTelescopePlanes[k - 1]]->zPosition()))
      refuse("the telescope planes " + toString(mySensors[myTelescopePlanes[k - 1]]->id()) +
             " and " + toString(mySensors[myTelescopePlanes[k]]->id()) + " lie at the same z");
  if (!isPositive(myTelescopeError.first) || !isPositive(myTelescopeError.second) ||
      !isPositive(myFullError.first) || !isPositive(myFullError.second))
    refuse("the track errors must be positive numbers of mm");
  if (!isPositive(mySettings.roadMm)) refuse("the road must be a positive number of mm");
  if (!isPositive(mySettings.maxSlopeMrad))
    refuse("the largest slope must be a positive number of mrad");
  if (!isPositive(mySettings.searchWindowMm))
    refuse("the search window must be a positive number of mm");
  if (!(mySettings.minChiSqProb >= 0 && mySettings.minChiSqProb < 1))
    refuse("the chi-square probability cut must lie in [0, 1)");
  if (mySettings.maxCrossingHits == 0) refuse("the hit limit of a crossing must be at least 1");
}

void TeloTrackFinder::refuseTiltedTelescopePlanes(const char* operation) const {
  for (std::size_t slot : myTelescopePlanes)
    if (mySensors[slot]->isTilted())
      throw TeloException(std::string(operation) + ": the telescope plane " +
                          toString(mySensors[slot]->id()) + " is tilted by " +
                          toString(mySensors[slot]->tilt()) +
                          " rad about the x and y axes; the tracks' lines are fitted to the "
                          "telescope planes' hits at their z, so only a sensor under test may be "
                          "tilted.");
}

TeloPoint TeloTrackFinder::trackErrorFor(std::size_t underTestHits) const {
  if (!myErrorsByUnderTestHits.empty()) return myErrorsByUnderTestHits[underTestHits];
  return underTestHits ? myFullError : myTelescopeError;
}

TeloClusterFinder& TeloTrackFinder::clusterFinder() { return myClusterFinder; }

const std::vector<unsigned int>& TeloTrackFinder::sensorUnderTestIds() const {
  return myUnderTestIds;
}

const TeloTrackFinderSummary& TeloTrackFinder::summary() const { return mySummary; }

const TeloTrackFinderSettings& TeloTrackFinder::settings() const { return mySettings; }

std::vector<std::unique_ptr<TeloTrack>> TeloTrackFinder::find(
    const TeloHitTable& table,
    const std::function<void(std::size_t done, std::size_t total)>& progress) {
  std::vector<std::unique_ptr<TeloTrack>> tracks;
  findEach(
      table,
      [&tracks](std::vector<std::unique_ptr<TeloTrack>>& found) {
        for (auto& t : found) tracks.push_back(std::move(t));
      },
      progress);
  return tracks;
}

void TeloTrackFinder::refuseUnknownHits(const TeloHitTable& table, std::size_t firstRow) const {
  const std::vector<TeloHitRecord>& hits = table.hits();
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto known = std::find_if(mySensors.begin(), mySensors.end(), [&](const TeloSensor* s) {
      return s->id() == hits[i].sensorId;
    });
    if (known == mySensors.end())
      throw TeloException(std::string(kFind) + ": hit " + toString(firstRow + i) +
                          " is on sensor id " + toString(hits[i].sensorId) +
                          ", which the finder does not know.");
    const TeloPixelHit pixel(hits[i].column, hits[i].row);
    const teloPixelMatrix::TeloPixelMatrix& matrix = (*known)->type().layout();
    if (!teloPixelMatrix::isPixelInRange(pixel, matrix))
      throw TeloException(std::string(kFind) + ": hit " + toString(firstRow + i) + ", pixel " +
                          toString(pixel) + " of sensor id " + toString(hits[i].sensorId) +
                          teloPixelMatrix::outsideMatrixText(matrix));
  }
}

std::vector<TeloTrackFinder::Crossing> TeloTrackFinder::crossingsOf(
    const TeloHitTable& table) const {
  const std::vector<TeloHitRecord>& hits = table.hits();
  std::vector<Crossing> crossings;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (crossings.empty() || hits[i].bx != crossings.back().bx)
      crossings.push_back(Crossing{i, i, hits[i].bx, hits[i].threshold});
    crossings.back().end = i + 1;
  }
  for (Crossing& c : crossings) c.skipped = c.end - c.first > mySettings.maxCrossingHits;
  return crossings;
}

void TeloTrackFinder::findEach(
    const TeloHitTable& table,
    const std::function<void(std::vector<std::unique_ptr<TeloTrack>>& crossingTracks)>& found,
    const std::function<void(std::size_t done, std::size_t total)>& progress) {
  myInPieces = false;
  myHeld.reset();
  myHeldUsed.clear();
  mySummary = TeloTrackFinderSummary();
  mySummary.underTestHitTracks.assign(myUnderTestIds.size(), 0);
  refuseTiltedTelescopePlanes(kFind);
  const std::vector<TeloHitRecord>& hits = table.hits();
  // Every hit must be on a known sensor and a pixel of its matrix before
  // any work is done.
  refuseUnknownHits(table, 0);
  const std::vector<Crossing> crossings = crossingsOf(table);
  for (const Crossing& c : crossings) {
    if (!c.skipped) continue;
    ++mySummary.skippedCrossings;
    mySummary.skippedHits += c.end - c.first;
  }
  mySummary.crossings = crossings.size();
  mySummary.hits = hits.size();
  if (mySettings.clustering.etaCorrection) myClusterFinder.measureEta(myClusterFinder.find(table));
  myUsed.assign(hits.size(), false);

  std::vector<std::unique_ptr<TeloTrack>> tracks;
  for (std::size_t c = 0; c < crossings.size(); ++c) {
    if (!crossings[c].skipped) {
      tracks.clear();
      findInCrossing(crossings, c, table, tracks);
      mySummary.tracks += tracks.size();
      if (!tracks.empty()) found(tracks);
    }
    if (progress) progress(c + 1, crossings.size());
  }
  mySummary.leftOverHits =
      static_cast<unsigned long long>(std::count(myUsed.begin(), myUsed.end(), false));
}

void TeloTrackFinder::findPiece(
    const TeloHitTable& piece,
    const std::function<void(std::vector<std::unique_ptr<TeloTrack>>& crossingTracks)>& found,
    const std::function<void(std::size_t done, std::size_t total)>& progress) {
  searchPieces(&piece, found, progress);
}

void TeloTrackFinder::finishPieces(
    const std::function<void(std::vector<std::unique_ptr<TeloTrack>>& crossingTracks)>& found,
    const std::function<void(std::size_t done, std::size_t total)>& progress) {
  searchPieces(nullptr, found, progress);
}

// The held crossings come first in the table searched, so that a crossing's
// window finds its neighbours at the same distances, in crossings and in bx,
// as in the whole table, and its pool the hits in the same order; the hits
// that earlier pieces' tracks took stay used. A crossing leaves the held ones
// once no crossing still to be searched has it in its window: its unused hits
// are then left over for good.
void TeloTrackFinder::searchPieces(
    const TeloHitTable* piece,
    const std::function<void(std::vector<std::unique_ptr<TeloTrack>>& crossingTracks)>& found,
    const std::function<void(std::size_t done, std::size_t total)>& progress) {
  if (!myInPieces) {
    mySummary = TeloTrackFinderSummary();
    mySummary.underTestHitTracks.assign(myUnderTestIds.size(), 0);
    myHeld.reset();
    myHeldUsed.clear();
    myHeldSearched = 0;
    myPieceRows = 0;
    myPieceSearched = 0;
    myInPieces = true;
  }
  // A fault ends the run, so that the next piece starts a new one.
  struct EndOnFault {
    bool& inPieces;
    bool done = false;
    ~EndOnFault() {
      if (!done) inPieces = false;
    }
  } endOnFault{myInPieces};
  refuseTiltedTelescopePlanes(kFind);
  const bool last = piece == nullptr;
  if (piece) refuseUnknownHits(*piece, myPieceRows);
  // Every hit is on a known sensor: its type checks it again as it is copied.
  const auto typeOf = [this](const TeloHitRecord& h) -> const TeloSensorType& {
    std::size_t slot = 0;
    while (mySensors[slot]->id() != h.sensorId) ++slot;
    return mySensors[slot]->type();
  };
  const TeloHitTable* table = myHeld.get();
  std::unique_ptr<TeloHitTable> joined;
  if (!myHeld) {
    table = piece;
  } else if (piece && piece->size() > 0) {
    joined = std::make_unique<TeloHitTable>(myHeld->hasThreshold(), myHeld->hasParticle(),
                                            myHeld->hasCharge());
    for (const TeloHitRecord& h : myHeld->hits()) joined->add(h, typeOf(h));
    for (const TeloHitRecord& h : piece->hits()) joined->add(h, typeOf(h));
    table = joined.get();
  }
  if (!table) {  // an empty run
    endOnFault.done = true;
    myInPieces = !last;
    return;
  }
  const std::size_t heldRows = myHeld ? myHeld->size() : 0;
  const std::vector<Crossing> crossings = crossingsOf(*table);
  std::size_t heldCrossings = 0;
  while (heldCrossings < crossings.size() && crossings[heldCrossings].first < heldRows)
    ++heldCrossings;
  for (std::size_t c = heldCrossings; c < crossings.size(); ++c) {
    if (!crossings[c].skipped) continue;
    ++mySummary.skippedCrossings;
    mySummary.skippedHits += crossings[c].end - crossings[c].first;
  }
  mySummary.crossings += crossings.size() - heldCrossings;
  mySummary.hits += table->size() - heldRows;
  myPieceRows += table->size() - heldRows;
  myUsed = myHeldUsed;
  myUsed.resize(table->size(), false);

  const std::size_t window = mySettings.crossingWindow;
  const std::size_t searchEnd =
      last ? crossings.size()
           : std::max(myHeldSearched, crossings.size() > window ? crossings.size() - window : 0);
  const std::size_t knownCrossings = myPieceSearched + (crossings.size() - myHeldSearched);
  std::vector<std::unique_ptr<TeloTrack>> tracks;
  for (std::size_t c = myHeldSearched; c < searchEnd; ++c) {
    if (!crossings[c].skipped) {
      tracks.clear();
      findInCrossing(crossings, c, *table, tracks);
      mySummary.tracks += tracks.size();
      if (!tracks.empty()) found(tracks);
    }
    ++myPieceSearched;
    if (progress) progress(myPieceSearched, knownCrossings);
  }
  // The crossings still in the window of one to be searched are held.
  const std::size_t keptFrom =
      last ? crossings.size() : (searchEnd > window ? searchEnd - window : 0);
  const std::size_t keptRow =
      keptFrom < crossings.size() ? crossings[keptFrom].first : table->size();
  mySummary.leftOverHits += static_cast<unsigned long long>(
      std::count(myUsed.begin(), myUsed.begin() + static_cast<std::ptrdiff_t>(keptRow), false));
  std::unique_ptr<TeloHitTable> held;
  if (keptRow < table->size()) {
    held = std::make_unique<TeloHitTable>(table->hasThreshold(), table->hasParticle(),
                                          table->hasCharge());
    for (std::size_t row = keptRow; row < table->size(); ++row)
      held->add(table->hits()[row], typeOf(table->hits()[row]));
  }
  myHeldUsed.assign(myUsed.begin() + static_cast<std::ptrdiff_t>(keptRow), myUsed.end());
  myHeldSearched = searchEnd - keptFrom;
  myHeld = std::move(held);
  endOnFault.done = true;
  myInPieces = !last;
}

void TeloTrackFinder::fillPool(const std::vector<Crossing>& crossings, std::size_t index,
                               const TeloHitTable& table) {
  myPool.clear();
  myMembers.clear();
  for (auto& plane : myPlaneHits) plane.clear();
  for (auto& rows : myPlaneRows) rows.clear();
  const Crossing& centre = crossings[index];
  const std::size_t window = mySettings.crossingWindow;
  const std::size_t from = index >= window ? index - window : 0;
  const std::size_t to = std::min(crossings.size(), index + window + 1);
  for (std::size_t k = from; k < to; ++k) {
    if (crossings[k].skipped || distance(crossings[k].bx, centre.bx) > window) continue;
    for (std::size_t row = crossings[k].first; row < crossings[k].end; ++row) {
      if (myUsed[row]) continue;
      const TeloHitRecord& h = table.hits()[row];
      std::size_t slot = 0;
      while (mySensors[slot]->id() != h.sensorId) ++slot;
      myPlaneRows[slot].push_back(row);
    }
  }
  for (std::size_t slot = 0; slot < mySensors.size(); ++slot)
    if (!myPlaneRows[slot].empty()) addClusters(slot, table, centre);
}

// The plane's clusters join the pool in the order of their first hits in
// the table, so that hits of one pixel each keep the table's order.
void TeloTrackFinder::addClusters(std::size_t slot, const TeloHitTable& table,
                                  const Crossing& centre) {
  const std::vector<std::size_t>& rows = myPlaneRows[slot];
  const std::vector<TeloHitRecord>& hits = table.hits();
  // A pixel that fires twice among the searched rows (two particles in one
  // pixel, or a pixel of a neighbouring crossing of the window firing
  // again) is one pixel of the plane: the cluster finder sees it once, with
  // the charge of its first row, and every row of it joins its cluster.
  myPixelOrder.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) myPixelOrder[i] = i;
  const auto pixelOf = [&](std::size_t i) {
    return std::make_pair(hits[rows[i]].column, hits[rows[i]].row);
  };
  std::sort(myPixelOrder.begin(), myPixelOrder.end(), [&](std::size_t a, std::size_t b) {
    return std::make_pair(pixelOf(a), a) < std::make_pair(pixelOf(b), b);
  });
  myFirstRowOf.resize(rows.size());
  for (std::size_t k = 0; k < myPixelOrder.size(); ++k) {
    const std::size_t i = myPixelOrder[k];
    myFirstRowOf[i] =
        k > 0 && pixelOf(myPixelOrder[k - 1]) == pixelOf(i) ? myFirstRowOf[myPixelOrder[k - 1]] : i;
  }
  myPixels.clear();
  myPixelIndexOf.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (myFirstRowOf[i] != i) {
      myPixelIndexOf[i] = myPixelIndexOf[myFirstRowOf[i]];
      continue;
    }
    myPixelIndexOf[i] = myPixels.size();
    myPixels.push_back(
        TeloClusterPixel{hits[rows[i]].column, hits[rows[i]].row, hits[rows[i]].charge});
  }
  TeloSensor* sensor = mySensors[slot];
  const std::size_t count = myClusterFinder.find(sensor->id(), hits[rows.front()].bx, myPixels,
                                                 myClusters, myPixelClusterOf);
  myClusterOf.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    myClusterOf[i] = myPixelClusterOf[myPixelIndexOf[i]];
  // Each cluster's rows side by side in myMembers, in table order.
  const std::size_t base = myMembers.size();
  myFirstOf.assign(count + 1, 0);
  for (std::size_t c : myClusterOf)
    if (c != TeloClusterFinder::kMasked) ++myFirstOf[c + 1];
  for (std::size_t c = 0; c < count; ++c) myFirstOf[c + 1] += myFirstOf[c];
  myMembers.resize(base + myFirstOf[count]);
  std::vector<std::size_t>& next = myNextOf;
  next.assign(myFirstOf.begin(), myFirstOf.end() - 1);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (myClusterOf[i] != TeloClusterFinder::kMasked)
      myMembers[base + next[myClusterOf[i]]++] = rows[i];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t c = myClusterOf[i];
    if (c == TeloClusterFinder::kMasked || myMembers[base + myFirstOf[c]] != rows[i]) continue;
    const TeloCluster& cluster = myClusters[c];
    PoolHit p{rows[i],
              slot,
              cluster.seed(),
              TeloPoint(0, 0),
              false,
              base + myFirstOf[c],
              myFirstOf[c + 1] - myFirstOf[c],
              cluster.size() > 1,
              cluster.localPosition(),
              cluster.hasCharge(),
              TeloClusterShape{static_cast<unsigned int>(cluster.size()),
                               static_cast<unsigned int>(cluster.columnSize()),
                               static_cast<unsigned int>(cluster.rowSize())}};
    for (std::size_t m = 0; m < p.members; ++m) {
      const std::size_t member = myMembers[p.firstMember + m];
      p.central = p.central || (member >= centre.first && member < centre.end);
    }
    if (p.measured)
      sensor->convertLocalToPhysical(p.local, p.point);
    else
      sensor->convertHitToPhysical(p.pixel, p.point);
    myPlaneHits[slot].push_back(myPool.size());
    myPool.push_back(p);
  }
}

void TeloTrackFinder::markUsed(const PoolHit& p) {
  for (std::size_t m = 0; m < p.members; ++m) myUsed[myMembers[p.firstMember + m]] = true;
  myPoolTaken[static_cast<std::size_t>(&p - myPool.data())] = true;
}

TeloHitMap TeloTrackFinder::hitsOf(const std::vector<std::size_t>& chosen) const {
  TeloHitMap hits;
  for (std::size_t h : chosen) hits.emplace(mySensors[myPool[h].slot], myPool[h].pixel);
  return hits;
}

void TeloTrackFinder::setMeasuredPoints(const std::vector<std::size_t>& chosen,
                                        TeloTrack& track) const {
  for (std::size_t h : chosen)
    if (myPool[h].measured) {
      track.setLocalPosition(mySensors[myPool[h].slot], myPool[h].local);
      track.setClusterShape(mySensors[myPool[h].slot], myPool[h].shape);
    }
}

void TeloTrackFinder::findInCrossing(const std::vector<Crossing>& crossings, std::size_t index,
                                     const TeloHitTable& table,
                                     std::vector<std::unique_ptr<TeloTrack>>& tracks) {
  const Crossing& crossing = crossings[index];
  fillPool(crossings, index, table);
  myPoolTaken.assign(myPool.size(), false);
  prepareSearch();
  indexPool();
  formCandidates(crossing);
  sortCandidates();
  const std::size_t planes = myTelescopePlanes.size();
  myTaken.clear();
  for (const auto& ordered : myCandidateOrder) {
    const std::size_t i = ordered.second;
    const std::size_t* hits = myCandidateHits.data() + myCandidates[i].firstHit;
    const bool free =
        std::none_of(hits, hits + planes, [this](std::size_t h) { return myPoolTaken[h]; });
    if (!free) continue;
    for (std::size_t k = 0; k < planes; ++k) markUsed(myPool[hits[k]]);
    myTaken.push_back(i);
  }
  const std::size_t underTest = myUnderTestSlots.size();
  myTakenDutHit.assign(myTaken.size() * underTest, myPool.size());
  for (std::size_t k = 0; k < underTest; ++k) assignSensorUnderTestHits(k);
  for (std::size_t t = 0; t < myTaken.size(); ++t)
    tracks.push_back(
        makeTrack(myCandidates[myTaken[t]], crossing, table, myTakenDutHit.data() + t * underTest));
}

// A track whose particle did not fire the sensor under test would, searching in turn, take
// the hit of a neighbour's track found after it; nearest pairs first give each hit to the
// track it lies closest to. Equal distances keep the earlier track, then the hit met first.
// On a tilted sensor the distance is measured in its local frame, along its plane; the cells
// hold the hits' global (x, y), which lie no farther from the prediction's than that.
void TeloTrackFinder::assignSensorUnderTestHits(std::size_t k) {
  myDutPairs.clear();
  const std::size_t slot = myUnderTestSlots[k];
  TeloSensor* sensor = mySensors[slot];
  const bool tilted = sensor->isTilted();
  const double z = sensor->zPosition();
  std::vector<std::size_t>& nearby = myNearby.front();
  for (std::size_t t = 0; t < myTaken.size(); ++t) {
    const Candidate& c = myCandidates[myTaken[t]];
    TeloPoint predicted(c.x.first + z * c.x.second, c.y.first + z * c.y.second);
    TeloPoint predictedLocal;
    if (tilted) {
      try {
        const TeloPoint3 crossing = sensor->crossing(c.x.first, c.x.second, c.y.first, c.y.second);
        const TeloPoint3 local = sensor->globalToLocal(crossing);
        predicted = TeloPoint(crossing.x, crossing.y);
        predictedLocal = TeloPoint(local.x, local.y);
      } catch (const TeloException&) {
        continue;  // a line along the plane, or one that is no number: no prediction
      }
    }
    myPlaneGrids[slot].near(predicted, mySettings.searchWindowMm, nearby);
    for (std::size_t h : nearby) {
      const PoolHit& p = myPool[h];
      if (myUsed[p.row]) continue;
      const double d =
          tilted ? std::hypot(p.local.first - predictedLocal.first,
                              p.local.second - predictedLocal.second)
                 : std::hypot(p.point.first - predicted.first, p.point.second - predicted.second);
      if (d <= mySettings.searchWindowMm) myDutPairs.push_back({d, {t, h}});
    }
  }
  std::stable_sort(myDutPairs.begin(), myDutPairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t underTest = myUnderTestSlots.size();
  for (const auto& pair : myDutPairs) {
    const std::size_t t = pair.second.first;
    const PoolHit& p = myPool[pair.second.second];
    std::size_t& taken = myTakenDutHit[t * underTest + k];
    if (taken != myPool.size() || myUsed[p.row]) continue;
    taken = pair.second.second;
    markUsed(p);
  }
}

// Best first: by the sum of the chi-squares, and among equal sums in the
// order the search of every seed in turn meets them (by the pool indices of
// the first plane's hit, the last plane's, then the inner planes' in z
// order), whatever order the cells gave them in. A busy crossing has tens
// of thousands: they are sorted by the bits of their sums, digit by digit.
void TeloTrackFinder::sortCandidates() {
  const std::size_t planes = myTelescopePlanes.size();
  const std::size_t count = myCandidates.size();
  myCandidateOrder.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    myCandidateOrder[i] = std::make_pair(orderKey(myCandidates[i].chiSq), i);
  // Among equal sums, which are rare, by their hits.
  const auto hitsFirst = [this, planes](const std::pair<std::uint64_t, std::size_t>& a,
                                        const std::pair<std::uint64_t, std::size_t>& b) {
    const std::size_t* ha = myCandidateHits.data() + myCandidates[a.second].firstHit;
    const std::size_t* hb = myCandidateHits.data() + myCandidates[b.second].firstHit;
    if (ha[0] != hb[0]) return ha[0] < hb[0];
    if (ha[planes - 1] != hb[planes - 1]) return ha[planes - 1] < hb[planes - 1];
    return std::lexicographical_compare(ha + 1, ha + planes - 1, hb + 1, hb + planes - 1);
  };
  if (count < 1024) {
    std::sort(myCandidateOrder.begin(), myCandidateOrder.end(),
              [&hitsFirst](const std::pair<std::uint64_t, std::size_t>& a,
                           const std::pair<std::uint64_t, std::size_t>& b) {
                return a.first != b.first ? a.first < b.first : hitsFirst(a, b);
              });
    return;
  }
  myCandidateScratch.resize(count);
  constexpr unsigned int kDigitBits = 11;
  constexpr std::size_t kDigits = std::size_t(1) << kDigitBits;
  std::vector<std::size_t>& start = myDigitStart;
  for (unsigned int shift = 0; shift < 64; shift += kDigitBits) {
    start.assign(kDigits + 1, 0);
    for (const auto& entry : myCandidateOrder)
      ++start[((entry.first >> shift) & (kDigits - 1)) + 1];
    if (std::find(start.begin(), start.end(), count) != start.end()) continue;  // one digit
    for (std::size_t d = 1; d <= kDigits; ++d) start[d] += start[d - 1];
    for (const auto& entry : myCandidateOrder)
      myCandidateScratch[start[(entry.first >> shift) & (kDigits - 1)]++] = entry;
    myCandidateOrder.swap(myCandidateScratch);
  }
  for (std::size_t first = 0; first < count;) {
    std::size_t end = first + 1;
    while (end < count && myCandidateOrder[end].first == myCandidateOrder[first].first) ++end;
    if (end - first > 1)
      std::sort(myCandidateOrder.begin() + static_cast<std::ptrdiff_t>(first),
                myCandidateOrder.begin() + static_cast<std::ptrdiff_t>(end), hitsFirst);
    first = end;
  }
}

// Sorts the hits of the pool into cells by position, per plane, about as
// wide as the window that searches the plane: on the last telescope plane
// the slope window (every seed in turn) or the window that the first plane
// and the pivot point at, on the pivot the window around a first plane's
// hit, on the other inner planes the road, on the sensor under test the
// search window.
void TeloTrackFinder::indexPool() {
  const double dz = mySensors[myTelescopePlanes.back()]->zPosition() -
                    mySensors[myTelescopePlanes.front()]->zPosition();
  const double window = mySettings.maxSlopeMrad * 1e-3 * dz;
  const double scale = myInnerScales[myPivot];
  const double reach = std::min(
      mySettings.roadMm, std::max(myInnerReach[myPivot].first, myInnerReach[myPivot].second));
  for (std::size_t slot = 0; slot < mySensors.size(); ++slot) {
    TeloPointGrid& grid = myPlaneGrids[slot];
    grid.clear();
    if (slot == myTelescopePlanes.front()) continue;  // seeds are taken in turn
    for (std::size_t h : myPlaneHits[slot]) grid.add(h, myPool[h].point);
    if (slot == myTelescopePlanes.back())
      grid.index(myPointsFitInOrder ? reach / scale : window);
    else if (slot == myInnerPlanes[myPivot] && myPointsFitInOrder)
      grid.index((scale * window + reach) / 2);
    else if (myIsUnderTest[slot])
      grid.index(mySettings.searchWindowMm);
    else
      grid.index(mySettings.roadMm);
  }
}

// The geometry of the crossing's search: the planes' z now, where the
// seed's line predicts each inner plane, how far off it a hit may lie, and
// the inner plane that pivots the search of a busy crossing (the one
// nearest the middle).
void TeloTrackFinder::prepareSearch() {
  const std::size_t firstPlane = myTelescopePlanes.front();
  const std::size_t lastPlane = myTelescopePlanes.back();
  const double zFirst = mySensors[firstPlane]->zPosition();
  const double dz = mySensors[lastPlane]->zPosition() - zFirst;
  // The planes' z now, and whether a track would still sum its points in
  // the order of the planes here (by z, as the track does), from points
  // that are all finite.
  myPlaneZ.resize(myTelescopePlanes.size());
  myPointsFitInOrder = true;
  for (std::size_t k = 0; k < myTelescopePlanes.size(); ++k) {
    myPlaneZ[k] = mySensors[myTelescopePlanes[k]]->zPosition();
    if (k > 0 && !(myPlaneZ[k] > myPlaneZ[k - 1])) myPointsFitInOrder = false;
  }
  for (const PoolHit& p : myPool)
    if (!std::isfinite(p.point.first) || !std::isfinite(p.point.second)) myPointsFitInOrder = false;
  // Where the seed's line predicts each inner plane, and how far off it (in
  // x and in y) a hit of a candidate that can pass the cut lies at most.
  myInnerScales.resize(myInnerPlanes.size());
  myInnerReach.resize(myInnerPlanes.size());
  myPivot = 0;
  for (std::size_t k = 0; k < myInnerPlanes.size(); ++k) {
    const double scale = (mySensors[myInnerPlanes[k]]->zPosition() - zFirst) / dz;
    myInnerScales[k] = scale;
    const double spread = std::sqrt(mySureFail * (1 + scale * scale + (1 - scale) * (1 - scale)));
    myInnerReach[k] = TeloPoint(myTelescopeError.first * spread * (1 + 1e-6) + 1e-9,
                                myTelescopeError.second * spread * (1 + 1e-6) + 1e-9);
    if (std::fabs(scale - 0.5) < std::fabs(myInnerScales[myPivot] - 0.5)) myPivot = k;
  }
}

// The candidates of the crossing: every seed, a hit of the first plane with
// a hit of the last plane within the slope cut, with every choice of a hit
// within the road on each inner plane. Only those whose every inner hit
// lies near enough to the seed's line for the chi-square cut are counted and
// fitted (the chi-square of the seed's two hits and one inner hit alone, d^2
// / (error^2 (1 + s^2 + (1 - s)^2)) with d the hit's distance from the
// seed's line in x or y and s its plane's share of the seed's length, is at
// most the candidate's). Busy crossings are searched from the first plane
// through the hits near it on one inner plane, the pivot, to the few hits
// of the last plane that the two point at, instead of through every seed;
// the cells give the hits in their own order, and sortCandidates restores
// that of the seeds.
void TeloTrackFinder::formCandidates(const Crossing& crossing) {
  myCandidates.clear();
  myCandidateHits.clear();
  const std::size_t firstPlane = myTelescopePlanes.front();
  const std::size_t lastPlane = myTelescopePlanes.back();
  const double dz = mySensors[lastPlane]->zPosition() - mySensors[firstPlane]->zPosition();
  const double maxSlope = mySettings.maxSlopeMrad * 1e-3;
  const std::size_t pivot = myPivot;
  myChosen.resize(myTelescopePlanes.size());
  myChosenPoints.resize(myTelescopePlanes.size());
  const double window = maxSlope * dz;
  const bool everyHitCentral = mySettings.crossingWindow == 0;
  const auto seedWithin = [window](const TeloPoint& pa, const TeloPoint& pb) {
    return !(std::fabs(pb.first - pa.first) > window || std::fabs(pb.second - pa.second) > window);
  };
  if (!myPointsFitInOrder) {
    // Every seed in turn.
    for (std::size_t a : myPlaneHits[firstPlane]) {
      const TeloPoint pa = myPool[a].point;
      const bool centralA = everyHitCentral || myPool[a].central;
      myPlaneGrids[lastPlane].visitNear(pa, window, [&](std::size_t b, const TeloPoint& pb) {
        if (!seedWithin(pa, pb)) return;
        myChosen.front() = a;
        myChosen.back() = b;
        myChosenPoints.front() = pa;
        myChosenPoints.back() = pb;
        extendCandidate(0, centralA || myPool[b].central, crossing);
      });
    }
    return;
  }
  // A pivot hit m lies within scale * window + reach of the first plane's
  // hit a, and the last plane's hit b within reach / scale of the point
  // that a and m point at: their searches are widened a little beyond,
  // for the rounding of the exact cuts that follow.
  const double scale = myInnerScales[pivot];
  const TeloPoint reach(std::min(mySettings.roadMm, myInnerReach[pivot].first),
                        std::min(mySettings.roadMm, myInnerReach[pivot].second));
  const double widest = std::max(reach.first, reach.second);
  for (std::size_t a : myPlaneHits[firstPlane]) {
    const TeloPoint pa = myPool[a].point;
    const bool centralA = everyHitCentral || myPool[a].central;
    const double sizeA = std::max(std::fabs(pa.first), std::fabs(pa.second));
    const double pivotWidth = (scale * window + widest) * (1 + 1e-9) + 1e-9 + 1e-12 * sizeA;
    myPlaneGrids[myInnerPlanes[pivot]].visitNear(
        pa, pivotWidth, [&](std::size_t m, const TeloPoint& pm) {
          const TeloPoint aimed(pa.first + (pm.first - pa.first) / scale,
                                pa.second + (pm.second - pa.second) / scale);
          const double sizes = sizeA + std::max(std::fabs(pm.first), std::fabs(pm.second)) + window;
          const double lastWidth = (widest * (1 + 1e-9) + 1e-9 + 1e-12 * sizes) / scale;
          const bool centralAM = centralA || myPool[m].central;
          myPlaneGrids[lastPlane].visitNear(
              aimed, lastWidth, [&](std::size_t b, const TeloPoint& pb) {
                if (!seedWithin(pa, pb)) return;
                const double dx = pm.first - (pa.first + (pb.first - pa.first) * scale);
                const double dy = pm.second - (pa.second + (pb.second - pa.second) * scale);
                if (outsideRoad(dx, dy) || std::fabs(dx) > reach.first ||
                    std::fabs(dy) > reach.second)
                  return;
                myChosen.front() = a;
                myChosen.back() = b;
                myChosen[pivot + 1] = m;
                myChosenPoints.front() = pa;
                myChosenPoints.back() = pb;
                myChosenPoints[pivot + 1] = pm;
                extendCandidate(0, centralAM || myPool[b].central, crossing, pivot);
              });
        });
  }
}

bool TeloTrackFinder::outsideRoad(double dx, double dy) const {
  const double squared = dx * dx + dy * dy;
  if (squared < myRoadSqInside) return false;
  if (squared > myRoadSqOutside) return true;
  return std::hypot(dx, dy) > mySettings.roadMm;  // near the edge, or not a number
}

// Chooses a hit within the road, and near enough to the seed's line, on
// inner plane number plane and beyond (but the pivot's, already chosen),
// every combination in turn; a complete choice with a hit of the crossing
// itself is a candidate.
void TeloTrackFinder::extendCandidate(std::size_t plane, bool central, const Crossing& crossing,
                                      std::size_t pivot) {
  if (plane == pivot) ++plane;
  if (plane >= myInnerPlanes.size()) {
    if (!central) return;
    ++mySummary.candidates;
    fitCandidate(crossing);
    return;
  }
  const TeloPoint& pa = myChosenPoints.front();
  const TeloPoint& pb = myChosenPoints.back();
  const double scale = myInnerScales[plane];
  const TeloPoint predicted(pa.first + (pb.first - pa.first) * scale,
                            pa.second + (pb.second - pa.second) * scale);
  const TeloPoint reach = myInnerReach[plane];
  myPlaneGrids[myInnerPlanes[plane]].visitNear(
      predicted, mySettings.roadMm, [&](std::size_t h, const TeloPoint& p) {
        const double dx = p.first - predicted.first, dy = p.second - predicted.second;
        if (outsideRoad(dx, dy) || std::fabs(dx) > reach.first || std::fabs(dy) > reach.second)
          return;
        myChosen[plane + 1] = h;
        myChosenPoints[plane + 1] = p;
        extendCandidate(plane + 1, central || myPool[h].central, crossing, pivot);
      });
}

// True when a quick fit of the candidate's points puts its chi-square in x
// or y at more than twice the largest that passes the probability cut: far
// beyond any difference of rounding from the track's own fit, so the
// track's fit would refuse it as well.
bool TeloTrackFinder::clearlyFailsChiSquare(const std::vector<std::size_t>& chosen) const {
  if (!std::isfinite(myChiSqLimit)) return false;
  constexpr std::size_t kMostPoints = 16;
  if (chosen.size() > kMostPoints) return false;
  double z[kMostPoints], x[kMostPoints], y[kMostPoints];
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const PoolHit& h = myPool[chosen[i]];
    z[i] = mySensors[h.slot]->zPosition();
    x[i] = h.point.first;
    y[i] = h.point.second;
  }
  const double limit = 2 * myChiSqLimit + 1e-9;
  return lineChiSquare(z, x, chosen.size(), myTelescopeError.first) > limit ||
         lineChiSquare(z, y, chosen.size(), myTelescopeError.second) > limit;
}

void TeloTrackFinder::fitCandidate(const Crossing& crossing) {
  if (myPointsFitInOrder)
    fitCandidateFromPoints();
  else
    fitCandidateAsTrack(crossing);
}

bool TeloTrackFinder::passesChiSquare(double chiSq) const {
  if (chiSq <= mySurePass) return true;
  if (chiSq > mySureFail) return false;
  return TMath::Prob(chiSq, static_cast<int>(myTelescopePlanes.size()) - 2) >=
         mySettings.minChiSqProb;
}

// The track's fit done here: its points are the pool's (a cluster's
// position or the pixel's centre, converted as the track converts them),
// summed in the track's order (by z) through the same sums and lines, so
// that chi-squares and lines are the track's to the bit; only the track
// object is not built, for the many combinations of a busy crossing that
// fail the cut.
void TeloTrackFinder::fitCandidateFromPoints() {
  const std::size_t points = myChosenPoints.size();
  teloStraightLine::Sums sums;
  for (std::size_t k = 0; k < points; ++k)
    sums.add(myPlaneZ[k], myChosenPoints[k].first, myChosenPoints[k].second);
  const double n = static_cast<double>(points);
  const teloStraightLine::Line x = teloStraightLine::lineOf(sums, 0, n);
  const double errorSqX = myTelescopeError.first * myTelescopeError.first;
  double chiSqX = 0;
  for (std::size_t k = 0; k < points; ++k)
    chiSqX += teloStraightLine::squaredPull(myChosenPoints[k].first, x, myPlaneZ[k], errorSqX);
  if (!passesChiSquare(chiSqX)) return;
  const teloStraightLine::Line y = teloStraightLine::lineOf(sums, 1, n);
  const double errorSqY = myTelescopeError.second * myTelescopeError.second;
  double chiSqY = 0;
  for (std::size_t k = 0; k < points; ++k)
    chiSqY += teloStraightLine::squaredPull(myChosenPoints[k].second, y, myPlaneZ[k], errorSqY);
  if (!passesChiSquare(chiSqY)) return;
  myCandidates.push_back(Candidate{myCandidateHits.size(), chiSqX + chiSqY, x, y});
  myCandidateHits.insert(myCandidateHits.end(), myChosen.begin(), myChosen.end());
}

// Where the pool's points cannot stand for the track's (points that are no
// numbers, planes that no longer lie in their order of z), the track itself.
void TeloTrackFinder::fitCandidateAsTrack(const Crossing& crossing) {
  if (clearlyFailsChiSquare(myChosen)) return;
  TeloTrack track(crossing.bx, hitsOf(myChosen), mySensorUnderTest, crossing.threshold);
  setMeasuredPoints(myChosen, track);
  track.setTrackError(myTelescopeError);
  const TeloTrackFit fit = track.fit();
  if (!(fit.chiSqProbX >= mySettings.minChiSqProb && fit.chiSqProbY >= mySettings.minChiSqProb))
    return;
  myCandidates.push_back(Candidate{myCandidateHits.size(), fit.chiSqX + fit.chiSqY, fit.x, fit.y});
  myCandidateHits.insert(myCandidateHits.end(), myChosen.begin(), myChosen.end());
}

// Without charges, the pixels of a cluster equally near its position are
// equally good seeds: the track keeps the one it crosses nearest. One-pixel
// and charged clusters keep their seed.
TeloPixelHit TeloTrackFinder::keptPixel(const PoolHit& p, const TeloHitTable& table,
                                        std::pair<double, double> x,
                                        std::pair<double, double> y) const {
  if (!p.measured || p.charged) return p.pixel;
  TeloSensor* sensor = mySensors[p.slot];
  const bool builtIn = sensor->type().isBuiltIn();
  const auto localCentre = [&](const TeloPixelHit& pixel) {
    return builtIn ? teloPixelMatrix::localCentreOf(pixel)
                   : teloPixelMatrix::localCentreOf(pixel, sensor->type().layout());
  };
  const TeloPoint seedCentre = localCentre(p.pixel);
  const double seedDistance =
      std::hypot(seedCentre.first - p.local.first, seedCentre.second - p.local.second);
  const double z = sensor->zPosition();
  TeloPoint predicted(x.first + z * x.second, y.first + z * y.second);
  if (sensor->isTilted()) {
    try {
      const TeloPoint3 crossing = sensor->crossing(x.first, x.second, y.first, y.second);
      predicted = TeloPoint(crossing.x, crossing.y);
    } catch (const TeloException&) {
      return p.pixel;
    }
  }
  TeloPixelHit kept = p.pixel;
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t m = 0; m < p.members; ++m) {
    const TeloHitRecord& h = table.hits()[myMembers[p.firstMember + m]];
    const TeloPixelHit pixel(h.column, h.row);
    const TeloPoint centre = localCentre(pixel);
    if (std::hypot(centre.first - p.local.first, centre.second - p.local.second) != seedDistance)
      continue;
    TeloPoint global;
    sensor->convertHitToPhysical(pixel, global);
    const double d = std::hypot(global.first - predicted.first, global.second - predicted.second);
    if (d < nearest || (d == nearest && pixel < kept)) {
      nearest = d;
      kept = pixel;
    }
  }
  return kept;
}

std::unique_ptr<TeloTrack> TeloTrackFinder::makeTrack(const Candidate& c, const Crossing& crossing,
                                                      const TeloHitTable& table,
                                                      const std::size_t* dutHits) {
  const std::size_t* chosen = myCandidateHits.data() + c.firstHit;
  myChosen.assign(chosen, chosen + myTelescopePlanes.size());
  TeloHitMap hits;
  for (std::size_t h : myChosen)
    hits.emplace(mySensors[myPool[h].slot], keptPixel(myPool[h], table, c.x, c.y));
  std::size_t underTestHits = 0;
  for (std::size_t k = 0; k < myUnderTestSlots.size(); ++k) {
    if (dutHits[k] >= myPool.size()) continue;
    hits.emplace(mySensors[myUnderTestSlots[k]], keptPixel(myPool[dutHits[k]], table, c.x, c.y));
    underTestHits |= std::size_t(1) << k;
    ++mySummary.underTestHitTracks[k];
  }
  if (underTestHits & 1) ++mySummary.fourHitTracks;
  auto track = std::make_unique<TeloTrack>(crossing.bx, std::move(hits), mySensorUnderTest,
                                           crossing.threshold);
  setMeasuredPoints(myChosen, *track);
  for (std::size_t k = 0; k < myUnderTestSlots.size(); ++k) {
    if (dutHits[k] >= myPool.size() || !myPool[dutHits[k]].measured) continue;
    TeloSensor* underTest = mySensors[myUnderTestSlots[k]];
    track->setLocalPosition(underTest, myPool[dutHits[k]].local);
    track->setClusterShape(underTest, myPool[dutHits[k]].shape);
  }
  track->setTrackError(trackErrorFor(underTestHits));
  return track;
}
