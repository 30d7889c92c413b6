#ifndef TELO_APPS_EFFICIENCY_ROWS_H
#define TELO_APPS_EFFICIENCY_ROWS_H

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>

#include "TeloEfficiencyResults.h"

// The efficiencies of one sensor under test per threshold and pixel
// variant, as efficiency.csv and summary.json give them, for every analysis
// that writes them.
namespace teloEfficiencyRows {

// The header line of efficiency.csv (without its end of line): the counts,
// the efficiency and its interval, then each variant's S-curve fit: its value
// at the row's threshold and its parameters, empty where it did not converge.
// Then the accidental rate (its probes, those that found a hit, the rate,
// its error and interval; empty where not sampled) and the corrected
// efficiency with its interval (empty without --correct-accidentals).
extern const char* const kHeader;
// One line per threshold and variant (numbers at the precision of out),
// each beginning with rowStart (a
// column of its own, such as "7,", or ""); the accidental rate where
// sampled, the corrected efficiency where correctAccidentals asks for it.
void write(std::ostream& out, const TeloEfficiencyResults& results, bool correctAccidentals,
           const std::string& rowStart);
// The counts of one threshold and pixel variant, the efficiency and its
// interval, as every summary.json gives them: {"confirmed", "crossings",
// "efficiency", "low", "high"}, null numbers where they are not finite.
nlohmann::ordered_json countsJson(std::uint64_t confirmed, std::uint64_t crossings,
                                  double efficiency, double low, double high);
// Per threshold and pixel variant: the counts, the efficiency and its
// interval (countsJson), then the accidental rate (null where not sampled) and, when
// corrected, the efficiency corrected for it (null otherwise).
nlohmann::ordered_json json(const TeloEfficiencyResults& results, bool corrected);

}  // namespace teloEfficiencyRows

#endif
