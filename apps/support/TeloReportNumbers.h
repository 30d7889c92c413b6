#ifndef TELO_APPS_REPORT_NUMBERS_H
#define TELO_APPS_REPORT_NUMBERS_H

#include <nlohmann/json.hpp>
#include <string>

// How the program's reports write numbers: as text in its tables, as
// numbers or null in its JSON files.
namespace teloReportNumbers {

// value in fixed notation with digits decimals, as a stream writes it
// ("nan" for a value that is not a number).
std::string fixed(double value, int digits);
// "0.9812" (four decimals), or "n/a" for a value that is not a number.
std::string fraction(double value);
// A value for JSON: null for a number that is not finite.
nlohmann::ordered_json jsonNumber(double value);

}  // namespace teloReportNumbers

#endif
