#ifndef TELO_APPS_EFFICIENCY_TABLE_H
#define TELO_APPS_EFFICIENCY_TABLE_H

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "TeloEfficiencyResults.h"

class TeloSimulationTruth;

// The efficiency of a sensor per threshold (ascending) for all, shaper and
// sampler pixels, each with its central Clopper-Pearson interval at the
// results' confidence level.
class TeloEfficiencyTable {
 public:
  // The rows of one threshold are those of the variants in their order.
  struct Row {
    unsigned int threshold;
    TeloPixelVariant variant;
    std::uint64_t confirms;
    std::uint64_t crossings;  // confirms + misses
    double efficiency;        // NaN without crossings
    double low;
    double high;
    // The accidental rate with its interval, and the efficiency corrected
    // for it with its interval; NaN where not measured.
    double accidental;
    double accidentalLow;
    double accidentalHigh;
    double corrected;
    double correctedLow;
    double correctedHigh;
  };

  // The table of results; with accidental samples in them, each row shows
  // the accidental rate, and with corrected also the corrected efficiency.
  explicit TeloEfficiencyTable(const TeloEfficiencyResults& results, bool corrected = false);

  const std::vector<Row>& rows() const;
  unsigned int sensorId() const;

  // Writes the table; with a truth, beside every row the simulated
  // efficiency (for all pixels the mixture of the two variants in the
  // proportion of this row's crossings).
  void print(std::ostream& s, const TeloSimulationTruth* truth = nullptr) const;
  // The simulated efficiency for row, NaN when the truth has no such threshold.
  double truthFor(const Row& row, const TeloSimulationTruth& truth) const;

 private:
  const Row& rowOf(unsigned int threshold, TeloPixelVariant v) const;

  unsigned int mySensorId;
  double myConfidenceLevel;
  bool myWithAccidentals;
  bool myCorrected;
  std::vector<Row> myRows;
};

#endif
