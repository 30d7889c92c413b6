#ifndef TELO_TO_STRING_H
#define TELO_TO_STRING_H

#include <sstream>
#include <string>
#include <utility>

// Text of a value as its stream-output operator writes it on a fresh stream
// (decimal integers, six significant digits for floating-point values).
template <typename T>
std::string toString(const T& aT) {
  std::ostringstream out(std::ios_base::out);
  out << aT;
  return out.str();
}

// Text of a coordinate pair in the form "(first, second)".
template <typename T>
std::string toString(const std::pair<T, T>& aT) {
  std::ostringstream out(std::ios_base::out);
  out << "(" << aT.first << ", " << aT.second << ")";
  return out.str();
}

#endif
