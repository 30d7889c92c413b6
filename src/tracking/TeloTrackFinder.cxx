#include "TeloTrackFinder.h"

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

namespace {

const char* const kConstructor = "TeloTrackFinder::TeloTrackFinder";
const char* const kFind = "TeloTrackFinder::find";

bool isPositive(double v) { return std::isfinite(v) && v > 0; }

unsigned int distance(unsigned int a, unsigned int b) { return a > b ? a - b : b - a; }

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
  myPlaneHits.resize(mySensors.size());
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
}

TeloClusterFinder& TeloTrackFinder::clusterFinder() { return myClusterFinder; }

const TeloTrackFinderSummary& TeloTrackFinder::summary() const { return mySummary; }

const TeloTrackFinderSettings& TeloTrackFinder::settings() const { return mySettings; }

std::vector<std::unique_ptr<TeloTrack>> TeloTrackFinder::find(
    const TeloHitTable& table,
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
  mySummary.crossings = crossings.size();
  mySummary.hits = hits.size();
  if (mySettings.clustering.etaCorrection) myClusterFinder.measureEta(myClusterFinder.find(table));
  myUsed.assign(hits.size(), false);

  std::vector<std::unique_ptr<TeloTrack>> tracks;
  for (std::size_t c = 0; c < crossings.size(); ++c) {
    findInCrossing(crossings, c, table, tracks);
    if (progress) progress(c + 1, crossings.size());
  }
  mySummary.tracks = tracks.size();
  mySummary.leftOverHits =
      static_cast<unsigned long long>(std::count(myUsed.begin(), myUsed.end(), false));
  return tracks;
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
    if (distance(crossings[k].bx, centre.bx) > window) continue;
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
  myPixels.clear();
  for (std::size_t row : rows)
    myPixels.push_back(TeloClusterPixel{hits[row].column, hits[row].row, hits[row].charge});
  TeloSensor* sensor = mySensors[slot];
  const std::size_t count =
      myClusterFinder.find(sensor->id(), hits[rows.front()].bx, myPixels, myClusters, myClusterOf);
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
              cluster.size(),
              cluster.size() > 1,
              cluster.localPosition(),
              cluster.hasCharge()};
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
    if (myPool[h].measured) track.setLocalPosition(mySensors[myPool[h].slot], myPool[h].local);
}

void TeloTrackFinder::findInCrossing(const std::vector<Crossing>& crossings, std::size_t index,
                                     const TeloHitTable& table,
                                     std::vector<std::unique_ptr<TeloTrack>>& tracks) {
  const Crossing& crossing = crossings[index];
  fillPool(crossings, index, table);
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

void TeloTrackFinder::formCandidates(const Crossing& crossing) {
  myCandidates.clear();
  const std::size_t firstPlane = myTelescopePlanes.front();
  const std::size_t lastPlane = myTelescopePlanes.back();
  const double zFirst = mySensors[firstPlane]->zPosition();
  const double dz = mySensors[lastPlane]->zPosition() - zFirst;
  const double maxSlope = mySettings.maxSlopeMrad * 1e-3;
  const std::vector<std::size_t> inner(myTelescopePlanes.begin() + 1, myTelescopePlanes.end() - 1);
  std::vector<std::size_t> chosen(myTelescopePlanes.size());
  for (std::size_t a : myPlaneHits[firstPlane]) {
    for (std::size_t b : myPlaneHits[lastPlane]) {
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
  for (std::size_t h : myPlaneHits[inner[plane]]) {
    const TeloPoint& p = myPool[h].point;
    if (std::hypot(p.first - predicted.first, p.second - predicted.second) > mySettings.roadMm)
      continue;
    chosen[plane + 1] = h;
    extendCandidate(plane + 1, inner, chosen, crossing);
  }
}

void TeloTrackFinder::fitCandidate(const std::vector<std::size_t>& chosen,
                                   const Crossing& crossing) {
  ++mySummary.candidates;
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
  for (std::size_t h : myPlaneHits[mySensorUnderTestSlot]) {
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
  if (nearest && nearest->measured) track->setLocalPosition(mySensorUnderTest, nearest->local);
  track->setTrackError(nearest ? myFullError : myTelescopeError);
  return track;
}
