#include "support/TeloPlainMessage.h"

#include <regex>

std::string teloPlainMessage(const std::string& message) {
  // A function's name with its class, optionally with its return type and
  // parameters, and the colon after it.
  static const std::regex kFunction(
      "(?:\\b[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*[*&]* )?"
      "\\bTelo[A-Za-z0-9_]*::~?[A-Za-z0-9_]+"
      "(?:\\([^()]*\\)(?: const)?)?: ");
  static const std::regex kOpenFailure("Couldn't open root file!\\s*");
  std::string plain = std::regex_replace(message, kFunction, "");
  plain = std::regex_replace(plain, kOpenFailure, "cannot be opened as a track file");
  while (!plain.empty() && (plain.back() == '\n' || plain.back() == ' ')) plain.pop_back();
  return plain;
}
