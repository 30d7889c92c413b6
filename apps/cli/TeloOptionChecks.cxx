/*
 * Builds the validators that commands attach to their CLI11 options, and a separate check for list
 * values. Each factory returns a CLI::Validator whose function gives an empty string to accept a
 * value, or the text of the refusal. The limits are copied into the function, since it runs at
 * parse time, long after the factory has returned. The list check works on the raw arguments
 * instead and has to run before the parse, as CLI11 drops empty elements while splitting.
 */
#include "cli/TeloOptionChecks.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace teloOptionChecks {

namespace {

// The shortest text that reads back as the value: 1e-06, 1000, 0.999.
std::string shown(double value) {
  char buffer[64];
  // to_chars writes no terminating zero, so the string is built from the range up to result.ptr.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// "Value X" for the refusal, an empty value named as such.
std::string valueText(const std::string& value) {
  return value.empty() ? "An empty value" : "Value " + value;
}

// The value as a finite number, or false.
bool finiteNumber(const std::string& value, double& number) {
  char* end = nullptr;
  number = std::strtod(value.c_str(), &end);
  // strtod leaves end at the terminator for an empty text too, hence the test for empty. "2.5x"
  // stops at the x, and "1e999" overflows to infinity, which isfinite refuses.
  return !value.empty() && *end == '\0' && std::isfinite(number);
}

}  // namespace

CLI::Validator finite() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        double number = 0;
        if (!finiteNumber(value, number)) return valueText(value) + " is not a finite number";
        return std::string();
      },
      "FINITE");
}

CLI::Validator wholeNumber(unsigned long long low, unsigned long long high) {
  const std::string allowed =
      "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [low, high, allowed](std::string& value) -> std::string {
        const char* first = value.c_str();
        const char* last = first + value.size();
        // from_chars takes no plus sign, so a single one is skipped here: "+5" reads as 5, "++5"
        // is refused.
        if (first != last && *first == '+') ++first;
        unsigned long long number = 0;
        const auto result = std::from_chars(first, last, number);
        // The whole text must be used up: "2.5" stops at the point and is refused. "-1" fails as
        // the type is unsigned, and a number too large for it sets result.ec.
        const bool whole = first != last && result.ec == std::errc() && result.ptr == last;
        if (!whole || number < low || number > high) return valueText(value) + " is not " + allowed;
        return std::string();
      },
      allowed);
}

CLI::Validator number(double low, double high, bool aboveLow) {
  const std::string allowed = aboveLow
                                  ? "a number above " + shown(low) + " and at most " + shown(high)
                                  : "a number from " + shown(low) + " to " + shown(high);
  return CLI::Validator(
      [low, high, aboveLow, allowed](std::string& value) -> std::string {
        double number = 0;
        // With limits 0 and 0.999, both ends pass; with aboveLow the 0 is refused and 0.999 still
        // passes.
        const bool inside = finiteNumber(value, number) &&
                            (aboveLow ? number > low : number >= low) && number <= high;
        if (!inside) return valueText(value) + " is not " + allowed;
        return std::string();
      },
      allowed);
}

CLI::Validator numberAbove(double low) {
  const std::string allowed = "a number above " + shown(low);
  return CLI::Validator(
      [low, allowed](std::string& value) -> std::string {
        double number = 0;
        if (!finiteNumber(value, number) || !(number > low))
          return valueText(value) + " is not " + allowed;
        return std::string();
      },
      allowed);
}

namespace {

// Whether a comma-separated value (in brackets or not) has an empty element.
bool hasEmptyElement(std::string value) {
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']')
    value = value.substr(1, value.size() - 2);
  // Also keeps front() and back() below off an empty text, as "[]" leaves one once its brackets
  // are gone.
  if (value.find(',') == std::string::npos) return false;
  return value.front() == ',' || value.back() == ',' || value.find(",,") != std::string::npos;
}

}  // namespace

void refuseEmptyListElements(const CLI::App& command, const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") return;  // the rest is positional
    if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) continue;
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const CLI::Option* option = command.get_option_no_throw(name);
    // An unknown name is left for the parse to report; options without the comma delimiter have no
    // list to check.
    if (!option || option->get_delimiter() != ',') continue;
    std::vector<std::string> values;
    if (equals != std::string::npos) {
      values.push_back(argument.substr(equals + 1));
    } else {
      // The values that follow, up to the next option or as many as it takes.
      const int most = option->get_items_expected_max();
      for (std::size_t j = i + 1; j < arguments.size() && static_cast<int>(values.size()) < most;
           ++j) {
        // A minus before a digit or a point starts a negative number, so "-5" and "-.5" are values
        // while "-h" or "--out" ends the list. A lone "-" counts as a value.
        if (!arguments[j].empty() && arguments[j].front() == '-' && arguments[j].size() > 1 &&
            !std::isdigit(static_cast<unsigned char>(arguments[j][1])) && arguments[j][1] != '.')
          break;
        values.push_back(arguments[j]);
      }
    }
    for (const std::string& value : values)
      if (hasEmptyElement(value))
        throw CLI::ValidationError(option->get_name(), "Value " + value + " has an empty element");
  }
}

}  // namespace teloOptionChecks
