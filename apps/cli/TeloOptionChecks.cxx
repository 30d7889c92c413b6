#include "cli/TeloOptionChecks.h"

#include <cmath>
#include <cstdlib>

namespace teloOptionChecks {

CLI::Validator finite() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !std::isfinite(number))
          return "Value " + value + " is not a finite number";
        return std::string();
      },
      "FINITE");
}

}  // namespace teloOptionChecks
