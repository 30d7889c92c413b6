#ifndef TELO_CLUSTER_FINDER_H
#define TELO_CLUSTER_FINDER_H

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "TeloCluster.h"
#include "TeloSensor.h"

class TeloHitTable;
class TeloTelescope;

// Which pixels touch: those sharing a side (4), or a side or a corner (8).
enum class TeloPixelAdjacency { kFourNeighbours, kEightNeighbours };

// How clusters are formed and what errors their positions get.
struct TeloClusterFinderSettings {
  TeloPixelAdjacency adjacency = TeloPixelAdjacency::kEightNeighbours;
  // Error (mm) of a cluster's position in local x by the columns it spans,
  // and in local y by the rows it spans: entry k for k + 1 pixels, a wider
  // cluster taking the last entry. One pixel: the binary pixel's
  // pitch / sqrt(12). Two pixels: the crossing lies in the band around the
  // two pixels' border where both collect charge; for a charge cloud that
  // makes about half of the crossings share, the band is half a pitch wide,
  // so pitch / (2 sqrt(12)).
  std::vector<double> positionErrorByWidthMm = {TeloSensor::kPitchMm / std::sqrt(12.0),
                                                TeloSensor::kPitchMm / (2 * std::sqrt(12.0))};
  // Positions of two-pixel-wide clusters with charge from the run's own
  // charge sharing (see TeloClusterFinder::measureEta) instead of their
  // centroid.
  bool etaCorrection = false;
};

// The charge sharing of clusters counted for the eta correction, gathered
// piece by piece over a run: per direction (x, y) the shares of the right
// (upper) pixels of the two-pixel-wide clusters with charge, in 200 bins,
// and the clusters with charge one and two pixels wide.
struct TeloEtaCounts {
  static constexpr int kBins = 200;
  std::array<std::array<double, kBins>, 2> shares{};
  double narrow[2] = {0, 0};
  double wide[2] = {0, 0};

  // Counts the clusters with charge among clusters.
  void add(const std::vector<TeloCluster>& clusters);
};

// Groups the fired pixels of a sensor into clusters.
//
// Two pixels belong to one cluster when a chain of touching fired pixels
// joins them. Pixels on the two sides of a region border or of the dead
// band never touch, as they lie physically apart, and masked pixels take
// part in no cluster. Clusters come out ordered by their first pixel in
// (column, row) order, their pixels in that order too. The work is a sort of
// the pixels and one pass joining each to its touching predecessors; the
// finder's work space is kept between calls, so a steady stream of
// crossings allocates nothing per pixel.
class TeloClusterFinder {
 public:
  // Throws TeloException for an empty error table or an error that is not a
  // positive finite number.
  explicit TeloClusterFinder(TeloClusterFinderSettings settings = TeloClusterFinderSettings());

  virtual ~TeloClusterFinder();

  // The settings.
  const TeloClusterFinderSettings& settings() const;
  // Masks pixels of sensor sensorId (added to those already masked);
  // throws TeloException, masking nothing, for a pixel outside the matrix.
  void mask(unsigned int sensorId, const std::vector<TeloPixelHit>& pixels);
  // Masks every pixel the telescope description masks, each sensor of
  // another type than the built-in one first set to its type (setType).
  void mask(const TeloTelescope& telescope);
  // Clusters the pixels of sensor sensorId on the matrix of type (the
  // built-in one until set): its range, regions and dead band, and its
  // pixel centres for the positions. Throws TeloException, changing nothing,
  // when the sensor has masked pixels on a matrix of another size.
  void setType(unsigned int sensorId, const TeloSensorType& type);
  // True when the pixel (column, row) of sensor sensorId is masked; false
  // for a pixel outside the matrix.
  bool isMasked(unsigned int sensorId, int column, int row) const;

  // The clusters of pixels, all fired on sensor sensorId at bx, into
  // clusters (replacing what it held, reusing its storage); returns their
  // number. Throws TeloException, leaving clusters empty, for a pixel
  // outside the matrix, a pixel given twice or a bad charge.
  std::size_t find(unsigned int sensorId, unsigned int bx,
                   const std::vector<TeloClusterPixel>& pixels, std::vector<TeloCluster>& clusters);
  // The same, and the index in clusters of the cluster of every pixel into
  // clusterOf, kMasked for a masked one, as group gives it.
  std::size_t find(unsigned int sensorId, unsigned int bx,
                   const std::vector<TeloClusterPixel>& pixels, std::vector<TeloCluster>& clusters,
                   std::vector<std::size_t>& clusterOf);
  // The clusters of a hits table, crossing by crossing (runs of records with
  // one bx) and within a crossing by sensor id; throws TeloException as
  // above.
  std::vector<TeloCluster> find(const TeloHitTable& hits);
  // The cluster of every pixel: the index (in the order above) of the
  // cluster each of pixels belongs to into clusterOf, the masked ones
  // getting kMasked; returns the number of clusters. Throws as find.
  std::size_t group(unsigned int sensorId, const std::vector<TeloClusterPixel>& pixels,
                    std::vector<std::size_t>& clusterOf);
  // The cluster index of a masked pixel in group.
  static constexpr std::size_t kMasked = static_cast<std::size_t>(-1);

  // Measures the charge sharing of the two-pixel-wide clusters with charge
  // among clusters, in x and in y, for the eta correction: the distribution
  // of the share of the right (upper) pixels, and the width of the band
  // around a pixel border in which crossings share (the pitch times the
  // fraction of the one- and two-pixel-wide clusters that are two wide).
  // Returns false, keeping any earlier measurement, when a direction has no
  // such clusters.
  bool measureEta(const std::vector<TeloCluster>& clusters);
  // The same from counts gathered over a run (the same measurement as from
  // all their clusters at once).
  bool measureEta(const TeloEtaCounts& counts);
  // True once measureEta succeeded.
  bool hasEta() const;
  // The eta-corrected local position of a cluster: for a two-pixel-wide
  // direction with charge, the border of its two pixels plus the band's
  // width times (the measured fraction of shares below its own - 1/2); the
  // centroid otherwise or before a measurement (mm).
  TeloPoint etaCorrected(const TeloCluster& cluster) const;

 private:
  // Error (mm) for a cluster spanning width pixels in one direction.
  double errorForWidth(int width) const;
  // Masked flags of a sensor's pixels, or null when none is masked.
  const std::vector<unsigned char>* masksOf(unsigned int sensorId) const;
  // The matrix of a sensor's pixels: its type's layout, or null for the built-in one.
  const TeloSensorType::Layout* layoutOf(unsigned int sensorId) const;

  static constexpr int kEtaBins = TeloEtaCounts::kBins;
  struct EtaMeasurement {
    std::array<double, kEtaBins + 1> cumulative{};  // fraction of shares below bin edge k / bins
    double bandMm = 0;
    bool measured = false;
  };

  TeloClusterFinderSettings mySettings;
  std::vector<std::pair<unsigned int, std::vector<unsigned char>>> myMasks;
  std::vector<std::pair<unsigned int, TeloSensorType::Layout>> myLayouts;  // by setType
  EtaMeasurement myEta[2];                                                 // x, y

  // Work space kept between calls.
  std::vector<std::size_t> myOrder;   // live pixel indices by (column, row)
  std::vector<std::size_t> myParent;  // union-find over positions in myOrder
  std::vector<std::size_t> myLabel;   // cluster of each position in myOrder
  std::vector<std::size_t> myClusterOf;
  std::vector<std::size_t> myNext;  // next free place of each cluster's pixels
  // Clusters a call no longer needed, kept with their pixels' storage for
  // the next call that needs more.
  std::vector<TeloCluster> mySpare;
  std::vector<TeloClusterPixel> myPixels;
};

#endif
