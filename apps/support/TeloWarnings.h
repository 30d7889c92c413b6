#ifndef TELO_APPS_WARNINGS_H
#define TELO_APPS_WARNINGS_H

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

// One warning: a short code that stays the same between versions
// ("few-tracks") and its text in plain words.
struct TeloWarning {
  std::string code;
  std::string text;
};

// A warning given under --strict, as an error.
class TeloWarningError : public std::runtime_error {
 public:
  TeloWarningError(const TeloWarning& warning);
  // The warning's code.
  const std::string& code() const;

 private:
  std::string myCode;
};

// What a command found that makes its results doubtful although nothing
// failed: each warning is recorded for the command's summary.json and, once
// the command has done its work, printed as one line on standard error,
// "telo COMMAND: warning: TEXT" (a command that fails after all prints its
// error alone). Under --strict a warning is an error instead: warn throws,
// so that a command that warns before it commits its outputs writes nothing.
class TeloWarnings {
 public:
  // The warnings of command (as "telo analyse"), printed on err; strict
  // turns each into an error.
  TeloWarnings(std::string command, bool strict, std::ostream& err);
  // The same, printed on standard error.
  TeloWarnings(std::string command, bool strict);

  // Records the warning code with its text; under strict, throws
  // TeloWarningError instead, recording nothing.
  void warn(const std::string& code, const std::string& text);
  // Prints every warning recorded, one line each, in the order given.
  void print() const;
  // The warnings recorded, in the order given.
  const std::vector<TeloWarning>& all() const;
  // The same as summary.json's "warnings": an array of {"code", "text"}.
  nlohmann::ordered_json json() const;
  // Whether warnings are errors.
  bool strict() const;

  // The help text of --strict.
  static const char* strictHelp();

 private:
  std::string myCommand;
  bool myStrict;
  std::ostream* myErr;
  std::vector<TeloWarning> myWarnings;
};

#endif
