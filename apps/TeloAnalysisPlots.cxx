/*
 * Collects the results of one efficiency analysis and stores them as ROOT objects and pictures.
 * The constructor fixes the threshold range from the table, lets the sensors fill the histograms
 * and then converts the table rows into TEfficiency objects. Each object made on the way goes
 * through keep(), which owns it, while the typed pointer members only borrow from there for
 * drawing. write() saves the kept objects first and then draws a selection of them, each picture
 * on a canvas of its own.
 */
#include "TeloAnalysisPlots.h"

#include <TCanvas.h>
#include <TFile.h>
#include <TH1.h>
#include <TLegend.h>
#include <TStyle.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "TeloRootQuiet.h"
#include "TeloSensor.h"

namespace {

// Widest threshold range that the curves bin one threshold per bin.
constexpr unsigned int kMaxThresholdSpan = 100000;

// Marker colour and style of the all, shaper and sampler curves.
constexpr int kColours[] = {kBlack, kBlue + 1, kRed + 1};
// Parallel to kColours; both are indexed by the table's variant number, so the order of the
// entries has to follow the variants.
constexpr int kMarkers[] = {20, 21, 22};

std::string idText(unsigned int id) { return std::to_string(id); }

// A 2-D histogram with its colour scale; the statistics box (kept for
// distributions, left out of maps) sits left of the scale.
void drawColz(TCanvas& c, TH2F* h, bool withStatistics) {
  c.SetRightMargin(0.15);
  h->SetStats(withStatistics);
  h->Draw("COLZ");
}

}  // namespace

const char* const TeloAnalysisPlots::kRootFileName = "analysis.root";

TeloAnalysisPlots::TeloAnalysisPlots(const TeloSensor& sensorUnderTest,
                                     const std::vector<TeloSensor*>& sensors,
                                     const TeloEfficiencyTable& table)
    : myId(sensorUnderTest.id()),
      myLowestThreshold(0),
      myHighestThreshold(0),
      myEfficiencyXY(nullptr),
      myInefficiencyXY(nullptr),
      myGroupEfficiency(nullptr),
      myFourthHitResiduals(nullptr),
      myDeadAreaMask(nullptr) {
  // The first and last rows are taken as the range, which relies on the rows being in ascending
  // order of threshold. An empty table leaves both at 0, giving curves with a single bin.
  if (!table.rows().empty()) {
    myLowestThreshold = table.rows().front().threshold;
    myHighestThreshold = table.rows().back().threshold;
  }
  // The curves take integer bin edges, one unit per threshold.
  if (myHighestThreshold - myLowestThreshold >= kMaxThresholdSpan ||
      myHighestThreshold >= static_cast<unsigned int>(std::numeric_limits<int>::max()))
    throw std::runtime_error("thresholds from " + std::to_string(myLowestThreshold) + " to " +
                             std::to_string(myHighestThreshold) +
                             " cannot be binned one per bin for the efficiency curves");
  // Both fill steps bin by the threshold range, so it must be set and checked first. Their order
  // is also the writing order in the ROOT file.
  fillSensorHistograms(sensorUnderTest, sensors);
  fillEfficiencies(table);
}

TeloAnalysisPlots::~TeloAnalysisPlots() = default;

// myObjects and myKeys grow together, and writeRootFile() pairs them by index. The key is held
// apart from the object's own name because two histograms may share a name.
void TeloAnalysisPlots::keep(TObject* object, const std::string& key) {
  myObjects.emplace_back(object);
  myKeys.push_back(key);
}

void TeloAnalysisPlots::fillSensorHistograms(const TeloSensor& dut,
                                             const std::vector<TeloSensor*>& sensors) {
  const std::string id = idText(myId);
  const int low = static_cast<int>(myLowestThreshold);
  // The upper edge is exclusive, hence the + 1: thresholds 10 to 12 give the edges 10 and 13 and
  // three bins. The constructor has already refused the largest int, so the addition cannot
  // overflow.
  const int high = static_cast<int>(myHighestThreshold) + 1;
  const struct {
    const char* key;
    bool withShapers;
    bool withSamplers;
  } curves[] = {{"hEfficiencySensor", true, true},
                {"hShaperEfficiencySensor", true, false},
                {"hSamplerEfficiencySensor", false, true}};
  for (const auto& curve : curves)
    dut.getEfficiencyCurve(*addHistogram<TH1F>(curve.key + id), high - low, low, high,
                           curve.withShapers, curve.withSamplers);

  myGroupEfficiency = addHistogram<TH2F>("hGroupEfficiencySensor" + id);
  dut.getEfficiencyByGroup(*myGroupEfficiency, 0);
  myEfficiencyXY = addHistogram<TH2F>("hXYefficiencySensor" + id);
  dut.getEfficiencyXYPlot(*myEfficiencyXY);
  myInefficiencyXY = addHistogram<TH2F>("hXYinefficiencySensor" + id);
  dut.getInefficiencyXYPlot(*myInefficiencyXY, false);
  // The same histogram name in mm: stored under a key of its own.
  dut.getInefficiencyXYPlot(*addHistogram<TH2F>("hXYinefficiencyMmSensor" + id), true);
  dut.getEfficiencyTimestamps(*addHistogram<TH1F>("hTimestampsEfficiencySensor" + id));
  dut.getInefficiencyTimestamps(*addHistogram<TH1F>("hTimestampsInefficiencySensor" + id));
  myFourthHitResiduals = addHistogram<TH2F>("hXYfourthHitResidSensor" + id);
  dut.getFourthHitResidualPlot(*myFourthHitResiduals);

  // myResiduals follows the order of sensors, which also decides the pad each plot gets in
  // drawResiduals().
  for (const TeloSensor* s : sensors) {
    myResiduals.push_back(addHistogram<TH2F>("hResidualsSensor" + idText(s->id())));
    s->getResidualXYPlot(*myResiduals.back());
  }
  myDeadAreaMask = addHistogram<TH2F>("hExclusionArea");
  TeloSensor::mutualSensorMask(sensors, *myDeadAreaMask);
}

void TeloAnalysisPlots::fillEfficiencies(const TeloEfficiencyTable& table) {
  const std::string id = idText(myId);
  // Edges at half units put each integer threshold at the centre of its bin: 10 to 12 give three
  // bins from 9.5 to 12.5, with 11 in the middle of bin 2.
  const int bins = static_cast<int>(myHighestThreshold - myLowestThreshold) + 1;
  const double low = myLowestThreshold - 0.5;
  const double high = myHighestThreshold + 0.5;
  const char* const names[] = {"eEfficiencySensor", "eShaperEfficiencySensor",
                               "eSamplerEfficiencySensor"};
  const char* const titles[] = {"Efficiency for sensor ", "Shaper efficiency for sensor ",
                                "Sampler efficiency for sensor "};
  // v indexes the names, titles, colours and markers, so the variants must be numbered
  // consecutively from 0 as all, shaper, sampler.
  for (int v = TeloEfficiencyTable::kAll; v <= TeloEfficiencyTable::kSampler; ++v) {
    auto* e = new TEfficiency((names[v] + id).c_str(),
                              (titles[v] + id + ";Threshold;Efficiency").c_str(), bins, low, high);
    // Keeps the object out of any ROOT directory, so that myObjects stays its only owner.
    e->SetDirectory(nullptr);
    e->SetStatisticOption(TEfficiency::kFCP);
    e->SetConfidenceLevel(TeloEfficiencyTable::kConfidenceLevel);
    e->SetMarkerColor(kColours[v]);
    e->SetLineColor(kColours[v]);
    e->SetMarkerStyle(kMarkers[v]);
    for (const TeloEfficiencyTable::Row& r : table.rows()) {
      if (r.variant != v) continue;
      const int bin = e->FindFixBin(r.threshold);
      // The total has to come first: TEfficiency refuses a passed count above the total, so
      // setting 38 confirms while the total is still 0 would be rejected and the bin left empty.
      e->SetTotalEvents(bin, r.crossings);
      e->SetPassedEvents(bin, r.confirms);
    }
    keep(e, e->GetName());
    myEfficiencies.push_back(e);
  }
}

std::vector<std::string> TeloAnalysisPlots::write(const std::string& dir) const {
  std::error_code error;
  // An existing directory is not an error here; create_directories() then returns false but leaves
  // error clear, which is why error is tested and not the result.
  std::filesystem::create_directories(dir, error);
  if (error)
    throw std::runtime_error("cannot create the directory " + dir + ": " + error.message());
  // The maps keep a right margin of 0.15 for the colour scale, which starts at 0.85; a right edge
  // of 0.84 puts the statistics box just left of it. gStyle is global, so the setting outlasts
  // this call.
  gStyle->SetStatX(0.84);
  std::vector<std::string> written;
  const std::string rootFile = (std::filesystem::path(dir) / kRootFileName).string();
  writeRootFile(rootFile);
  written.push_back(rootFile);

  written.push_back(
      savePicture(dir, "efficiency.png", [this](TCanvas& c) { drawEfficiencies(c); }));
  const struct {
    const char* fileName;
    TH2F* histogram;
    bool withStatistics;
  } maps[] = {{"efficiency_xy.png", myEfficiencyXY, false},
              {"inefficiency_xy.png", myInefficiencyXY, false},
              {"group_efficiency.png", myGroupEfficiency, false},
              {"fourth_hit_residuals.png", myFourthHitResiduals, true},
              {"dead_area_mask.png", myDeadAreaMask, false}};
  // A failing picture throws out of write(), and the files written before it stay in the
  // directory.
  for (const auto& m : maps)
    written.push_back(savePicture(
        dir, m.fileName, [&m](TCanvas& c) { drawColz(c, m.histogram, m.withStatistics); }));
  written.push_back(savePicture(dir, "residuals.png", [this](TCanvas& c) { drawResiduals(c); }));
  return written;
}

void TeloAnalysisPlots::writeRootFile(const std::string& path) const {
  // The objects go to a side file that is renamed once complete, so a failed write leaves an
  // earlier analysis.root untouched.
  const std::string partial = path + ".partial";
  bool ok = false;
  {
    TeloRootQuiet quiet;
    std::unique_ptr<TFile> file(TFile::Open(partial.c_str(), "RECREATE"));
    if (file && !file->IsZombie()) {
      ok = true;
      // WriteTObject() returns the bytes written, 0 on failure. With ok on the right of && the
      // remaining objects are still written after a failure, and one failure is enough to reject
      // the file.
      for (std::size_t i = 0; i < myObjects.size(); ++i)
        ok = file->WriteTObject(myObjects[i].get(), myKeys[i].c_str()) > 0 && ok;
      file->Close();
    }
  }
  // The rename is tried only after a good write, and the block above has closed and destroyed the
  // file by then. On failure the side file is removed.
  if (!ok || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

std::string TeloAnalysisPlots::savePicture(const std::string& dir, const std::string& fileName,
                                           const std::function<void(TCanvas&)>& draw) const {
  const std::string path = (std::filesystem::path(dir) / fileName).string();
  // SaveAs() reports no result, so success is judged by a non-empty file afterwards. A picture
  // left from an earlier run would pass that test, hence the removal first.
  std::remove(path.c_str());
  TCanvas canvas(("c_" + fileName).c_str(), fileName.c_str(), 900, 700);
  draw(canvas);
  canvas.SaveAs(path.c_str());
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) == 0)
    throw std::runtime_error("cannot write the picture " + path);
  return path;
}

void TeloAnalysisPlots::drawEfficiencies(TCanvas& c) const {
  // One unit of room on each side keeps the axis from collapsing when there is a single threshold,
  // and 1.05 leaves points at full efficiency visible. Thresholds 10 to 12 give an axis from 9 to
  // 13.
  TH1F* frame = c.DrawFrame(myLowestThreshold - 1.0, 0.0, myHighestThreshold + 1.0, 1.05);
  frame->SetTitle(("Efficiency of sensor " + idText(myId) + ";Threshold;Efficiency").c_str());
  auto* legend = new TLegend(0.14, 0.14, 0.42, 0.32);
  const char* const labels[] = {"all pixels", "shaper pixels", "sampler pixels"};
  for (std::size_t v = 0; v < myEfficiencies.size(); ++v) {
    myEfficiencies[v]->Draw("P SAME");
    legend->AddEntry(myEfficiencies[v], labels[v], "lep");
  }
  // Hands the legend to the canvas, which deletes it with its other contents. The TEfficiency
  // objects are not marked this way because myObjects owns them.
  legend->SetBit(TObject::kCanDelete);
  legend->Draw();
}

void TeloAnalysisPlots::drawResiduals(TCanvas& c) const {
  const int n = static_cast<int>(myResiduals.size());
  // The row count is rounded up: 4 plots make 2 rows of 2, and 3 plots make (3 + 1) / 2 = 2 rows
  // with one pad empty.
  const int columns = n > 1 ? 2 : 1;
  c.Divide(columns, (n + columns - 1) / columns);
  for (int i = 0; i < n; ++i) {
    // Pads are numbered from 1, as cd(0) selects the whole canvas. cd() also makes the pad
    // current, so gPad below refers to it.
    c.cd(i + 1);
    gPad->SetRightMargin(0.15);
    myResiduals[i]->Draw("COLZ");
  }
}
