/*
 * Collects residual histograms per sensor and cluster size class, plus a profile of the mean
 * cluster size across the pixel of the sensor under test. The constructor books everything up
 * front, the two fill methods take one hit at a time, and add() merges another set into this one.
 * Filling and reading share one index layout, two slots per size class with x before y. The
 * histograms are owned here and kept out of ROOT's directories.
 */
#include "analysis/TeloClusterHistograms.h"

#include <TAxis.h>
#include <TDirectory.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "TeloEfficiencyResults.h"
#include "TeloSensor.h"

namespace {

// Residuals within 0.5 mm on either side, in 2.5 um bins.
constexpr int kResidualBins = 400;
constexpr double kResidualHalfRangeMm = 0.5;

// Indexed by size class, as are the titles; the last entry is open-ended. Both arrays need an
// entry for each of the kSizeClasses classes.
const char* const kSizeNames[] = {"1", "2", "3", "4plus"};
const char* const kSizeTitles[] = {"clusters of 1 pixel", "clusters of 2 pixels",
                                   "clusters of 3 pixels", "clusters of 4 or more pixels"};

// A histogram attached to a ROOT directory is deleted along with it, which would clash with the
// unique_ptr's ownership.
template <class Histogram>
std::unique_ptr<Histogram> detached(Histogram* h) {
  h->SetDirectory(nullptr);
  return std::unique_ptr<Histogram>(h);
}

}  // namespace

// Each id should appear once in sensorIds, since add() walks the id list and would add a repeated
// sensor twice.
TeloClusterHistograms::TeloClusterHistograms(const std::vector<unsigned int>& sensorIds,
                                             unsigned int sensorUnderTestId,
                                             std::pair<double, double> pitchMm)
    : myIds(sensorIds) {
  const TDirectory::TContext noDirectory(nullptr);  // the histograms belong to no file
  for (unsigned int id : myIds) {
    PerSize& perSize = myResiduals[id];
    for (unsigned int c = 0; c < kSizeClasses; ++c)
      for (unsigned int d = 0; d < 2; ++d) {
        const std::string axis = d == 0 ? "x" : "y";
        const std::string title = "Residual in " + axis + " of sensor " + std::to_string(id) +
                                  ", " + kSizeTitles[c] + ";" + axis +
                                  " residual, predicted - measured (mm);tracks";
        // Slot 2 * c + d: the y histogram of 3-pixel clusters (c = 2, d = 1) sits at 5.
        perSize[2 * c + d] =
            detached(new TH1D(residualName(id, d, c).c_str(), title.c_str(), kResidualBins,
                              -kResidualHalfRangeMm, kResidualHalfRangeMm));
      }
  }
  const std::string id = std::to_string(sensorUnderTestId);
  const int bins = TeloEfficiencyResults::kInPixelBins;
  // The pitch is in mm and the axes in um, so pitch * 500 is half the pitch: 0.025 mm gives an
  // axis from -12.5 to 12.5.
  mySizeInPixel = detached(new TProfile2D(
      profileName(sensorUnderTestId).c_str(),
      ("Mean cluster size in the pixel, sensor " + id +
       ";predicted local x from pixel centre (#mum);predicted local y from pixel centre "
       "(#mum);mean cluster size (pixels)")
          .c_str(),
      bins, -pitchMm.first * 500, pitchMm.first * 500, bins, -pitchMm.second * 500,
      pitchMm.second * 500));
}

// Sensor 3, dimension 1, class 2 gives "hResidualYSensor3ClusterSize3". Classes past the end take
// the last name.
std::string TeloClusterHistograms::residualName(unsigned int id, unsigned int dimension,
                                                unsigned int sizeClass) {
  return std::string("hResidual") + (dimension == 0 ? "X" : "Y") + "Sensor" + std::to_string(id) +
         "ClusterSize" + kSizeNames[std::min(sizeClass, kSizeClasses - 1)];
}

std::string TeloClusterHistograms::profileName(unsigned int id) {
  return "pClusterSizeInPixelSensor" + std::to_string(id);
}

// Size 0 counts as 1, so the subtraction cannot wrap; size 2 gives class 1, and size 7 falls into
// the last class.
unsigned int TeloClusterHistograms::sizeClassOf(unsigned int size) {
  return std::min(std::max(size, 1u), kSizeClasses) - 1;
}

// Residuals of a sensor that was not booked are dropped silently. The same hit fills both the x
// and the y histogram.
void TeloClusterHistograms::addResidual(unsigned int id, unsigned int size,
                                        const std::pair<double, double>& residual) {
  const auto sensor = myResiduals.find(id);
  if (sensor == myResiduals.end()) return;
  const unsigned int c = sizeClassOf(size);
  sensor->second[2 * c]->Fill(residual.first);
  sensor->second[2 * c + 1]->Fill(residual.second);
}

void TeloClusterHistograms::addSizeInPixel(const std::pair<double, double>& inPixel,
                                           unsigned int size) {
  // A prediction on the pixel's edge (a lattice of predictions can put many
  // there, a rounding step beyond it) belongs to the pixel's first or last
  // bin, not to the under- or overflow.
  const auto inside = [](const TAxis& axis, double um) {
    // ROOT's upper axis edge is exclusive, so the clamp stops at the largest double below it: 12.5
    // on an axis ending at 12.5 lands in the last bin.
    return std::clamp(um, axis.GetXmin(), std::nextafter(axis.GetXmax(), axis.GetXmin()));
  };
  mySizeInPixel->Fill(inside(*mySizeInPixel->GetXaxis(), inPixel.first * 1000),
                      inside(*mySizeInPixel->GetYaxis(), inPixel.second * 1000),
                      static_cast<double>(size));
}

// Sensors known to both sets are summed bin by bin, which needs equal binning. A sensor only the
// other set has is cloned, so the two sets never share a histogram.
void TeloClusterHistograms::add(const TeloClusterHistograms& other) {
  for (unsigned int id : other.myIds) {
    const PerSize& theirs = other.myResiduals.at(id);
    auto mine = myResiduals.find(id);
    if (mine == myResiduals.end()) {
      myIds.push_back(id);
      PerSize& copy = myResiduals[id];
      for (std::size_t k = 0; k < copy.size(); ++k)
        copy[k] = detached(static_cast<TH1D*>(theirs[k]->Clone()));
      continue;
    }
    for (std::size_t k = 0; k < theirs.size(); ++k) mine->second[k]->Add(theirs[k].get());
  }
  // Profiles add their sums and entries, so the mean is weighted: 10 entries averaging 1 and 30
  // averaging 2 give 1.75.
  mySizeInPixel->Add(other.mySizeInPixel.get());
}

const std::vector<unsigned int>& TeloClusterHistograms::sensorIds() const { return myIds; }

// Unlike addResidual, an unknown sensor throws here. Any dimension above 0 means y.
const TH1D& TeloClusterHistograms::residuals(unsigned int id, unsigned int dimension,
                                             unsigned int sizeClass) const {
  const auto sensor = myResiduals.find(id);
  if (sensor == myResiduals.end())
    throw std::logic_error("no cluster residuals of sensor " + std::to_string(id));
  return *sensor->second[2 * std::min(sizeClass, kSizeClasses - 1) + (dimension > 0 ? 1 : 0)];
}

const TProfile2D& TeloClusterHistograms::sizeInPixel() const { return *mySizeInPixel; }
