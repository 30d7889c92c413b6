/*
 * Collects a command's warnings in the order they come, or turns the first into an exception when
 * strict. Commands call warn as they go and print at the end; print, all and json read the same
 * list.
 */
#include "support/TeloWarnings.h"

#include <iostream>

TeloWarningError::TeloWarningError(const TeloWarning& warning)
    : std::runtime_error(warning.text + " (warning " + warning.code +
                         ", an error with --strict); nothing was written"),
      myCode(warning.code) {}

const std::string& TeloWarningError::code() const { return myCode; }

// Only the address of err is kept, so the stream must outlive this object.
TeloWarnings::TeloWarnings(std::string command, bool strict, std::ostream& err)
    : myCommand(std::move(command)), myStrict(strict), myErr(&err) {}

TeloWarnings::TeloWarnings(std::string command, bool strict)
    : TeloWarnings(std::move(command), strict, std::cerr) {}

void TeloWarnings::warn(const std::string& code, const std::string& text) {
  const TeloWarning warning{code, text};
  if (myStrict) throw TeloWarningError(warning);
  myWarnings.push_back(warning);
}

void TeloWarnings::print() const {
  if (myWarnings.empty()) return;
  std::cout.flush();  // the report comes before the warnings on a terminal
  for (const TeloWarning& w : myWarnings) *myErr << myCommand << ": warning: " << w.text << "\n";
  myErr->flush();
}

const std::vector<TeloWarning>& TeloWarnings::all() const { return myWarnings; }

nlohmann::ordered_json TeloWarnings::json() const {
  // Made an array explicitly, so that no warnings give [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Each inner pair starts with a string, so the braces build an object, not a nested array.
  for (const TeloWarning& w : myWarnings) list.push_back({{"code", w.code}, {"text", w.text}});
  return list;
}

bool TeloWarnings::strict() const { return myStrict; }

const char* TeloWarnings::strictHelp() {
  return "treat every warning (results that look wrong although nothing failed) as an error: "
         "exit code 2, nothing written";
}
