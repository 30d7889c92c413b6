#ifndef TELO_OPERATORS_H
#define TELO_OPERATORS_H

#include <ostream>
#include <utility>

// Writes "(first, second)" with the stream's current formatting; no newline.
template <typename T>
std::ostream& operator<<(std::ostream& s, const std::pair<T, T>& aT) {
  s << "(" << aT.first << ", " << aT.second << ")";
  return s;
}

// Component-wise sum of two coordinate pairs.
template <typename T>
std::pair<T, T> operator+(const std::pair<T, T>& one, const std::pair<T, T>& two) {
  return std::pair<T, T>(one.first + two.first, one.second + two.second);
}

// Component-wise difference one - two of two coordinate pairs.
template <typename T>
std::pair<T, T> operator-(const std::pair<T, T>& one, const std::pair<T, T>& two) {
  return std::pair<T, T>(one.first - two.first, one.second - two.second);
}

#endif
