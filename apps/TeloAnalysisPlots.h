#ifndef TELO_APPS_ANALYSIS_PLOTS_H
#define TELO_APPS_ANALYSIS_PLOTS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <TEfficiency.h>
#include <TH1F.h>
#include <TH2F.h>

#include "TeloEfficiencyTable.h"

class TCanvas;
class TObject;
class TeloSensor;

// The histograms of an efficiency analysis: every diagnostic histogram the
// sensor under test offers, the residual plot of every sensor, the
// mutual dead-area mask, and TEfficiency objects of the efficiency curves
// (all, shaper and sampler pixels) with 68 % Clopper-Pearson intervals.
// Writes them into DIR/analysis.root and draws the pictures as PNG files.
class TeloAnalysisPlots {
 public:
  // Name of the ROOT file written into the output directory.
  static const char* const kRootFileName;

  // Fills every histogram; throws std::runtime_error when the thresholds
  // cannot be binned one per bin.
  TeloAnalysisPlots(const TeloSensor& sensorUnderTest, const std::vector<TeloSensor*>& sensors,
                    const TeloEfficiencyTable& table);
  virtual ~TeloAnalysisPlots();

  TeloAnalysisPlots(const TeloAnalysisPlots&) = delete;
  TeloAnalysisPlots& operator=(const TeloAnalysisPlots&) = delete;

  // Writes analysis.root and the pictures into dir (created when missing);
  // returns the paths written. Throws std::runtime_error on failure.
  std::vector<std::string> write(const std::string& dir) const;

 private:
  void fillSensorHistograms(const TeloSensor& dut, const std::vector<TeloSensor*>& sensors);
  void fillEfficiencies(const TeloEfficiencyTable& table);
  // Takes object over, to be written under key.
  void keep(TObject* object, const std::string& key);
  // A new empty histogram, kept under key; the sensor methods bin and fill it.
  template <class Histogram>
  Histogram* addHistogram(const std::string& key) {
    auto* h = new Histogram();
    h->SetDirectory(nullptr);
    keep(h, key);
    return h;
  }
  void writeRootFile(const std::string& path) const;
  std::string savePicture(const std::string& dir, const std::string& fileName,
                          const std::function<void(TCanvas&)>& draw) const;
  void drawEfficiencies(TCanvas& c) const;
  void drawResiduals(TCanvas& c) const;

  unsigned int myId;
  unsigned int myLowestThreshold;
  unsigned int myHighestThreshold;
  std::vector<std::unique_ptr<TObject>> myObjects;  // owned, in writing order
  std::vector<std::string> myKeys;                  // key of each in analysis.root
  std::vector<TEfficiency*> myEfficiencies;         // all, shaper, sampler
  std::vector<TH2F*> myResiduals;                   // one per sensor
  TH2F* myEfficiencyXY;
  TH2F* myInefficiencyXY;
  TH2F* myGroupEfficiency;
  TH2F* myFourthHitResiduals;
  TH2F* myDeadAreaMask;
};

#endif
