#ifndef TELO_APPS_EFFICIENCY_TABLE_H
#define TELO_APPS_EFFICIENCY_TABLE_H

#include <iosfwd>
#include <string>
#include <vector>

#include <cstdint>

class TeloEfficiencyResults;
class TeloSimulationTruth;

// The efficiency of a sensor per threshold (ascending) for all, shaper and
// sampler pixels, each with its central Clopper-Pearson interval at the
// results' confidence level.
class TeloEfficiencyTable {
 public:
  // The pixel variants, in the order of the rows of one threshold.
  enum Variant { kAll, kShaper, kSampler };

  struct Row {
    unsigned int threshold;
    Variant variant;
    std::uint64_t confirms;
    std::uint64_t crossings;  // confirms + misses
    double efficiency;        // NaN without crossings
    double low;
    double high;
  };

  explicit TeloEfficiencyTable(const TeloEfficiencyResults& results);

  const std::vector<Row>& rows() const;
  unsigned int sensorId() const;
  // "all", "shaper" or "sampler".
  static std::string variantName(Variant v);

  // Writes the table; with a truth, beside every row the simulated
  // efficiency (for all pixels the mixture of the two variants in the
  // proportion of this row's crossings).
  void print(std::ostream& s, const TeloSimulationTruth* truth = nullptr) const;
  // The simulated efficiency for row, NaN when the truth has no such threshold.
  double truthFor(const Row& row, const TeloSimulationTruth& truth) const;

 private:
  const Row& rowOf(unsigned int threshold, Variant v) const;

  unsigned int mySensorId;
  double myConfidenceLevel;
  std::vector<Row> myRows;
};

#endif
