/*
 * Groups the pixel hits of a sensor into clusters, leaving out masked pixels. For each call, group
 * sorts the remaining pixels by column and row and joins touching ones in a union-find forest;
 * find then packs the pixels of each cluster together and writes them into recycled TeloCluster
 * objects. Layouts and masks are kept per sensor, and a layout has to be set before masks of
 * another matrix size. Charge sharing measured by measureEta from earlier clusters refines the
 * positions of later ones if the settings ask for it. The working vectors are members, so
 * concurrent find calls on one finder would overwrite each other's data.
 */
#include "TeloClusterFinder.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "TeloException.h"
#include "TeloHitTable.h"
#include "TeloTelescope.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"

namespace {

using teloPixelMatrix::kBuiltInPixelMatrix;

const char* const kFind = "TeloClusterFinder::find";

using Matrix = teloPixelMatrix::TeloPixelMatrix;

// The matrix of a layout, the built-in one for none.
inline const Matrix& matrixOf(const Matrix* layout) {
  return layout ? *layout : kBuiltInPixelMatrix;
}

// Position of a pixel in (column, row) order.
inline int keyOf(int column, int row, const Matrix& m = kBuiltInPixelMatrix) {
  // Unique only for rows from 0 to m.rows - 1, so range checks come first. With 100 rows, column 2
  // and row 5 give 205.
  return column * m.rows + row;
}

// True when the two pixels lie physically side by side: in one region and on
// one side of the dead band.
inline bool sameSide(int columnA, int rowA, int columnB, int rowB,
                     const Matrix& m = kBuiltInPixelMatrix) {
  // Rows firstUpperRow - 1 and firstUpperRow are consecutive numbers on opposite sides of the
  // band, so pixels in them are never joined.
  const int upper = m.firstUpperRow;
  return teloPixelMatrix::regionOfColumn(columnA, m) ==
             teloPixelMatrix::regionOfColumn(columnB, m) &&
         (rowA < upper) == (rowB < upper);
}

// Finds the representative of a group and shortens the path by pointing visited entries at their
// grandparent. For the chain 3 -> 2 -> 1 -> 0, a search from 3 leaves 3 pointing at 1 and returns
// 0. It ends because group links larger indices only to smaller ones.
std::size_t rootOf(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void requireGoodPixel(const char* operation, const TeloClusterPixel& p,
                      const Matrix& m = kBuiltInPixelMatrix) {
  const TeloPixelHit pixel(p.column, p.row);
  if (!teloPixelMatrix::isPixelInRange(pixel, m))
    throw TeloException(std::string(operation) + ": pixel " + toString(pixel) +
                        teloPixelMatrix::outsideMatrixText(m));
  if (!(std::isfinite(p.charge) && p.charge >= 0))
    throw TeloException(std::string(operation) + ": pixel " + toString(pixel) + " has the charge " +
                        toString(p.charge) + ", not a finite number of at least 0.");
}

}  // namespace

TeloClusterFinder::TeloClusterFinder(TeloClusterFinderSettings settings)
    : mySettings(std::move(settings)) {
  const std::string prefix = "TeloClusterFinder::TeloClusterFinder: ";
  // errorForWidth subtracts 1 from the unsigned table size, which would wrap around for an empty
  // table.
  if (mySettings.positionErrorByWidthMm.empty())
    throw TeloException(prefix + "the table of position errors is empty.");
  for (std::size_t k = 0; k < mySettings.positionErrorByWidthMm.size(); ++k) {
    const double e = mySettings.positionErrorByWidthMm[k];
    if (!(std::isfinite(e) && e > 0))
      throw TeloException(prefix + "the position error for " + toString(k + 1) + " pixels, " +
                          toString(e) + ", is not a positive number of mm.");
  }
}

TeloClusterFinder::~TeloClusterFinder() = default;

const TeloClusterFinderSettings& TeloClusterFinder::settings() const { return mySettings; }

void TeloClusterFinder::mask(unsigned int sensorId, const std::vector<TeloPixelHit>& pixels) {
  // The flags take their size and indexing from the layout known at this moment. All pixels are
  // checked before any flag is touched, so a bad one leaves the masks unchanged.
  const Matrix& matrix = matrixOf(layoutOf(sensorId));
  for (const TeloPixelHit& p : pixels)
    if (!teloPixelMatrix::isPixelInRange(p, matrix))
      throw TeloException("TeloClusterFinder::mask: pixel " + toString(p) + " of sensor " +
                          toString(sensorId) + teloPixelMatrix::outsideMatrixText(matrix));
  auto entry = std::find_if(myMasks.begin(), myMasks.end(),
                            [sensorId](const auto& m) { return m.first == sensorId; });
  // Even an empty pixel list creates the flags, after which setType refuses a matrix of another
  // size. Later calls add to the flags already set.
  if (entry == myMasks.end()) {
    myMasks.emplace_back(sensorId, std::vector<unsigned char>(
                                       static_cast<std::size_t>(matrix.columns) * matrix.rows, 0));
    entry = myMasks.end() - 1;
  }
  for (const TeloPixelHit& p : pixels) entry->second[keyOf(p.first, p.second, matrix)] = 1;
}

void TeloClusterFinder::mask(const TeloTelescope& telescope) {
  // Types go first, because the masks below are checked and sized against the layout that setType
  // stores.
  for (const TeloSensorDescription& d : telescope.sensors())
    if (!telescope.typeOf(d.id).isBuiltIn()) setType(d.id, telescope.typeOf(d.id));
  for (const TeloPixelMask& m : telescope.masks())
    mask(m.sensorId, maskedPixels(m, telescope.typeOf(m.sensorId)));
}

void TeloClusterFinder::setType(unsigned int sensorId, const TeloSensorType& type) {
  const Matrix& matrix = type.layout();
  const std::vector<unsigned char>* masked = masksOf(sensorId);
  // Checked before myLayouts changes, so a refused type leaves the finder as it was.
  if (masked && masked->size() != static_cast<std::size_t>(matrix.columns) * matrix.rows)
    throw TeloException("TeloClusterFinder::setType: sensor " + toString(sensorId) +
                        " has masked pixels on a matrix of another size; set its type first.");
  auto entry = std::find_if(myLayouts.begin(), myLayouts.end(),
                            [sensorId](const auto& l) { return l.first == sensorId; });
  // The built-in matrix is represented by having no entry, which is why returning to it erases
  // one.
  if (type.isBuiltIn()) {
    if (entry != myLayouts.end()) myLayouts.erase(entry);
  } else if (entry != myLayouts.end()) {
    entry->second = matrix;
  } else {
    myLayouts.emplace_back(sensorId, matrix);
  }
}

// Null stands for the built-in matrix. The pointer leads into myLayouts, so it must not be kept
// across a setType call that adds or erases an entry.
const TeloSensorType::Layout* TeloClusterFinder::layoutOf(unsigned int sensorId) const {
  for (const auto& l : myLayouts)
    if (l.first == sensorId) return &l.second;
  return nullptr;
}

const std::vector<unsigned char>* TeloClusterFinder::masksOf(unsigned int sensorId) const {
  for (const auto& m : myMasks)
    if (m.first == sensorId) return &m.second;
  return nullptr;
}

bool TeloClusterFinder::isMasked(unsigned int sensorId, int column, int row) const {
  const Matrix& matrix = matrixOf(layoutOf(sensorId));
  // A pixel outside the matrix counts as not masked; the test must precede the lookup, which would
  // read a wrong or missing flag.
  if (!teloPixelMatrix::isPixelInRange(TeloPixelHit(column, row), matrix)) return false;
  const std::vector<unsigned char>* masked = masksOf(sensorId);
  return masked && (*masked)[keyOf(column, row, matrix)];
}

double TeloClusterFinder::errorForWidth(int width) const {
  const std::vector<double>& table = mySettings.positionErrorByWidthMm;
  // Entry k is for a width of k + 1, and widths beyond the table share its last entry. With three
  // entries, width 2 reads index 1 and width 5 reads min(4, 2) = 2. The width must be at least 1.
  const std::size_t k = std::min(static_cast<std::size_t>(width - 1), table.size() - 1);
  return table[k];
}

// Returns the number of clusters and gives each input pixel its cluster number in clusterOf, or
// kMasked. It also leaves myOrder and myLabel filled for find, which relies on both right after
// the call. If it throws, clusterOf is empty.
std::size_t TeloClusterFinder::group(unsigned int sensorId,
                                     const std::vector<TeloClusterPixel>& pixels,
                                     std::vector<std::size_t>& clusterOf) {
  clusterOf.clear();
  const std::vector<unsigned char>* masked = masksOf(sensorId);
  const Matrix& matrix = matrixOf(layoutOf(sensorId));
  myOrder.clear();
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Masked pixels are checked too, since keyOf needs a valid pixel to find the flag. They never
    // enter myOrder, so a repeated masked pixel is not reported.
    requireGoodPixel(kFind, pixels[i], matrix);
    if (!masked || !(*masked)[keyOf(pixels[i].column, pixels[i].row, matrix)]) myOrder.push_back(i);
  }
  const auto key = [&pixels, &matrix](std::size_t i) {
    return keyOf(pixels[i].column, pixels[i].row, matrix);
  };
  // Sorting puts equal pixels next to each other, so the loop below finds duplicates by looking at
  // one predecessor. It also lets the neighbour search stop early.
  std::sort(myOrder.begin(), myOrder.end(),
            [&key](std::size_t a, std::size_t b) { return key(a) < key(b); });
  const std::size_t n = myOrder.size();
  myParent.resize(n);
  const bool corners = mySettings.adjacency == TeloPixelAdjacency::kEightNeighbours;
  for (std::size_t i = 0; i < n; ++i) {
    myParent[i] = i;
    const TeloClusterPixel& p = pixels[myOrder[i]];
    const int here = keyOf(p.column, p.row, matrix);
    if (i > 0 && key(myOrder[i - 1]) == here)
      throw TeloException(std::string(kFind) + ": pixel " +
                          toString(TeloPixelHit(p.column, p.row)) + " of sensor " +
                          toString(sensorId) + " is given twice.");
    // Touching predecessors lie between (column - 1, row - 1) and (column, row - 1).
    const int lowest = here - matrix.rows - 1;
    for (std::size_t j = i; j-- > 0;) {
      const TeloClusterPixel& q = pixels[myOrder[j]];
      if (keyOf(q.column, q.row, matrix) < lowest) break;
      const int dc = p.column - q.column;
      const int dr = p.row - q.row;
      // In the same column the earlier pixel has the smaller row, so only dr == 1 can touch.
      // Across columns, (4, 19) and (5, 20) join only when corners count, while (4, 20) and (5,
      // 20) join in either mode.
      const bool touches = dc == 0 ? dr == 1 : (corners ? std::abs(dr) <= 1 : dr == 0);
      if (!touches || !sameSide(p.column, p.row, q.column, q.row, matrix)) continue;
      const std::size_t a = rootOf(myParent, i);
      const std::size_t b = rootOf(myParent, j);
      // Hanging the larger root under the smaller keeps every root at the lowest index of its
      // group. The labelling pass below depends on this order.
      if (a != b) myParent[std::max(a, b)] = std::min(a, b);
    }
  }
  // Clusters numbered by their first pixel in (column, row) order: a root is
  // always the first of its pixels.
  clusterOf.assign(pixels.size(), kMasked);
  myLabel.resize(n);
  std::size_t clusters = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t root = rootOf(myParent, i);
    // A root comes before its other members, so its label is already set when they read it. Roots
    // 0, 0, 2, 0, 2 give labels 0, 0, 1, 0, 1 and a count of 2.
    myLabel[i] = root == i ? clusters++ : myLabel[root];
    clusterOf[myOrder[i]] = myLabel[i];
  }
  return clusters;
}

std::size_t TeloClusterFinder::find(unsigned int sensorId, unsigned int bx,
                                    const std::vector<TeloClusterPixel>& pixels,
                                    std::vector<TeloCluster>& clusters) {
  // For callers that don't need the cluster number of each pixel; the member buffer is reused
  // between calls.
  return find(sensorId, bx, pixels, clusters, myClusterOf);
}

std::size_t TeloClusterFinder::find(unsigned int sensorId, unsigned int bx,
                                    const std::vector<TeloClusterPixel>& pixels,
                                    std::vector<TeloCluster>& clusters,
                                    std::vector<std::size_t>& clusterOf) {
  std::size_t count = 0;
  try {
    count = group(sensorId, pixels, clusterOf);
  } catch (...) {
    // Clusters of an earlier call must not pass for the result of a failed one.
    clusters.clear();
    throw;
  }
  // The pixels of each cluster side by side, in (column, row) order: myOrder
  // is sorted, and myLabel holds the cluster of each of its positions.
  myParent.assign(count + 1, 0);  // reused as the clusters' starts
  // Counts each cluster one place too far right, so that the running sum yields start positions.
  // Labels 0, 1, 0 give counts 0, 2, 1 and then starts 0, 2, 3: cluster 0 fills positions 0 and 1,
  // cluster 1 position 2.
  for (std::size_t i = 0; i < myOrder.size(); ++i) ++myParent[myLabel[i] + 1];
  for (std::size_t k = 0; k < count; ++k) myParent[k + 1] += myParent[k];
  myPixels.resize(myOrder.size());
  std::vector<std::size_t>& next = myNext;
  // A separate write cursor per cluster, because the starts in myParent are still needed below to
  // delimit each cluster's pixels.
  next.assign(myParent.begin(), myParent.end() - 1);
  for (std::size_t i = 0; i < myOrder.size(); ++i)
    myPixels[next[myLabel[i]]++] = pixels[myOrder[i]];
  // Clusters beyond this call's wait in mySpare, so that a busier call after
  // it allocates nothing.
  while (clusters.size() > count) {
    mySpare.push_back(std::move(clusters.back()));
    clusters.pop_back();
  }
  const Matrix* layout = layoutOf(sensorId);
  for (std::size_t k = 0; k < count; ++k) {
    const TeloClusterPixel* first = myPixels.data() + myParent[k];
    const TeloClusterPixel* last = myPixels.data() + myParent[k + 1];
    // Existing objects are refilled first, then spare ones, and only then are new ones built. In
    // the appending branches k equals clusters.size(), so clusters[k] below is the one just added.
    if (k < clusters.size()) {
      clusters[k].assign(sensorId, bx, first, last, layout);
    } else if (!mySpare.empty()) {
      clusters.push_back(std::move(mySpare.back()));
      mySpare.pop_back();
      clusters.back().assign(sensorId, bx, first, last, layout);
    } else if (!layout) {
      clusters.emplace_back(sensorId, bx, std::vector<TeloClusterPixel>(first, last));
    } else {
      // Made of a pixel of every matrix, then given the pixels of its own.
      clusters.emplace_back(sensorId, bx, std::vector<TeloClusterPixel>{{0, 0, 0.0}});
      // The constructor checks pixels without this sensor's layout and could refuse valid ones, so
      // the real pixels come in through assign, having been checked in group.
      clusters.back().assign(sensorId, bx, first, last, layout);
    }
    TeloCluster& c = clusters[k];
    // Has to follow assign, which resets the error of a recycled cluster. The correction comes
    // after it too, as it starts from the position that assign computed.
    c.setPositionError(TeloPoint(errorForWidth(c.columnSize()), errorForWidth(c.rowSize())));
    if (mySettings.etaCorrection && hasEta()) c.setLocalPosition(etaCorrected(c));
  }
  return count;
}

// Works through runs of consecutive records with equal bx; records of one bx that are not adjacent
// are clustered separately. Within a run the clusters come in ascending sensor number, then in the
// order of their first pixel.
std::vector<TeloCluster> TeloClusterFinder::find(const TeloHitTable& hits) {
  const std::vector<TeloHitRecord>& records = hits.hits();
  std::vector<TeloCluster> all;
  std::vector<TeloCluster> some;
  std::map<unsigned int, std::vector<TeloClusterPixel>> bySensor;
  for (std::size_t first = 0; first < records.size();) {
    std::size_t end = first;
    while (end < records.size() && records[end].bx == records[first].bx) ++end;
    // Only the vectors are emptied, so their storage serves the next run. Sensors without hits in
    // this run therefore remain in the map and are skipped below.
    for (auto& sensor : bySensor) sensor.second.clear();
    for (std::size_t i = first; i < end; ++i)
      bySensor[records[i].sensorId].push_back(
          TeloClusterPixel{records[i].column, records[i].row, records[i].charge});
    for (const auto& sensor : bySensor) {
      if (sensor.second.empty()) continue;
      find(sensor.first, records[first].bx, sensor.second, some);
      for (TeloCluster& c : some) all.push_back(std::move(c));
      some.clear();
    }
    first = end;
  }
  return all;
}

// Adds to the counts already present, so several batches can be summed. Each direction is judged
// on its own, d = 0 for columns and 1 for rows; widths above 2 count in neither narrow nor wide.
void TeloEtaCounts::add(const std::vector<TeloCluster>& clusters) {
  for (const TeloCluster& c : clusters) {
    if (!c.hasCharge()) continue;
    const int widths[2] = {c.columnSize(), c.rowSize()};
    for (int d = 0; d < 2; ++d) {
      if (widths[d] == 1) narrow[d] += 1;
      if (widths[d] != 2) continue;
      wide[d] += 1;
      int low = 1 << 30;
      for (const TeloClusterPixel& p : c.pixels()) low = std::min(low, d == 0 ? p.column : p.row);
      double upper = 0;
      for (const TeloClusterPixel& p : c.pixels())
        if ((d == 0 ? p.column : p.row) != low) upper += p.charge;
      // The share of the charge on the higher column or row: charges 3 and 1 give 0.25. The min
      // below keeps a share that rounds up to 1 in the last bin.
      const double eta = upper / c.totalCharge();
      shares[d][std::min(kBins - 1, static_cast<int>(eta * kBins))] += 1;
    }
  }
}

bool TeloClusterFinder::measureEta(const std::vector<TeloCluster>& clusters) {
  TeloEtaCounts counts;
  counts.add(clusters);
  return measureEta(counts);
}

bool TeloClusterFinder::measureEta(const TeloEtaCounts& counts) {
  EtaMeasurement measured[2];
  const double* wide = counts.wide;
  const double* narrow = counts.narrow;
  // Both directions need a cluster of width 2, or the divisions below would be by zero. Returning
  // here keeps any earlier measurement.
  if (wide[0] == 0 || wide[1] == 0) return false;
  for (int d = 0; d < 2; ++d) {
    measured[d].cumulative[0] = 0;
    // Builds the running fraction of clusters up to each bin edge: bin counts 1 and 3 out of 4
    // give 0, 0.25, 1.
    for (int k = 0; k < kEtaBins; ++k)
      measured[d].cumulative[k + 1] = measured[d].cumulative[k] + counts.shares[d][k] / wide[d];
    // The band is the part of the pitch in which charge is shared between two pixels, estimated
    // from how often that happens: 30 wide and 70 narrow clusters give 0.3 of the pitch.
    measured[d].bandMm = kBuiltInPixelMatrix.pitchMm * wide[d] / (wide[d] + narrow[d]);
    measured[d].measured = true;
    myEta[d] = measured[d];
  }
  return true;
}

bool TeloClusterFinder::hasEta() const { return myEta[0].measured && myEta[1].measured; }

// Replaces the coordinate in each direction where the cluster is exactly two wide and keeps the
// others. Without a measurement or without usable charges the position comes back unchanged.
TeloPoint TeloClusterFinder::etaCorrected(const TeloCluster& cluster) const {
  TeloPoint position = cluster.localPosition();
  if (!hasEta() || !cluster.hasCharge()) return position;
  const int widths[2] = {cluster.columnSize(), cluster.rowSize()};
  for (int d = 0; d < 2; ++d) {
    if (widths[d] != 2) continue;
    int low = 1 << 30;
    TeloPixelHit lowPixel;
    for (const TeloClusterPixel& p : cluster.pixels()) {
      const int at = d == 0 ? p.column : p.row;
      // Several pixels may share the low column or row; the first one found will do, because only
      // its centre along d is used.
      if (at < low) {
        low = at;
        lowPixel = TeloPixelHit(p.column, p.row);
      }
    }
    double upper = 0;
    for (const TeloClusterPixel& p : cluster.pixels())
      if ((d == 0 ? p.column : p.row) != low) upper += p.charge;
    // Scaled to bins so that the fraction can be interpolated inside one: with 10 bins a share of
    // 0.37 becomes 3.7, which is bin 3 and 70% of the way from cumulative[3] to cumulative[4].
    const double eta = upper / cluster.totalCharge() * kEtaBins;
    const int bin = std::min(kEtaBins - 1, static_cast<int>(eta));
    const double fraction = myEta[d].cumulative[bin] +
                            (eta - bin) * (myEta[d].cumulative[bin + 1] - myEta[d].cumulative[bin]);
    const TeloPoint centre = teloPixelMatrix::localCentreOf(lowPixel);
    // The border between the two pixels is half a pitch past the low centre. A fraction of 0.5
    // puts the cluster on it, while 0 and 1 put it half a band to either side.
    const double border = (d == 0 ? centre.first : centre.second) + kBuiltInPixelMatrix.pitchMm / 2;
    (d == 0 ? position.first : position.second) = border + myEta[d].bandMm * (fraction - 0.5);
  }
  return position;
}
