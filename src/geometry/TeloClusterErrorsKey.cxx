/*
 * Reads, checks and writes a sensor's list of errors per cluster width as one TOML key. The reader
 * turns the array into pairs and hands them to problemOf, which judges their count and range. The
 * round-trip test runs the same reader on a written value and compares exactly. Failures are
 * returned as text, "" meaning success.
 */
#include "geometry/TeloClusterErrorsKey.h"

#include <cmath>
#include <cstdio>

namespace teloClusterErrorsKey {

namespace {

// %g gives at most 13 characters, as in -1.23457e-308, so the buffer suffices.
std::string shown(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

std::string problemOf(const std::vector<TeloPoint>& errors) {
  if (errors.empty()) return "must name the error of one width at least";
  if (errors.size() > kMaxEntries)
    return "names " + std::to_string(errors.size()) + " widths, more than " +
           std::to_string(kMaxEntries);
  // Entries are counted from 1 in the text: k = 0 is reported as entry 1.
  for (std::size_t k = 0; k < errors.size(); ++k)
    for (double e : {errors[k].first, errors[k].second})
      if (!(std::isfinite(e) && e > 0.0 && e <= kMaxErrorMm))
        return "entry " + std::to_string(k + 1) + " holds " + shown(e) +
               ": errors lie above 0 and at most " + shown(kMaxErrorMm) + " mm";
  return "";
}

std::string read(const toml::node& value, std::vector<TeloPoint>& errors) {
  const toml::array* entries = value.as_array();
  if (!entries) return "must be an array of [x, y] errors in mm";
  // Collected apart, so that a refused value leaves the caller's errors untouched.
  std::vector<TeloPoint> found;
  for (std::size_t k = 0; k < entries->size(); ++k) {
    const toml::array* pair = (*entries)[k].as_array();
    const auto number = [&](std::size_t i, double& out) {
      if (!pair || pair->size() != 2) return false;
      const toml::node& n = (*pair)[i];
      // Integers count as numbers too: [1, 2] reads as (1.0, 2.0).
      if (const auto* f = n.as_floating_point())
        out = f->get();
      else if (const auto* w = n.as_integer())
        out = static_cast<double>(w->get());
      else
        return false;
      return true;
    };
    TeloPoint e;
    if (!number(0, e.first) || !number(1, e.second))
      return "entry " + std::to_string(k + 1) + " is not an [x, y] pair of numbers";
    found.push_back(e);
  }
  const std::string problem = problemOf(found);
  if (problem.empty()) errors = found;
  return problem;
}

std::string line(const std::vector<TeloPoint>& errors, std::string (*number)(double)) {
  if (errors.empty()) return "";
  std::string text = std::string(kKey) + " = [";
  for (std::size_t k = 0; k < errors.size(); ++k)
    text += (k ? ", [" : "[") + number(errors[k].first) + ", " + number(errors[k].second) + "]";
  return text + "]\n";
}

bool readsBack(const toml::node* value, const std::vector<TeloPoint>& errors) {
  if (!value) return errors.empty();
  std::vector<TeloPoint> read;
  // Qualified because the local vector hides the function of that name.
  return teloClusterErrorsKey::read(*value, read).empty() && read == errors;
}

}  // namespace teloClusterErrorsKey
