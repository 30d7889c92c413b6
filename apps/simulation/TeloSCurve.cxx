/*
 * Evaluates a falling error-function efficiency curve whose three numbers are checked once, on
 * construction.
 */
#include "simulation/TeloSCurve.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

TeloSCurve::TeloSCurve(double plateau, double threshold50, double width)
    : myPlateau(plateau), myThreshold50(threshold50), myWidth(width) {
  // The negated range also refuses NaN; text() already works here because the members are set.
  if (!(plateau >= 0.0 && plateau <= 1.0))
    throw std::invalid_argument("efficiency curve " + text() + ": the plateau must lie in 0-1");
  if (!(width > 0.0) || !std::isfinite(width) || !std::isfinite(threshold50))
    throw std::invalid_argument("efficiency curve " + text() +
                                ": the width must be positive and the numbers finite");
}

// With a plateau of 0.98, threshold50 100 and width 5, threshold 100 gives 0.49 and 105 about
// 0.155.
double TeloSCurve::efficiency(unsigned int threshold) const {
  return myPlateau * 0.5 * std::erfc((threshold - myThreshold50) / (std::sqrt(2.0) * myWidth));
}

double TeloSCurve::plateau() const { return myPlateau; }

double TeloSCurve::threshold50() const { return myThreshold50; }

double TeloSCurve::width() const { return myWidth; }

std::string TeloSCurve::text() const {
  std::ostringstream s;
  s << myPlateau << "," << myThreshold50 << "," << myWidth;
  return s.str();
}
