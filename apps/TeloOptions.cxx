/*
 * Parses a command's arguments against options declared beforehand and converts their values on
 * request. Declarations fill myOptions, parse() stores the raw text in myValues, and the typed
 * getters read it through text(), which falls back on the default. Number and range errors
 * therefore appear when a value is fetched, not during parse(). Lists are split at commas by
 * pieces(), and conversion failures end in reject(), which throws.
 */
#include "TeloOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace {

// Column where help texts start: two spaces of indent plus a field of 24.
constexpr int kHelpColumn = 26;

std::string flagOf(const std::string& name) { return "--" + name; }

}  // namespace

TeloOptions::TeloOptions(std::string usage, std::string description)
    : myUsage(std::move(usage)), myDescription(std::move(description)), myPositionalMax(0) {}

// The map sorts by name, so myOrder separately keeps the order of declaration for the help.
void TeloOptions::add(const std::string& name, const std::string& valueName,
                      const std::string& defaultValue, const std::string& help) {
  myOrder.push_back(name);
  myOptions[name] = Option{valueName, defaultValue, help};
}

void TeloOptions::setPositional(const std::string& valueName, const std::string& help,
                                std::size_t max) {
  myPositionalName = valueName;
  myPositionalHelp = help;
  myPositionalMax = max;
}

void TeloOptions::addNotes(const std::string& notes) { myNotes += notes; }

bool TeloOptions::parse(const std::vector<std::string>& arguments, std::ostream& helpOut) {
  // Help is looked for first, so it is shown even beside invalid arguments, and even where --help
  // stands in the place of an option's value.
  for (const std::string& argument : arguments)
    if (argument == "--help" || argument == "-h") {
      printHelp(helpOut);
      return false;
    }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // rfind with position 0 tests only the start of the argument, which makes it a prefix check.
    if (argument.rfind("--", 0) != 0) {
      // A lone "-" passes as a positional argument, while "-5" is refused here. As a value, as in
      // "--x -5", it is accepted, because the value is consumed below without reaching this test.
      if (argument.size() > 1 && argument[0] == '-')
        throw std::invalid_argument("unknown option " + argument);
      if (myPositional.size() >= myPositionalMax)
        throw std::invalid_argument("unexpected argument \"" + argument + "\"");
      myPositional.push_back(argument);
      continue;
    }
    const std::size_t equals = argument.find('=');
    // For "--x=1" equals is 3 and the length 1, giving "x". Without an equals sign the length is
    // npos, which takes the rest.
    const std::string name = argument.substr(2, equals == std::string::npos ? equals : equals - 2);
    if (!myOptions.count(name)) throw std::invalid_argument("unknown option " + flagOf(name));
    if (equals != std::string::npos) {
      // Only the first equals sign splits, so "--x=a=b" stores "a=b".
      store(name, argument.substr(equals + 1));
    } else {
      if (i + 1 >= arguments.size())
        throw std::invalid_argument("option " + flagOf(name) + " needs a value (" +
                                    myOptions.at(name).valueName + ")");
      // Advancing i consumes the value, so the loop does not read it as an argument of its own.
      store(name, arguments[++i]);
    }
  }
  return true;
}

// A repeated option is an error instead of the last one winning.
void TeloOptions::store(const std::string& name, const std::string& value) {
  if (myValues.count(name)) throw std::invalid_argument("option " + flagOf(name) + " given twice");
  myValues[name] = value;
}

void TeloOptions::printHelp(std::ostream& s) const {
  s << "Usage: " << myUsage << "\n\n" << myDescription << "\n";
  if (!myPositionalName.empty())
    s << "\nArguments:\n  " << std::left << std::setw(kHelpColumn - 2) << myPositionalName
      << myPositionalHelp << "\n";
  s << "\nOptions:\n";
  for (const std::string& name : myOrder) {
    const Option& o = myOptions.at(name);
    const std::string flag = flagOf(name) + " " + o.valueName;
    s << "  " << std::left << std::setw(kHelpColumn - 2) << flag;
    // A flag of 24 characters or more fills its field, so its help moves to a new line indented to
    // the same column.
    if (flag.size() >= kHelpColumn - 2) s << "\n" << std::string(kHelpColumn, ' ');
    s << o.help;
    if (!o.defaultValue.empty()) s << " (default: " << o.defaultValue << ")";
    s << "\n";
  }
  s << "  " << std::left << std::setw(kHelpColumn - 2) << "--help, -h"
    << "show this help and exit\n";
  if (!myNotes.empty()) s << "\n" << myNotes;
}

bool TeloOptions::given(const std::string& name) const {
  // Called for its check alone: an undeclared name throws instead of returning false.
  option(name);
  return myValues.count(name) > 0;
}

// A given value wins even when empty: "--x=" returns an empty string, not the default.
std::string TeloOptions::text(const std::string& name) const {
  const Option& o = option(name);
  const auto value = myValues.find(name);
  if (value != myValues.end()) return value->second;
  if (o.defaultValue.empty())
    throw std::invalid_argument("option " + flagOf(name) + " " + o.valueName + " is required");
  return o.defaultValue;
}

unsigned long TeloOptions::whole(const std::string& name, unsigned long min,
                                 unsigned long max) const {
  const std::string expected =
      "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  const std::vector<unsigned long> values = parseWholes(name, min, max, expected);
  // The list parser accepts "3,4", so a single value has to be enforced here.
  if (values.size() != 1) reject(name, text(name), expected);
  return values.front();
}

double TeloOptions::number(const std::string& name, double min, double max) const {
  const std::vector<double> values = numbers(name, 1);
  // Both limits are allowed. NaN cannot arrive here, since numbers() refuses it.
  if (values.front() < min || values.front() > max) {
    std::ostringstream range;
    range << "a number from " << min << " to " << max;
    reject(name, text(name), range.str());
  }
  return values.front();
}

std::vector<double> TeloOptions::numbers(const std::string& name, std::size_t count) const {
  std::vector<double> values;
  for (const std::string& piece : pieces(name)) {
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old ERANGE would reject a good
    // value.
    errno = 0;
    const double value = std::strtod(piece.c_str(), &end);
    if (piece.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
      reject(name, text(name), count == 1 ? "a number" : "comma-separated numbers");
    values.push_back(value);
  }
  // A count of 0 accepts a list of any length.
  if (count > 0 && values.size() != count)
    reject(name, text(name),
           count == 1 ? "one number" : std::to_string(count) + " comma-separated numbers");
  return values;
}

std::vector<unsigned long> TeloOptions::wholes(const std::string& name, unsigned long min,
                                               unsigned long max) const {
  return parseWholes(
      name, min, max,
      "comma-separated whole numbers from " + std::to_string(min) + " to " + std::to_string(max));
}

std::vector<unsigned long> TeloOptions::parseWholes(const std::string& name, unsigned long min,
                                                    unsigned long max,
                                                    const std::string& expected) const {
  std::vector<unsigned long> values;
  for (const std::string& piece : pieces(name)) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(piece.c_str(), &end, 10);
    // strtoul would accept "-1" and wrap it to the largest unsigned long, hence the test of the
    // sign. Text such as "1e3" fails because conversion stops at the e.
    if (piece.empty() || piece[0] == '-' || piece[0] == '+' || *end != '\0' || errno == ERANGE ||
        value < min || value > max)
      reject(name, text(name), expected);
    values.push_back(value);
  }
  return values;
}

const std::vector<std::string>& TeloOptions::positional() const { return myPositional; }

// A logic_error marks a mistake in the calling program, as opposed to the invalid_argument thrown
// for user input.
const TeloOptions::Option& TeloOptions::option(const std::string& name) const {
  const auto o = myOptions.find(name);
  if (o == myOptions.end()) throw std::logic_error("undeclared option " + flagOf(name));
  return o->second;
}

// The result has at least one piece, which lets number() use front() with a count of 1. Empty
// pieces are kept: "1,,2" gives "1", "" and "2", and the numeric parsers refuse the middle one.
std::vector<std::string> TeloOptions::pieces(const std::string& name) const {
  const std::string value = text(name);
  std::vector<std::string> result;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    // At the last piece comma is npos, and the resulting huge length is cut at the end of the
    // string.
    result.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return result;
}

// Quotes the option's full text, so for a list the message shows all of it and not just the bad
// piece.
void TeloOptions::reject(const std::string& name, const std::string& value,
                         const std::string& expected) const {
  throw std::invalid_argument("option " + flagOf(name) + ": expected " + expected + ", got \"" +
                              value + "\"");
}
