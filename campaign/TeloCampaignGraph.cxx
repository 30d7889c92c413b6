#include "TeloCampaignGraph.h"

#include <TDirectory.h>
#include <TH1D.h>
#include <ROOT/RDF/RActionImpl.hxx>
#include <ROOT/RDF/RSampleInfo.hxx>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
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

// The slots' counters lie this far apart at least, so that threads filling
// side by side never write to one cache line.
constexpr std::size_t kCacheLine = 64;

// Columns whose values are whole numbers: on an axis of unit bins between
// whole numbers, their bin is found exactly by a subtraction.
bool isWholeValued(Column column) {
  return column != Column::kX && column != Column::kY && column != Column::kResidualX &&
         column != Column::kResidualY;
}

// Finds the bin of a value on one axis exactly as the axis itself does
// (0 below, bins + 1 above or NaN): by subtraction for a whole-valued column
// on unit bins between whole numbers, through the axis otherwise.
class AxisBins {
 public:
  AxisBins(const TAxis& axis, Column column)
      : myAxis(&axis),
        myBins(axis.GetNbins()),
        myLow(axis.GetXmin()),
        myHigh(axis.GetXmax()),
        myByUnits(isWholeValued(column) && axis.GetXbins()->GetSize() == 0 &&
                  myLow == std::floor(myLow) && myHigh - myLow == myBins) {}

  int binOf(double x) const {
    if (!myByUnits) return myAxis->FindFixBin(x);
    if (x < myLow) return 0;
    if (!(x < myHigh)) return myBins + 1;
    return 1 + static_cast<int>(x - myLow);
  }
  int bins() const { return myBins; }

 private:
  const TAxis* myAxis;
  int myBins;
  double myLow, myHigh;
  bool myByUnits;
};

// Counts per bin of one slot, kept in 32 bits and moved into 64-bit sums
// before any bin could wrap, so that the slot's working set stays small.
class BinCounts {
 public:
  explicit BinCounts(std::size_t bins) : myCounts(bins, 0) {}
  void add(std::size_t bin) {
    if (myFillsSinceSpill == std::numeric_limits<std::uint32_t>::max()) spill();
    ++myFillsSinceSpill;
    ++myCounts[bin];
  }
  // Adds this slot's counts to sums, one per bin.
  void addTo(std::vector<std::uint64_t>& sums) const {
    for (std::size_t b = 0; b < myCounts.size(); ++b)
      sums[b] += myCounts[b] + (mySpilled.empty() ? 0 : mySpilled[b]);
  }

 private:
  void spill() {
    if (mySpilled.empty()) mySpilled.assign(myCounts.size(), 0);
    for (std::size_t b = 0; b < myCounts.size(); ++b) {
      mySpilled[b] += myCounts[b];
      myCounts[b] = 0;
    }
    myFillsSinceSpill = 0;
  }

  std::vector<std::uint32_t> myCounts;
  std::vector<std::uint64_t> mySpilled;
  std::uint32_t myFillsSinceSpill = 0;
};

// Whether filling h takes under- and overflows into its statistics: its own
// setting, or ROOT's default, which shows only in what a fill does.
bool takesOverflowsInStats(const TH1& h) {
  if (h.GetStatOverflows() != TH1::kNeutral) return h.GetStatOverflows() == TH1::kConsider;
  TH1D probe("teloStatsProbe", "", 1, 0.0, 1.0);
  probe.SetDirectory(nullptr);
  probe.Fill(2.0);
  double stats[TH1::kNstat] = {};
  probe.GetStats(stats);
  return stats[0] != 0.0;
}

// A TH2D filled as TH2::Fill(x, y) fills one: every fill counts as an
// entry and in its bin (under- and overflows included), and the sums of the
// statistics take the fills inside both axes (or every fill, where the
// histogram counts overflows in its statistics). Each slot counts apart;
// the slots are added in slot order, as merging their histograms would.
class DenseFill {
 public:
  DenseFill(const Histogram& h, unsigned int slots)
      : mySelection(selectionNamed(h.selection)),
        myX(columnNamed(h.columns.at(0))),
        myY(columnNamed(h.columns.at(1))) {
    const TDirectory::TContext noDirectory(nullptr);
    myPrototype.reset(
        new TH2D(*ROOT::RDF::TH2DModel(h.name.c_str(), h.title.c_str(), h.bins[0], h.low[0],
                                       h.high[0], h.bins[1], h.low[1], h.high[1])
                      .GetHistogram()));
    myPrototype->SetDirectory(nullptr);
    if (myPrototype->GetSumw2N() != 0)
      throw TeloException("histogram " + h.name + " keeps squared weights, which counts cannot");
    myStatsOfOverflows = takesOverflowsInStats(*myPrototype);
    myXBins = std::make_unique<AxisBins>(*myPrototype->GetXaxis(), myX);
    myYBins = std::make_unique<AxisBins>(*myPrototype->GetYaxis(), myY);
    myStride = static_cast<std::size_t>(myXBins->bins()) + 2;
    const std::size_t cells = myStride * (static_cast<std::size_t>(myYBins->bins()) + 2);
    for (unsigned int s = 0; s < slots; ++s) mySlots.emplace_back(cells);
  }

  unsigned int selection() const { return mySelection; }

  void fill(unsigned int slot, int run, const TeloCampaignOutcome& o) {
    const double x = valueOf(myX, run, o);
    const double y = valueOf(myY, run, o);
    const int binX = myXBins->binOf(x);
    const int binY = myYBins->binOf(y);
    Slot& s = mySlots[slot];
    ++s.entries;
    s.counts.add(static_cast<std::size_t>(binY) * myStride + static_cast<std::size_t>(binX));
    const bool inside =
        binX >= 1 && binX <= myXBins->bins() && binY >= 1 && binY <= myYBins->bins();
    if (!inside && !myStatsOfOverflows) return;
    double* t = s.sums;
    t[0] += 1;
    t[1] += 1;
    t[2] += x;
    t[3] += x * x;
    t[4] += y;
    t[5] += y * y;
    t[6] += x * y;
  }

  // The filled histogram of every slot together.
  TObject* merged() {
    std::vector<std::uint64_t> sums(myStride * (static_cast<std::size_t>(myYBins->bins()) + 2), 0);
    double stats[kStats] = {};
    unsigned long long entries = 0;
    for (const Slot& s : mySlots) {
      s.counts.addTo(sums);
      entries += s.entries;
      for (int i = 0; i < kStats; ++i) stats[i] += s.sums[i];
    }
    TH2D* h = myPrototype.release();
    Double_t* contents = h->GetArray();
    for (std::size_t b = 0; b < sums.size(); ++b) contents[b] = static_cast<double>(sums[b]);
    h->SetEntries(static_cast<double>(entries));
    h->PutStats(stats);
    return h;
  }

 private:
  static constexpr int kStats = 7;  // sum w, w^2, wx, wx^2, wy, wy^2, wxy, as TH2 keeps them
  // A cache line or more of its own, which only its thread writes.
  struct alignas(kCacheLine) Slot {
    explicit Slot(std::size_t cells) : counts(cells) {}
    BinCounts counts;
    unsigned long long entries = 0;
    double sums[kStats] = {};
  };

  unsigned int mySelection;
  Column myX, myY;
  std::unique_ptr<TH2D> myPrototype;
  bool myStatsOfOverflows = false;
  std::unique_ptr<AxisBins> myXBins, myYBins;
  std::size_t myStride = 0;
  std::vector<Slot> mySlots;
};

// A THnSparseD of unit weights filled as THnSparse::Fill(x) fills one: a
// count per filled bin (the bin of each coordinate, as its axis finds it)
// and an entry per fill. Each slot counts per bin in a table of its own.
class SparseFill {
 public:
  static constexpr int kMaxAxes = 4;

  SparseFill(const Histogram& h, unsigned int slots) : mySelection(selectionNamed(h.selection)) {
    const int dim = static_cast<int>(h.bins.size());
    if (dim > kMaxAxes || dim != static_cast<int>(h.columns.size()))
      throw TeloException("histogram " + h.name + " has too many axes");
    myPrototype.reset(static_cast<THnSparseD*>(
        ROOT::RDF::THnSparseDModel(h.name.c_str(), h.title.c_str(), dim, h.bins, h.low, h.high)
            .GetHistogram()
            ->Clone()));
    if (myPrototype->GetCalculateErrors())
      throw TeloException("histogram " + h.name + " keeps squared weights, which counts cannot");
    for (int d = 0; d < dim; ++d) {
      myColumns.push_back(columnNamed(h.columns[static_cast<std::size_t>(d)]));
      myAxes.emplace_back(*myPrototype->GetAxis(d), myColumns.back());
    }
    mySlots.resize(slots);
  }

  unsigned int selection() const { return mySelection; }

  void fill(unsigned int slot, int run, const TeloCampaignOutcome& o) {
    Key key{};
    for (std::size_t d = 0; d < myAxes.size(); ++d)
      key[d] = myAxes[d].binOf(valueOf(myColumns[d], run, o));
    ++mySlots[slot].counts[key];
  }

  // The filled histogram of every slot together, its bins in coordinate order.
  TObject* merged() {
    std::map<Key, unsigned long long> counts;
    unsigned long long entries = 0;
    for (const auto& slot : mySlots)
      for (const auto& bin : slot.counts) {
        counts[bin.first] += bin.second;
        entries += bin.second;
      }
    THnSparseD* h = myPrototype.release();
    for (const auto& bin : counts)
      h->AddBinContent(h->GetBin(bin.first.data(), kTRUE), static_cast<double>(bin.second));
    h->SetEntries(static_cast<double>(entries));
    return h;
  }

 private:
  using Key = std::array<Int_t, kMaxAxes>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      std::size_t h = 0;
      for (Int_t v : k) h = h * 1000003u ^ static_cast<std::size_t>(static_cast<unsigned int>(v));
      return h;
    }
  };

  unsigned int mySelection;
  std::unique_ptr<THnSparseD> myPrototype;
  std::vector<Column> myColumns;
  std::vector<AxisBins> myAxes;
  struct alignas(kCacheLine) Slot {
    std::unordered_map<Key, unsigned long long, KeyHash> counts;
  };
  std::vector<Slot> mySlots;
};

// Fills every histogram of the graph from the entry's run and outcome,
// each slot apart; at the end the slots are added up and the histograms
// handed over in the order of the graph. The histograms equal those that
// RDataFrame's own filling of each would give, bin for bin and entry for
// entry, at a fraction of its cost per entry.
class CampaignFill : public ROOT::Detail::RDF::RActionImpl<CampaignFill> {
 public:
  using Result_t = TeloCampaignGraph::Results;

  CampaignFill(const std::vector<Histogram>& histograms, unsigned int slots,
               TeloCampaignGraph::EntryCallback perEntry)
      : myPerEntry(std::move(perEntry)), myResult(std::make_shared<Result_t>()) {
    const TDirectory::TContext noDirectory(nullptr);
    for (const Histogram& h : histograms) {
      if (h.sparse) {
        mySparse.push_back(std::make_unique<SparseFill>(h, slots));
        myOrder.emplace_back(true, mySparse.size() - 1);
      } else {
        if (h.columns.size() != 2) throw TeloException("histogram " + h.name + " needs two axes");
        myDense.push_back(std::make_unique<DenseFill>(h, slots));
        myOrder.emplace_back(false, myDense.size() - 1);
      }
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
    for (const auto& f : myDense)
      if (selections & f->selection()) f->fill(slot, run, outcome);
    for (const auto& f : mySparse)
      if (selections & f->selection()) f->fill(slot, run, outcome);
  }

  void Finalize() {
    const TDirectory::TContext noDirectory(nullptr);
    for (const auto& place : myOrder)
      myResult->emplace_back(place.first ? mySparse[place.second]->merged()
                                         : myDense[place.second]->merged());
  }

  std::string GetActionName() const { return "TeloCampaignFill"; }

 private:
  std::vector<std::unique_ptr<DenseFill>> myDense;
  std::vector<std::unique_ptr<SparseFill>> mySparse;
  std::vector<std::pair<bool, std::size_t>> myOrder;  // (sparse, index) in the graph's order
  TeloCampaignGraph::EntryCallback myPerEntry;
  std::shared_ptr<Result_t> myResult;
};

}  // namespace

const char* const TeloCampaignGraph::kCounts = "hCampaignCounts";
const char* const TeloCampaignGraph::kOutcomes = "hCampaignOutcomes";
const char* const TeloCampaignGraph::kRunResiduals[2] = {"hRunResidualsX", "hRunResidualsY"};

namespace {

// The histograms of one sensor under test, named with suffix.
// The histograms of one sensor under test of a matrix of columns x rows
// pixels, named with suffix.
std::vector<Histogram> histogramsOf(std::size_t runs, std::size_t sensor, const std::string& suffix,
                                    int columns, int rows) {
  const double r = static_cast<double>(runs);
  const int nRuns = static_cast<int>(runs);
  const double w = kMapHalfWidthMm;
  std::vector<Histogram> histograms = {
      {TeloCampaignGraph::kCounts,
       "Crossings per run, threshold (upper and lower 16 bits) and outcome",
       "counted",
       {"teloRun", "teloThresholdHigh", "teloThresholdLow", "teloCode"},
       {nRuns, 65536, 65536, TeloCampaignKernel::kCodes},
       {0.0, 0.0, 0.0, 0.0},
       {r, 65536.0, 65536.0, static_cast<double>(TeloCampaignKernel::kCodes)},
       true},
      {TeloCampaignGraph::kOutcomes,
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
      {TeloCampaignGraph::kRunResiduals[0],
       "Residuals in x of the counted crossings with a hit, by run;run;x (mm)",
       "withHit",
       {"teloRun", "teloResidualX"},
       {nRuns, kResidualBins},
       {0.0, -kResidualHalfWidthMm},
       {r, kResidualHalfWidthMm},
       false},
      {TeloCampaignGraph::kRunResiduals[1],
       "Residuals in y of the counted crossings with a hit, by run;run;y (mm)",
       "withHit",
       {"teloRun", "teloResidualY"},
       {nRuns, kResidualBins},
       {0.0, -kResidualHalfWidthMm},
       {r, kResidualHalfWidthMm},
       false},
  };
  for (Histogram& h : histograms) {
    h.name += suffix;
    h.sensor = sensor;
  }
  return histograms;
}

}  // namespace

TeloCampaignGraph::TeloCampaignGraph(std::size_t runs) {
  if (runs == 0) throw TeloException("a campaign needs at least one run");
  myHistograms = histogramsOf(runs, 0, "", TeloSensor::kColumns, TeloSensor::kRows);
}

TeloCampaignGraph::TeloCampaignGraph(std::size_t runs, const std::vector<SensorUnderTest>& sensors)
    : myTelescope(true) {
  if (runs == 0) throw TeloException("a campaign needs at least one run");
  if (sensors.empty()) throw TeloException("a campaign needs a sensor under test");
  for (const SensorUnderTest& s : sensors) myUnderTestIds.push_back(s.id);
  for (std::size_t d = 0; d < sensors.size(); ++d)
    for (Histogram& h : histogramsOf(runs, d, suffixOf(d), sensors[d].columns, sensors[d].rows))
      myHistograms.push_back(std::move(h));
}

const std::vector<Histogram>& TeloCampaignGraph::histograms() const { return myHistograms; }

bool TeloCampaignGraph::isTelescope() const { return myTelescope; }

const char* TeloCampaignGraph::treeName() const {
  return myTelescope ? "teloTelescopeTracks" : "teloTracks";
}

const std::vector<unsigned int>& TeloCampaignGraph::underTestIds() const { return myUnderTestIds; }

std::string TeloCampaignGraph::suffixOf(std::size_t sensor) const {
  if (myUnderTestIds.size() < 2) return "";
  return "Sensor" + std::to_string(myUnderTestIds.at(sensor));
}

std::string TeloCampaignGraph::outcomeColumn(std::size_t sensor) const {
  return "teloOutcome" + suffixOf(sensor);
}

std::function<TeloCampaignGraph::Results()> TeloCampaignGraph::book(ROOT::RDF::RNode frame,
                                                                    EntryCallback perEntry) const {
  const auto runOfSample = [](unsigned int, const ROOT::RDF::RSampleInfo& sample) {
    return TeloCampaignKernel::runOf(sample.AsString());
  };
  if (!myTelescope) {
    // Files without cluster branches give empty positions: their hits are
    // their pixels' centres.
    auto decided = frame.DefaultValueFor("clusterX", ROOT::RVec<double>())
                       .DefaultValueFor("clusterY", ROOT::RVec<double>())
                       .DefinePerSample("teloRun", runOfSample)
                       .Define("teloOutcome", &TeloCampaignKernel::decide,
                               {"teloRun", "bx", "fourthSensor", "fourthSensorThresh", "nHits",
                                "sensorHit", "xHit", "yHit", "clusterX", "clusterY"});
    return fill(decided, std::move(perEntry));
  }
  ROOT::RDF::RNode decided = frame.DefinePerSample("teloRun", runOfSample);
  for (std::size_t d = 0; d < myUnderTestIds.size(); ++d) {
    const int index = static_cast<int>(d);
    decided = decided.Define(
        outcomeColumn(d),
        [index](int run, unsigned int bx, unsigned int threshold, unsigned int nHits,
                const ROOT::RVec<unsigned int>& hitSensor, const ROOT::RVec<int>& hitColumn,
                const ROOT::RVec<int>& hitRow, const ROOT::RVec<double>& hitX,
                const ROOT::RVec<double>& hitY, const ROOT::RVec<unsigned int>& hitSize,
                const ROOT::RVec<unsigned int>& hitColumns,
                const ROOT::RVec<unsigned int>& hitRows) {
          return TeloCampaignKernel::decideTelescope(run, index, bx, threshold, nHits, hitSensor,
                                                     hitColumn, hitRow, hitX, hitY, hitSize,
                                                     hitColumns, hitRows);
        },
        {"teloRun", "bx", "threshold", "nHits", "hitSensor", "hitColumn", "hitRow", "hitX", "hitY",
         "hitSize", "hitColumns", "hitRows"});
  }
  return fill(decided, std::move(perEntry));
}

std::function<TeloCampaignGraph::Results()> TeloCampaignGraph::fill(ROOT::RDF::RNode frame,
                                                                    EntryCallback perEntry) const {
  // One action per sensor under test fills each of its histograms from the
  // entry's outcome, without a node per column and selection that each
  // entry passes through; the entries are tallied by the first alone.
  using Filled = ROOT::RDF::RResultPtr<Results>;
  std::vector<Filled> filled;
  const std::size_t sensors = myTelescope ? myUnderTestIds.size() : 1;
  for (std::size_t d = 0; d < sensors; ++d) {
    std::vector<Histogram> own;
    for (const Histogram& h : myHistograms)
      if (h.sensor == d) own.push_back(h);
    filled.push_back(frame.Book<int, TeloCampaignOutcome>(
        CampaignFill(own, frame.GetNSlots(), d == 0 ? std::move(perEntry) : EntryCallback()),
        {"teloRun", outcomeColumn(d)}));
  }
  return [filled]() mutable {
    Results results;
    for (Filled& f : filled)
      for (auto& object : *f) results.push_back(std::move(object));
    return results;
  };
}
