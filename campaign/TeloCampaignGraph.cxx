#include "TeloCampaignGraph.h"

#include <TDirectory.h>
#include <TList.h>
#include <ROOT/RDF/RActionImpl.hxx>
#include <ROOT/RDF/RSampleInfo.hxx>

#include <memory>
#include <utility>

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

// The columns of the graph, computed from an entry's run and outcome with
// the conversions that RDataFrame's filling of a histogram makes.
enum class Column {
  kRun,
  kCode,
  kThresholdHigh,
  kThresholdLow,
  kColumn,
  kRow,
  kX,
  kY,
  kHasHit,
  kResidualX,
  kResidualY
};

Column columnNamed(const std::string& name) {
  static const std::pair<const char*, Column> kNames[] = {
      {"teloRun", Column::kRun},
      {"teloCode", Column::kCode},
      {"teloThresholdHigh", Column::kThresholdHigh},
      {"teloThresholdLow", Column::kThresholdLow},
      {"teloColumn", Column::kColumn},
      {"teloRow", Column::kRow},
      {"teloX", Column::kX},
      {"teloY", Column::kY},
      {"teloHasHit", Column::kHasHit},
      {"teloResidualX", Column::kResidualX},
      {"teloResidualY", Column::kResidualY}};
  for (const auto& n : kNames)
    if (name == n.first) return n.second;
  throw TeloException("the campaign has no column " + name);
}

double valueOf(Column column, int run, const TeloCampaignOutcome& o) {
  switch (column) {
    case Column::kRun:
      return run;
    case Column::kCode:
      return o.code;
    case Column::kThresholdHigh:
      return double(o.threshold >> 16);
    case Column::kThresholdLow:
      return double(o.threshold & 0xffffu);
    case Column::kColumn:
      return o.column;
    case Column::kRow:
      return o.row;
    case Column::kX:
      return o.x;
    case Column::kY:
      return o.y;
    case Column::kHasHit:
      return o.hasHit;
    case Column::kResidualX:
      return o.residualX;
    case Column::kResidualY:
      return o.residualY;
  }
  return 0.0;
}

// The selections as bits, so that an entry's are found once.
enum Selection : unsigned int {
  kAll = 1u,
  kCounted = 2u,
  kConfirmed = 4u,
  kMissed = 8u,
  kWithHit = 16u
};

unsigned int selectionNamed(const std::string& name) {
  if (name == "all") return kAll;
  if (name == "counted") return kCounted;
  if (name == "confirmed") return kConfirmed;
  if (name == "missed") return kMissed;
  if (name == "withHit") return kWithHit;
  throw TeloException("the campaign has no selection " + name);
}

unsigned int selectionsOf(const TeloCampaignOutcome& o) {
  if (o.code < 0) return kAll;
  return kAll | kCounted | (o.code <= 1 ? kConfirmed : kMissed) | (o.hasHit == 1 ? kWithHit : 0u);
}

// Fills every histogram of the graph from the entry's run and outcome, on
// a copy per slot; at the end the copies are merged into the first (as
// RDataFrame's own histogram filling does) and handed over in the order of
// the graph.
class CampaignFill : public ROOT::Detail::RDF::RActionImpl<CampaignFill> {
 public:
  using Result_t = TeloCampaignGraph::Results;

  CampaignFill(const std::vector<Histogram>& histograms, unsigned int slots,
               TeloCampaignGraph::EntryCallback perEntry)
      : myPerEntry(std::move(perEntry)), myResult(std::make_shared<Result_t>()) {
    const TDirectory::TContext noDirectory(nullptr);
    for (const Histogram& h : histograms) {
      Filled f;
      f.selection = selectionNamed(h.selection);
      for (const std::string& c : h.columns) f.columns.push_back(columnNamed(c));
      f.sparse = h.sparse;
      if (h.sparse) {
        const int dim = static_cast<int>(h.bins.size());
        if (dim > kMaxAxes) throw TeloException("histogram " + h.name + " has too many axes");
        const std::shared_ptr<THnSparseD> first =
            ROOT::RDF::THnSparseDModel(h.name.c_str(), h.title.c_str(), dim, h.bins, h.low, h.high)
                .GetHistogram();
        for (unsigned int s = 0; s < slots; ++s)
          f.sparseSlots.emplace_back(static_cast<THnSparseD*>(first->Clone()));
      } else {
        if (h.columns.size() != 2) throw TeloException("histogram " + h.name + " needs two axes");
        const std::shared_ptr<TH2D> first =
            ROOT::RDF::TH2DModel(h.name.c_str(), h.title.c_str(), h.bins[0], h.low[0], h.high[0],
                                 h.bins[1], h.low[1], h.high[1])
                .GetHistogram();
        for (unsigned int s = 0; s < slots; ++s) {
          f.denseSlots.emplace_back(new TH2D(*first));
          f.denseSlots.back()->SetDirectory(nullptr);
        }
      }
      myFilled.push_back(std::move(f));
    }
  }
  CampaignFill(CampaignFill&&) = default;
  CampaignFill(const CampaignFill&) = delete;

  std::shared_ptr<Result_t> GetResultPtr() const { return myResult; }
  void Initialize() {}
  void InitTask(TTreeReader*, unsigned int) {}

  void Exec(unsigned int slot, int run, const TeloCampaignOutcome& outcome) {
    if (myPerEntry) myPerEntry(slot, run);
    const unsigned int selections = selectionsOf(outcome);
    for (Filled& f : myFilled) {
      if (!(selections & f.selection)) continue;
      if (f.sparse) {
        double x[kMaxAxes];
        for (std::size_t i = 0; i < f.columns.size(); ++i)
          x[i] = valueOf(f.columns[i], run, outcome);
        f.sparseSlots[slot]->Fill(x);
      } else {
        f.denseSlots[slot]->Fill(valueOf(f.columns[0], run, outcome),
                                 valueOf(f.columns[1], run, outcome));
      }
    }
  }

  void Finalize() {
    for (Filled& f : myFilled) {
      if (f.sparse)
        myResult->emplace_back(mergedSlots(f.sparseSlots));
      else
        myResult->emplace_back(mergedSlots(f.denseSlots));
    }
  }

  std::string GetActionName() const { return "TeloCampaignFill"; }

 private:
  static constexpr int kMaxAxes = 4;

  struct Filled {
    unsigned int selection = kAll;
    std::vector<Column> columns;
    bool sparse = false;
    std::vector<std::unique_ptr<THnSparseD>> sparseSlots;
    std::vector<std::unique_ptr<TH2D>> denseSlots;
  };

  template <typename H>
  static TObject* mergedSlots(std::vector<std::unique_ptr<H>>& slots) {
    if (slots.size() > 1) {
      TList others;
      for (std::size_t s = 1; s < slots.size(); ++s) others.Add(slots[s].get());
      slots[0]->Merge(&others);
    }
    return slots[0].release();
  }

  std::vector<Filled> myFilled;
  TeloCampaignGraph::EntryCallback myPerEntry;
  std::shared_ptr<Result_t> myResult;
};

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

std::function<TeloCampaignGraph::Results()> TeloCampaignGraph::book(ROOT::RDF::RNode frame,
                                                                    EntryCallback perEntry) const {
  // One action fills every histogram from the entry's outcome: the same
  // fills, on the same per-thread copies merged in the same way, as one
  // RDataFrame histogram per selection and column would make, without a
  // node per column and selection that each entry passes through.
  auto filled = frame
                    .DefinePerSample("teloRun",
                                     [](unsigned int, const ROOT::RDF::RSampleInfo& sample) {
                                       return TeloCampaignKernel::runOf(sample.AsString());
                                     })
                    .Define("teloOutcome", &TeloCampaignKernel::decide,
                            {"teloRun", "bx", "fourthSensor", "fourthSensorThresh", "nHits",
                             "sensorHit", "xHit", "yHit"})
                    .Book<int, TeloCampaignOutcome>(
                        CampaignFill(myHistograms, frame.GetNSlots(), std::move(perEntry)),
                        {"teloRun", "teloOutcome"});
  return [filled]() mutable { return std::move(*filled); };
}
