#ifndef TELO_APPS_OPTION_CHECKS_H
#define TELO_APPS_OPTION_CHECKS_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

// Checks of option values that CLI11 does not make itself, shared by the
// commands. Each refusal says what is allowed, as "Value 2.5 is not a whole
// number from 0 to 20".
namespace teloOptionChecks {

// Every value a finite number (no nan or inf).
CLI::Validator finite();
// Every value a whole number in decimal from low to high.
CLI::Validator wholeNumber(unsigned long long low, unsigned long long high);
// Every value a finite number from low to high; above low, not at it, when
// aboveLow is true.
CLI::Validator number(double low, double high, bool aboveLow = false);
// Every value a finite number above low, with no upper limit.
CLI::Validator numberAbove(double low);

// Refuses, as CLI::ValidationError "--thresholds: Value 40,,50 has an empty
// element", a comma-separated value of a list option of command (one whose
// delimiter is ',') among arguments (the command's, its name left out) with
// an empty element: two commas in a row, or one at either end, which CLI11
// would drop without a word.
void refuseEmptyListElements(const CLI::App& command, const std::vector<std::string>& arguments);

}  // namespace teloOptionChecks

#endif
