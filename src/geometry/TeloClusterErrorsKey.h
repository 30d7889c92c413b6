#ifndef TELO_CLUSTER_ERRORS_KEY_H
#define TELO_CLUSTER_ERRORS_KEY_H

// Inside the library only: the cluster_errors key of a [[sensor]] table,
//
//   cluster_errors = [[0.0101, 0.0101], [0.0043, 0.0043], [0.006, 0.006]]
//
// the errors (x, y) in mm of a cluster's position in the sensor's local
// frame by its width: entry k for k + 1 columns (x) and k + 1 rows (y), the
// last for every wider cluster (TeloSensorDescription::clusterErrors).

#include <toml++/toml.h>

#include <cstddef>
#include <string>
#include <vector>

#include "TeloSensor.h"

namespace teloClusterErrorsKey {

constexpr const char* kKey = "cluster_errors";
// Widths an entry may describe, and the largest error (mm).
constexpr std::size_t kMaxEntries = 16;
constexpr double kMaxErrorMm = 10.0;

// What is wrong with errors as a sensor's cluster errors (none may be
// empty), or "" when nothing is: at most kMaxEntries entries, each finite,
// above zero and at most kMaxErrorMm in x and in y.
std::string problemOf(const std::vector<TeloPoint>& errors);
// Reads the key's value into errors; returns what is wrong with it (not an
// array of [x, y] number pairs, or a problemOf), or "" when nothing is.
std::string read(const toml::node& value, std::vector<TeloPoint>& errors);
// The key's line, "cluster_errors = [[x, y], ...]\n", with numbers written
// by number (which reads back bit for bit); "" for no errors.
std::string line(const std::vector<TeloPoint>& errors, std::string (*number)(double));
// Whether the key's value in a written table reads back as errors (no key
// for no errors).
bool readsBack(const toml::node* value, const std::vector<TeloPoint>& errors);

}  // namespace teloClusterErrorsKey

#endif
