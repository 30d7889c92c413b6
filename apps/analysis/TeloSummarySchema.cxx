/*
 * Builds the JSON blocks that describe one sensor under test. The sensor block gathers counts and
 * residuals from the results and embeds the blocks of skipped crossings and S-curve fits, which
 * can also be made separately. Nothing is stored between calls, and the ordered JSON type keeps
 * keys as inserted.
 */
#include "analysis/TeloSummarySchema.h"

#include <TH1D.h>

#include "analysis/TeloAnalysisPlots.h"
#include "analysis/TeloEfficiencyRows.h"
#include "analysis/TeloSCurveFit.h"
#include "support/TeloReportNumbers.h"

namespace teloSummarySchema {

using json = nlohmann::ordered_json;
using teloReportNumbers::jsonNumber;

json notCounted(const std::function<std::uint64_t(TeloSkipReason)>& countOf) {
  json reasons = json::object();
  // A reason with a count of zero still gets its key.
  for (const auto& skip : TeloSkipReasons::kReasons) reasons[skip.key] = countOf(skip.reason);
  return reasons;
}

json sCurves(const TeloEfficiencyResults& results) {
  json curves;
  // Runs a new fit per variant at each call.
  for (TeloPixelVariant v : kTeloPixelVariants)
    curves[teloPixelVariantName(v)] = TeloSCurveFit::of(results, v).json();
  return curves;
}

json sensorBlock(const TeloEfficiencyResults& r, bool corrected,
                 std::pair<double, double> trackErrorMm, const TeloAnalysisPlots& plots) {
  json residuals;
  for (unsigned int k = 0; k < 2; ++k) {
    // The histogram is in mm and the summary in um, hence the factor 1000: a mean of 0.005 becomes
    // 5. The entries are cast because ROOT returns them as a double.
    const auto h = r.residuals(k);
    const TeloAnalysisPlots::GaussianFit fit = plots.residualFit(k);
    residuals[k == 0 ? "x" : "y"] = {{"entries", static_cast<std::uint64_t>(h->GetEntries())},
                                     {"meanUm", jsonNumber(h->GetMean() * 1000)},
                                     {"rmsUm", jsonNumber(h->GetStdDev() * 1000)},
                                     {"fitMeanUm", fit.ok ? jsonNumber(fit.meanUm) : json()},
                                     {"fitSigmaUm", fit.ok ? jsonNumber(fit.sigmaUm) : json()}};
  }
  return {
      {"sensor", r.sensorId()},
      {"trackErrorMm", {trackErrorMm.first, trackErrorMm.second}},
      {"confirmed", r.count(TeloCrossing::kConfirmed)},
      {"missed", r.count(TeloCrossing::kMissed)},
      {"notCounted", notCounted([&r](TeloSkipReason reason) { return r.countSkipped(reason); })},
      {"thresholds", teloEfficiencyRows::json(r, corrected)},
      {"sCurves", sCurves(r)},
      {"residuals", residuals}};
}

}  // namespace teloSummarySchema
