// The campaign's histograms filled by its one action, against RDataFrame's
// own Histo2D and HistoNSparseD on the same columns and selections: the same
// bins, the same entries and, on one thread, the same statistics to the bit.
#include <TH2D.h>
#include <THnSparse.h>
#include <gtest/gtest.h>
#include <ROOT/RDataFrame.hxx>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TeloCampaignGraph.h"
#include "TeloCampaignKernel.h"

namespace {

constexpr int kRuns = 3;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A repeatable draw per entry and purpose.
std::uint64_t drawOf(std::uint64_t entry, std::uint64_t purpose) {
  // A fixed mix of the two numbers with no state of its own, so an entry gets the same values in
  // whichever thread and order it is processed. The arithmetic is unsigned, where overflow wraps
  // and is well defined.
  std::uint64_t z = entry * 0x9e3779b97f4a7c15ull + purpose * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

double uniformOf(std::uint64_t entry, std::uint64_t purpose, double low, double high) {
  return low + (high - low) * static_cast<double>(drawOf(entry, purpose) >> 11) * 0x1.0p-53;
}

// Outcomes of every kind: each code, thresholds above 16 bits, predictions
// inside and beyond the maps and on their bin edges, residuals beyond their
// range, lines without a prediction (NaN).
TeloCampaignOutcome outcomeOf(ULong64_t entry) {
  TeloCampaignOutcome o{};
  // The codes start below zero, so the draw is taken modulo their number and then shifted by the
  // first one.
  constexpr int kEveryCode = TeloCampaignKernel::kCodes - TeloCampaignKernel::kFirstCode;
  o.code = static_cast<int>(drawOf(entry, 1) % kEveryCode) + TeloCampaignKernel::kFirstCode;
  // Values on both sides of the split into 16-bit halves: 65535 is high 0 and low 65535, 65536 is
  // high 1 and low 0, 70000 is high 1 and low 4464, and the last has 65535 in both.
  static const unsigned int kThresholds[] = {0, 30, 65535, 65536, 70000, 4294967295u};
  o.threshold = kThresholds[drawOf(entry, 2) % 6];
  // Negative codes are the entries not counted; they get no pixel (-1, -1) and, below, no hit.
  const bool counted = o.code >= 0;
  o.column = counted ? static_cast<int>(drawOf(entry, 3) % 168) : -1;
  o.row = counted ? static_cast<int>(drawOf(entry, 4) % 168) : -1;
  const std::uint64_t place = drawOf(entry, 5) % 10;
  if (o.code == -1) {
    o.x = o.y = kNaN;  // no line
  } else if (place == 0) {
    // on a bin edge of the maps: 0.05 mm bins from -6 mm, up to both ends
    o.x = -6.0 + 0.05 * static_cast<double>(drawOf(entry, 6) % 241);
    o.y = -6.0 + 0.05 * static_cast<double>(drawOf(entry, 7) % 241);
  } else {
    o.x = uniformOf(entry, 6, -7.5, 7.5);
    o.y = uniformOf(entry, 7, -7.5, 7.5);
  }
  // The condition groups as (counted and draw % 3 != 0), so about two thirds of the counted
  // entries have a hit.
  o.hasHit = counted && drawOf(entry, 8) % 3 != 0 ? 1 : 0;
  if (o.hasHit) {
    // One entry in ten takes residualX from the steps -1.0, -0.995 and so on up to 1.0. Place 0 is
    // already used for predictions on map edges, so the two edge cases never fall on one entry.
    o.residualX = place == 1 ? 0.005 * static_cast<double>(drawOf(entry, 9) % 401) - 1.0
                             : uniformOf(entry, 9, -1.3, 1.3);
    o.residualY = uniformOf(entry, 10, -1.3, 1.3);
  }
  return o;
}

// The frame of n drawn entries with the columns the graph's action reads.
ROOT::RDF::RNode drawnFrame(ROOT::RDataFrame& frame) {
  // Purpose 0 is kept for the run; the outcome draws with 1 to 10, so the run number does not
  // follow from any other value.
  return frame
      .Define("teloRun", [](ULong64_t e) { return static_cast<int>(drawOf(e, 0) % kRuns); },
              {"rdfentry_"})
      .Define("teloOutcome", outcomeOf, {"rdfentry_"});
}

// RDataFrame's own filling of every histogram of the graph, as a cluster's
// engine books them: the columns defined from the outcome, a filter per
// selection and one histogram action each.
std::vector<std::unique_ptr<TObject>> filledByRDataFrame(const TeloCampaignGraph& graph,
                                                         ROOT::RDF::RNode node) {
  using O = const TeloCampaignOutcome&;
  // Each column is turned into a double because the histograms below are booked with explicit
  // double types, which RDataFrame checks against the column's own type.
  auto columns = node.Define("teloCode", [](O o) { return double(o.code); }, {"teloOutcome"})
                     .Define("teloThresholdHigh", [](O o) { return double(o.threshold >> 16); },
                             {"teloOutcome"})
                     .Define("teloThresholdLow", [](O o) { return double(o.threshold & 0xffffu); },
                             {"teloOutcome"})
                     .Define("teloColumn", [](O o) { return double(o.column); }, {"teloOutcome"})
                     .Define("teloRow", [](O o) { return double(o.row); }, {"teloOutcome"})
                     .Define("teloX", [](O o) { return o.x; }, {"teloOutcome"})
                     .Define("teloY", [](O o) { return o.y; }, {"teloOutcome"})
                     .Define("teloHasHit", [](O o) { return double(o.hasHit); }, {"teloOutcome"})
                     .Define("teloResidualX", [](O o) { return o.residualX; }, {"teloOutcome"})
                     .Define("teloResidualY", [](O o) { return o.residualY; }, {"teloOutcome"})
                     .Define("teloRunValue", [](int run) { return double(run); }, {"teloRun"});
  auto counted = columns.Filter([](double code) { return code >= 0; }, {"teloCode"});
  // The keys are the selection names the graph's histograms carry; a name not listed here makes
  // at() below throw. Codes 0 and 1 are confirmed, 2 and above missed.
  std::map<std::string, ROOT::RDF::RNode> selections = {
      {"all", columns},
      {"counted", counted},
      {"confirmed", counted.Filter([](double code) { return code <= 1; }, {"teloCode"})},
      {"missed", counted.Filter([](double code) { return code >= 2; }, {"teloCode"})},
      {"withHit", counted.Filter([](double hit) { return hit == 1; }, {"teloHasHit"})}};
  // The node already has teloRun as an int, so its double copy goes by another name and is swapped
  // in here.
  const auto column = [](const std::string& name) {
    return name == "teloRun" ? std::string("teloRunValue") : name;
  };
  // Everything is booked before any result is read, so that one event loop fills all of these
  // histograms; reading a result inside the booking loop would start a loop for each.
  std::vector<ROOT::RDF::RResultPtr<TH2D>> dense;
  std::vector<ROOT::RDF::RResultPtr<THnSparseD>> sparse;
  for (const TeloCampaignGraph::Histogram& h : graph.histograms()) {
    ROOT::RDF::RNode source = selections.at(h.selection);
    if (h.sparse) {
      std::vector<std::string> names;
      for (const std::string& c : h.columns) names.push_back(column(c));
      // The four template types require exactly four columns of every sparse histogram.
      sparse.push_back(source.HistoNSparseD<double, double, double, double>(
          {h.name.c_str(), h.title.c_str(), static_cast<int>(h.bins.size()), h.bins, h.low, h.high},
          names));
    } else {
      dense.push_back(
          source.Histo2D<double, double>({h.name.c_str(), h.title.c_str(), h.bins[0], h.low[0],
                                          h.high[0], h.bins[1], h.low[1], h.high[1]},
                                         column(h.columns[0]), column(h.columns[1])));
    }
  }
  // The same walk over the graph's list puts the two vectors back into its order: dense, sparse,
  // dense takes dense[0], sparse[0], dense[1]. The clones outlive the result pointers, which own
  // the originals.
  std::vector<std::unique_ptr<TObject>> filled;
  std::size_t nextDense = 0, nextSparse = 0;
  for (const TeloCampaignGraph::Histogram& h : graph.histograms()) {
    if (h.sparse)
      filled.emplace_back(static_cast<THnSparseD*>(sparse[nextSparse++]->Clone()));
    else
      filled.emplace_back(static_cast<TH2D*>(dense[nextDense++]->Clone()));
  }
  return filled;
}

// Filled bins of a sparse histogram by their coordinates.
std::map<std::vector<int>, double> binsOf(const THnSparse& h) {
  // The index of a sparse bin depends on the order in which bins were first filled, which differs
  // between threads; coordinates do not.
  std::map<std::vector<int>, double> bins;
  std::vector<int> coordinates(static_cast<std::size_t>(h.GetNdimensions()));
  for (Long64_t i = 0; i < h.GetNbins(); ++i) {
    const double content = h.GetBinContent(i, coordinates.data());
    bins[coordinates] += content;
  }
  return bins;
}

void expectSameHistogram(const TObject& ours, const TObject& theirs, bool sameStatistics) {
  SCOPED_TRACE(theirs.GetName());
  EXPECT_STREQ(theirs.GetName(), ours.GetName());
  EXPECT_STREQ(theirs.GetTitle(), ours.GetTitle());
  if (const auto* expected = dynamic_cast<const THnSparse*>(&theirs)) {
    const auto* got = dynamic_cast<const THnSparse*>(&ours);
    // A failed ASSERT leaves only this function, so the test goes on to the next histogram.
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(expected->GetEntries(), got->GetEntries());
    EXPECT_EQ(binsOf(*expected), binsOf(*got));
    // Two empty histograms would agree without showing anything.
    EXPECT_GT(expected->GetEntries(), 0);
    return;
  }
  const auto& expected = dynamic_cast<const TH2D&>(theirs);
  const auto* got = dynamic_cast<const TH2D*>(&ours);
  ASSERT_NE(nullptr, got);
  // The cells include underflow and overflow, so values beyond the axes are compared too.
  ASSERT_EQ(expected.GetNcells(), got->GetNcells());
  EXPECT_GT(expected.GetEntries(), 0);
  EXPECT_EQ(expected.GetEntries(), got->GetEntries());
  int differing = 0;
  for (int bin = 0; bin < expected.GetNcells(); ++bin)
    differing += expected.GetBinContent(bin) != got->GetBinContent(bin);
  EXPECT_EQ(0, differing);
  double a[TH1::kNstat] = {}, b[TH1::kNstat] = {};
  expected.GetStats(a);
  got->GetStats(b);
  // A TH2 keeps seven sums. With several threads they are added in another order and round
  // differently, hence the relative tolerance; the 1 keeps it from vanishing for sums near zero.
  for (int i = 0; i < 7; ++i) {
    if (sameStatistics)
      EXPECT_EQ(a[i], b[i]) << "statistic " << i;
    else
      EXPECT_NEAR(a[i], b[i], 1e-9 * (1 + std::fabs(a[i]))) << "statistic " << i;
  }
}

TEST(TeloCampaignGraph, OneActionFillsWhatRDataFramesHistogramsFill) {
  const TeloCampaignGraph graph(kRuns);
  for (unsigned int threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // The frame fixes its number of slots when constructed, so the threading is set before it,
    // starting from none in each round.
    if (ROOT::IsImplicitMTEnabled()) ROOT::DisableImplicitMT();
    if (threads > 1) ROOT::EnableImplicitMT(threads);
    ROOT::RDataFrame frame(60000);
    ROOT::RDF::RNode node = drawnFrame(frame);
    const auto ours = graph.fill(node);
    const std::vector<std::unique_ptr<TObject>> theirs = filledByRDataFrame(graph, node);
    const TeloCampaignGraph::Results filled = ours();
    ASSERT_EQ(graph.histograms().size(), filled.size());
    for (std::size_t i = 0; i < filled.size(); ++i)
      expectSameHistogram(*filled[i], *theirs[i], threads == 1);
  }
  ROOT::DisableImplicitMT();
}

}  // namespace
