/*
 * Writes the efficiency results of one sensor as CSV lines and as JSON, with one entry for each
 * threshold and pixel variant. Both forms read the same accessors of the results and leave out
 * what was not measured, as an empty cell in the CSV and as null in the JSON, so that the columns
 * and keys stay the same for every run. The S-curve fits go into the CSV alone. The order of the
 * cells in write has to follow kHeader, since nothing else ties the two together.
 */
#include "analysis/TeloEfficiencyRows.h"

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "analysis/TeloSCurveFit.h"
#include "support/TeloReportNumbers.h"

namespace {

using teloReportNumbers::jsonNumber;

// The binomial standard error of a rate of found in probes; NaN without probes.
double rateError(std::uint64_t found, std::uint64_t probes) {
  // Avoids dividing by zero; the callers show the NaN as null or as an empty cell. For 10 found in
  // 100 probes p is 0.1 and the error sqrt(0.1 * 0.9 / 100) = 0.03. It is 0 when none or all of
  // the probes found a hit.
  if (!probes) return std::nan("");
  const double p = static_cast<double>(found) / static_cast<double>(probes);
  return std::sqrt(p * (1 - p) / static_cast<double>(probes));
}

}  // namespace

namespace teloEfficiencyRows {

// An ordered_json keeps its keys in the order of insertion, so the order here is the order in the
// output.
nlohmann::ordered_json countsJson(std::uint64_t confirmed, std::uint64_t crossings,
                                  double efficiency, double low, double high) {
  return {{"confirmed", confirmed},
          {"crossings", crossings},
          {"efficiency", jsonNumber(efficiency)},
          {"low", jsonNumber(low)},
          {"high", jsonNumber(high)}};
}

nlohmann::ordered_json json(const TeloEfficiencyResults& r, bool corrected) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  const bool sampled = r.hasAccidentals();
  // A default-constructed JSON value is null. The value is computed by the caller even when show
  // is false, so the accessors are also called for results without accidental samples.
  const auto shown = [](bool show, double value) {
    return show ? jsonNumber(value) : nlohmann::ordered_json();
  };
  for (unsigned int t : r.thresholds()) {
    nlohmann::ordered_json entry = {{"threshold", t}};
    for (TeloPixelVariant v : kTeloPixelVariants) {
      const auto counts = r.counts(t, v);
      const auto interval = r.interval(t, v);
      const auto accidentals = r.accidentalCounts(t, v);
      const auto accidentalInterval = r.accidentalInterval(t, v);
      const auto correctedInterval = r.correctedInterval(t, v);
      // A correction needs the accidental samples, so asking for one without them gives null, not
      // the uncorrected efficiency.
      const bool withCorrection = sampled && corrected;
      nlohmann::ordered_json row = countsJson(counts.first, counts.second, r.efficiency(t, v),
                                              interval.first, interval.second);
      // The pair holds the found probes first and all probes second, the reverse of the order in
      // which they are written.
      row["accidentalProbes"] =
          sampled ? nlohmann::ordered_json(accidentals.second) : nlohmann::ordered_json();
      row["accidentalFound"] =
          sampled ? nlohmann::ordered_json(accidentals.first) : nlohmann::ordered_json();
      row["accidentalRate"] = shown(sampled, r.accidentalRate(t, v));
      row["accidentalRateError"] = shown(sampled, rateError(accidentals.first, accidentals.second));
      row["accidentalLow"] = shown(sampled, accidentalInterval.first);
      row["accidentalHigh"] = shown(sampled, accidentalInterval.second);
      row["corrected"] = shown(withCorrection, r.correctedEfficiency(t, v));
      row["correctedLow"] = shown(withCorrection, correctedInterval.first);
      row["correctedHigh"] = shown(withCorrection, correctedInterval.second);
      // The variant's name is the key, so each threshold's entry holds "threshold" and one object
      // per variant.
      entry[teloPixelVariantName(v)] = row;
    }
    list.push_back(entry);
  }
  return list;
}

// Has 23 columns and none for rowStart: a caller that passes a non-empty rowStart has to put that
// column's title in front.
const char* const kHeader =
    "threshold,pixels,confirmed,crossings,efficiency,low,high,"
    "fitted,plateau,plateauError,threshold50,threshold50Error,width,widthError,"
    "accidentalProbes,accidentalFound,accidentalRate,accidentalRateError,accidentalLow,"
    "accidentalHigh,corrected,correctedLow,correctedHigh";

void write(std::ostream& s, const TeloEfficiencyResults& r, bool correctAccidentals,
           const std::string& rowStart) {
  const bool sampled = r.hasAccidentals();
  const bool corrected = sampled && correctAccidentals;
  // Writes its comma before the value and does so even when nothing follows, so a missing number
  // leaves an empty cell and does not shift the later columns.
  const auto cell = [&s](bool show, double value) {
    s << ",";
    if (show && std::isfinite(value)) s << value;
  };
  // One fit per variant covers all thresholds, so the fits are made once, before the rows. They
  // are stored in the order of kTeloPixelVariants, which lets index k below select both the
  // variant and its fit.
  std::vector<TeloSCurveFit> fits;
  for (TeloPixelVariant v : kTeloPixelVariants) fits.push_back(TeloSCurveFit::of(r, v));
  for (unsigned int t : r.thresholds())
    for (std::size_t k = 0; k < fits.size(); ++k) {
      const TeloPixelVariant v = kTeloPixelVariants[k];
      const auto counts = r.counts(t, v);
      const auto interval = r.interval(t, v);
      const double e = r.efficiency(t, v);
      // This group ends with a comma, so the efficiency follows without one; from there on each
      // cell brings its own leading comma.
      s << rowStart << t << "," << teloPixelVariantName(v) << "," << counts.first << ","
        << counts.second << ",";
      if (std::isfinite(e)) s << e;
      s << "," << interval.first << "," << interval.second;
      const TeloSCurveFit& f = fits[k];
      // The first value is the curve at this row's threshold; the other six are the fit's
      // parameters and repeat on every row of the variant.
      for (double value : {f.efficiencyAt(t), f.plateau, f.plateauError, f.threshold50,
                           f.threshold50Error, f.width, f.widthError}) {
        s << ",";
        if (f.ok()) s << value;
      }
      const auto accidentals = r.accidentalCounts(t, v);
      s << ",";
      // Counts bypass cell, which takes a double: as integers they are printed in full, whatever
      // the stream's precision.
      if (sampled) s << accidentals.second;
      s << ",";
      if (sampled) s << accidentals.first;
      cell(sampled, r.accidentalRate(t, v));
      cell(sampled, rateError(accidentals.first, accidentals.second));
      const auto accidentalInterval = r.accidentalInterval(t, v);
      cell(sampled, accidentalInterval.first);
      cell(sampled, accidentalInterval.second);
      const auto correctedInterval = r.correctedInterval(t, v);
      cell(corrected, r.correctedEfficiency(t, v));
      cell(corrected, correctedInterval.first);
      cell(corrected, correctedInterval.second);
      s << "\n";
    }
}

}  // namespace teloEfficiencyRows
