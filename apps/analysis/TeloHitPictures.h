#ifndef TELO_APPS_HIT_PICTURES_H
#define TELO_APPS_HIT_PICTURES_H

#include <memory>
#include <string>
#include <vector>

#include <TH1D.h>
#include <TH2F.h>

#include "TeloClusterFinder.h"

class TeloHitTable;
class TeloTelescope;

// The first pictures of a run's hits, per sensor: the hit map (hits counted
// per pixel over the run, the described masked pixels marked) and the sizes
// of the clusters (in pixels, in columns spanned and in rows spanned) that
// the track finding's clustering forms in each bunch crossing. Into
// reconstruction.root go the histograms "hitmap_sensorN", "masked_sensorN",
// "cluster_size_sensorN", "cluster_columns_sensorN" and "cluster_rows_sensorN".
class TeloHitPictures {
 public:
  // Name of the ROOT file written into the folder.
  static const char* const kRootFileName;

  // The histograms of the sensors of telescope, empty, with its masks;
  // clustering: how the track finding forms clusters. Throws TeloException
  // for bad clustering settings.
  TeloHitPictures(const TeloTelescope& telescope, const TeloClusterFinderSettings& clustering);
  virtual ~TeloHitPictures();

  TeloHitPictures(const TeloHitPictures&) = delete;
  TeloHitPictures& operator=(const TeloHitPictures&) = delete;

  // Every file written into the folder for the sensor ids.
  static std::vector<std::string> outputNames(const std::vector<unsigned int>& sensorIds);
  // The patterns of the pictures, whose older copies of sensors no longer
  // described are removed with the set.
  static std::vector<std::string> picturePatterns();

  // Counts every hit of hits into its sensor's hit map and the clusters of
  // each sensor in each bunch crossing (runs of records with one bx; a
  // pixel recorded twice in a crossing is one pixel of it) into the size
  // distributions; throws TeloException for a sensor the telescope does not
  // describe.
  void fill(const TeloHitTable& hits);
  // Writes reconstruction.root and the pictures into dir, which exists;
  // returns the paths written. Throws std::runtime_error on failure.
  std::vector<std::string> write(const std::string& dir) const;

 private:
  struct Sensor {
    unsigned int id;
    std::unique_ptr<TH2F> hitMap;
    std::unique_ptr<TH2F> masked;
    std::vector<unsigned long long> bySize[3];  // clusters by pixels, columns, rows (entry k: k)
    unsigned long long clusters = 0;
  };
  Sensor& sensorOf(unsigned int id);
  // The size distribution (0: pixels, 1: columns, 2: rows) as a histogram
  // binned one size per bin from 1 to at least the largest size.
  std::unique_ptr<TH1D> sizeHistogram(const Sensor& sensor, int kind) const;

  std::vector<Sensor> mySensors;
  TeloClusterFinder myClusterFinder;
};

#endif
