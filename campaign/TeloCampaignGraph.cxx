#include "TeloCampaignGraph.h"

#include <ROOT/RDF/RSampleInfo.hxx>

#include "TeloCampaignKernel.h"
#include "TeloEfficiencyResults.h"
#include "TeloException.h"
#include "TeloSensor.h"

namespace {

using Histogram = TeloCampaignGraph::Histogram;

constexpr double kMapHalfWidthMm = TeloEfficiencyResults::kMapHalfWidthMm;
constexpr int kMapBins = TeloEfficiencyResults::kMapBinsMm;
constexpr int kResidualBins = TeloEfficiencyResults::kResidualBins;
constexpr double kResidualHalfWidthMm = TeloEfficiencyResults::kResidualHalfWidthMm;

bool isWhole(const std::string& column) {
  return column == "teloRun" || column == "teloCode" || column == "teloColumn" ||
         column == "teloRow";
}

}  // namespace

const char* const TeloCampaignGraph::kCounts = "hCampaignCounts";
const char* const TeloCampaignGraph::kOutcomes = "hCampaignOutcomes";

TeloCampaignGraph::TeloCampaignGraph(std::size_t runs) {
  if (runs == 0) throw TeloException("a campaign needs at least one run");
  const double r = static_cast<double>(runs);
  const int nRuns = static_cast<int>(runs);
  const double w = kMapHalfWidthMm;
  const int columns = TeloSensor::kColumns;
  const int rows = TeloSensor::kRows;
  myHistograms = {
      {kCounts,
       "Crossings per run, threshold (upper and lower 16 bits) and outcome",
       "counted",
       {"teloRun", "teloThresholdHigh", "teloThresholdLow", "teloCode"},
       {nRuns, 65536, 65536, TeloCampaignKernel::kCodes},
       {0.0, 0.0, 0.0, 0.0},
       {r, 65536.0, 65536.0, static_cast<double>(TeloCampaignKernel::kCodes)},
       true},
      {kOutcomes,
       "Tracks per run and outcome",
       "all",
       {"teloRun", "teloCode"},
       {nRuns, TeloCampaignKernel::kCodes - TeloCampaignKernel::kFirstCode},
       {0.0, double(TeloCampaignKernel::kFirstCode)},
       {r, 4.0},
       false},
      {"hConfirmedPixels",
       "Confirmed crossings by pixel;column;row",
       "confirmed",
       {"teloColumn", "teloRow"},
       {columns, rows},
       {0.0, 0.0},
       {double(columns), double(rows)},
       false},
      {"hMissedPixels",
       "Missed crossings by predicted pixel;column;row",
       "missed",
       {"teloColumn", "teloRow"},
       {columns, rows},
       {0.0, 0.0},
       {double(columns), double(rows)},
       false},
      {"hConfirmedXY",
       "Confirmed crossings by predicted point;x (mm);y (mm)",
       "confirmed",
       {"teloX", "teloY"},
       {kMapBins, kMapBins},
       {-w, -w},
       {w, w},
       false},
      {"hMissedXY",
       "Missed crossings by predicted point;x (mm);y (mm)",
       "missed",
       {"teloX", "teloY"},
       {kMapBins, kMapBins},
       {-w, -w},
       {w, w},
       false},
      {"hCampaignFourthHitResiduals",
       "Residuals of the counted crossings with a hit;x (mm);y (mm)",
       "withHit",
       {"teloResidualX", "teloResidualY"},
       {kResidualBins, kResidualBins},
       {-kResidualHalfWidthMm, -kResidualHalfWidthMm},
       {kResidualHalfWidthMm, kResidualHalfWidthMm},
       false},
  };
}

const std::vector<Histogram>& TeloCampaignGraph::histograms() const { return myHistograms; }

std::function<TeloCampaignGraph::Results()> TeloCampaignGraph::book(ROOT::RDF::RNode frame) const {
  using Outcome = TeloCampaignOutcome;
  auto all =
      frame
          .DefinePerSample("teloRun",
                           [](unsigned int, const ROOT::RDF::RSampleInfo& sample) {
                             return TeloCampaignKernel::runOf(sample.AsString());
                           })
          .Define("teloOutcome", &TeloCampaignKernel::decide,
                  {"teloRun", "bx", "fourthSensor", "fourthSensorThresh", "nHits", "sensorHit",
                   "xHit", "yHit"})
          .Define("teloCode", [](const Outcome& o) { return o.code; }, {"teloOutcome"})
          .Define("teloThresholdHigh", [](const Outcome& o) { return double(o.threshold >> 16); },
                  {"teloOutcome"})
          .Define("teloThresholdLow",
                  [](const Outcome& o) { return double(o.threshold & 0xffffu); }, {"teloOutcome"})
          .Define("teloColumn", [](const Outcome& o) { return o.column; }, {"teloOutcome"})
          .Define("teloRow", [](const Outcome& o) { return o.row; }, {"teloOutcome"})
          .Define("teloX", [](const Outcome& o) { return o.x; }, {"teloOutcome"})
          .Define("teloY", [](const Outcome& o) { return o.y; }, {"teloOutcome"})
          .Define("teloHasHit", [](const Outcome& o) { return o.hasHit; }, {"teloOutcome"})
          .Define("teloResidualX", [](const Outcome& o) { return o.residualX; }, {"teloOutcome"})
          .Define("teloResidualY", [](const Outcome& o) { return o.residualY; }, {"teloOutcome"});
  ROOT::RDF::RNode counted = all.Filter([](int code) { return code >= 0; }, {"teloCode"});
  ROOT::RDF::RNode confirmed = counted.Filter([](int code) { return code <= 1; }, {"teloCode"});
  ROOT::RDF::RNode missed = counted.Filter([](int code) { return code >= 2; }, {"teloCode"});
  ROOT::RDF::RNode withHit = counted.Filter([](int hasHit) { return hasHit == 1; }, {"teloHasHit"});
  auto nodeOf = [&](const std::string& selection) -> ROOT::RDF::RNode {
    if (selection == "counted") return counted;
    if (selection == "confirmed") return confirmed;
    if (selection == "missed") return missed;
    if (selection == "withHit") return withHit;
    return ROOT::RDF::RNode(all);
  };

  std::vector<ROOT::RDF::RResultPtr<THnSparseD>> sparse;
  std::vector<ROOT::RDF::RResultPtr<TH2D>> dense;
  std::vector<bool> isSparse;
  for (const Histogram& h : myHistograms) {
    ROOT::RDF::RNode node = nodeOf(h.selection);
    isSparse.push_back(h.sparse);
    if (h.sparse) {
      const int dim = static_cast<int>(h.bins.size());
      sparse.push_back(node.HistoNSparseD<int, double, double, int>(
          ROOT::RDF::THnSparseDModel(h.name.c_str(), h.title.c_str(), dim, h.bins, h.low, h.high),
          h.columns));
    } else {
      const ROOT::RDF::TH2DModel model(h.name.c_str(), h.title.c_str(), h.bins[0], h.low[0],
                                       h.high[0], h.bins[1], h.low[1], h.high[1]);
      // The maps histogram two whole numbers or two lengths; the run and
      // outcome histogram two whole numbers.
      if (isWhole(h.columns[0]) && isWhole(h.columns[1]))
        dense.push_back(node.Histo2D<int, int>(model, h.columns[0], h.columns[1]));
      else if (!isWhole(h.columns[0]) && !isWhole(h.columns[1]))
        dense.push_back(node.Histo2D<double, double>(model, h.columns[0], h.columns[1]));
      else
        throw TeloException("histogram " + h.name + " mixes whole numbers and lengths");
    }
  }
  return [sparse, dense, isSparse]() mutable {
    Results results;
    std::size_t s = 0, d = 0;
    for (bool isS : isSparse) {
      TObject* object = isS ? sparse[s++]->Clone() : dense[d++]->Clone();
      if (auto* h = dynamic_cast<TH1*>(object)) h->SetDirectory(nullptr);
      results.emplace_back(object);
    }
    return results;
  };
}
