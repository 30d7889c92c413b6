/*
 * Turns the measured results of one sensor under test into histograms, Gaussian and S-curve fits,
 * a ROOT file and a set of pictures. The constructors fill and fit what the results give.
 * startPictures() then forks children that draw whatever is ready, while the caller adds the
 * sensor's own histograms, and finish() forks for the rest, writes the ROOT file, waits, and
 * redraws here what a child did not deliver. The list from pictures() ties these steps together:
 * children and their outcomes refer to pictures by position in it. A child sees memory as it was
 * at its fork, so histograms must be filled before that.
 */
#include "analysis/TeloAnalysisPlots.h"

#include <TCanvas.h>
#include <TF1.h>
#include <TFile.h>
#include <TH1.h>
#include <TH2.h>
#include <TLatex.h>
#include <TLegend.h>
#include <TStyle.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "TeloEfficiencyResults.h"
#include "TeloSensor.h"
#include "analysis/TeloClusterHistograms.h"
#include "analysis/TeloGaussianFit.h"
#include "support/TeloOutputFiles.h"
#include "support/TeloPictures.h"
#include "support/TeloReportNumbers.h"
#include "support/TeloRootQuiet.h"

namespace {

// Widest threshold range that the sensor's curves bin one threshold per bin.
constexpr unsigned int kMaxThresholdSpan = 100000;
// Fewest residuals worth a Gaussian fit.
constexpr double kFewestForFit = 20;

// Marker colour and style of the all, shaper and sampler curves.
constexpr int kColours[] = {kBlack, kBlue + 1, kRed + 1};
constexpr int kMarkers[] = {20, 21, 22};
const char* const kThresholdAxis = "threshold (discriminator setting)";

std::string idText(unsigned int id) { return std::to_string(id); }

// A copy of h for a picture, with the given title and axis titles (the kept
// histogram keeps the library's), owned by the pad it is drawn on.
template <class Histogram>
Histogram* pictureCopy(const Histogram& h, const std::string& titles) {
  // The clone gets a name of its own, is detached from ROOT's current directory, and is marked so
  // that the pad deletes it when cleared. The pad is then its one owner: the caller must draw it
  // and must not delete it.
  auto* copy = static_cast<Histogram*>(h.Clone((std::string(h.GetName()) + "_picture").c_str()));
  copy->SetDirectory(nullptr);
  copy->SetTitle(titles.c_str());
  copy->SetBit(TObject::kCanDelete);
  return copy;
}

// A 2-D histogram with its colour scale named; the statistics box (kept for
// distributions, left out of maps) sits left of the scale.
void drawColz(TH2* h, const char* zTitle, bool withStatistics) {
  // Works on the current pad, so a divided canvas needs its cd() first. The wide right margin
  // holds the colour scale and its title.
  gPad->SetRightMargin(0.16);
  h->GetZaxis()->SetTitle(zTitle);
  h->GetZaxis()->SetTitleOffset(1.3);
  h->SetStats(withStatistics);
  h->Draw("COLZ");
}

// The efficiency of every bin of a 2-D TEfficiency on a 0-1 colour scale;
// bins without crossings stay blank.
void drawEfficiencyMap(const TEfficiency& e, const std::string& titles, double textSize = 0) {
  // CreateHistogram makes a new histogram, which the pad comes to own through kCanDelete below.
  // For an efficiency that is not 2-D the cast gives null and nothing is drawn.
  TH2* h = dynamic_cast<TH2*>(e.CreateHistogram());
  if (!h) return;
  if (textSize > 0)
    for (TAxis* axis : {h->GetXaxis(), h->GetYaxis(), h->GetZaxis()}) {
      axis->SetLabelSize(textSize);
      axis->SetTitleSize(textSize);
    }
  h->SetDirectory(nullptr);
  h->SetBit(TObject::kCanDelete);
  h->SetTitle(titles.c_str());
  const TH1* total = e.GetTotalHistogram();
  // A fully inefficient bin is drawn at the bottom of the scale (ROOT
  // leaves bins of content 0 blank), a bin without crossings stays blank.
  for (int bin = 0; bin < h->GetNcells(); ++bin) {
    // The minimum of the scale is 0, so -1 falls below it and is not painted. With 0 crossings a
    // bin gets -1, with 0 of 12 confirmed 1e-9, and with 3 of 12 it keeps 0.25. The efficiency
    // histogram and the total share their binning, so one bin number serves both.
    if (total->GetBinContent(bin) <= 0)
      h->SetBinContent(bin, -1);
    else if (h->GetBinContent(bin) <= 0)
      h->SetBinContent(bin, 1e-9);
  }
  // A fixed scale, rather than one fitted to the contents, lets the maps of different thresholds
  // be compared by colour.
  h->SetMinimum(0);
  h->SetMaximum(1);
  drawColz(h, "efficiency", false);
  if (textSize > 0) {
    // These replace values that drawColz() has just set, so they must follow it.
    gPad->SetRightMargin(0.17);
    h->GetZaxis()->SetTitleOffset(0.9);
  }
}

std::string micrometres(double value) { return teloReportNumbers::fixed(value, 1); }

// Shows a 2-D residual distribution around its entries: five standard
// deviations on each side of the mean, at least 0.05 mm, within the axes.
void zoomOntoResiduals(TH2* h) {
  for (int k = 0; k < 2; ++k) {
    TAxis* axis = k == 0 ? h->GetXaxis() : h->GetYaxis();
    // ROOT numbers the axes from 1, hence k + 1. A spread of 0.02 mm gives a half width of 0.1 mm;
    // one of 0.004 mm would give 0.02 mm and is raised to 0.05 mm. An empty histogram, or a spread
    // that is not finite, also ends at 0.05 mm.
    const double spread = h->GetStdDev(k + 1);
    const double half = std::max(0.05, 5 * (std::isfinite(spread) ? spread : 0.0));
    const double mean = h->GetMean(k + 1);
    axis->SetRangeUser(std::max(axis->GetXmin(), mean - half),
                       std::min(axis->GetXmax(), mean + half));
  }
}

// A picture copy of a residual distribution named for its statistics box.
TH2F* residualPicture(const TH2F& h, const std::string& titles, const std::string& label) {
  TH2F* copy = pictureCopy(h, titles);
  copy->SetName(label.c_str());
  zoomOntoResiduals(copy);
  return copy;
}

// The shared fit, in micrometres of a histogram in mm.
// binWidth: of the histogram the curve is drawn over, mm.
TeloAnalysisPlots::GaussianFit gaussianFitOf(const TH1D& h, double binWidth) {
  // Only the mean and sigma are lengths and take the factor 1000, so 0.0052 mm becomes 5.2
  // micrometres. The constant is the curve's height in entries per bin, which is why it depends on
  // binWidth and has to be drawn over bins of that width.
  const TeloGaussianFit fit = TeloGaussianFit::ofCumulative(h, binWidth);
  return TeloAnalysisPlots::GaussianFit{fit.ok, fit.constant, fit.mean * 1000, fit.sigma * 1000};
}

// Child processes that draw pictures at once: one per processor beyond this
// one, at most four (each fork copies the page tables of a large process).
std::size_t pictureProcesses() {
  // With 8 processors this gives 4, with 2 it gives 1, and with 1 the difference of 0 is raised to
  // 1. The same lower bound covers sysconf's -1 when the number is not known.
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<std::size_t>(std::max(1L, std::min(4L, processors - 1)));
}

// The x axis of a group efficiency map in plain words: its groups' columns
// and groups per region, read from the library's axis title ("pseudo-group
// (group of 6 columns + 7 #times region)").
std::string groupAxisTitle(const TEfficiency& groups) {
  int columns = 0, perRegion = 0;
  const char* title = groups.GetTotalHistogram()->GetXaxis()->GetTitle();
  // Both numbers must be found: the title quoted above gives 6 and 7. A title worded otherwise
  // falls back to the plain text, so a change of wording in the library costs the numbers but not
  // the picture.
  if (std::sscanf(title, "pseudo-group (group of %d columns + %d", &columns, &perRegion) != 2)
    return "pixel group";
  return "pixel group (" + std::to_string(columns) + " columns, " + std::to_string(perRegion) +
         " per region)";
}

// A picture's file name with suffix before its extension.
std::string suffixed(const std::string& fileName, const std::string& suffix) {
  // With the suffix "_a", "efficiency.png" becomes "efficiency_a.png". The name must contain a
  // dot: without one the second substr() throws std::out_of_range.
  const std::size_t dot = fileName.rfind('.');
  return fileName.substr(0, dot) + suffix + fileName.substr(dot);
}

// A non-empty file at path.
bool isPicture(const std::string& path) {
  // The overloads taking an error_code do not throw, so a missing file simply answers false.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) &&
         std::filesystem::file_size(path, error) > 0;
}

}  // namespace

const char* const TeloAnalysisPlots::kRootFileName = "analysis.root";

// Builds the set that the results alone can give; the other constructor delegates to it and adds
// more. The thresholds must be in ascending order, as front() and back() are taken as their
// limits. They are checked before anything is filled: a span of 100000 or more is refused, and so
// is a last threshold at the largest int, because addSensorHistograms() converts it to int and
// adds 1.
TeloAnalysisPlots::TeloAnalysisPlots(const TeloEfficiencyResults& results, std::string nameSuffix)
    : myId(results.sensorId()),
      myOwnOnly(true),
      mySuffix(std::move(nameSuffix)),
      myThresholds(results.thresholds()),
      myPixelMap(nullptr),
      myMmMap(nullptr),
      myInPixel(nullptr),
      myInPixel2x2(nullptr),
      myResiduals{nullptr, nullptr},
      myFits{{false, 0, 0, 0}, {false, 0, 0, 0}},
      myInefficiencyXY(nullptr),
      myFourthHitResiduals(nullptr),
      myDeadAreaMask(nullptr) {
  // The sensor's curves take integer bin edges, one unit per threshold.
  if (!myThresholds.empty() &&
      (myThresholds.back() - myThresholds.front() >= kMaxThresholdSpan ||
       myThresholds.back() >= static_cast<unsigned int>(std::numeric_limits<int>::max())))
    throw std::runtime_error("thresholds from " + std::to_string(myThresholds.front()) + " to " +
                             std::to_string(myThresholds.back()) +
                             " cannot be binned one per bin for the efficiency curves");
  // Filling comes first, since the fits read the residual histograms made here.
  fillResults(results);
  fitResiduals();
}

// Delegates with an empty suffix and then clears myOwnOnly, which makes pictures() list the sensor
// pictures too. The residual plots are cloned, so the caller's histograms may go once this
// returns. The mask is computed here from maskSensors.
TeloAnalysisPlots::TeloAnalysisPlots(const TeloEfficiencyResults& results,
                                     const std::vector<const TH2F*>& residualPlots,
                                     const std::vector<TeloSensor*>& maskSensors)
    : TeloAnalysisPlots(results, std::string()) {
  myOwnOnly = false;
  // Written first: the sensors' residual plots, then the mask.
  std::vector<std::unique_ptr<TObject>> first;
  for (const TH2F* plot : residualPlots) {
    auto* copy = static_cast<TH2F*>(plot->Clone());
    copy->SetDirectory(nullptr);
    mySensorResiduals.push_back(copy);
    // The vector of unique_ptr owns the clone, and mySensorResiduals keeps a plain pointer for
    // drawing. Moving the unique_ptr into myObjects later does not move the histogram, so that
    // pointer stays valid.
    first.emplace_back(copy);
  }
  myDeadAreaMask = new TH2F();
  myDeadAreaMask->SetDirectory(nullptr);
  first.emplace_back(myDeadAreaMask);
  TeloSensor::mutualSensorMask(maskSensors, *myDeadAreaMask);
  // Inserted at the front because writeObjects() writes in the order of myObjects, and the
  // delegated constructor has already stored the results' objects there.
  myObjects.insert(myObjects.begin(), std::make_move_iterator(first.begin()),
                   std::make_move_iterator(first.end()));
}

// Collects children still running when the object goes before finishPictures() was reached, for
// example after an exception in between; they would otherwise stay behind as unreaped processes. A
// pid of -1 from a failed fork must be skipped, because waitpid(-1) waits for whichever child ends
// next. After waitForChildren() the list is empty and nothing happens here.
TeloAnalysisPlots::~TeloAnalysisPlots() {
  for (Child& child : myChildren)
    if (child.pid > 0) {
      waitpid(child.pid, nullptr, 0);
      child.onInterruption.reset();
    }
}

// Must run before finish(), which takes a null myInefficiencyXY as the sign that it did not.
// Thresholds from 50 to 60 give the edges 50 and 61 and so 11 bins, one for each setting. Without
// thresholds a single bin from 0 to 1 is used.
void TeloAnalysisPlots::addSensorHistograms(const TeloSensor& dut) {
  const int low = myThresholds.empty() ? 0 : static_cast<int>(myThresholds.front());
  const int high = myThresholds.empty() ? 1 : static_cast<int>(myThresholds.back()) + 1;
  const struct {
    bool withShapers;
    bool withSamplers;
  } curves[] = {{true, true}, {true, false}, {false, true}};
  for (const auto& curve : curves)
    dut.getEfficiencyCurve(*addHistogram<TH1F>(), high - low, low, high, curve.withShapers,
                           curve.withSamplers);
  dut.getEfficiencyByGroup(*addHistogram<TH2F>(), 0);
  dut.getEfficiencyXYPlot(*addHistogram<TH2F>());
  myInefficiencyXY = addHistogram<TH2F>();
  dut.getInefficiencyXYPlot(*myInefficiencyXY, false);
  // The same histogram name in mm: stored under a name of its own.
  TH2F* inefficiencyMm = addHistogram<TH2F>();
  dut.getInefficiencyXYPlot(*inefficiencyMm, true);
  // Two objects written under one name would become two cycles of the same key, and reading by
  // name would return just the later one.
  inefficiencyMm->SetName(("hXYinefficiencyMmSensor" + idText(myId)).c_str());
  dut.getEfficiencyTimestamps(*addHistogram<TH1F>());
  dut.getInefficiencyTimestamps(*addHistogram<TH1F>());
  myFourthHitResiduals = addHistogram<TH2F>();
  dut.getFourthHitResidualPlot(*myFourthHitResiduals);
}

// Best called before startPictures(), so that the children draw the two cluster pictures. Called
// later, these are still made, but in this process by finishPictures().
void TeloAnalysisPlots::addClusterHistograms(const TeloClusterHistograms& clusters) {
  myClusterResiduals.clear();
  for (unsigned int id : clusters.sensorIds()) {
    std::vector<TH1D*> perSize;
    for (unsigned int c = 0; c < TeloClusterHistograms::kSizeClasses; ++c)
      for (unsigned int d = 0; d < 2; ++d) {
        auto* copy = static_cast<TH1D*>(clusters.residuals(id, d, c).Clone());
        copy->SetDirectory(nullptr);
        // Sizes run in the outer loop and dimensions in the inner one, so size class c in
        // dimension d lies at 2 * c + d: class 2 in y is element 5. drawResidualsByClusterSize()
        // relies on this layout.
        perSize.push_back(keep(copy));
      }
    myClusterResiduals.emplace_back(id, std::move(perSize));
  }
  auto* profile = static_cast<TProfile2D*>(clusters.sizeInPixel().Clone());
  profile->SetDirectory(nullptr);
  myClusterSizeInPixel = keep(profile);
}

void TeloAnalysisPlots::fillResults(const TeloEfficiencyResults& results) {
  for (int v = 0; v < 3; ++v) {
    // release() hands the object over to keep(), and the pointer kept here serves for drawing
    // only. Curve, fit, colour and marker share the index v, so the order of the variants has to
    // match the colour and marker tables and the legend labels.
    TEfficiency* e = keep(results.efficiencyCurve(kTeloPixelVariants[v]).release());
    e->SetMarkerColor(kColours[v]);
    e->SetLineColor(kColours[v]);
    e->SetMarkerStyle(kMarkers[v]);
    myCurves.push_back(e);
    mySCurves.push_back(TeloSCurveFit::of(results, kTeloPixelVariants[v]));
  }
  myPixelMap = keep(results.efficiencyMap().release());
  myMmMap = keep(results.efficiencyMapMm().release());
  myInPixel = keep(results.inPixelMap(false).release());
  myInPixel2x2 = keep(results.inPixelMap(true).release());
  // One map per threshold in the order of myThresholds, which lets drawGroupEfficiencies() take
  // the threshold of myGroups[i] from myThresholds[i].
  for (unsigned int t : myThresholds)
    myGroups.push_back(keep(results.groupEfficiency(t).release()));
  for (unsigned int k = 0; k < 2; ++k) myResiduals[k] = keep(results.residuals(k).release());
}

// Leaves a dimension's fit marked as not ok when it has fewer than 20 entries or no spread. The
// test is written as !(spread > 0) so that a spread that is not a number is skipped as well.
void TeloAnalysisPlots::fitResiduals() {
  for (int k = 0; k < 2; ++k) {
    const TH1D& h = *myResiduals[k];
    if (h.GetEntries() < kFewestForFit || !(h.GetStdDev() > 0)) continue;
    // The fit runs on the fine histogram h. The rebinned one only lends its bin width, so that the
    // curve's height suits the coarser bins drawn by drawResidualFits(). It is a new histogram,
    // which the unique_ptr deletes.
    const std::unique_ptr<TH1D> coarse(TeloGaussianFit::rebinnedForFit(h));
    myFits[k] = gaussianFitOf(h, coarse->GetXaxis()->GetBinWidth(1));
  }
}

// Dimension 0 is x, and any other value gives y, so no index can run past the two fits.
TeloAnalysisPlots::GaussianFit TeloAnalysisPlots::residualFit(unsigned int dimension) const {
  return myFits[dimension > 0 ? 1 : 0];
}

// Builds the list anew at each call. The drawing functions read the members when they run, not
// when they are listed, so a picture may be listed before its histogram exists. The order is a
// contract: startChildren() and waitForChildren() store positions from one call and use them with
// the list of another, so new entries must not shift those of pictures already started.
std::vector<TeloAnalysisPlots::Picture> TeloAnalysisPlots::pictures() const {
  const std::string id = idText(myId);
  std::vector<Picture> pictures;
  const auto add = [&](const char* fileName, std::function<void(TCanvas&)> draw) {
    pictures.push_back(Picture{suffixed(fileName, mySuffix), std::move(draw), false});
  };
  // The sensor's histograms, the other sensors' residual plots and the mask:
  // not of results alone.
  const auto addSensor = [&](const char* fileName, std::function<void(TCanvas&)> draw) {
    // The names passed here and to addOthers take no suffix, since these pictures are listed only
    // after the constructor that sets an empty one. The true marks a picture that has to wait for
    // addSensorHistograms().
    if (!myOwnOnly) pictures.push_back(Picture{fileName, std::move(draw), true});
  };
  const auto addOthers = [&](const char* fileName, std::function<void(TCanvas&)> draw) {
    if (!myOwnOnly) pictures.push_back(Picture{fileName, std::move(draw), false});
  };
  add("efficiency.png", [this](TCanvas& c) { drawEfficiencies(c); });
  add("efficiency_xy.png", [this, id](TCanvas&) {
    drawEfficiencyMap(*myPixelMap, "Efficiency per predicted pixel, sensor " + id +
                                       ";column (pixel);row (pixel)");
  });
  add("efficiency_xy_mm.png", [this, id](TCanvas&) {
    drawEfficiencyMap(*myMmMap, "Efficiency at the predicted point, sensor " + id +
                                    ";global x (mm);global y (mm)");
  });
  add("in_pixel_efficiency.png", [this, id](TCanvas& c) {
    c.Divide(2, 1);
    c.cd(1);
    drawEfficiencyMap(*myInPixel, "Efficiency in the pixel, sensor " + id +
                                      ";local x from pixel centre (#mum);local y from pixel "
                                      "centre (#mum)");
    c.cd(2);
    drawEfficiencyMap(*myInPixel2x2, "Efficiency in the 2 #times 2 pixel cell, sensor " + id +
                                         ";local x in cell (#mum);local y in cell (#mum)");
  });
  add("group_efficiency.png", [this](TCanvas& c) { drawGroupEfficiencies(c); });
  addSensor("inefficiency_xy.png", [this, id](TCanvas&) {
    drawColz(pictureCopy(*myInefficiencyXY, "Missed crossings of sensor " + id +
                                                " per predicted pixel;column (pixel);row (pixel)"),
             "missed crossings", false);
  });
  add("residuals_dut.png", [this](TCanvas& c) { drawResidualFits(c); });
  addSensor("fourth_hit_residuals.png", [this, id](TCanvas&) {
    drawColz(residualPicture(*myFourthHitResiduals,
                             "Residual of the confirming hits of sensor " + id +
                                 ";x residual, predicted - measured (mm);y residual, predicted - "
                                 "measured (mm)",
                             "confirming hits, sensor " + id),
             "confirmed crossings", true);
  });
  addOthers("residuals.png", [this](TCanvas& c) {
    const int n = static_cast<int>(mySensorResiduals.size());
    const int columns = n > 1 ? 2 : 1;
    // Rounds up: 3 plots in 2 columns take (3 + 1) / 2 = 2 rows, on a canvas of 1200 by 900. A
    // single plot keeps the canvas's own size.
    const int rows = (n + columns - 1) / columns;
    // Each distribution at about the size of a picture of its own, so its
    // text reads at the saved size.
    if (n > 1) c.SetCanvasSize(600 * columns, 450 * rows);
    c.Divide(columns, rows);
    for (int i = 0; i < n; ++i) {
      c.cd(i + 1);
      const TH2F& h = *mySensorResiduals[i];
      drawColz(residualPicture(h,
                               std::string(h.GetTitle()) +
                                   ";x residual, predicted - measured (mm);y residual, "
                                   "predicted - measured (mm)",
                               h.GetTitle()),
               "tracks", true);
    }
  });
  addOthers("dead_area_mask.png", [this](TCanvas&) {
    // Drawn in 0.05 mm bins: the 0.01 mm bins of the histogram are finer
    // than the picture's pixels.
    TH2F* mask =
        pictureCopy(*myDeadAreaMask, "Dead in at least one sensor;global x (mm);global y (mm)");
    // Sums 25 bins into one, in place. It acts on the picture's copy, so the histogram in the ROOT
    // file keeps its fine bins.
    mask->Rebin2D(5, 5);
    drawColz(mask, "sampled points per 0.05 #times 0.05 mm^{2}", false);
  });
  // Null until addClusterHistograms() has run. These two entries come last, so their late arrival
  // leaves the positions of the others unchanged.
  if (myClusterSizeInPixel) {
    add("residuals_by_cluster_size.png", [this](TCanvas& c) { drawResidualsByClusterSize(c); });
    add("cluster_size_in_pixel.png", [this, id](TCanvas&) {
      auto* h = static_cast<TProfile2D*>(myClusterSizeInPixel->Clone(
          (std::string(myClusterSizeInPixel->GetName()) + "_picture").c_str()));
      h->SetDirectory(nullptr);
      h->SetBit(TObject::kCanDelete);
      h->SetTitle(("Mean cluster size of the confirming hits of sensor " + id +
                   " at the predicted point;predicted local x from pixel centre (#mum);predicted "
                   "local y from pixel centre (#mum)")
                      .c_str());
      drawColz(h, "mean cluster size (pixels)", false);
    });
  }

  return pictures;
}

void TeloAnalysisPlots::startPictures(const std::string& dir) {
  // The statistics box ends at 0.84 because drawColz() leaves a right margin of 0.16. The style is
  // global and has to be set before the fork, as the children inherit it; those started later by
  // finish() do so too.
  gStyle->SetStatX(0.84);
  gStyle->SetPalette(kBird);
  const std::vector<Picture> all = pictures();
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!all[i].needsSensor) chosen.push_back(i);
  startChildren(dir, chosen);
}

// Returns the ROOT file first and then the pictures in the order of pictures(). The remaining
// children are started before the ROOT file is written, so drawing and writing overlap.
std::vector<std::string> TeloAnalysisPlots::finish(const std::string& dir) {
  if (!myInefficiencyXY) throw std::logic_error("the sensor's histograms were not added");
  const std::vector<Picture> all = pictures();
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].needsSensor) rest.push_back(i);
  startChildren(dir, rest);
  const std::string rootFile = (std::filesystem::path(dir) / kRootFileName).string();
  // The exception is held until the children have ended. Rethrown at once, it would reach the
  // caller while they could still be adding pictures to dir.
  std::exception_ptr rootFailure;
  try {
    writeRootFile(rootFile);
  } catch (...) {
    rootFailure = std::current_exception();
  }
  if (rootFailure) {
    waitForChildren();
    std::rethrow_exception(rootFailure);
  }
  std::vector<std::string> written{rootFile};
  for (const std::string& path : finishPictures(dir)) written.push_back(path);
  return written;
}

// Returns one flag for each entry of pictures(). A child's outcome holds for its whole share: if
// one of its pictures failed, all of them count as not drawn. Entries that no child was given stay
// false.
std::vector<bool> TeloAnalysisPlots::waitForChildren() {
  std::vector<bool> drawn(pictures().size(), false);
  for (Child& child : myChildren) {
    int status = 0;
    // The pid is tested first, because -1 would make waitpid wait for some other child. Only a
    // normal exit with status 0 counts, so a child killed by a signal has its pictures drawn
    // again.
    const bool ok = child.pid > 0 && waitpid(child.pid, &status, 0) == child.pid &&
                    WIFEXITED(status) && WEXITSTATUS(status) == 0;
    child.onInterruption.reset();
    for (std::size_t i : child.pictures) drawn[i] = ok;
  }
  myChildren.clear();
  return drawn;
}

std::vector<std::string> TeloAnalysisPlots::finishPictures(const std::string& dir) {
  const std::vector<bool> drawn = waitForChildren();
  const std::vector<Picture> all = pictures();
  std::vector<std::string> written;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string path = (std::filesystem::path(dir) / all[i].fileName).string();
    // A child's success is not enough: the file must also exist and not be empty. Drawing here has
    // no second fallback, so an exception from save() goes to the caller.
    if (!drawn[i] || !isPicture(path)) teloPictures::save(dir, all[i].fileName, all[i].draw);
    written.push_back(path);
  }
  return written;
}

// Repeats the names that pictures() lists through add(), and must be kept in step with them. It
// includes the two cluster pictures, which are drawn only once cluster histograms were added.
std::vector<std::string> TeloAnalysisPlots::ownPictureNames(const std::string& nameSuffix) {
  std::vector<std::string> names;
  for (const char* name : {"efficiency.png", "efficiency_xy.png", "efficiency_xy_mm.png",
                           "in_pixel_efficiency.png", "group_efficiency.png", "residuals_dut.png",
                           "residuals_by_cluster_size.png", "cluster_size_in_pixel.png"})
    names.push_back(suffixed(name, nameSuffix));
  return names;
}

void TeloAnalysisPlots::startChildren(const std::string& dir,
                                      const std::vector<std::size_t>& chosen) {
  // The pictures are drawn in child processes, several at once, while this
  // one goes on; a picture whose child failed, or that found no child, is
  // drawn here in the end.
  const std::vector<Picture> all = pictures();
  // No more children than pictures, so an empty choice forks nothing.
  const std::size_t groups = std::min(chosen.size(), pictureProcesses());
  // Text still in the buffers would be copied into each child by the fork and could then appear
  // twice.
  std::cout.flush();
  std::cerr.flush();
  for (std::size_t g = 0; g < groups; ++g) {
    Child child{-1, {}, nullptr};
    // Deals the pictures out in turn: with 10 pictures and 4 children, the first draws entries 0,
    // 4 and 8 of chosen, the second 1, 5 and 9, the third 2 and 6, the fourth 3 and 7.
    for (std::size_t k = g; k < chosen.size(); k += groups) child.pictures.push_back(chosen[k]);
    // Taken before the fork, since getpid() in the child would give the child's own number.
    const pid_t parent = getpid();
    child.pid = fork();
    if (child.pid == 0) {
      teloInterruption::dieWithParent(parent);
      bool ok = true;
      // No exception may leave this block, or the child would return into the parent's code and
      // carry on as a second copy of the program.
      try {
        for (std::size_t i : child.pictures) teloPictures::save(dir, all[i].fileName, all[i].draw);
      } catch (...) {
        ok = false;
      }
      // _exit() skips exit handlers, static destructors and the flushing of buffers, which belong
      // to the parent and must not run a second time in the child.
      _exit(ok ? 0 : 1);
    }
    // After a failed fork the entry is recorded all the same, with pid -1 and no guard;
    // waitForChildren() then reports its pictures as not drawn and they are made in this process.
    if (child.pid > 0)
      child.onInterruption =
          std::make_unique<teloInterruption::ChildGuard>(child.pid, SIGKILL, 0.0);
    myChildren.push_back(std::move(child));
  }
}

void TeloAnalysisPlots::writeRootFile(const std::string& path) const {
  teloOutputFiles::writeRootWhole(path, [this](TFile& file) { return writeObjects(file); });
}

// The write stands before "&& ok" so that it is still carried out after an earlier failure: one
// bad object makes the result false but does not keep the others out of the file.
bool TeloAnalysisPlots::writeObjects(TFile& file) const {
  bool ok = true;
  for (const auto& object : myObjects) {
    if (mySuffix.empty()) {
      ok = file.WriteTObject(object.get(), object->GetName()) > 0 && ok;
      continue;
    }
    // Written under the suffixed name, kept in memory under its own.
    auto* named = dynamic_cast<TNamed*>(object.get());
    // Copied into a string, because SetName() below changes the text that GetName() points to and
    // the old name is needed again afterwards.
    const std::string own = object->GetName();
    const std::string name = own + mySuffix;
    if (named) named->SetName(name.c_str());
    ok = file.WriteTObject(object.get(), name.c_str()) > 0 && ok;
    if (named) named->SetName(own.c_str());
  }
  return ok;
}

void TeloAnalysisPlots::drawEfficiencies(TCanvas& c) const {
  // Subtracting 1.0 makes the sum a double, so a threshold of 0 gives -1 instead of wrapping round
  // as an unsigned number. Thresholds from 40 to 60 give a frame from 39 to 61, which keeps the
  // end points off the border.
  const double low = myThresholds.empty() ? -1.0 : myThresholds.front() - 1.0;
  const double high = myThresholds.empty() ? 1.0 : myThresholds.back() + 1.0;
  TH1F* frame = c.DrawFrame(low, 0.0, high, 1.05);
  frame->SetTitle(("Efficiency of sensor " + idText(myId) + ";" + kThresholdAxis +
                   ";efficiency (confirmed / crossings)")
                      .c_str());
  auto* legend = new TLegend(0.14, 0.14, 0.42, 0.32);
  const char* const labels[] = {"all pixels", "shaper pixels", "sampler pixels"};
  for (std::size_t v = 0; v < myCurves.size(); ++v) {
    myCurves[v]->Draw("P SAME");
    legend->AddEntry(myCurves[v], labels[v], "lep");
  }
  // Each converged S-curve fit as a line of its curve's colour.
  for (std::size_t v = 0; v < mySCurves.size(); ++v) {
    if (!mySCurves[v].ok()) continue;
    // A local copy that the function captures by value: ROOT evaluates the curve when the canvas
    // is painted, after this loop has ended, when a reference to the local would dangle.
    const TeloSCurveFit fit = mySCurves[v];
    auto* line =
        new TF1(("picture_scurve_" + std::to_string(v)).c_str(),
                [fit](double* x, double*) { return fit.efficiencyAt(x[0]); }, low, high, 0);
    line->SetNpx(400);
    line->SetLineColor(kColours[v]);
    line->SetLineWidth(1);
    line->SetBit(TObject::kCanDelete);
    line->Draw("SAME");
  }
  legend->SetBit(TObject::kCanDelete);
  legend->Draw();
}

// Without thresholds the canvas stays blank. Five maps take 2 columns and 3 rows, on a canvas of
// 1400 by 1440.
void TeloAnalysisPlots::drawGroupEfficiencies(TCanvas& c) const {
  const int n = static_cast<int>(myGroups.size());
  if (n == 0) return;
  const int columns = n > 1 ? 2 : 1;
  const int rows = (n + columns - 1) / columns;
  // Each map at about the size of a picture of its own, so its text reads
  // at the saved size.
  c.SetCanvasSize(700 * columns, 480 * rows);
  c.Divide(columns, rows);
  for (int i = 0; i < n; ++i) {
    c.cd(i + 1);
    gPad->SetLeftMargin(0.12);
    gPad->SetBottomMargin(0.14);
    drawEfficiencyMap(*myGroups[i],
                      "Group efficiency of sensor " + idText(myId) + " at threshold " +
                          std::to_string(myThresholds[i]) + ";" + groupAxisTitle(*myGroups[i]) +
                          ";row (pixel)",
                      0.05);
  }
}

void TeloAnalysisPlots::drawResidualsByClusterSize(TCanvas& c) const {
  // One row per sensor, x and y side by side: each cluster size's residuals
  // as a share of its hits, so that their widths compare.
  const int rows = static_cast<int>(myClusterResiduals.size());
  if (rows == 0) return;
  c.SetCanvasSize(1200, 450 * rows);  // each pad about the size of a picture of its own
  c.Divide(2, rows);
  const int colours[] = {kBlack, kBlue + 1, kRed + 1, kGreen + 2};
  const char* const labels[] = {"1 pixel", "2 pixels", "3 pixels", "4 or more"};
  for (int r = 0; r < rows; ++r)
    for (int d = 0; d < 2; ++d) {
      // Pads count from 1 along each row, so the second sensor (r = 1) has pad 3 for x and pad 4
      // for y.
      c.cd(2 * r + d + 1);
      gPad->SetLeftMargin(0.14);
      const std::vector<TH1D*>& perSize = myClusterResiduals[r].second;
      const std::string axis = d == 0 ? "x" : "y";
      auto* legend = new TLegend(0.66, 0.62, 0.89, 0.88);
      legend->SetBit(TObject::kCanDelete);
      bool first = true;
      double top = 0;
      std::vector<TH1D*> drawn;
      for (unsigned int k = 0; k < TeloClusterHistograms::kSizeClasses; ++k) {
        const TH1D& h = *perSize[2 * k + d];
        if (h.GetEntries() <= 0) continue;
        auto* copy = static_cast<TH1D*>(h.Clone((std::string(h.GetName()) + "_picture").c_str()));
        copy->SetDirectory(nullptr);
        copy->SetBit(TObject::kCanDelete);
        // The integral includes the underflow and overflow bins, so the shares refer to all hits
        // of that size: with 10 of 200 outside the axis, the visible bins add up to 0.95.
        copy->Scale(1.0 / copy->Integral(0, copy->GetNbinsX() + 1));
        copy->SetLineColor(colours[k]);
        copy->SetStats(false);
        top = std::max(top, copy->GetMaximum());
        // The copies are collected before any is drawn, because the first one drawn fixes the axes
        // and its maximum must already allow for the highest of them.
        drawn.push_back(copy);
        legend->AddEntry(copy,
                         (std::string(labels[k]) + " (" +
                          std::to_string(static_cast<long long>(h.GetEntries())) + ")")
                             .c_str(),
                         "l");
      }
      if (drawn.empty()) continue;
      // The smallest cluster size that has hits sets the window for the pad: five of its standard
      // deviations on each side, held between 0.05 and 0.5 mm.
      const TH1D& all = *drawn.front();
      const double half = std::min(0.5, std::max(0.05, 5 * all.GetStdDev()));
      for (TH1D* h : drawn) {
        h->SetTitle(("Residual in " + axis + " of sensor " +
                     std::to_string(myClusterResiduals[r].first) + " by cluster size;" + axis +
                     " residual, predicted - measured (mm);share of the hits")
                        .c_str());
        h->GetXaxis()->SetRangeUser(all.GetMean() - half, all.GetMean() + half);
        h->SetMaximum(1.15 * top);
        h->Draw(first ? "HIST" : "HIST SAME");
        first = false;
      }
      legend->Draw();
    }
}

void TeloAnalysisPlots::drawResidualFits(TCanvas& c) const {
  c.Divide(2, 1);
  for (int k = 0; k < 2; ++k) {
    c.cd(k + 1);
    gPad->SetLeftMargin(0.16);
    const TH1D& h = *myResiduals[k];
    const char* axis = k == 0 ? "x" : "y";
    // In the bins of the fit.
    TH1D* copy = TeloGaussianFit::rebinnedForFit(h);
    copy->SetBit(TObject::kCanDelete);
    copy->SetTitle((std::string("Residual in ") + axis + " of sensor " + idText(myId) +
                    ";predicted - measured " + axis + " (mm);tracks per " +
                    micrometres(copy->GetXaxis()->GetBinWidth(1) * 1000) + " #mum")
                       .c_str());
    copy->GetYaxis()->SetTitleOffset(1.6);
    // Zoomed onto the distribution: five standard deviations, at least 0.05 mm.
    const double mean = h.GetMean();
    // Taken from the fine histogram rather than the rebinned copy. A spread of 0.03 mm gives 0.15
    // mm on each side, and a few far outliers cannot widen the window beyond 1 mm.
    const double half = std::min(1.0, std::max(0.05, 5 * h.GetStdDev()));
    copy->GetXaxis()->SetRangeUser(mean - half, mean + half);
    copy->SetStats(false);
    const GaussianFit& fit = myFits[k];
    // Room above the histogram and the curve for the text.
    double top = copy->GetMaximum();
    // The fitted peak may stand above the highest bin and would otherwise be cut off or run into
    // the text.
    if (fit.ok) top = std::max(top, fit.constant);
    copy->SetMaximum(1.3 * top);
    copy->Draw("HIST");
    auto* rms =
        new TLatex(0.19, 0.85, ("RMS " + micrometres(h.GetStdDev() * 1000) + " #mum").c_str());
    rms->SetNDC();
    rms->SetTextSize(0.035);
    rms->SetBit(TObject::kCanDelete);
    rms->Draw();
    // Without a fit the pad still shows the histogram and its RMS.
    if (!fit.ok) continue;
    auto* gauss =
        new TF1(("picture_fit_" + std::string(axis)).c_str(), "gaus", mean - half, mean + half);
    // The axis is in mm, so the mean and sigma go back from micrometres. The constant needs no
    // change, as it was computed for the bin width of this copy.
    gauss->SetParameters(fit.constant, fit.meanUm / 1000, fit.sigmaUm / 1000);
    gauss->SetLineColor(kRed + 1);
    gauss->SetBit(TObject::kCanDelete);
    gauss->Draw("SAME");
    auto* text = new TLatex(0.19, 0.80,
                            ("Gaussian core: mean " + micrometres(fit.meanUm) + " #mum, #sigma " +
                             micrometres(fit.sigmaUm) + " #mum")
                                .c_str());
    text->SetNDC();
    text->SetTextSize(0.035);
    text->SetBit(TObject::kCanDelete);
    text->Draw();
  }
}
