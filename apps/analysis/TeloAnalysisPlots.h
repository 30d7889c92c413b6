#ifndef TELO_APPS_ANALYSIS_PLOTS_H
#define TELO_APPS_ANALYSIS_PLOTS_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <TEfficiency.h>
#include <TH1D.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TProfile2D.h>

#include "analysis/TeloSCurveFit.h"
#include "support/TeloInterruption.h"

class TCanvas;
class TFile;
class TObject;
class TeloClusterHistograms;
class TeloEfficiencyResults;
class TeloSensor;

// The ROOT objects of an efficiency analysis and its pictures. Into
// analysis.root go every diagnostic histogram the sensor under test offers
// (under the library's names and titles), the residual plot of every
// sensor, the mutual dead-area mask, and the results' TEfficiency objects
// (curves per pixel variant, maps in pixels and in mm, in-pixel maps, the
// group efficiency per threshold) and residual histograms, and, once
// added, the histograms of the hits' clusters; of one sensor under test
// among others, its own objects alone (the second constructor). The pictures
// show efficiencies on a 0-1 colour scale and carry axis titles with units.
class TeloAnalysisPlots {
 public:
  // Name of the ROOT file written into the output directory.
  static const char* const kRootFileName;

  // A Gaussian fitted to the core of a residual distribution, um.
  struct GaussianFit {
    bool ok;
    double constant;  // height per bin of the fitted histogram
    double meanUm;
    double sigmaUm;
  };

  // The objects of results; residualPlots are the sensors' residual plots;
  // maskSensors give the dead-area mask. Throws std::runtime_error when the
  // thresholds cannot be binned one per bin.
  TeloAnalysisPlots(const TeloEfficiencyResults& results,
                    const std::vector<const TH2F*>& residualPlots,
                    const std::vector<TeloSensor*>& maskSensors);
  // The objects of results alone, for one sensor under test among others:
  // no residual plots of other sensors, no dead-area mask and no sensor
  // histograms, whose pictures are left out. Every name in analysis.root and
  // every picture's file name ends in nameSuffix ("_dut7" before ".png";
  // empty: the names above). Throws as above.
  TeloAnalysisPlots(const TeloEfficiencyResults& results, std::string nameSuffix);
  // Waits for pictures still being drawn.
  virtual ~TeloAnalysisPlots();

  TeloAnalysisPlots(const TeloAnalysisPlots&) = delete;
  TeloAnalysisPlots& operator=(const TeloAnalysisPlots&) = delete;

  // Adds the cluster histograms (residuals per cluster size of every sensor,
  // the mean cluster size in the pixel of the sensor under test) and their
  // pictures; before startPictures.
  void addClusterHistograms(const TeloClusterHistograms& clusters);
  // Starts drawing the pictures that need none of the sensor's histograms
  // into dir, which exists, in child processes.
  void startPictures(const std::string& dir);
  // Adds the histograms of the sensor under test that holds the crossings.
  void addSensorHistograms(const TeloSensor& sensorUnderTest);
  // Writes analysis.root and the other pictures into dir, waits for the
  // started ones; returns the paths written. Throws std::runtime_error on
  // failure.
  std::vector<std::string> finish(const std::string& dir);
  // Writes every object into file under its name and the suffix; false when
  // one could not be written.
  bool writeObjects(TFile& file) const;
  // Waits for the pictures started into dir and draws here those that are
  // missing; returns their paths.
  std::vector<std::string> finishPictures(const std::string& dir);
  // The file names of the pictures of results alone with their cluster
  // histograms, as the second constructor draws them, with nameSuffix.
  static std::vector<std::string> ownPictureNames(const std::string& nameSuffix);
  // The fit of the residuals of the sensor under test in x (0) or y (1).
  GaussianFit residualFit(unsigned int dimension) const;

 private:
  void fillResults(const TeloEfficiencyResults& results);
  void fitResiduals();
  // Takes object over, to be written under its name.
  template <class T>
  T* keep(T* object) {
    myObjects.emplace_back(object);
    return object;
  }
  // A new empty histogram, kept; the sensor methods bin and fill it.
  template <class Histogram>
  Histogram* addHistogram() {
    auto* h = new Histogram();
    h->SetDirectory(nullptr);
    return keep(h);
  }
  struct Picture {
    std::string fileName;
    std::function<void(TCanvas&)> draw;
    bool needsSensor;  // draws the sensor's histograms
  };
  // A process drawing pictures (indexes into pictures()).
  struct Child {
    pid_t pid;
    std::vector<std::size_t> pictures;
    std::unique_ptr<teloInterruption::ChildGuard> onInterruption;  // killed then; reset once reaped
  };

  std::vector<Picture> pictures() const;
  // Waits for the children drawing pictures: whether each picture (by its
  // index) was drawn.
  std::vector<bool> waitForChildren();
  void startChildren(const std::string& dir, const std::vector<std::size_t>& chosen);

  void writeRootFile(const std::string& path) const;
  void drawEfficiencies(TCanvas& c) const;
  void drawResidualFits(TCanvas& c) const;
  void drawGroupEfficiencies(TCanvas& c) const;
  void drawResidualsByClusterSize(TCanvas& c) const;

  unsigned int myId;
  bool myOwnOnly = false;  // results alone: the second constructor
  std::string mySuffix;    // of every name written
  std::vector<unsigned int> myThresholds;
  std::vector<std::unique_ptr<TObject>> myObjects;  // owned, in writing order
  std::vector<TEfficiency*> myCurves;               // all, shaper, sampler
  std::vector<TeloSCurveFit> mySCurves;             // their S-curve fits
  TEfficiency* myPixelMap;
  TEfficiency* myMmMap;
  TEfficiency* myInPixel;
  TEfficiency* myInPixel2x2;
  std::vector<TEfficiency*> myGroups;  // per threshold
  TH1D* myResiduals[2];
  GaussianFit myFits[2];
  std::vector<TH2F*> mySensorResiduals;  // one per sensor
  TH2F* myInefficiencyXY;
  TH2F* myFourthHitResiduals;
  TH2F* myDeadAreaMask;
  // Per sensor: its id and its residual histograms, x and y per size class.
  std::vector<std::pair<unsigned int, std::vector<TH1D*>>> myClusterResiduals;
  TProfile2D* myClusterSizeInPixel = nullptr;
  std::vector<Child> myChildren;
};

#endif
