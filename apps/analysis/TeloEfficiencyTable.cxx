/*
 * Keeps a copy of one sensor's efficiency results as rows and prints them as a text table. The
 * constructor reads everything it needs, so the table does not refer to the results afterwards.
 * print chooses its columns from the two flags set there and from whether a simulation truth is
 * given. For that truth column truthFor looks up the simulated efficiencies, and for all pixels it
 * weights them with the crossings of the sibling rows that rowOf finds.
 */
#include "analysis/TeloEfficiencyTable.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "simulation/TeloSimulationTruth.h"
#include "support/TeloReportNumbers.h"
#include "support/TeloTextTable.h"

namespace {

using teloReportNumbers::fraction;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// myCorrected is set only together with myWithAccidentals, and print relies on this: the corrected
// columns come after the accidental ones.
TeloEfficiencyTable::TeloEfficiencyTable(const TeloEfficiencyResults& results, bool corrected)
    : mySensorId(results.sensorId()),
      myConfidenceLevel(results.confidenceLevel()),
      myWithAccidentals(results.hasAccidentals()),
      myCorrected(corrected && results.hasAccidentals()) {
  for (unsigned int t : results.thresholds())
    for (TeloPixelVariant v : kTeloPixelVariants) {
      const auto counts = results.counts(t, v);
      const auto interval = results.interval(t, v);
      const auto accidental = results.accidentalInterval(t, v);
      const auto correctedInterval = results.correctedInterval(t, v);
      // Fills Row by position, so the values must stay in the order of its members. Most are
      // doubles, and the compiler would not notice two of them swapped.
      myRows.push_back(Row{t, v, counts.first, counts.second, results.efficiency(t, v),
                           interval.first, interval.second, results.accidentalRate(t, v),
                           accidental.first, accidental.second, results.correctedEfficiency(t, v),
                           correctedInterval.first, correctedInterval.second});
    }
}

const std::vector<TeloEfficiencyTable::Row>& TeloEfficiencyTable::rows() const { return myRows; }

unsigned int TeloEfficiencyTable::sensorId() const { return mySensorId; }

void TeloEfficiencyTable::print(std::ostream& s, const TeloSimulationTruth* truth) const {
  // Three digits show a level of 0.95 as 95 and one of 0.6827 as 68.3. The stream is then left at
  // a precision of 6, whatever the caller had set.
  s << "Efficiency of sensor " << mySensorId << " per threshold, with its " << std::setprecision(3)
    << myConfidenceLevel * 100 << std::setprecision(6) << " % Clopper-Pearson interval:\n";
  // The accidental columns follow the truth, so the columns before them
  // stay where they were.
  std::vector<std::size_t> widths{11, 9, 21, 12};
  // There is one width fewer than there are columns, the last column having none. The interval
  // gets its 18 only when another column follows it: with truth and accidentals there are seven
  // widths for eight columns. A new column needs changes here, in the header and in the cells
  // below.
  if (truth || myWithAccidentals) widths.push_back(18);
  if (truth && myWithAccidentals) widths.push_back(12);
  if (myWithAccidentals) widths.push_back(12);
  if (myCorrected) widths.insert(widths.end(), {18, 12});
  const TeloTextTable table(widths);
  std::vector<std::string> header{"threshold", "pixels", "confirmed/crossings", "efficiency",
                                  "interval"};
  if (truth) header.push_back("truth");
  if (myWithAccidentals) header.insert(header.end(), {"accidental", "interval"});
  if (myCorrected) header.insert(header.end(), {"corrected", "interval"});
  table.printRow(s, header);
  const auto range = [](double low, double high) {
    return "[" + fraction(low) + ", " + fraction(high) + "]";
  };
  for (const Row& r : myRows) {
    const std::string counts = std::to_string(r.confirms) + "/" + std::to_string(r.crossings);
    std::vector<std::string> cells{std::to_string(r.threshold), teloPixelVariantName(r.variant),
                                   counts, fraction(r.efficiency), range(r.low, r.high)};
    // The cells must be added in the same order as the header's titles: truth, accidental,
    // corrected.
    if (truth) cells.push_back(fraction(truthFor(r, *truth)));
    if (myWithAccidentals)
      cells.insert(cells.end(), {fraction(r.accidental), range(r.accidentalLow, r.accidentalHigh)});
    if (myCorrected)
      cells.insert(cells.end(), {fraction(r.corrected), range(r.correctedLow, r.correctedHigh)});
    table.printRow(s, cells);
  }
}

double TeloEfficiencyTable::truthFor(const Row& row, const TeloSimulationTruth& truth) const {
  // A threshold that was not simulated gives NaN rather than an error, so the other rows still
  // show their truth.
  const TeloSimulationTruth::Block* block = truth.blockAt(row.threshold);
  if (!block) return kNaN;
  if (row.variant == TeloPixelVariant::kShaper) return block->shaperEfficiency;
  if (row.variant == TeloPixelVariant::kSampler) return block->samplerEfficiency;
  // What remains is the row of all pixels. With 300 shaper crossings at 0.98 and 100 sampler
  // crossings at 0.94 it expects (294 + 94) / 400 = 0.97. The counts are taken as double, so the
  // division is not an integer one.
  const double shapers = rowOf(row.threshold, TeloPixelVariant::kShaper).crossings;
  const double samplers = rowOf(row.threshold, TeloPixelVariant::kSampler).crossings;
  // Without crossings there are no weights to mix with, and the division below would be 0 by 0.
  if (shapers + samplers == 0) return kNaN;
  return (shapers * block->shaperEfficiency + samplers * block->samplerEfficiency) /
         (shapers + samplers);
}

// Returns a reference into myRows, valid as long as the table. It throws if the table lacks the
// threshold, which can happen when truthFor is given a row of another table.
const TeloEfficiencyTable::Row& TeloEfficiencyTable::rowOf(unsigned int threshold,
                                                           TeloPixelVariant v) const {
  for (const Row& r : myRows)
    if (r.threshold == threshold && r.variant == v) return r;
  throw std::logic_error("no row for threshold " + std::to_string(threshold));
}
