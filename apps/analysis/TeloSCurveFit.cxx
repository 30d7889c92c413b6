/*
 * Fits a falling error-function curve to efficiency against threshold and turns the fit into text
 * and JSON. Points come ready made or from the counts of an efficiency result; the second way
 * merely collects them and hands them to the first, which checks, filters and sorts them, takes
 * start values from the data and lets Minuit2 minimise a summed binomial deviance. The parameters
 * are filled in after the last check has passed, so the outcome alone tells a usable fit from one
 * whose numbers are NaN.
 */
#include "analysis/TeloSCurveFit.h"

#include "support/TeloReportNumbers.h"

#include <Fit/Fitter.h>
#include <Math/Functor.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The width is the sigma of the Gaussian whose integral the curve is: one width below threshold50
// it stands at 0.841 of the plateau, at threshold50 at 0.5, one width above at 0.159. A width of
// zero would divide by zero, so the fit passes at least 1e-9.
double curveAt(double threshold, double plateau, double threshold50, double width) {
  return plateau * 0.5 * std::erfc((threshold - threshold50) / (std::sqrt(2.0) * width));
}

// -2 ln of the binomial likelihood of k of n at probability p, less that at
// p = k / n: zero for a point on the curve.
double pointDeviance(double k, double n, double p) {
  constexpr double kTiny = 1e-300;
  // Keeps both logarithms finite when the curve reaches 0 or 1 exactly: the upper bound is the
  // last double below 1, so 1 - p stays above zero.
  p = std::min(std::max(p, kTiny), 1.0 - 1e-16);
  double d = 0;
  // Each term is dropped when its count is zero, where 0 * log(0) would give NaN instead of its
  // limit 0. With k = 0, n = 10 and p = 0.1 the second term alone gives 2 * 10 * ln(1 / 0.9) =
  // 2.11.
  if (k > 0) d += k * std::log(k / (n * p));
  if (n - k > 0) d += (n - k) * std::log((n - k) / (n * (1 - p)));
  return 2 * d;
}

}  // namespace

std::string toString(TeloSCurveFitOutcome outcome) {
  switch (outcome) {
    case TeloSCurveFitOutcome::kConverged:
      return "converged";
    case TeloSCurveFitOutcome::kTooFewPoints:
      return "too few points";
    case TeloSCurveFitOutcome::kNoSlope:
      return "no point on the slope";
    case TeloSCurveFitOutcome::kNotConverged:
      return "not converged";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

bool TeloSCurveFit::ok() const { return outcome == TeloSCurveFitOutcome::kConverged; }

double TeloSCurveFit::efficiencyAt(double threshold) const {
  return ok() ? curveAt(threshold, plateau, threshold50, width) : kNaN;
}

TeloSCurveFit TeloSCurveFit::of(const TeloEfficiencyResults& results, TeloPixelVariant variant) {
  std::vector<TeloSCurvePoint> points;
  for (unsigned int t : results.thresholds()) {
    // Thresholds without crossings are passed on too; the overload for points drops them.
    const auto counts = results.counts(t, variant);
    points.push_back({double(t), counts.first, counts.second});
  }
  return of(points);
}

TeloSCurveFit TeloSCurveFit::of(const std::vector<TeloSCurvePoint>& given) {
  std::vector<TeloSCurvePoint> points;
  for (const TeloSCurvePoint& p : given) {
    // Both checks run before points without crossings are dropped, so a bad threshold, or one
    // confirmed of none, throws instead of vanishing.
    if (!std::isfinite(p.threshold))
      throw std::invalid_argument("S-curve fit: a threshold is not a finite number");
    if (p.confirmed > p.total)
      throw std::invalid_argument("S-curve fit: " + std::to_string(p.confirmed) + " confirmed of " +
                                  std::to_string(p.total) + " crossings at threshold " +
                                  std::to_string(p.threshold));
    if (p.total > 0) points.push_back(p);
  }
  // The span and the search for the half-plateau crossing below read neighbouring points and need
  // them in rising threshold.
  std::sort(points.begin(), points.end(), [](const TeloSCurvePoint& a, const TeloSCurvePoint& b) {
    return a.threshold < b.threshold;
  });
  const unsigned int count = static_cast<unsigned int>(points.size());
  // The result starts with every number NaN, so the early returns below need to set no more than
  // the outcome.
  TeloSCurveFit fit{
      TeloSCurveFitOutcome::kTooFewPoints, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, count,
      count >= 3 ? count - 3 : 0};
  if (count < 3) return fit;
  const bool onSlope = std::any_of(points.begin(), points.end(), [](const TeloSCurvePoint& p) {
    return p.confirmed > 0 && p.confirmed < p.total;
  });
  if (!onSlope) {
    fit.outcome = TeloSCurveFitOutcome::kNoSlope;
    return fit;
  }

  // Start: the plateau from the highest efficiency, T50 where the curve
  // first falls below half of it, the width a tenth of the thresholds' span.
  double plateau = 0;
  for (const TeloSCurvePoint& p : points)
    plateau = std::max(plateau, double(p.confirmed) / double(p.total));
  const double span = points.back().threshold - points.front().threshold;
  // The middle of the span stays the start when no neighbouring pair crosses half the plateau.
  double threshold50 = points.front().threshold + span / 2;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const double before = double(points[i - 1].confirmed) / double(points[i - 1].total);
    const double after = double(points[i].confirmed) / double(points[i].total);
    if (before >= plateau / 2 && after < plateau / 2) {
      const double t0 = points[i - 1].threshold, t1 = points[i].threshold;
      // Linear interpolation between the two points: with plateau 1, efficiency 0.8 at threshold
      // 20 and 0.3 at 30, the start is 20 + 10 * 0.3 / 0.5 = 26.
      threshold50 = t0 + (t1 - t0) * (before - plateau / 2) / std::max(before - after, 1e-12);
      break;
    }
  }
  // The floor keeps the width above zero when all points share one threshold and the span is 0.
  const double width = std::max(span / 10, 1e-3);

  // -2 ln L against the saturated model, the width taken by its size.
  const auto fcn = [&points](const double* x) {
    // The width has no limits in the fitter, so Migrad may step below zero; its size is used here,
    // and again when the result is read.
    const double w = std::max(std::fabs(x[2]), 1e-9);
    double sum = 0;
    for (const TeloSCurvePoint& p : points)
      sum +=
          pointDeviance(double(p.confirmed), double(p.total), curveAt(p.threshold, x[0], x[1], w));
    return sum;
  };
  ROOT::Math::Functor functor(fcn, 3);
  ROOT::Fit::Fitter fitter;
  fitter.Config().SetMinimizer("Minuit2", "Migrad");
  fitter.Config().MinimizerOptions().SetPrintLevel(0);
  // The function is already -2 ln L, so one standard deviation is a rise of 1, not the 0.5 that a
  // plain -ln L would take.
  fitter.Config().MinimizerOptions().SetErrorDef(1.0);
  fitter.Config().MinimizerOptions().SetMaxFunctionCalls(20000);
  fitter.Config().SetParabErrors(true);
  // The plateau starts strictly inside its limits of 0 and 1, because at a limit Minuit's internal
  // transform of a bounded parameter has no slope to follow.
  const double start[3] = {std::min(std::max(plateau, 0.01), 0.999), threshold50, width};
  // Creates the three parameters, so it has to precede the names, limits and steps set by index
  // below.
  fitter.Config().SetParamsSettings(3, start);
  fitter.Config().ParSettings(0).SetName("plateau");
  fitter.Config().ParSettings(0).SetLimits(0.0, 1.0);
  fitter.Config().ParSettings(0).SetStepSize(0.01);
  fitter.Config().ParSettings(1).SetName("threshold50");
  fitter.Config().ParSettings(1).SetStepSize(std::max(span / 20, 1e-3));
  fitter.Config().ParSettings(2).SetName("width");
  fitter.Config().ParSettings(2).SetStepSize(std::max(span / 40, 1e-3));
  const bool converged = fitter.FitFCN(functor, start, count, true);
  const ROOT::Fit::FitResult& result = fitter.Result();
  // Set ahead of the checks so that each return before the last one reports a failed fit, its
  // parameters still NaN.
  fit.outcome = TeloSCurveFitOutcome::kNotConverged;
  if (!converged || !result.IsValid()) return fit;
  const double values[3] = {result.Parameter(0), result.Parameter(1),
                            std::fabs(result.Parameter(2))};
  const double errors[3] = {result.ParError(0), result.ParError(1), result.ParError(2)};
  // A plateau at its bound of 1 (every low threshold fully efficient) has an
  // error of about zero; T50 and the width need real ones.
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(values[i]) || !std::isfinite(errors[i]) || errors[i] < 0) return fit;
  if (!(errors[1] > 0) || !(errors[2] > 0) || !(values[2] > 0)) return fit;
  fit.outcome = TeloSCurveFitOutcome::kConverged;
  fit.plateau = values[0];
  fit.plateauError = errors[0];
  fit.threshold50 = values[1];
  fit.threshold50Error = errors[1];
  fit.width = values[2];
  fit.widthError = errors[2];
  fit.deviance = result.MinFcnValue();
  return fit;
}

nlohmann::ordered_json TeloSCurveFit::json() const {
  // Tests the outcome and not the value: an unconverged fit keeps all its keys, with null for the
  // numbers.
  const auto number = [this](double value) {
    return ok() ? teloReportNumbers::jsonNumber(value) : nlohmann::ordered_json();
  };
  return {{"outcome", toString(outcome)},
          {"plateau", number(plateau)},
          {"plateauError", number(plateauError)},
          {"threshold50", number(threshold50)},
          {"threshold50Error", number(threshold50Error)},
          {"width", number(width)},
          {"widthError", number(widthError)},
          {"deviance", number(deviance)},
          {"degreesOfFreedom", degreesOfFreedom}};
}
