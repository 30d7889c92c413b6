/*
 * Tallies what became of the tracks predicted to cross one sensor and turns the tallies into
 * efficiencies, intervals and ROOT plots. Decisions enter one by one through add, which books
 * outcomes per threshold and pixel variant, in several maps and in residual histograms; partial
 * results of the same sensor and type are summed with merge. Accidental matches and fakes are kept
 * in separate tallies, which leave the raw counts untouched and enter when a corrected efficiency
 * is asked for. Plain integer counts and residual sums are stored, so ratios, confidence limits
 * and TEfficiency objects are worked out anew at each request. The binning used while filling and
 * the axes used while drawing must agree, as the count tables are copied cell by cell into ROOT's
 * global bins.
 */
#include "TeloEfficiencyResults.h"

#include <TEfficiency.h>
#include <TH1D.h>
#include <TH2D.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "TeloException.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"

namespace {

// Stands for a ratio that has nothing to divide by, so that "no data" cannot be mistaken for an
// efficiency of 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Twice the bins over twice the length keeps the bin width of the single-pixel map.
constexpr int kInPixel2x2Bins = 2 * TeloEfficiencyResults::kInPixelBins;

std::size_t variantIndex(TeloPixelVariant v) { return static_cast<std::size_t>(v); }

// Bin 0 underflow, 1..bins, bins + 1 overflow, of a value on a fixed axis.
int binOf(double value, int bins, double low, double high) {
  // The negated comparison also sends NaN to the underflow, before it could reach the cast to int,
  // which is undefined for NaN.
  if (!(value >= low)) return 0;
  if (value >= high) return bins + 1;
  // With 10 bins from 0 to 1, a value of 0.5 gives 5 + 1 = bin 6, and 0 gives bin 1.
  const int bin = static_cast<int>((value - low) / (high - low) * bins) + 1;
  // A value just below the upper end can round up to the full bin count in the division; it
  // belongs in the last bin, not in the overflow.
  return bin > bins ? bins : bin;
}

// Bin of a point of a pixel's cell, whose offset lies within its pixel by
// construction: one on the cell's edge, or a rounding step beyond it, is in
// the edge bin, not in the under- or overflow.
int cellBinOf(double value, int bins, double low, double high) {
  return std::clamp(binOf(value, bins, low, high), 1, bins);
}

// Cell of a 2-D axis pair with under- and overflow, as ROOT's global bin.
std::size_t cellOf(int binX, int binY, int binsX) {
  // A row is binsX + 2 cells long. With 20 bins in x, bin (3, 2) is cell 2 * 22 + 3 = 47. Tables
  // indexed this way need (binsX + 2) * (binsY + 2) cells.
  return static_cast<std::size_t>(binY) * static_cast<std::size_t>(binsX + 2) +
         static_cast<std::size_t>(binX);
}

using teloPixelMatrix::pseudoGroupOf;

// A TEfficiency from counts per ROOT global bin of passed and total, which
// have that binning; name and title applied, no directory.
std::unique_ptr<TEfficiency> efficiencyOf(TH1& passed, TH1& total,
                                          const std::vector<std::uint64_t>& passedCounts,
                                          const std::vector<std::uint64_t>& totalCounts,
                                          const std::string& name, double level) {
  // ROOT would otherwise list the histograms in the current directory, which would then refer to
  // the callers' local objects after they are gone.
  passed.SetDirectory(nullptr);
  total.SetDirectory(nullptr);
  for (std::size_t cell = 0; cell < totalCounts.size(); ++cell) {
    // An empty cell has no passed count either, because Passed::add raises the total with every
    // entry.
    if (!totalCounts[cell]) continue;
    passed.SetBinContent(static_cast<int>(cell), static_cast<double>(passedCounts[cell]));
    total.SetBinContent(static_cast<int>(cell), static_cast<double>(totalCounts[cell]));
  }
  // SetBinContent raises the entry count per call and does not keep the sums of weights up to
  // date. ResetStats derives both from the bin contents, before TEfficiency compares the two
  // histograms.
  passed.ResetStats();
  total.ResetStats();
  // TEfficiency keeps its own copies of both histograms, so the callers' locals may end with their
  // function.
  auto e = std::make_unique<TEfficiency>(passed, total);
  e->SetDirectory(nullptr);
  e->SetName(name.c_str());
  e->SetTitle(total.GetTitle());
  // The Clopper-Pearson option gives the drawn errors the same definition as the numbers from
  // interval().
  e->SetStatisticOption(TEfficiency::kFCP);
  e->SetConfidenceLevel(level);
  return e;
}

// Both count tables must be laid out by cellOf for exactly these axes, under- and overflow
// included. The two histograms are scratch objects that live until efficiencyOf has copied them.
std::unique_ptr<TEfficiency> efficiency2D(const std::string& name, const std::string& title,
                                          int binsX, double lowX, double highX, int binsY,
                                          double lowY, double highY,
                                          const std::vector<std::uint64_t>& passedCounts,
                                          const std::vector<std::uint64_t>& totalCounts,
                                          double level) {
  TH2D passed((name + "_passed").c_str(), title.c_str(), binsX, lowX, highX, binsY, lowY, highY);
  TH2D total((name + "_total").c_str(), title.c_str(), binsX, lowX, highX, binsY, lowY, highY);
  return efficiencyOf(passed, total, passedCounts, totalCounts, name, level);
}

}  // namespace

// Raising the total unconditionally keeps passed at or below total in each cell, which TEfficiency
// requires of its input.
void TeloEfficiencyResults::Passed::add(std::size_t cell, bool confirmed) {
  total[cell] += 1;
  if (confirmed) passed[cell] += 1;
}

void TeloEfficiencyResults::Passed::merge(const Passed& other) {
  // A default-constructed table, such as one that merge has just created for a new threshold,
  // takes the other's size first. Otherwise both tables must have the same size.
  if (total.empty()) *this = Passed(other.total.size());
  for (std::size_t i = 0; i < total.size(); ++i) {
    passed[i] += other.passed[i];
    total[i] += other.total[i];
  }
}

// Half the width of the map of predicted points, mm: 6 on the built-in
// type, a whole millimetre or more beyond the farthest edge of another.
double mapHalfWidthMm(const TeloSensorType& type) {
  if (type.isBuiltIn()) return TeloEfficiencyResults::kMapHalfWidthMm;
  const TeloSensorType::Layout& m = type.layout();
  const double farthest = std::max(std::max(std::fabs(m.leftEdgeMm), std::fabs(m.rightEdgeMm)),
                                   std::max(std::fabs(m.lowerEdgeMm), std::fabs(m.upperEdgeMm)));
  // A farthest edge at 10.3 mm gives 11 + 1 = 12 mm, one at exactly 10 mm gives 11 mm.
  return std::ceil(farthest) + 1.0;
}

// Bins of that map, 0.05 mm each, as on the built-in type.
int mapBins(double halfWidthMm) {
  // The bin count grows in proportion to the half width: 12 mm gets twice the bins of the built-in
  // 6 mm. Rounding, not truncating, keeps a quotient just under a whole number from losing a bin.
  return static_cast<int>(std::lround(2 * halfWidthMm * TeloEfficiencyResults::kMapBinsMm /
                                      (2 * TeloEfficiencyResults::kMapHalfWidthMm)));
}

TeloEfficiencyResults::TeloEfficiencyResults(unsigned int sensorId, double confidenceLevel)
    : TeloEfficiencyResults(sensorId, confidenceLevel, TeloSensorType::builtIn()) {}

// The initialisers build on each other: the half width gives the bin count, which sizes the map in
// mm, and the layout sizes the pixel map. C++ runs them in the order of declaration in the class,
// so the members must be declared in this order too.
TeloEfficiencyResults::TeloEfficiencyResults(unsigned int sensorId, double confidenceLevel,
                                             const TeloSensorType& type)
    : mySensorId(sensorId),
      myConfidenceLevel(confidenceLevel),
      myTypeName(type.name()),
      myLayout(type.layout()),
      myMapHalfWidthMm(mapHalfWidthMm(type)),
      myMapBins(mapBins(myMapHalfWidthMm)),
      myPixelMap(static_cast<std::size_t>(myLayout.columns + 2) *
                 static_cast<std::size_t>(myLayout.rows + 2)),
      myMmMap(static_cast<std::size_t>(myMapBins + 2) * static_cast<std::size_t>(myMapBins + 2)),
      myInPixel((kInPixelBins + 2) * (kInPixelBins + 2)),
      myInPixel2x2((kInPixel2x2Bins + 2) * (kInPixel2x2Bins + 2)) {
  requireLevel(confidenceLevel);
}

TeloEfficiencyResults::~TeloEfficiencyResults() = default;

void TeloEfficiencyResults::requireLevel(double level) const {
  // Written as a negation so that NaN is refused as well. The limits 0 and 1 themselves are
  // refused.
  if (!(level > 0 && level < 1))
    throw TeloException(
        "TeloEfficiencyResults: the confidence level must lie strictly between 0 "
        "and 1, not " +
        toString(level) + ".");
}

// Books one decision everywhere it belongs. The outcome and reason are tallied for every decision,
// the efficiency tables for counted crossings, and the residuals for counted crossings with a hit.
void TeloEfficiencyResults::add(const TeloTrackDecision& d) {
  myCrossings[static_cast<std::size_t>(d.crossing)] += 1;
  myReasons[static_cast<std::size_t>(d.reason)] += 1;
  if (d.crossing == TeloCrossing::kNotCounted) return;
  const bool confirmed = d.crossing == TeloCrossing::kConfirmed;
  // Each variant owns two neighbouring slots, confirmed at 2 * v and not confirmed at 2 * v + 1.
  // counts() relies on this order.
  const std::size_t kind = confirmed ? 0 : 1;
  const TeloPixelHit counted = d.countedPixel();
  // The counted pixel, not the predicted one, decides between shaper and sampler: columns from
  // firstSamplerColumn on are sampler.
  const bool sampler = counted.first >= myLayout.firstSamplerColumn;
  VariantCounts& counts = myThresholds[d.threshold];
  // Each counted crossing is booked twice, under kAll and under its own variant, so kAll equals
  // the sum of shaper and sampler.
  counts[2 * variantIndex(TeloPixelVariant::kAll) + kind] += 1;
  counts[2 * variantIndex(sampler ? TeloPixelVariant::kSampler : TeloPixelVariant::kShaper) +
         kind] += 1;

  const TeloPixelHit& p = d.predictedPixel;
  // Columns and rows start at 0 while ROOT's first bin is 1, hence the shift by one: pixel (0, 0)
  // goes to bin (1, 1).
  myPixelMap.add(cellOf(p.first + 1, p.second + 1, myLayout.columns), confirmed);
  // A point outside the map goes to an under- or overflow cell here, unlike the in-pixel maps
  // below, whose points are held within the edge bins.
  myMmMap.add(
      cellOf(binOf(d.predicted.first, myMapBins, -myMapHalfWidthMm, myMapHalfWidthMm),
             binOf(d.predicted.second, myMapBins, -myMapHalfWidthMm, myMapHalfWidthMm), myMapBins),
      confirmed);
  const double pitchXUm = myLayout.pitchMm * 1000.0;
  const double pitchYUm = myLayout.pitchYMm * 1000.0;
  const double halfX = pitchXUm / 2;
  const double halfY = pitchYUm / 2;
  const double ux = d.inPixel.first * 1000.0;
  const double uy = d.inPixel.second * 1000.0;
  myInPixel.add(cellOf(cellBinOf(ux, kInPixelBins, -halfX, halfX),
                       cellBinOf(uy, kInPixelBins, -halfY, halfY), kInPixelBins),
                confirmed);
  // Moves the origin from the pixel's centre to the corner of the 2 by 2 cell. With a pitch of 30
  // um, an offset of -5 um in column 7 gives -5 + 15 + 1 * 30 = 40 um, in the second half of the
  // cell.
  const double cx = ux + halfX + (p.first % 2) * pitchXUm;
  const double cy = uy + halfY + (p.second % 2) * pitchYUm;
  myInPixel2x2.add(cellOf(cellBinOf(cx, kInPixel2x2Bins, 0, 2 * pitchXUm),
                          cellBinOf(cy, kInPixel2x2Bins, 0, 2 * pitchYUm), kInPixel2x2Bins),
                   confirmed);
  const int groups = myLayout.pseudoGroups();
  // The table of a threshold is allocated at its first counted crossing, as its size depends on
  // the layout. Later crossings find it and add to it.
  auto group = myGroups.find(d.threshold);
  if (group == myGroups.end())
    group = myGroups
                .emplace(d.threshold, Passed(static_cast<std::size_t>(groups + 2) *
                                             static_cast<std::size_t>(myLayout.rows + 2)))
                .first;
  // Groups follow the counted pixel, like the shaper and sampler split, whereas the pixel map
  // follows the predicted one.
  group->second.add(cellOf(pseudoGroupOf(counted.first, myLayout) + 1, counted.second + 1, groups),
                    confirmed);

  if (!d.hasHit) return;
  const double values[2] = {d.residual.first, d.residual.second};
  for (int k = 0; k < 2; ++k) {
    ResidualSums& r = myResiduals[k];
    r.bins[static_cast<std::size_t>(
        binOf(values[k], kResidualBins, -kResidualHalfWidthMm, kResidualHalfWidthMm))] += 1;
    // The sums take the unbinned value, even one beyond the histogram's range, so that residuals()
    // can report a mean and spread free of binning.
    r.sum += values[k];
    r.sumSq += values[k] * values[k];
    r.entries += 1;
  }
}

// Adds the other's tallies to this object, which keeps its own confidence level. Both identity
// checks come before the first change, so a refused merge leaves the counts as they were; equal
// types also make the tables equal in size.
void TeloEfficiencyResults::merge(const TeloEfficiencyResults& other) {
  if (other.mySensorId != mySensorId)
    throw TeloException("TeloEfficiencyResults: results of sensor " + toString(other.mySensorId) +
                        " cannot be added to those of sensor " + toString(mySensorId) + ".");
  if (other.myTypeName != myTypeName)
    throw TeloException("TeloEfficiencyResults: results of a sensor of type \"" + other.myTypeName +
                        "\" cannot be added to those of type \"" + myTypeName + "\".");
  // Merging an object with itself goes through a copy, so that the source does not change while it
  // is being read. The result is that the counts double.
  if (&other == this) {
    const TeloEfficiencyResults copy(other);
    merge(copy);
    return;
  }
  for (std::size_t i = 0; i < myCrossings.size(); ++i) myCrossings[i] += other.myCrossings[i];
  for (std::size_t i = 0; i < myReasons.size(); ++i) myReasons[i] += other.myReasons[i];
  for (const auto& t : other.myThresholds) {
    // The index operator creates a zeroed entry for a threshold seen so far only in the other
    // results, so the two need not share thresholds.
    VariantCounts& counts = myThresholds[t.first];
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += t.second[i];
  }
  for (const auto& t : other.myAccidentals) {
    VariantCounts& counts = myAccidentals[t.first];
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += t.second[i];
  }
  myHasAccidentals = myHasAccidentals || other.myHasAccidentals;
  for (const auto& t : other.myFakes) {
    VariantCounts& counts = myFakes[t.first];
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += t.second[i];
  }
  myPixelMap.merge(other.myPixelMap);
  myMmMap.merge(other.myMmMap);
  myInPixel.merge(other.myInPixel);
  myInPixel2x2.merge(other.myInPixel2x2);
  for (const auto& g : other.myGroups) myGroups[g.first].merge(g.second);
  for (int k = 0; k < 2; ++k) {
    ResidualSums& r = myResiduals[k];
    const ResidualSums& o = other.myResiduals[k];
    for (std::size_t i = 0; i < r.bins.size(); ++i) r.bins[i] += o.bins[i];
    r.sum += o.sum;
    r.sumSq += o.sumSq;
    r.entries += o.entries;
  }
}

unsigned int TeloEfficiencyResults::sensorId() const { return mySensorId; }

double TeloEfficiencyResults::confidenceLevel() const { return myConfidenceLevel; }

// Takes effect for intervals and plots requested afterwards; the stored counts do not depend on
// the level. A refused level leaves the old one in place.
void TeloEfficiencyResults::setConfidenceLevel(double level) {
  requireLevel(level);
  myConfidenceLevel = level;
}

// Every call of add raises exactly one outcome, so the sum is the number of decisions booked,
// those not counted included.
std::uint64_t TeloEfficiencyResults::decisions() const {
  return myCrossings[0] + myCrossings[1] + myCrossings[2];
}

std::uint64_t TeloEfficiencyResults::count(TeloCrossing crossing) const {
  const auto i = static_cast<std::size_t>(crossing);
  // A value outside the enum's tallied range yields 0 instead of a read past the array.
  return i < myCrossings.size() ? myCrossings[i] : 0;
}

std::uint64_t TeloEfficiencyResults::countSkipped(TeloSkipReason reason) const {
  const auto i = static_cast<std::size_t>(reason);
  return i < myReasons.size() ? myReasons[i] : 0;
}

std::vector<unsigned int> TeloEfficiencyResults::thresholds() const {
  std::vector<unsigned int> list;
  for (const auto& t : myThresholds) list.push_back(t.first);
  return list;
}

// Returns confirmed and total, in that order, although the slots hold confirmed and not confirmed:
// slots of 95 and 5 come back as {95, 100}. An unknown threshold gives {0, 0} and is not added to
// the map.
std::pair<std::uint64_t, std::uint64_t> TeloEfficiencyResults::counts(
    unsigned int threshold, TeloPixelVariant variant) const {
  const auto t = myThresholds.find(threshold);
  if (t == myThresholds.end()) return {0, 0};
  const std::size_t v = variantIndex(variant);
  return {t->second[2 * v], t->second[2 * v] + t->second[2 * v + 1]};
}

double TeloEfficiencyResults::efficiency(unsigned int threshold, TeloPixelVariant variant) const {
  const auto c = counts(threshold, variant);
  return c.second ? static_cast<double>(c.first) / static_cast<double>(c.second) : kNaN;
}

// Without counted crossings the limits are 0 and 1, the widest possible interval, while
// efficiency() gives NaN for the same case.
std::pair<double, double> TeloEfficiencyResults::interval(unsigned int threshold,
                                                          TeloPixelVariant variant) const {
  const auto c = counts(threshold, variant);
  const double total = static_cast<double>(c.second);
  const double passed = static_cast<double>(c.first);
  return {TEfficiency::ClopperPearson(total, passed, myConfidenceLevel, false),
          TEfficiency::ClopperPearson(total, passed, myConfidenceLevel, true)};
}

// Pools the probes made for one track with those of earlier tracks. 3 found in 10 probes and 1 in
// 10 become 4 in 20, a rate of 0.2, so each track weighs by its number of probes.
void TeloEfficiencyResults::addAccidentals(const TeloTrackDecision& d,
                                           const TeloAccidentalSamples& samples) {
  if (d.crossing == TeloCrossing::kNotCounted) return;
  // Set even when the sample holds no probes, so hasAccidentals() can be true while the rate is
  // still NaN.
  myHasAccidentals = true;
  const TeloPixelHit counted = d.countedPixel();
  const bool sampler = counted.first >= myLayout.firstSamplerColumn;
  VariantCounts& counts = myAccidentals[d.threshold];
  for (TeloPixelVariant v :
       {TeloPixelVariant::kAll, sampler ? TeloPixelVariant::kSampler : TeloPixelVariant::kShaper}) {
    counts[2 * variantIndex(v)] += samples.found;
    // The slots hold found and not found, in the pair layout of the efficiency counts, so found
    // must not exceed probes.
    counts[2 * variantIndex(v) + 1] += samples.probes - samples.found;
  }
}

bool TeloEfficiencyResults::hasAccidentals() const { return myHasAccidentals; }

std::pair<std::uint64_t, std::uint64_t> TeloEfficiencyResults::accidentalCounts(
    unsigned int threshold, TeloPixelVariant variant) const {
  const auto t = myAccidentals.find(threshold);
  if (t == myAccidentals.end()) return {0, 0};
  const std::size_t v = variantIndex(variant);
  return {t->second[2 * v], t->second[2 * v] + t->second[2 * v + 1]};
}

double TeloEfficiencyResults::accidentalRate(unsigned int threshold,
                                             TeloPixelVariant variant) const {
  const auto c = accidentalCounts(threshold, variant);
  return c.second ? static_cast<double>(c.first) / static_cast<double>(c.second) : kNaN;
}

std::pair<double, double> TeloEfficiencyResults::accidentalInterval(
    unsigned int threshold, TeloPixelVariant variant) const {
  const auto c = accidentalCounts(threshold, variant);
  // An unmeasured rate has no interval, in contrast to interval(), which returns limits in that
  // case. correctedInterval() stops on the NaN rate before using these limits.
  if (!c.second) return {kNaN, kNaN};
  const double total = static_cast<double>(c.second);
  const double passed = static_cast<double>(c.first);
  return {TEfficiency::ClopperPearson(total, passed, myConfidenceLevel, false),
          TEfficiency::ClopperPearson(total, passed, myConfidenceLevel, true)};
}

// The fakes are another results object, filled through its own add; its confirmed and missed
// counts per threshold are taken over here. They add up over repeated calls, and the subtraction
// waits until lessFakes.
void TeloEfficiencyResults::addFakes(const TeloEfficiencyResults& fakes) {
  if (fakes.mySensorId != mySensorId)
    throw TeloException("TeloEfficiencyResults: fakes of sensor " + toString(fakes.mySensorId) +
                        " cannot be taken from the results of sensor " + toString(mySensorId) +
                        ".");
  const std::map<unsigned int, VariantCounts> taken = fakes.myThresholds;
  for (const auto& t : taken) {
    VariantCounts& counts = myFakes[t.first];
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += t.second[i];
  }
}

std::pair<std::uint64_t, std::uint64_t> TeloEfficiencyResults::fakeCounts(
    unsigned int threshold, TeloPixelVariant variant) const {
  const auto t = myFakes.find(threshold);
  if (t == myFakes.end()) return {0, 0};
  const std::size_t v = variantIndex(variant);
  return {t->second[2 * v], t->second[2 * v] + t->second[2 * v + 1]};
}

namespace {

// The efficiency of the counted crossings less the fakes', with its
// interval: Clopper-Pearson of the differences, the fakes' Poisson spread
// added to each side in quadrature; NaN without crossings beyond the fakes'.
struct LessFakes {
  double efficiency = kNaN;
  double low = kNaN;
  double high = kNaN;
};

LessFakes lessFakes(std::pair<std::uint64_t, std::uint64_t> counts,
                    std::pair<std::uint64_t, std::uint64_t> fakes, double level) {
  LessFakes r;
  // Converted to double before subtracting, since the unsigned difference would wrap round when
  // the fakes have more confirmed crossings than the data; such a deficit counts as 0.
  const double confirmed =
      std::max(0.0, static_cast<double>(counts.first) - static_cast<double>(fakes.first));
  const double crossings = static_cast<double>(counts.second) - static_cast<double>(fakes.second);
  // The guard also keeps the divisions below away from zero and negative crossings.
  if (!(crossings >= 1)) return r;
  // Confirmed crossings may outnumber what the fakes leave: 9 of 10 less fakes of 0 of 3 is 9 of
  // 7, which is held at 7 of 7.
  const double passed = std::min(confirmed, std::floor(crossings));
  r.efficiency = passed / crossings;
  const double fakeConfirms = static_cast<double>(fakes.first);
  const double fakeMisses = static_cast<double>(fakes.second - fakes.first);
  // Error propagation with each fake count's variance equal to the count: a confirmed fake shifts
  // the efficiency by (1 - e) / crossings, a missed one by e / crossings. Counts of 90 in 100 with
  // fakes of 2 in 10 give e = 88 / 90 = 0.978 and a spread of about 0.031.
  const double spread = std::sqrt(fakeConfirms * (1 - r.efficiency) * (1 - r.efficiency) +
                                  fakeMisses * r.efficiency * r.efficiency) /
                        crossings;
  const double total = std::floor(crossings);
  const double low = TEfficiency::ClopperPearson(total, std::floor(passed), level, false);
  const double high = TEfficiency::ClopperPearson(total, std::floor(passed), level, true);
  // The min and max keep both half-widths from going negative. Without fakes the spread is 0 and
  // the Clopper-Pearson limits come back; with them the results can leave the range 0 to 1, which
  // correctedInterval() clamps.
  r.low = r.efficiency - std::hypot(r.efficiency - std::min(low, r.efficiency), spread);
  r.high = r.efficiency + std::hypot(std::max(high, r.efficiency) - r.efficiency, spread);
  return r;
}

}  // namespace

double TeloEfficiencyResults::correctedEfficiency(unsigned int threshold,
                                                  TeloPixelVariant variant) const {
  const double e =
      lessFakes(counts(threshold, variant), fakeCounts(threshold, variant), myConfidenceLevel)
          .efficiency;
  const double p = accidentalRate(threshold, variant);
  // Needs a measured accidental rate below 1: without probes the rate is NaN and so is the result,
  // even if fakes were subtracted.
  if (!std::isfinite(e) || !std::isfinite(p) || !(p < 1)) return kNaN;
  // Solves e = c + (1 - c) * p for the corrected c, where p also confirms a share of the missed
  // crossings. With e = 0.98 and p = 0.1 it gives 0.88 / 0.9 = 0.978; a rate above e gives 0.
  return std::clamp((e - p) / (1 - p), 0.0, 1.0);
}

std::pair<double, double> TeloEfficiencyResults::correctedInterval(unsigned int threshold,
                                                                   TeloPixelVariant variant) const {
  const LessFakes less =
      lessFakes(counts(threshold, variant), fakeCounts(threshold, variant), myConfidenceLevel);
  const double e = less.efficiency;
  const double p = accidentalRate(threshold, variant);
  if (!std::isfinite(e) || !std::isfinite(p) || !(p < 1)) return {kNaN, kNaN};
  const auto pi = accidentalInterval(threshold, variant);
  // (e - p) / (1 - p) rises with e by 1 / (1 - p) and falls with p by
  // (1 - e) / (1 - p)^2: its lower side takes e's lower and p's upper
  // half-width, its upper side the other two.
  const double alongE = 1 / (1 - p);
  const double alongP = (1 - e) / ((1 - p) * (1 - p));
  const double central = (e - p) / (1 - p);
  // With e = 0.98, less.low = 0.97, p = 0.1 and an upper limit of 0.13 on p, the terms are 0.01 *
  // 1.111 and 0.03 * 0.0247. The lower side is then about 0.0111, nearly all of it from e.
  const double down = std::hypot((e - less.low) * alongE, (pi.second - p) * alongP);
  const double up = std::hypot((less.high - e) * alongE, (p - pi.first) * alongP);
  // The central value is left unclamped until here, so the half-widths are applied to it before
  // the range 0 to 1 is enforced.
  return {std::clamp(central - down, 0.0, 1.0), std::clamp(central + up, 0.0, 1.0)};
}

std::unique_ptr<TEfficiency> TeloEfficiencyResults::efficiencyCurve(
    TeloPixelVariant variant) const {
  // Names and titles are looked up by the variant's index, so both arrays must follow the order of
  // the enum.
  const char* const names[] = {"eEfficiencySensor", "eShaperEfficiencySensor",
                               "eSamplerEfficiencySensor"};
  const char* const titles[] = {"Efficiency for sensor ", "Shaper efficiency for sensor ",
                                "Sampler efficiency for sensor "};
  const std::size_t v = variantIndex(variant);
  const std::string id = toString(mySensorId);
  const std::string title = titles[v] + id + ";Threshold;Efficiency";
  // One bin per threshold, centred on it: half as wide as the nearer gap
  // to a neighbour on either side (a lone threshold: one unit wide), with
  // empty bins filling what uneven gaps leave between them, so that every
  // point is drawn at its threshold.
  const std::vector<unsigned int> list = thresholds();
  std::vector<double> edges;
  std::vector<int> binOfThreshold;
  // A histogram needs at least one bin, so results without thresholds still give a valid, empty
  // curve.
  if (list.empty()) edges = {-0.5, 0.5};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const double t = list[i];
    const double inf = std::numeric_limits<double>::infinity();
    // An infinite gap on the open side of the first and last threshold lets the min pick the one
    // real neighbour.
    const double left = i > 0 ? t - list[i - 1] : inf;
    const double right = i + 1 < list.size() ? list[i + 1] - t : inf;
    const double gap = list.size() > 1 ? std::min(left, right) : 1.0;
    const double low = t - gap / 2, high = t + gap / 2;
    // Thresholds 10, 20 and 40 give edges 5, 15, 25, 30 and 50. The bins of 10 and 20 touch at 15
    // and share that edge, while 25 to 30 becomes a filler bin.
    if (edges.empty() || edges.back() < low) edges.push_back(low);
    // Read before the upper edge is added, the number of edges is the ROOT bin that starts at the
    // last edge. In the example above, the thresholds get bins 1, 2 and 4.
    binOfThreshold.push_back(static_cast<int>(edges.size()));
    edges.push_back(high);
  }
  const int bins = static_cast<int>(edges.size()) - 1;
  TH1D passed((names[v] + id + "_passed").c_str(), title.c_str(), bins, edges.data());
  TH1D total((names[v] + id + "_total").c_str(), title.c_str(), bins, edges.data());
  // Two extra cells for under- and overflow, which stay 0 as each threshold has its own bin.
  std::vector<std::uint64_t> passedCounts(static_cast<std::size_t>(bins) + 2);
  std::vector<std::uint64_t> totalCounts(passedCounts.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto c = counts(list[i], variant);
    passedCounts[static_cast<std::size_t>(binOfThreshold[i])] = c.first;
    totalCounts[static_cast<std::size_t>(binOfThreshold[i])] = c.second;
  }
  return efficiencyOf(passed, total, passedCounts, totalCounts, names[v] + id, myConfidenceLevel);
}

std::unique_ptr<TEfficiency> TeloEfficiencyResults::efficiencyMap() const {
  const std::string id = toString(mySensorId);
  // One unit per pixel on both axes, so that column c lies in bin c + 1, where add booked it.
  return efficiency2D("eEfficiencyMapSensor" + id,
                      "Efficiency per predicted pixel, sensor " + id + ";column;row",
                      myLayout.columns, 0, myLayout.columns, myLayout.rows, 0, myLayout.rows,
                      myPixelMap.passed, myPixelMap.total, myConfidenceLevel);
}

std::unique_ptr<TEfficiency> TeloEfficiencyResults::efficiencyMapMm() const {
  const std::string id = toString(mySensorId);
  return efficiency2D(
      "eEfficiencyMapMmSensor" + id,
      "Efficiency at the predicted point, sensor " + id + ";global x (mm);global y (mm)", myMapBins,
      -myMapHalfWidthMm, myMapHalfWidthMm, myMapBins, -myMapHalfWidthMm, myMapHalfWidthMm,
      myMmMap.passed, myMmMap.total, myConfidenceLevel);
}

// Axes are in micrometres like the offsets in add: from the pixel's centre for the single pixel,
// from the cell's lower corner for the 2 by 2 cell.
std::unique_ptr<TEfficiency> TeloEfficiencyResults::inPixelMap(bool twoByTwo) const {
  const std::string id = toString(mySensorId);
  const double pitchXUm = myLayout.pitchMm * 1000.0;
  const double pitchYUm = myLayout.pitchYMm * 1000.0;
  if (twoByTwo)
    return efficiency2D("eInPixel2x2EfficiencySensor" + id,
                        "Efficiency in the 2 #times 2 pixel cell, sensor " + id +
                            ";local x in cell (#mum);local y in cell (#mum)",
                        kInPixel2x2Bins, 0, 2 * pitchXUm, kInPixel2x2Bins, 0, 2 * pitchYUm,
                        myInPixel2x2.passed, myInPixel2x2.total, myConfidenceLevel);
  return efficiency2D("eInPixelEfficiencySensor" + id,
                      "Efficiency in the pixel, sensor " + id +
                          ";local x from pixel centre (#mum);local y from pixel centre (#mum)",
                      kInPixelBins, -pitchXUm / 2, pitchXUm / 2, kInPixelBins, -pitchYUm / 2,
                      pitchYUm / 2, myInPixel.passed, myInPixel.total, myConfidenceLevel);
}

std::unique_ptr<TEfficiency> TeloEfficiencyResults::groupEfficiency(unsigned int threshold) const {
  const std::string id = toString(mySensorId);
  const std::string t = toString(threshold);
  const auto group = myGroups.find(threshold);
  const int groups = myLayout.pseudoGroups();
  // Stands in for a threshold without counted crossings, so that the caller gets an empty plot
  // with the usual axes. It must outlive the reference taken below.
  const Passed empty(static_cast<std::size_t>(groups + 2) *
                     static_cast<std::size_t>(myLayout.rows + 2));
  const Passed& counts = group == myGroups.end() ? empty : group->second;
  return efficiency2D("eGroupEfficiencySensor" + id + "Threshold" + t,
                      "Group efficiency for sensor " + id + " at threshold " + t +
                          ";pseudo-group (group of " + toString(myLayout.columnsPerGroup) +
                          " columns + " + toString(myLayout.groupsPerRegion()) +
                          " #times region);row",
                      groups, 0, groups, myLayout.rows, 0, myLayout.rows, counts.passed,
                      counts.total, myConfidenceLevel);
}

std::unique_ptr<TH1D> TeloEfficiencyResults::residuals(unsigned int dimension) const {
  if (dimension > 1)
    throw TeloException("TeloEfficiencyResults::residuals: dimension " + toString(dimension) +
                        " is neither 0 (x) nor 1 (y).");
  const std::string id = toString(mySensorId);
  const char* const axis = dimension == 0 ? "x" : "y";
  const std::string name = std::string("hResidual") + (dimension == 0 ? "X" : "Y") + "Sensor" + id;
  const std::string title = std::string("Residual in ") + axis + " of sensor " + id +
                            ";predicted - measured " + axis + " (mm);tracks";
  auto h = std::make_unique<TH1D>(name.c_str(), title.c_str(), kResidualBins, -kResidualHalfWidthMm,
                                  kResidualHalfWidthMm);
  h->SetDirectory(nullptr);
  const ResidualSums& r = myResiduals[dimension];
  // Indices run over ROOT's bins from underflow to overflow, the numbering that binOf gave while
  // filling.
  for (std::size_t i = 0; i < r.bins.size(); ++i)
    if (r.bins[i]) h->SetBinContent(static_cast<int>(i), static_cast<double>(r.bins[i]));
  // Must follow the loop, because SetBinContent itself raises the entry count, once per bin and
  // not per track.
  h->SetEntries(static_cast<double>(r.entries));
  // Sums of weights, weights squared, values and values squared.
  double stats[4] = {static_cast<double>(r.entries), static_cast<double>(r.entries), r.sum,
                     r.sumSq};
  // Also has to come after the bins are set, which discards ROOT's statistics. Mean and standard
  // deviation then come from the stored sums, not from bin centres; each residual has weight 1, so
  // the first two sums are both the entry count.
  h->PutStats(stats);
  return h;
}

const char* teloPixelVariantName(TeloPixelVariant variant) {
  switch (variant) {
    case TeloPixelVariant::kAll:
      return "all";
    case TeloPixelVariant::kShaper:
      return "shaper";
    case TeloPixelVariant::kSampler:
      return "sampler";
  }
  // Reached for a value that is none of the enumerators. With no default label in the switch,
  // compilers can warn when a new variant is left out.
  return "unknown";
}
