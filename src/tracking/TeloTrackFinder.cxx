#include "TeloTrackFinder.h"

#include <TMath.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "TeloException.h"
#include "TeloHitTable.h"
#include "TeloTelescope.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"
#include "tracking/TeloPointGrid.h"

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

// The ids of sensors, less the one to leave out, in order; throws for a
// null sensor or one the telescope does not describe.
std::vector<unsigned int> describedIds(const std::vector<TeloSensor*>& sensors,
                                       const TeloTelescope& telescope, unsigned int leftOut) {
  std::vector<unsigned int> ids;
  for (const TeloSensor* s : sensors) {
    if (!s) throw TeloException(std::string(kConstructor) + ": a sensor is null.");
    if (!telescope.describes(s->id()))
      throw TeloException(std::string(kConstructor) + ": sensor id " + toString(s->id()) +
                          " is not in the telescope description.");
    if (s->id() != leftOut) ids.push_back(s->id());
  }
  if (ids.empty())
    throw TeloException(std::string(kConstructor) + ": there are no telescope planes.");
  return ids;
}

TeloPoint trackErrorOf(const std::vector<TeloSensor*>& sensors, const TeloTelescope& telescope,
                       bool withSensorUnderTest) {
  const unsigned int underTest = telescope.sensorUnderTest().id;
  std::vector<unsigned int> ids = describedIds(sensors, telescope, underTest);
  if (withSensorUnderTest) ids.push_back(underTest);
  return telescope.trackError(ids);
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
  std::vector<std::size_t> hits;  // pool indices, one per telescope plane
  double chiSq;                   // x plus y
  std::pair<double, double> x;    // fitted lines (intercept mm, slope)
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
    : mySensors(std::move(sensors)),
      mySensorUnderTest(nullptr),
      mySensorUnderTestSlot(0),
      myTelescopeError(telescopeTrackError),
      myFullError(fullTrackError),
      mySettings(settings),
      myClusterFinder(mySettings.clustering) {
  std::set<unsigned int> ids;
  for (std::size_t i = 0; i < mySensors.size(); ++i) {
    TeloSensor* s = mySensors[i];
    if (!s) throw TeloException(std::string(kConstructor) + ": a sensor is null.");
    if (!ids.insert(s->id()).second)
      throw TeloException(std::string(kConstructor) + ": sensor id " + toString(s->id()) +
                          " is given twice.");
    if (s->id() == sensorUnderTestId) {
      mySensorUnderTest = s;
      mySensorUnderTestSlot = i;
    } else {
      myTelescopePlanes.push_back(i);
    }
  }
  if (!mySensorUnderTest)
    throw TeloException(std::string(kConstructor) + ": the sensor under test, id " +
                        toString(sensorUnderTestId) + ", is not among the sensors.");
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
  myPlaneHits.resize(mySensors.size());
  myPlaneGrids.resize(mySensors.size());
  myNearby.resize(myTelescopePlanes.size());
  myPlaneRows.resize(mySensors.size());
}

TeloTrackFinder::TeloTrackFinder(std::vector<TeloSensor*> sensors, const TeloTelescope& telescope,
                                 TeloTrackFinderSettings settings)
    : TeloTrackFinder(sensors, telescope.sensorUnderTest().id,
                      trackErrorOf(sensors, telescope, false),
                      trackErrorOf(sensors, telescope, true), settings) {
  myClusterFinder.mask(telescope);
}

TeloTrackFinder::~TeloTrackFinder() = default;

void TeloTrackFinder::validate() const {
  const auto refuse = [](const std::string& problem) {
    throw TeloException(std::string(kConstructor) + ": " + problem + ".");
  };
  if (myTelescopePlanes.size() < 3)
    refuse("the telescope needs at least three planes besides the sensor under test, not " +
           toString(myTelescopePlanes.size()));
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

TeloClusterFinder& TeloTrackFinder::clusterFinder() { return myClusterFinder; }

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

void TeloTrackFinder::findEach(
    const TeloHitTable& table,
    const std::function<void(std::vector<std::unique_ptr<TeloTrack>>& crossingTracks)>& found,
    const std::function<void(std::size_t done, std::size_t total)>& progress) {
  mySummary = TeloTrackFinderSummary();
  const std::vector<TeloHitRecord>& hits = table.hits();
  // Every hit must be on a known sensor before any work is done.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto known = std::find_if(mySensors.begin(), mySensors.end(), [&](const TeloSensor* s) {
      return s->id() == hits[i].sensorId;
    });
    if (known == mySensors.end())
      throw TeloException(std::string(kFind) + ": hit " + toString(i) + " is on sensor id " +
                          toString(hits[i].sensorId) + ", which the finder does not know.");
  }
  std::vector<Crossing> crossings;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (crossings.empty() || hits[i].bx != crossings.back().bx)
      crossings.push_back(Crossing{i, i, hits[i].bx, hits[i].threshold});
    crossings.back().end = i + 1;
  }
  for (Crossing& c : crossings) {
    c.skipped = c.end - c.first > mySettings.maxCrossingHits;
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
  indexPool();
  formCandidates(crossing);
  std::stable_sort(myCandidates.begin(), myCandidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.chiSq < b.chiSq; });
  std::vector<Candidate> taken;
  for (const Candidate& c : myCandidates) {
    const bool free = std::none_of(c.hits.begin(), c.hits.end(),
                                   [this](std::size_t h) { return myUsed[myPool[h].row]; });
    if (!free) continue;
    for (std::size_t h : c.hits) markUsed(myPool[h]);
    taken.push_back(c);
  }
  for (const Candidate& c : taken) tracks.push_back(makeTrack(c, crossing, table));
}

// Sorts the hits of the pool into cells by position, per plane, as wide as
// the window that searches the plane: the slope window on the last
// telescope plane, the road on the inner ones, the search window on the
// sensor under test.
void TeloTrackFinder::indexPool() {
  const double dz = mySensors[myTelescopePlanes.back()]->zPosition() -
                    mySensors[myTelescopePlanes.front()]->zPosition();
  for (std::size_t slot = 0; slot < mySensors.size(); ++slot) {
    TeloPointGrid& grid = myPlaneGrids[slot];
    grid.clear();
    if (slot == myTelescopePlanes.front()) continue;  // seeds are taken in turn
    for (std::size_t h : myPlaneHits[slot]) grid.add(h, myPool[h].point);
    if (slot == myTelescopePlanes.back())
      grid.index(mySettings.maxSlopeMrad * 1e-3 * dz);
    else if (slot == mySensorUnderTestSlot)
      grid.index(mySettings.searchWindowMm);
    else
      grid.index(mySettings.roadMm);
  }
}

void TeloTrackFinder::formCandidates(const Crossing& crossing) {
  myCandidates.clear();
  const std::size_t firstPlane = myTelescopePlanes.front();
  const std::size_t lastPlane = myTelescopePlanes.back();
  const double zFirst = mySensors[firstPlane]->zPosition();
  const double dz = mySensors[lastPlane]->zPosition() - zFirst;
  const double maxSlope = mySettings.maxSlopeMrad * 1e-3;
  const std::vector<std::size_t> inner(myTelescopePlanes.begin() + 1, myTelescopePlanes.end() - 1);
  std::vector<std::size_t> chosen(myTelescopePlanes.size());
  std::vector<std::size_t>& seconds = myNearby.back();
  for (std::size_t a : myPlaneHits[firstPlane]) {
    myPlaneGrids[lastPlane].near(myPool[a].point, maxSlope * dz, seconds);
    for (std::size_t b : seconds) {
      const TeloPoint& pa = myPool[a].point;
      const TeloPoint& pb = myPool[b].point;
      if (std::fabs(pb.first - pa.first) > maxSlope * dz ||
          std::fabs(pb.second - pa.second) > maxSlope * dz)
        continue;
      chosen.front() = a;
      chosen.back() = b;
      extendCandidate(0, inner, chosen, crossing);
    }
  }
}

// Chooses a hit within the road on inner plane number plane and beyond,
// every combination in turn; a complete choice is fitted.
void TeloTrackFinder::extendCandidate(std::size_t plane, const std::vector<std::size_t>& inner,
                                      std::vector<std::size_t>& chosen, const Crossing& crossing) {
  if (plane == inner.size()) {
    const bool central = std::any_of(chosen.begin(), chosen.end(),
                                     [this](std::size_t h) { return myPool[h].central; });
    if (central) fitCandidate(chosen, crossing);
    return;
  }
  const TeloPoint& pa = myPool[chosen.front()].point;
  const TeloPoint& pb = myPool[chosen.back()].point;
  const double zFirst = mySensors[myTelescopePlanes.front()]->zPosition();
  const double dz = mySensors[myTelescopePlanes.back()]->zPosition() - zFirst;
  const double scale = (mySensors[inner[plane]]->zPosition() - zFirst) / dz;
  const TeloPoint predicted(pa.first + (pb.first - pa.first) * scale,
                            pa.second + (pb.second - pa.second) * scale);
  std::vector<std::size_t>& nearby = myNearby[plane];
  myPlaneGrids[inner[plane]].near(predicted, mySettings.roadMm, nearby);
  for (std::size_t h : nearby) {
    const TeloPoint& p = myPool[h].point;
    if (std::hypot(p.first - predicted.first, p.second - predicted.second) > mySettings.roadMm)
      continue;
    chosen[plane + 1] = h;
    extendCandidate(plane + 1, inner, chosen, crossing);
  }
}

// True when a quick fit of the candidate's points puts its chi-square in x
// or y at more than twice the largest that passes the probability cut: far
// beyond any difference of rounding from the track's own fit, so the
// track's fit would refuse it as well. Most random combinations of a busy
// crossing end here, at a fraction of the cost of building their track.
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

void TeloTrackFinder::fitCandidate(const std::vector<std::size_t>& chosen,
                                   const Crossing& crossing) {
  ++mySummary.candidates;
  if (clearlyFailsChiSquare(chosen)) return;
  TeloTrack track(crossing.bx, hitsOf(chosen), mySensorUnderTest, crossing.threshold);
  setMeasuredPoints(chosen, track);
  track.setTrackError(myTelescopeError);
  const TeloTrackFit fit = track.fit();
  if (!(fit.chiSqProbX >= mySettings.minChiSqProb && fit.chiSqProbY >= mySettings.minChiSqProb))
    return;
  myCandidates.push_back(Candidate{chosen, fit.chiSqX + fit.chiSqY, fit.x, fit.y});
}

// Without charges, the pixels of a cluster equally near its position are
// equally good seeds: the track keeps the one it crosses nearest. One-pixel
// and charged clusters keep their seed.
TeloPixelHit TeloTrackFinder::keptPixel(const PoolHit& p, const TeloHitTable& table,
                                        std::pair<double, double> x,
                                        std::pair<double, double> y) const {
  if (!p.measured || p.charged) return p.pixel;
  TeloSensor* sensor = mySensors[p.slot];
  const TeloPoint seedCentre = teloPixelMatrix::localCentreOf(p.pixel);
  const double seedDistance =
      std::hypot(seedCentre.first - p.local.first, seedCentre.second - p.local.second);
  const double z = sensor->zPosition();
  const TeloPoint predicted(x.first + z * x.second, y.first + z * y.second);
  TeloPixelHit kept = p.pixel;
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t m = 0; m < p.members; ++m) {
    const TeloHitRecord& h = table.hits()[myMembers[p.firstMember + m]];
    const TeloPixelHit pixel(h.column, h.row);
    const TeloPoint centre = teloPixelMatrix::localCentreOf(pixel);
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
                                                      const TeloHitTable& table) {
  TeloHitMap hits;
  for (std::size_t h : c.hits)
    hits.emplace(mySensors[myPool[h].slot], keptPixel(myPool[h], table, c.x, c.y));
  const double z = mySensorUnderTest->zPosition();
  const TeloPoint predicted(c.x.first + z * c.x.second, c.y.first + z * c.y.second);
  const PoolHit* nearest = nullptr;
  double nearestDistance = mySettings.searchWindowMm;
  std::vector<std::size_t>& nearby = myNearby.front();
  myPlaneGrids[mySensorUnderTestSlot].near(predicted, mySettings.searchWindowMm, nearby);
  for (std::size_t h : nearby) {
    const PoolHit& p = myPool[h];
    if (myUsed[p.row]) continue;
    const double d = std::hypot(p.point.first - predicted.first, p.point.second - predicted.second);
    if (d <= nearestDistance) {
      if (nearest && d == nearestDistance) continue;  // a tie keeps the hit met first
      nearest = &p;
      nearestDistance = d;
    }
  }
  if (nearest) {
    markUsed(*nearest);
    hits.emplace(mySensorUnderTest, keptPixel(*nearest, table, c.x, c.y));
    ++mySummary.fourHitTracks;
  }
  auto track = std::make_unique<TeloTrack>(crossing.bx, std::move(hits), mySensorUnderTest,
                                           crossing.threshold);
  setMeasuredPoints(c.hits, *track);
  if (nearest && nearest->measured) {
    track->setLocalPosition(mySensorUnderTest, nearest->local);
    track->setClusterShape(mySensorUnderTest, nearest->shape);
  }
  track->setTrackError(nearest ? myFullError : myTelescopeError);
  return track;
}
