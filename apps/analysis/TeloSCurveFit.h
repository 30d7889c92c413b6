#ifndef TELO_APPS_S_CURVE_FIT_H
#define TELO_APPS_S_CURVE_FIT_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TeloEfficiencyResults.h"

// One measured point of an efficiency curve: at a threshold, the crossings
// seen (total) and of them the confirmed ones.
struct TeloSCurvePoint {
  double threshold;
  std::uint64_t confirmed;
  std::uint64_t total;
};

// How a fit of an S-curve ended.
enum class TeloSCurveFitOutcome {
  kConverged,     // the fit converged with a positive-definite covariance
  kTooFewPoints,  // fewer than three thresholds with crossings: three parameters
  kNoSlope,       // every point at efficiency 0 or 1 (none on the slope): T50 and width unbound
  kNotConverged,  // the minimiser failed or its covariance is not usable
};

// "converged", "too few points", "no point on the slope", "not converged".
std::string toString(TeloSCurveFitOutcome outcome);

// The S-curve through the points of an efficiency curve, the form of the
// simulation's curves: efficiency(t) = plateau * erfc((t - T50) / (sqrt(2)
// width)) / 2, falling from the plateau to zero with half the plateau at
// T50, fitted by the binomial likelihood of the confirmed crossings among
// all at every threshold (Minuit2's Migrad through ROOT's fitter, errors
// from Hesse at 1 of -2 ln L, the plateau bounded to 0-1). Outcomes other
// than kConverged leave every number NaN.
struct TeloSCurveFit {
  TeloSCurveFitOutcome outcome;
  double plateau, plateauError;
  double threshold50, threshold50Error;  // threshold units
  double width, widthError;              // threshold units, above zero
  double deviance;                       // -2 ln of the likelihood ratio to the saturated model
  unsigned int points;                   // thresholds with crossings
  unsigned int degreesOfFreedom;         // points - 3 (0 below three points)

  // True for kConverged.
  bool ok() const;
  // The fitted curve's efficiency at threshold; NaN unless ok.
  double efficiencyAt(double threshold) const;

  // Fits the points (any order; points without crossings are left out);
  // throws std::invalid_argument for a threshold that is not finite or more
  // confirmed crossings than crossings at a point.
  static TeloSCurveFit of(const std::vector<TeloSCurvePoint>& points);
  // Fits the curve of one pixel variant of results, every threshold a point.
  static TeloSCurveFit of(const TeloEfficiencyResults& results, TeloPixelVariant variant);

  // The fit as summary.json holds it: its outcome and, when converged, its
  // parameters with their errors (null otherwise), and the degrees of freedom.
  nlohmann::ordered_json json() const;
};

#endif
