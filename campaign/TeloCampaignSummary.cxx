/*
 * Turns the filled histograms of a campaign into per-run tables of confirmed and missed crossings,
 * then into efficiencies with intervals. The constructor does the reading in a fixed order: the
 * sparse counts fill one table per run, the outcomes give the track totals, the residuals give the
 * means, and only then are groups formed, since they are summed from those tables. After
 * construction nothing changes, and the accessors hand out stored results, while a group of freely
 * chosen runs is summed anew from the same tables.
 */
#include "TeloCampaignSummary.h"

#include <TEfficiency.h>

#include <cmath>
#include <limits>

#include "TeloCampaignKernel.h"
#include "TeloException.h"

namespace {

// Skips null objects and those whose name or type differs, so a histogram of the right name but
// another class also ends in the exception. The reference points into results and is valid only as
// long as they are.
template <class T>
const T& resultNamed(const TeloCampaignGraph::Results& results, const std::string& name) {
  for (const auto& object : results)
    if (object && object->GetName() == name)
      if (const auto* found = dynamic_cast<const T*>(object.get())) return *found;
  throw TeloException("the campaign's results lack the histogram " + name);
}

// Histogram bins hold doubles; rounding to the nearest integer keeps a content of 2.9999999 at 3
// where a plain cast would give 2.
unsigned long long countOf(double content) {
  return static_cast<unsigned long long>(std::llround(content));
}

}  // namespace

TeloCampaignSummary::TeloCampaignSummary(const TeloRunList& runs,
                                         const TeloCampaignGraph::Results& results,
                                         double confidenceLevel, const std::string& suffix)
    : myRunList(runs),
      myConfidenceLevel(confidenceLevel),
      myCounts(runs.runs().size()),
      myTracks(runs.runs().size()) {
  const std::size_t n = runs.runs().size();
  const auto& counts = resultNamed<THnSparseD>(results, TeloCampaignGraph::kCounts + suffix);
  if (counts.GetNdimensions() != 4 || counts.GetAxis(0)->GetNbins() != static_cast<int>(n))
    throw TeloException("the campaign's counts do not match its runs");
  std::vector<Int_t> bin(4);
  for (Long64_t i = 0; i < counts.GetNbins(); ++i) {
    const double content = counts.GetBinContent(i, bin.data());
    if (content == 0.0) continue;
    const int run = bin[0] - 1;
    const int code = bin[3] - 1;
    // Bins 0 and n + 1 of a ROOT axis are underflow and overflow. This check must come before the
    // run indexes myCounts and before the threshold halves are shifted.
    if (run < 0 || run >= static_cast<int>(n) || code < 0 || code >= TeloCampaignKernel::kCodes ||
        bin[1] < 1 || bin[1] > 65536 || bin[2] < 1 || bin[2] > 65536)
      throw TeloException("the campaign's counts hold an entry outside their axes");
    // The threshold is stored as two 16-bit halves on two axes, each bin number being the half
    // plus one: bins 2 and 4465 give (1 << 16) | 4464 = 70000.
    const unsigned int threshold =
        (static_cast<unsigned int>(bin[1] - 1) << 16) | static_cast<unsigned int>(bin[2] - 1);
    // The first access to a threshold creates its three counts at zero; later bins of the same run
    // and threshold add to them.
    Counts(&byVariant)[3] = myCounts[static_cast<std::size_t>(run)][threshold];
    const bool confirmed = code <= TeloCampaignKernel::kConfirmedSampler;
    const TeloPixelVariant variant =
        code % 2 == 0 ? TeloPixelVariant::kShaper : TeloPixelVariant::kSampler;
    // Each crossing is entered twice, under kAll and under its own variant, so shaper and sampler
    // add up to all. Code 3, for example, is odd and above kConfirmedSampler: a miss for kAll and
    // kSampler.
    for (TeloPixelVariant v : {TeloPixelVariant::kAll, variant}) {
      Counts& c = byVariant[static_cast<int>(v)];
      (confirmed ? c.confirms : c.misses) += countOf(content);
    }
  }
  const auto& outcomes = resultNamed<TH2D>(results, TeloCampaignGraph::kOutcomes + suffix);
  for (std::size_t r = 0; r < n; ++r) {
    Tracks& t = myTracks[r];
    // Outcome codes start at the negative kFirstCode, which lies in bin 1, so code 0 lies in bin 1
    // - kFirstCode.
    auto at = [&](int code) {
      return countOf(outcomes.GetBinContent(static_cast<int>(r) + 1,
                                            code - TeloCampaignKernel::kFirstCode + 1));
    };
    t.confirmed =
        at(TeloCampaignKernel::kConfirmedShaper) + at(TeloCampaignKernel::kConfirmedSampler);
    t.missed = at(TeloCampaignKernel::kMissedShaper) + at(TeloCampaignKernel::kMissedSampler);
    t.total = t.confirmed + t.missed;
    for (const auto& skip : TeloSkipReasons::kReasons) {
      unsigned long long& skipped = t.skipped[static_cast<std::size_t>(skip.reason)];
      skipped = at(TeloCampaignKernel::codeOf(skip.reason));
      t.total += skipped;
    }
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  myResidualMeans.assign(n, {nan, nan});
  for (int axis = 0; axis < 2; ++axis) {
    const auto& residuals =
        resultNamed<TH2D>(results, TeloCampaignGraph::kRunResiduals[axis] + suffix);
    if (residuals.GetNbinsX() != static_cast<int>(n))
      throw TeloException("the campaign's residuals do not match its runs");
    for (std::size_t r = 0; r < n; ++r) {
      double sum = 0.0, entries = 0.0;
      // Leaves out the underflow and overflow bins, which have no meaningful centre. Three entries
      // in a bin centred at 0.0025 and one at 0.0075 give 0.015 / 4 = 0.00375.
      for (int b = 1; b <= residuals.GetNbinsY(); ++b) {
        const double content = residuals.GetBinContent(static_cast<int>(r) + 1, b);
        sum += content * residuals.GetYaxis()->GetBinCenter(b);
        entries += content;
      }
      // A run without entries on this axis keeps its NaN.
      if (entries > 0)
        (axis == 0 ? myResidualMeans[r].first : myResidualMeans[r].second) = sum / entries;
    }
  }

  std::vector<std::size_t> all;
  for (std::size_t r = 0; r < n; ++r) {
    all.push_back(r);
    myPerRun.push_back(groupOf({r}, "", 0.0));
  }
  myCampaign = groupOf(all, "", 0.0);
  for (std::size_t s = 0; s < runs.settingNames().size(); ++s) {
    // Runs share a group only when their values are exactly equal as doubles; the map's order
    // makes the groups ascend by value.
    std::map<double, std::vector<std::size_t>> byValue;
    for (std::size_t r = 0; r < n; ++r) byValue[runs.runs()[r].settings[s]].push_back(r);
    auto& groups = myPerSetting[runs.settingNames()[s]];
    for (const auto& v : byValue)
      groups.push_back(groupOf(v.second, runs.settingNames()[s], v.first));
  }
}

// Adds the counts of the runs before dividing, so that larger runs weigh more: 90 of 100 and 1 of
// 2 give 91 / 102 = 0.892, not the mean 0.7. The indices must be below the number of runs, and one
// given twice counts twice.
TeloCampaignSummary::Group TeloCampaignSummary::groupOf(const std::vector<std::size_t>& runs,
                                                        const std::string& setting,
                                                        double value) const {
  Table sum;
  for (std::size_t r : runs)
    for (const auto& entry : myCounts[r])
      for (int v = 0; v < 3; ++v) {
        sum[entry.first][v].confirms += entry.second[v].confirms;
        sum[entry.first][v].misses += entry.second[v].misses;
      }
  Group group{setting, value, runs, {}};
  for (const auto& entry : sum)
    for (TeloPixelVariant v : kTeloPixelVariants) {
      const Counts& c = entry.second[static_cast<int>(v)];
      const unsigned long long n = c.confirms + c.misses;
      const double nan = std::numeric_limits<double>::quiet_NaN();
      Efficiency e{entry.first, v, c.confirms, n, nan, nan, nan};
      // A threshold seen on one variant only still gets an entry for the other, with zero
      // crossings and NaN values.
      if (n > 0) {
        const double total = static_cast<double>(n), passed = static_cast<double>(c.confirms);
        e.efficiency = passed / total;
        // The last argument selects the lower (false) or upper (true) bound. The bounds stay
        // within 0 and 1 and are in general not symmetric about the efficiency.
        e.low = TEfficiency::ClopperPearson(total, passed, myConfidenceLevel, false);
        e.high = TEfficiency::ClopperPearson(total, passed, myConfidenceLevel, true);
      }
      group.efficiencies.push_back(e);
    }
  return group;
}

const TeloRunList& TeloCampaignSummary::runList() const { return myRunList; }

const std::vector<TeloCampaignSummary::Tracks>& TeloCampaignSummary::tracks() const {
  return myTracks;
}

const std::vector<TeloCampaignSummary::Group>& TeloCampaignSummary::perRun() const {
  return myPerRun;
}

const TeloCampaignSummary::Group& TeloCampaignSummary::campaign() const { return myCampaign; }

TeloCampaignSummary::Group TeloCampaignSummary::groupOfRuns(
    const std::vector<std::size_t>& runs) const {
  return groupOf(runs, "", 0.0);
}

const std::map<std::string, std::vector<TeloCampaignSummary::Group>>&
TeloCampaignSummary::perSetting() const {
  return myPerSetting;
}

const std::vector<std::pair<double, double>>& TeloCampaignSummary::residualMeans() const {
  return myResidualMeans;
}
