#include "analysis/TeloEfficiencyTable.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "simulation/TeloSimulationTruth.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "0.9812" or "n/a" for a value that is not a number.
std::string fraction(double value) {
  if (std::isnan(value)) return "n/a";
  std::ostringstream s;
  s << std::fixed << std::setprecision(4) << value;
  return s.str();
}

}  // namespace

TeloEfficiencyTable::TeloEfficiencyTable(const TeloEfficiencyResults& results)
    : mySensorId(results.sensorId()), myConfidenceLevel(results.confidenceLevel()) {
  for (unsigned int t : results.thresholds())
    for (TeloPixelVariant v : kTeloPixelVariants) {
      const auto counts = results.counts(t, v);
      const auto interval = results.interval(t, v);
      myRows.push_back(Row{t, v, counts.first, counts.second, results.efficiency(t, v),
                           interval.first, interval.second});
    }
}

const std::vector<TeloEfficiencyTable::Row>& TeloEfficiencyTable::rows() const { return myRows; }

unsigned int TeloEfficiencyTable::sensorId() const { return mySensorId; }

void TeloEfficiencyTable::print(std::ostream& s, const TeloSimulationTruth* truth) const {
  s << "Efficiency of sensor " << mySensorId << " per threshold, with its " << std::setprecision(3)
    << myConfidenceLevel * 100 << std::setprecision(6) << " % Clopper-Pearson interval:\n";
  s << "  threshold  pixels   confirmed/crossings  efficiency  interval"
    << (truth ? "          truth" : "") << "\n";
  for (const Row& r : myRows) {
    const std::string counts = std::to_string(r.confirms) + "/" + std::to_string(r.crossings);
    const std::string interval = "[" + fraction(r.low) + ", " + fraction(r.high) + "]";
    s << "  " << std::left << std::setw(11) << r.threshold << std::setw(9)
      << teloPixelVariantName(r.variant) << std::setw(21) << counts << std::setw(12)
      << fraction(r.efficiency);
    if (truth)
      s << std::setw(18) << interval << fraction(truthFor(r, *truth));
    else
      s << interval;
    s << std::right << "\n";
  }
}

double TeloEfficiencyTable::truthFor(const Row& row, const TeloSimulationTruth& truth) const {
  const TeloSimulationTruth::Block* block = truth.blockAt(row.threshold);
  if (!block) return kNaN;
  if (row.variant == TeloPixelVariant::kShaper) return block->shaperEfficiency;
  if (row.variant == TeloPixelVariant::kSampler) return block->samplerEfficiency;
  const double shapers = rowOf(row.threshold, TeloPixelVariant::kShaper).crossings;
  const double samplers = rowOf(row.threshold, TeloPixelVariant::kSampler).crossings;
  if (shapers + samplers == 0) return kNaN;
  return (shapers * block->shaperEfficiency + samplers * block->samplerEfficiency) /
         (shapers + samplers);
}

const TeloEfficiencyTable::Row& TeloEfficiencyTable::rowOf(unsigned int threshold,
                                                           TeloPixelVariant v) const {
  for (const Row& r : myRows)
    if (r.threshold == threshold && r.variant == v) return r;
  throw std::logic_error("no row for threshold " + std::to_string(threshold));
}
