#include "support/TeloReportNumbers.h"

#include <cmath>
#include <iomanip>
#include <sstream>

namespace teloReportNumbers {

std::string fixed(double value, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << value;
  return s.str();
}

std::string fraction(double value) {
  if (std::isnan(value)) return "n/a";
  return fixed(value, 4);
}

nlohmann::ordered_json jsonNumber(double value) {
  // A default-built ordered_json is null; infinities end there too, while fraction writes them as
  // text.
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
}

}  // namespace teloReportNumbers
