#ifndef TELO_APPS_SUMMARY_SCHEMA_H
#define TELO_APPS_SUMMARY_SCHEMA_H

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "TeloEfficiencyResults.h"
#include "TeloSkipReasons.h"

class TeloAnalysisPlots;

// The one schema of summary.json, whichever command writes it (telo
// analyse of either track file, telo demo, telo campaign): the same
// top-level blocks under the same keys, whose required keys and types
// README.md lists in one table. The blocks that the analyses and the
// campaign make alike are made here.
namespace teloSummarySchema {

// The schema's name, under "schema" in every summary.
inline const char* const kName = "telo-summary-1";

// The crossings not counted by reason, {"<reason's key>": count, ...} in the
// order of TeloSkipReasons, from the count of each reason.
nlohmann::ordered_json notCounted(const std::function<std::uint64_t(TeloSkipReason)>& countOf);
// The S-curve fit of each pixel variant, {"all": fit, "shaper": ..., "sampler": ...}.
nlohmann::ordered_json sCurves(const TeloEfficiencyResults& results);
// A sensor under test's block of "sensorsUnderTest": its id, the per-hit
// error of its track (mm, x and y), its counts, the crossings not counted,
// the efficiencies per threshold (corrected for accidentals when asked),
// the S-curve fits and its residuals (entries, mean and RMS in um, and the
// Gaussian core that plots fitted, null where it did not).
nlohmann::ordered_json sensorBlock(const TeloEfficiencyResults& results, bool corrected,
                                   std::pair<double, double> trackErrorMm,
                                   const TeloAnalysisPlots& plots);

}  // namespace teloSummarySchema

#endif
