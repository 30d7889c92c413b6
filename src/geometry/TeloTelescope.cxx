/*
 * Turns a telescope description into checked objects and back into text. Reading goes from TOML
 * text through one reader function per kind of table into a Document, which is then checked as a
 * whole and handed to the TeloTelescope constructor; descriptions built in code meet the same
 * validate functions there. Writing composes the text, parses it again to compare it with its
 * source, and only then replaces the file. A telescope keeps its sensors and their type indices in
 * parallel vectors, from which it builds or updates TeloSensor objects and estimates track errors.
 * Changes such as added masks or misalignments give a new, rechecked telescope.
 */
#include "TeloTelescope.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "TeloException.h"
#include "TeloReplacingFile.h"
#include "TeloTextFile.h"
#include "geometry/TeloClusterErrorsKey.h"
#include "geometry/TeloPixelMatrix.h"
#include "support/TeloFileDescriptor.h"

namespace {

using teloPixelMatrix::kPi;

// Descriptions hold angles in degrees; the sensors and the trigonometric functions here are given
// radians.
double radians(double degrees) { return degrees * kPi / 180.0; }

const char* const kRoleTelescope = "telescope";
const char* const kRoleUnderTest = "under-test";

const char* roleName(TeloSensorRole role) {
  return role == TeloSensorRole::kUnderTest ? kRoleUnderTest : kRoleTelescope;
}

// Who says what is wrong: the description (and its file, when read from
// one), and within it a sensor or misalignment table.
class Place {
 public:
  // A Place is narrowed by copying: table, withId and withName return a changed copy, so one
  // file's Place can serve all its tables. The kind is kept as a bare pointer, so its text must
  // outlive the Place.
  explicit Place(std::string fileName) : myFileName(std::move(fileName)) {}

  // The table of a sensor (or a misalignment, when kind says so), by its
  // position (from 1) and its id once known.
  Place table(const char* kind, std::size_t position) const {
    Place p = *this;
    p.myKind = kind;
    p.myPosition = position;
    return p;
  }
  Place withId(unsigned int id) const {
    Place p = *this;
    p.myId = std::to_string(id);
    return p;
  }
  // A type's table, by its name once known.
  Place withName(const std::string& name) const {
    Place p = *this;
    p.myId = "\"" + name + "\"";
    return p;
  }

  // Builds the message from whatever parts are known, such as "telescope description 'a.toml',
  // sensor 3, key 'z': missing"; before the id is known it says "sensor table 2" instead. Callers
  // count on it never returning: several of them dereference a pointer or end without a return
  // right after the test that calls it.
  [[noreturn]] void fail(const std::string& key, const std::string& problem) const {
    std::string text = "telescope description";
    if (!myFileName.empty()) text += " '" + myFileName + "'";
    if (myKind) {
      text += std::string(", ") + myKind;
      text += myId.empty() ? " table " + std::to_string(myPosition) : " " + myId;
    }
    if (!key.empty()) text += ", key '" + key + "'";
    throw TeloException(text + ": " + problem);
  }

 private:
  std::string myFileName;
  const char* myKind = nullptr;
  std::size_t myPosition = 0;
  std::string myId;
};

// Six significant digits, enough for the round limits; offending values are printed by
// shownExactly instead.
std::string shown(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

void requireFinite(const Place& place, const std::string& key, double value) {
  if (!std::isfinite(value)) place.fail(key, "is not finite (" + shown(value) + ")");
}

// The bounds of a description's numbers: far beyond any telescope, near
// enough that a runaway value (a fit that diverged, a slip of the exponent)
// is refused rather than carried on.
const double kMaxZ = 1e5;        // mm
const double kMaxAngle = 360.0;  // degrees
const double kMaxShift = 1e3;    // mm
const double kMaxTilt = 85.0;    // degrees: a plane nearer the beam's direction is a grazing one
const double kMaxResolution = 10.0;  // mm

// The shortest text that reads back as the value.
std::string shownExactly(double value) {
  // All the digits needed are kept, so that a value just over a limit doesn't print as the limit
  // itself: 85.0000001 would read as 85 in six digits.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// A finite value within -limit..limit.
void requireWithin(const Place& place, const std::string& key, double value, double limit,
                   const char* unit) {
  // Finiteness must be tested first, since a NaN compares false with the limit and would pass. The
  // limit itself is allowed.
  requireFinite(place, key, value);
  if (std::fabs(value) > limit)
    place.fail(key, shownExactly(value) + " lies outside -" + shown(limit) + " to " + shown(limit) +
                        " " + unit);
}

// The largest description read: it is read whole.
const std::size_t kMaxDescriptionBytes = std::size_t(64) << 20;

// A telescope measures one sensor under test, or two side by side.
constexpr std::size_t kMaxSensorsUnderTest = 2;

// "2, 3 and 4": the ids of the sensors under test up to sensor table last.
std::string idsUnderTest(const std::vector<TeloSensorDescription>& sensors, std::size_t last) {
  // Sensor table last is included, so the sensor that breaks the rule is part of the list. The
  // separator depends on what follows: nothing before the first id, " and " before the last, a
  // comma before the others.
  std::vector<unsigned int> ids;
  for (std::size_t i = 0; i <= last; ++i)
    if (sensors[i].role == TeloSensorRole::kUnderTest) ids.push_back(sensors[i].id);
  std::string text;
  for (std::size_t k = 0; k < ids.size(); ++k)
    text += (k == 0 ? "" : k + 1 == ids.size() ? " and " : ", ") + std::to_string(ids[k]);
  return text;
}

// The rules every description keeps, whether read or built in code.
void validate(const std::vector<TeloSensorDescription>& sensors, const Place& place,
              std::size_t& underTest) {
  // Stops at the first broken rule, in table order. On return underTest is the index of the first
  // sensor under test, which the telescope keeps as its main one.
  if (sensors.empty()) place.fail("", "describes no sensor");
  std::map<unsigned int, std::size_t> seen;
  std::size_t underTestCount = 0;
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const TeloSensorDescription& d = sensors[i];
    const Place at = place.table("sensor", i + 1).withId(d.id);
    if (d.id == 0)
      at.fail("id", "ids start at 1 (0 stands for no sensor under test in the track file)");
    // emplace leaves an existing entry alone and returns it, so earlier points to the first table
    // with this id and the message can name both tables.
    const auto [earlier, fresh] = seen.emplace(d.id, i);
    if (!fresh)
      at.fail("id", "sensor id " + std::to_string(d.id) + " is described twice (sensor tables " +
                        std::to_string(earlier->second + 1) + " and " + std::to_string(i + 1) +
                        ")");
    requireWithin(at, "z", d.z, kMaxZ, "mm");
    requireWithin(at, "angle", d.angleDeg, kMaxAngle, "degrees");
    requireWithin(at, "tilt", d.tiltDeg.first, kMaxTilt, "degrees");
    requireWithin(at, "tilt", d.tiltDeg.second, kMaxTilt, "degrees");
    requireWithin(at, "shift", d.shift.first, kMaxShift, "mm");
    requireWithin(at, "shift", d.shift.second, kMaxShift, "mm");
    // Three steps, each with its own message: finite, above zero, not too large. requireWithin
    // alone would let a negative resolution through, as it only bounds the magnitude.
    requireFinite(at, "resolution", d.resolution.first);
    requireFinite(at, "resolution", d.resolution.second);
    if (!(d.resolution.first > 0.0 && d.resolution.second > 0.0))
      at.fail("resolution", "must be above zero in x and y");
    requireWithin(at, "resolution", d.resolution.first, kMaxResolution, "mm");
    requireWithin(at, "resolution", d.resolution.second, kMaxResolution, "mm");
    if (!d.clusterErrors.empty()) {
      const std::string problem = teloClusterErrorsKey::problemOf(d.clusterErrors);
      if (!problem.empty()) at.fail(teloClusterErrorsKey::kKey, problem);
    }
    // A role read from a file is one of the two by now; this catches another value cast to the
    // enum in code.
    if (d.role != TeloSensorRole::kTelescope && d.role != TeloSensorRole::kUnderTest)
      at.fail("role", "is neither \"telescope\" nor \"under-test\"");
    if (d.role == TeloSensorRole::kUnderTest) {
      // Fails at the third such sensor, before the count is raised, and names all three found so
      // far.
      if (underTestCount == kMaxSensorsUnderTest)
        at.fail("role",
                "sensors " + idsUnderTest(sensors, i) + " are under test; one or two sensors are");
      if (underTestCount == 0) underTest = i;
      ++underTestCount;
    }
  }
  if (underTestCount == 0)
    place.fail("role", "no sensor is under test (role = \"under-test\"); one or two sensors are");
}

// Checks the misalignments by themselves: finite, within the limits and one per sensor. Whether
// the sensor exists is left to telescopeOf and misalignedBy, which know the sensors.
void validate(const std::vector<TeloSensorMisalignment>& misalignments, const Place& place) {
  std::map<unsigned int, std::size_t> seen;
  for (std::size_t i = 0; i < misalignments.size(); ++i) {
    const TeloSensorMisalignment& m = misalignments[i];
    const Place at = place.table("misalignment", i + 1).withId(m.id);
    const auto [earlier, fresh] = seen.emplace(m.id, i);
    if (!fresh)
      at.fail("id",
              "sensor id " + std::to_string(m.id) + " is misaligned twice (misalignment tables " +
                  std::to_string(earlier->second + 1) + " and " + std::to_string(i + 1) + ")");
    requireWithin(at, "shift", m.shift.first, kMaxShift, "mm");
    requireWithin(at, "shift", m.shift.second, kMaxShift, "mm");
    requireWithin(at, "angle", m.angleDeg, kMaxAngle, "degrees");
    requireWithin(at, "tilt", m.tiltDeg.first, kMaxTilt, "degrees");
    requireWithin(at, "tilt", m.tiltDeg.second, kMaxTilt, "degrees");
    requireWithin(at, "z", m.z, kMaxZ, "mm");
  }
}

// The types, each by TeloSensorType's rules and each name once.
std::vector<TeloSensorType> validate(const std::vector<TeloSensorTypeDescription>& types,
                                     const Place& place) {
  // The result has one object per description, in the same order, which is what lets typeIndices
  // refer to types by position.
  std::vector<TeloSensorType> made;
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const TeloSensorTypeDescription& t = types[i];
    Place at = place.table("type", i + 1);
    // A type without a name is reported by its table's position, any other by its name.
    if (!t.name.empty()) at = at.withName(t.name);
    // Asking for the problem first gives an error that names the file and table; the constructor's
    // own exception knows neither.
    const std::pair<std::string, std::string> problem = TeloSensorType::problemOf(t);
    if (!problem.first.empty()) at.fail(problem.first, problem.second);
    const auto [earlier, fresh] = seen.emplace(t.name, i);
    if (!fresh)
      at.fail("name", "type \"" + t.name + "\" is described twice (type tables " +
                          std::to_string(earlier->second + 1) + " and " + std::to_string(i + 1) +
                          ")");
    made.emplace_back(t);
  }
  return made;
}

// True when a sensor's type name stands for the built-in type.
bool namesBuiltIn(const std::string& type) {
  // Both spellings of the built-in type count the same, so documentText writes no type key for
  // either.
  return type.empty() || type == TeloSensorType::kBuiltInName;
}

// Per sensor, the index of its type: 0 for the built-in type, i + 1 for
// types[i]; fails for a name that no type has.
std::vector<std::size_t> typeIndices(const std::vector<TeloSensorDescription>& sensors,
                                     const std::vector<TeloSensorType>& types, const Place& place) {
  // The result runs parallel to sensors. Its values are shifted by one to leave 0 for the built-in
  // type, so users must subtract 1 before indexing types. Being indices, they stay right when the
  // types are copied or moved along with a telescope, where pointers into the vector could go
  // stale.
  std::map<std::string, std::size_t> byName;
  std::string names;
  for (std::size_t i = 0; i < types.size(); ++i) {
    byName.emplace(types[i].name(), i + 1);
    names += (i ? ", \"" : "\"") + types[i].name() + "\"";
  }
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const TeloSensorDescription& d = sensors[i];
    if (namesBuiltIn(d.type)) {
      indices.push_back(0);
      continue;
    }
    const auto found = byName.find(d.type);
    if (found == byName.end())
      place.table("sensor", i + 1)
          .withId(d.id)
          .fail("type", "type \"" + d.type + "\" is not described (" +
                            (names.empty() ? std::string("no [[type]] table describes one")
                                           : "the described types are " + names) +
                            "; the built-in type is named by no type at all)");
    indices.push_back(found->second);
  }
  return indices;
}

std::string pixelText(int column, int row) {
  return "[" + std::to_string(column) + ", " + std::to_string(row) + "]";
}

// Masks name described sensors and pixels, columns and rows of each one's
// matrix, and leave every sensor a pixel.
void validate(const std::vector<TeloPixelMask>& masks,
              const std::vector<TeloSensorDescription>& sensors,
              const std::vector<const TeloSensorType*>& sensorTypes, const Place& place) {
  // Pixels hidden so far for each sensor id, gathered over all masks, because several masks may
  // name the same sensor. Two masks of one column each are fine one by one but together hide all
  // of a two-column sensor; the second of them is then the one reported.
  std::map<unsigned int, std::vector<unsigned char>> hidden;
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const TeloPixelMask& mask = masks[i];
    const Place at = place.table("mask", i + 1);
    const TeloSensorType* type = nullptr;
    // The search ends at the first match, as type is then no longer null. sensorTypes must run
    // parallel to sensors.
    for (std::size_t k = 0; k < sensors.size() && !type; ++k)
      if (sensors[k].id == mask.sensorId) type = sensorTypes[k];
    if (!type)
      at.fail("sensor", "sensor id " + std::to_string(mask.sensorId) + " is not described");
    const teloPixelMatrix::TeloPixelMatrix& m = type->layout();
    // Indices outside the matrix are refused here, because maskedPixels passes over them silently.
    for (const TeloPixelHit& p : mask.pixels)
      if (!teloPixelMatrix::isPixelInRange(p, m))
        at.fail("pixels",
                "pixel " + pixelText(p.first, p.second) + teloPixelMatrix::outsideMatrixText(m));
    for (int c : mask.columns)
      if (c < 0 || c >= m.columns)
        at.fail("columns",
                "column " + std::to_string(c) + " is outside 0-" + std::to_string(m.columns - 1));
    for (int r : mask.rows)
      if (r < 0 || r >= m.rows)
        at.fail("rows", "row " + std::to_string(r) + " is outside 0-" + std::to_string(m.rows - 1));
    std::vector<unsigned char>& flags = hidden[mask.sensorId];
    // Zeroes the flags at a sensor's first mask and changes nothing at later ones, since the size
    // for a sensor stays the same.
    flags.resize(static_cast<std::size_t>(m.columns * m.rows), 0);
    // The flag index is column * rows + row, the layout maskedPixels uses too.
    for (const TeloPixelHit& p : maskedPixels(mask, *type))
      flags[static_cast<std::size_t>(p.first) * m.rows + p.second] = 1;
    if (std::find(flags.begin(), flags.end(), 0) == flags.end())
      at.fail("", "the masks of sensor " + std::to_string(mask.sensorId) +
                      " hide every one of its pixels");
  }
}

// ---- Reading ----

std::string typeName(const toml::node& node) {
  // Words a node's type for messages of the form "expected a number, found a string".
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

// The keys of one table, read once each; afterwards every key not read is
// unknown.
class TableReader {
 public:
  // The table is held by reference and must outlive the reader. The Place is the reader's own
  // copy, which identify and name narrow once the table's id or name has been read.
  TableReader(const toml::table& table, Place place, std::vector<const char*> keys)
      : myTable(table), myPlace(std::move(place)), myKeys(std::move(keys)) {}

  // Fails for the first key of the table that is not one of the keys.
  void rejectUnknownKeys() const {
    // Compares with the list given to the constructor, not with the keys looked up so far, so it
    // may run before the values are read. A key added to a read function must be added to its list
    // too, or files that use it are refused.
    for (const auto& entry : myTable) {
      const std::string key(entry.first.str());
      bool known = false;
      for (const char* k : myKeys) known = known || key == k;
      if (!known) {
        std::string list;
        for (const char* k : myKeys) list += std::string(list.empty() ? "" : ", ") + k;
        myPlace.fail(key, "unknown key (the keys are " + list + ")");
      }
    }
  }

  // Called as soon as the id is read, so that later failures name the sensor rather than the
  // position of its table.
  void identify(unsigned int id) { myPlace = myPlace.withId(id); }
  const Place& place() const { return myPlace; }

  const toml::node* find(const char* key) const { return myTable.get(key); }

  const toml::node& require(const char* key) const {
    const toml::node* node = find(key);
    if (!node) myPlace.fail(key, "missing");
    return *node;
  }

  // Whole numbers are taken as well, so "z = 5" works like "z = 5.0". TOML can spell inf and nan
  // as floats, so a float is checked for being finite; an integer needs no such check.
  double number(const char* key, const toml::node& node) const {
    if (const auto* f = node.as_floating_point()) {
      requireFinite(myPlace, key, f->get());
      return f->get();
    }
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    myPlace.fail(key, "expected a number, found " + typeName(node));
  }

  // The fallback is returned as it is, without any check.
  double number(const char* key, double fallback) const {
    const toml::node* node = find(key);
    return node ? number(key, *node) : fallback;
  }

  double requiredNumber(const char* key) const { return number(key, require(key)); }

  unsigned int id() const {
    const toml::node& node = require("id");
    const auto* i = node.as_integer();
    if (!i) myPlace.fail("id", "expected a whole number, found " + typeName(node));
    // The range is checked on the 64-bit value, before the cast could wrap: with a 32-bit unsigned
    // int, 4294967297 would otherwise become id 1.
    if (i->get() < 0 || i->get() > static_cast<std::int64_t>(UINT_MAX))
      myPlace.fail(
          "id", "must lie in 1-" + std::to_string(UINT_MAX) + ", not " + std::to_string(i->get()));
    return static_cast<unsigned int>(i->get());
  }

  // A whole number in [low, high] under key.
  std::int64_t wholeNumber(const char* key, const toml::node& node, std::int64_t low,
                           std::int64_t high) const {
    // Floats are refused even when whole: 3.0 is not accepted for a column. Callers pass bounds
    // that fit the type they cast the result to.
    const auto* i = node.as_integer();
    if (!i) myPlace.fail(key, "expected a whole number, found " + typeName(node));
    if (i->get() < low || i->get() > high)
      myPlace.fail(key, "must lie in " + std::to_string(low) + "-" + std::to_string(high) +
                            ", not " + std::to_string(i->get()));
    return i->get();
  }

  // An array of whole numbers (pixel indices; values beyond an int are
  // refused here, the matrix's range by the mask's check).
  std::vector<int> indices(const char* key) const {
    // A missing key and an empty array both give an empty list.
    std::vector<int> values;
    const toml::node* node = find(key);
    if (!node) return values;
    const auto* array = node->as_array();
    if (!array) myPlace.fail(key, "expected an array of whole numbers, found " + typeName(*node));
    for (const toml::node& item : *array)
      values.push_back(static_cast<int>(wholeNumber(key, item, INT_MIN, INT_MAX)));
    return values;
  }

  // An array of [column, row] pairs.
  std::vector<TeloPixelHit> pixels(const char* key) const {
    std::vector<TeloPixelHit> values;
    const toml::node* node = find(key);
    if (!node) return values;
    const auto* array = node->as_array();
    if (!array)
      myPlace.fail(key, "expected an array of [column, row] pairs, found " + typeName(*node));
    for (const toml::node& item : *array) {
      const auto* pair = item.as_array();
      // Each item must itself be an array of two, so a single pixel is written [[3, 4]]; a flat
      // [3, 4] fails at its first number.
      if (!pair || pair->size() != 2)
        myPlace.fail(key,
                     "expected [column, row] pairs, found " +
                         (pair ? "an array of " + std::to_string(pair->size()) : typeName(item)));
      values.emplace_back(static_cast<int>(wholeNumber(key, (*pair)[0], INT_MIN, INT_MAX)),
                          static_cast<int>(wholeNumber(key, (*pair)[1], INT_MIN, INT_MAX)));
    }
    return values;
  }

  // An array of two numbers (x, y).
  TeloPoint pair(const char* key, TeloPoint fallback) const {
    const toml::node* node = find(key);
    // The fallback skips the checks that given numbers pass, so it may be a NaN, while a pair from
    // the file never holds one. readSensor relies on this to tell a left-out resolution from a
    // given one.
    if (!node) return fallback;
    const auto* array = node->as_array();
    if (!array || array->size() != 2)
      myPlace.fail(key,
                   "expected an array of two numbers [x, y], found " +
                       (array ? "an array of " + std::to_string(array->size()) : typeName(*node)));
    return TeloPoint(number(key, (*array)[0]), number(key, (*array)[1]));
  }

  // A string under key; fallback when it is left out, or "missing" when
  // there is no fallback.
  std::string text(const char* key, const char* fallback) const {
    const toml::node* node = find(key);
    if (!node) {
      // With a null fallback, require throws for the missing key, so the return below never builds
      // a string from a null pointer.
      if (!fallback) require(key);
      return fallback;
    }
    const auto* text = node->as_string();
    if (!text) myPlace.fail(key, "expected a string, found " + typeName(*node));
    return text->get();
  }

  void name(const std::string& name) { myPlace = myPlace.withName(name); }

  TeloSensorRole role() const {
    const toml::node* node = find("role");
    // A sensor without a role is a telescope plane; only sensors under test have to say so.
    if (!node) return TeloSensorRole::kTelescope;
    const auto* text = node->as_string();
    if (!text) myPlace.fail("role", "expected a string, found " + typeName(*node));
    if (text->get() == kRoleTelescope) return TeloSensorRole::kTelescope;
    if (text->get() == kRoleUnderTest) return TeloSensorRole::kUnderTest;
    myPlace.fail("role", "is \"" + text->get() + "\", not \"telescope\" or \"under-test\"");
  }

 private:
  const toml::table& myTable;
  Place myPlace;
  std::vector<const char*> myKeys;
};

// The tables of one top-level array of tables, each read by readOne.
template <typename Item, typename ReadOne>
std::vector<Item> readTables(const toml::table& document, const char* kind, const Place& place,
                             ReadOne readOne) {
  // Keeps the order of the file, and a missing array simply gives no items. readOne gets the place
  // of its own table, counted from 1, for its error messages.
  std::vector<Item> items;
  const toml::node* node = document.get(kind);
  if (!node) return items;
  const auto* array = node->as_array();
  if (!array)
    place.fail(kind, std::string("expected tables [[") + kind + "]], found " + typeName(*node));
  for (std::size_t i = 0; i < array->size(); ++i) {
    const auto* table = (*array)[i].as_table();
    if (!table)
      place.fail(kind, std::string("expected tables [[") + kind + "]], found " +
                           typeName((*array)[i]) + " in the array");
    items.push_back(readOne(*table, place.table(kind, i + 1)));
  }
  return items;
}

// A sensor table; a resolution left out is NaN until the sensor's type is
// known.
TeloSensorDescription readSensor(const toml::table& table, const Place& place) {
  // The id comes first so that everything after it can be reported by sensor. Unknown keys are
  // refused before the values are read, so that a misspelt "z" is reported as unknown rather than
  // as missing.
  TableReader r(table, place,
                {"id", "z", "angle", "shift", "role", "resolution", "type", "tilt",
                 teloClusterErrorsKey::kKey});
  TeloSensorDescription d;
  d.id = r.id();
  r.identify(d.id);
  r.rejectUnknownKeys();
  d.z = r.requiredNumber("z");
  d.angleDeg = r.number("angle", 0.0);
  d.shift = r.pair("shift", TeloPoint(0.0, 0.0));
  d.role = r.role();
  // Two NaN values mark a resolution left out. They can't come from the file, whose numbers must
  // be finite, and parseDocument replaces them once all types are read.
  const double unknown = std::numeric_limits<double>::quiet_NaN();
  d.resolution = r.pair("resolution", TeloPoint(unknown, unknown));
  // Only a given resolution is tested, as the NaN marks would fail the comparison too. A zero or
  // negative one is thus refused with the place of its table.
  if (r.find("resolution") && !(d.resolution.first > 0.0 && d.resolution.second > 0.0))
    r.place().fail("resolution", "must be above zero in x and y");
  d.type = r.text("type", "");
  // An empty string would read the same as a left-out key, so the key's presence is asked for
  // separately.
  if (r.find("type") && d.type.empty())
    r.place().fail("type", "is empty; a sensor of the built-in type names no type");
  d.tiltDeg = r.pair("tilt", TeloPoint(0.0, 0.0));
  if (const toml::node* errors = table.get(teloClusterErrorsKey::kKey)) {
    const std::string problem = teloClusterErrorsKey::read(*errors, d.clusterErrors);
    if (!problem.empty()) r.place().fail(teloClusterErrorsKey::kKey, problem);
  }
  return d;
}

TeloSensorMisalignment readMisalignment(const toml::table& table, const Place& place) {
  TableReader r(table, place, {"id", "shift", "angle", "tilt", "z"});
  TeloSensorMisalignment m;
  m.id = r.id();
  r.identify(m.id);
  r.rejectUnknownKeys();
  // Keys left out are zero, which means no displacement of that kind, so a table with nothing but
  // an id is accepted and moves nothing.
  m.shift = r.pair("shift", TeloPoint(0.0, 0.0));
  m.angleDeg = r.number("angle", 0.0);
  m.tiltDeg = r.pair("tilt", TeloPoint(0.0, 0.0));
  m.z = r.number("z", 0.0);
  return m;
}

// A type table; what breaks TeloSensorType's rules is refused once the
// table is read whole.
TeloSensorTypeDescription readType(const toml::table& table, const Place& place) {
  TableReader r(table, place,
                {"name", "columns", "rows", "pitch", "thickness", "regions", "gap", "band",
                 "sampler-column", "group-columns"});
  TeloSensorTypeDescription t;
  t.name = r.text("name", nullptr);
  // An empty name is left to problemOf, and the table is still known by its position then.
  if (!t.name.empty()) r.name(t.name);
  r.rejectUnknownKeys();
  // Reads an optional or required int. The values used for "left out" (-1 and 0) are the ones
  // TeloSensorType resolves into defaults later.
  const auto count = [&r](const char* key, std::int64_t fallback, bool required) {
    const toml::node* node = r.find(key);
    if (!node && required) r.require(key);
    return node ? static_cast<int>(r.wholeNumber(key, *node, INT_MIN, INT_MAX)) : fallback;
  };
  t.columns = static_cast<int>(count("columns", 0, true));
  t.rows = static_cast<int>(count("rows", 0, true));
  // pair would quietly return its fallback for a missing key, so the pitch is demanded first.
  r.require("pitch");
  t.pitchMm = r.pair("pitch", TeloPoint(0.0, 0.0));
  t.thicknessMm = r.requiredNumber("thickness");
  t.regions = static_cast<int>(count("regions", 1, false));
  t.regionGapMm = r.number("gap", 0.0);
  t.bandMm = r.number("band", 0.0);
  t.firstSamplerColumn = static_cast<int>(count("sampler-column", -1, false));
  t.columnsPerGroup = static_cast<int>(count("group-columns", 0, false));
  // The defaults' stand-ins (-1, 0) given in the file are refused, not
  // taken for the defaults.
  if (t.firstSamplerColumn == -1 && r.find("sampler-column"))
    r.place().fail("sampler-column", "must lie in 0-" + std::to_string(t.columns) + ", not -1");
  if (t.columnsPerGroup == 0 && r.find("group-columns"))
    r.place().fail("group-columns", "must be a whole number of columns above 0, not 0");
  const std::pair<std::string, std::string> problem = TeloSensorType::problemOf(t);
  if (!problem.first.empty()) r.place().fail(problem.first, problem.second);
  // Goes through the type object to get the description with its defaults filled in: 80 columns
  // without a sampler-column come back with 40. A description written later therefore states these
  // values outright.
  return TeloSensorType(t).description();
}

TeloPixelMask readMask(const toml::table& table, const Place& place) {
  // The sensor is only a number at this point. Whether it is described, and whether the indices
  // fit its matrix, is checked by validate once sensors and types are known.
  TableReader r(table, place, {"sensor", "pixels", "columns", "rows"});
  r.rejectUnknownKeys();
  TeloPixelMask m;
  m.sensorId = static_cast<unsigned int>(r.wholeNumber("sensor", r.require("sensor"), 1, UINT_MAX));
  m.pixels = r.pixels("pixels");
  m.columns = r.indices("columns");
  m.rows = r.indices("rows");
  return m;
}

// A parsed file: its types, sensors, misalignments and masks, each checked
// on its own.
struct Document {
  std::vector<TeloSensorTypeDescription> types;
  std::vector<TeloSensorDescription> sensors;
  std::vector<TeloSensorMisalignment> misalignments;
  std::vector<TeloPixelMask> masks;
};

// The description in text, read from sourceName (a file, or where a text
// was kept), every table checked on its own.
Document parseDocument(const std::string& text, const std::string& sourceName) {
  // Checks that need several kinds of tables are left to telescopeOf. What happens here besides
  // reading is what readMisalignments needs too, as it uses the Document without going on to build
  // a telescope.
  const Place place(sourceName);
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    std::string where;
    // The parser's position counts from 1, so a line of 0 means it has none, and the message
    // leaves it out.
    if (begin.line > 0)
      where =
          " (line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) + ")";
    place.fail("", "cannot be read: " + std::string(e.description()) + where);
  }
  // Misspelt table names are caught here: readTables asks only for the names it knows and would
  // silently drop the sensors under [[sensors]].
  for (const auto& entry : root) {
    const std::string key(entry.first.str());
    if (key != "sensor" && key != "misalignment" && key != "mask" && key != "type")
      place.fail(key,
                 "unknown key (a description holds [[type]], [[sensor]], [[misalignment]] and "
                 "[[mask]] tables)");
  }
  Document d;
  d.types = readTables<TeloSensorTypeDescription>(root, "type", place, readType);
  d.sensors = readTables<TeloSensorDescription>(root, "sensor", place, readSensor);
  // A resolution left out is that of a binary pixel of the sensor's type.
  std::map<std::string, TeloPoint> pitches;
  // Of two types with one name the first one's pitch is kept; telescopeOf refuses such a pair
  // later.
  for (const TeloSensorTypeDescription& t : d.types) pitches.emplace(t.name, t.pitchMm);
  for (TeloSensorDescription& s : d.sensors) {
    if (!std::isnan(s.resolution.first)) continue;
    const double builtIn = TeloTelescope::defaultResolution();
    // The built-in value is set first and replaced when the sensor names a described type. A name
    // that no type has keeps it for now, and typeIndices then refuses the description. A pitch of
    // (0.1, 0.2) mm gives about (0.029, 0.058) mm.
    s.resolution = TeloPoint(builtIn, builtIn);
    const auto pitch = pitches.find(s.type);
    if (!namesBuiltIn(s.type) && pitch != pitches.end())
      s.resolution =
          TeloPoint(pitch->second.first / std::sqrt(12.0), pitch->second.second / std::sqrt(12.0));
  }
  d.misalignments =
      readTables<TeloSensorMisalignment>(root, "misalignment", place, readMisalignment);
  // Checked here rather than in telescopeOf, so that readMisalignments returns only lists with
  // finite, bounded values and one entry per sensor.
  validate(d.misalignments, place);
  d.masks = readTables<TeloPixelMask>(root, "mask", place, readMask);
  return d;
}

Document readDocument(const std::string& fileName) {
  std::string text;
  // The reader reports failure as text, and an empty problem means success. The size limit is
  // passed along because the file is held in memory whole.
  const std::string problem = teloReadTextFile(fileName, kMaxDescriptionBytes, text);
  if (!problem.empty()) Place(fileName).fail("", "the file " + problem);
  return parseDocument(text, fileName);
}

// What teloReadTextFile refuses of a file, refused of a text: more than
// the bytes of the largest description, or a NUL byte.
void requireText(const std::string& text, const Place& place) {
  if (text.size() > kMaxDescriptionBytes)
    place.fail("", "the text is larger than " + std::to_string(kMaxDescriptionBytes) +
                       " bytes, the limit for it");
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos)
    place.fail("", "the text holds a NUL byte on line " +
                       std::to_string(1 + std::count(text.begin(), text.begin() + nul, '\n')) +
                       ": it is not a text");
}

// ---- Writing ----

template <typename T>
std::string tomlText(T value) {
  // The library's own formatting puts strings in quotes and escapes them. Doubles don't come here,
  // since an exact match prefers the plain function below to the template.
  std::ostringstream s;
  s << toml::value<T>(value);
  return s.str();
}

// The shortest text that reads back as the same double, as TOML wants a
// float (toml++ writes 17 digits, so 0.03 would come out 0.029999999999999999).
std::string tomlText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // A number without a point or exponent would be read back as an integer, so 5 becomes "5.0". The
  // "e" matches exponents such as 1e-07, and the "n" matches inf and nan, none of which may get
  // the suffix.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::string tomlPair(const TeloPoint& p) {
  return "[" + tomlText(p.first) + ", " + tomlText(p.second) + "]";
}

std::string indexList(const std::vector<int>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i)
    text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

std::string pixelList(const std::vector<TeloPixelHit>& pixels) {
  std::string text = "[";
  for (std::size_t i = 0; i < pixels.size(); ++i)
    text += (i ? ", " : "") + pixelText(pixels[i].first, pixels[i].second);
  return text + "]";
}

// True unless both values are +0.0, which a left-out key reads back as.
bool isGiven(const TeloPoint& p) {
  // The sign of a zero matters: -0.0 equals 0.0, but leaving its key out would bring back +0.0,
  // and the comparison in requireReadsBack would fail.
  return p.first != 0.0 || p.second != 0.0 || std::signbit(p.first) || std::signbit(p.second);
}
bool isGiven(double value) { return value != 0.0 || std::signbit(value); }

std::string documentText(const std::vector<TeloSensorTypeDescription>& types,
                         const std::vector<TeloSensorDescription>& sensors,
                         const std::vector<TeloSensorMisalignment>& misalignments,
                         const std::vector<TeloPixelMask>& masks) {
  std::ostringstream s;
  // The headers of types, masks and misalignments appear only when there are such tables, and so
  // do optional keys of a sensor or misalignment when they differ from their default. Each key
  // written here must be accepted by the matching read function and compared in requireReadsBack.
  s << "# Telescope description: one [[sensor]] table per sensor plane.\n"
       "# z, shift and resolution in mm, angle in degrees about the beam axis;\n"
       "# shift is the alignment shift in the global frame, resolution the hit\n"
       "# resolution in the sensor's local frame.\n";
  if (!types.empty())
    s << "\n# Sensor types other than the built-in one: pixels, pitch (x, y) and\n"
         "# thickness in mm, regions of columns with dead gaps (mm), the dead band\n"
         "# (mm), the first sampler column and the columns of a pixel group.\n";
  for (const TeloSensorTypeDescription& t : types) {
    s << "\n[[type]]\n"
      << "name = " << tomlText<std::string>(t.name) << "\n"
      << "columns = " << tomlText<std::int64_t>(t.columns) << "\n"
      << "rows = " << tomlText<std::int64_t>(t.rows) << "\n"
      << "pitch = " << tomlPair(t.pitchMm) << "\n"
      << "thickness = " << tomlText(t.thicknessMm) << "\n"
      << "regions = " << tomlText<std::int64_t>(t.regions) << "\n"
      << "gap = " << tomlText(t.regionGapMm) << "\n"
      << "band = " << tomlText(t.bandMm) << "\n"
      << "sampler-column = " << tomlText<std::int64_t>(t.firstSamplerColumn) << "\n"
      << "group-columns = " << tomlText<std::int64_t>(t.columnsPerGroup) << "\n";
  }
  for (const TeloSensorDescription& d : sensors) {
    s << "\n[[sensor]]\n"
      << "id = " << tomlText<std::int64_t>(d.id) << "\n"
      << "z = " << tomlText(d.z) << "\n"
      << "angle = " << tomlText(d.angleDeg) << "\n"
      << "shift = " << tomlPair(d.shift) << "\n"
      << "role = " << tomlText<std::string>(roleName(d.role)) << "\n"
      << "resolution = " << tomlPair(d.resolution) << "\n";
    if (!namesBuiltIn(d.type)) s << "type = " << tomlText<std::string>(d.type) << "\n";
    if (isGiven(d.tiltDeg)) s << "tilt = " << tomlPair(d.tiltDeg) << "\n";
    s << teloClusterErrorsKey::line(d.clusterErrors, tomlText);
  }
  if (!masks.empty())
    s << "\n# Masked pixels of a sensor, in no cluster: [column, row] pairs, whole\n"
         "# columns and whole rows.\n";
  for (const TeloPixelMask& m : masks) {
    s << "\n[[mask]]\n"
      << "sensor = " << tomlText<std::int64_t>(m.sensorId) << "\n"
      << "pixels = " << pixelList(m.pixels) << "\n";
    if (!m.columns.empty()) s << "columns = " << indexList(m.columns) << "\n";
    if (!m.rows.empty()) s << "rows = " << indexList(m.rows) << "\n";
  }
  if (!misalignments.empty())
    s << "\n# True geometry against the description: shift (mm) and angle (degrees)\n"
         "# added to the sensor's.\n";
  for (const TeloSensorMisalignment& m : misalignments) {
    s << "\n[[misalignment]]\n"
      << "id = " << tomlText<std::int64_t>(m.id) << "\n"
      << "shift = " << tomlPair(m.shift) << "\n"
      << "angle = " << tomlText(m.angleDeg) << "\n";
    if (isGiven(m.tiltDeg)) s << "tilt = " << tomlPair(m.tiltDeg) << "\n";
    if (isGiven(m.z)) s << "z = " << tomlText(m.z) << "\n";
  }
  return s.str();
}

// The written text must read back as what was written, bit for bit.
// The same double, and the same sign of a zero.
bool sameNumber(std::optional<double> read, double value) {
  // An empty optional, from a missing key or one of another type, counts as different. The sign
  // needs its own test because -0.0 == 0.0 holds.
  return read && *read == value && std::signbit(*read) == std::signbit(value);
}

// A pair under key of table t, (+0, +0) when left out, is p.
bool samePair(const toml::table& t, const char* key, const TeloPoint& p) {
  // A missing key is right only if the writer was allowed to leave it out, which isGiven decides
  // for both sides.
  if (!t.contains(key)) return !isGiven(p);
  return sameNumber(t[key][0].value<double>(), p.first) &&
         sameNumber(t[key][1].value<double>(), p.second);
}

void requireReadsBack(const std::string& text, const std::vector<TeloSensorTypeDescription>& types,
                      const std::vector<TeloSensorDescription>& sensors,
                      const std::vector<TeloSensorMisalignment>& misalignments,
                      const std::vector<TeloPixelMask>& masks) {
  // Compares the parsed text directly with the source objects, not by way of the readers above, so
  // their defaults can't hide a key that was lost. The flag same runs through all the loops: the
  // first difference ends them and leads to the exception at the end.
  const toml::table root = toml::parse(text);
  const toml::array* typeTables = root["type"].as_array();
  // The sizes are compared before any table is touched, and the loops run only while same is true,
  // so a missing array is never dereferenced.
  bool same = (typeTables ? typeTables->size() : 0) == types.size();
  for (std::size_t i = 0; same && i < types.size(); ++i) {
    const toml::table& t = *(*typeTables)[i].as_table();
    const TeloSensorTypeDescription& d = types[i];
    same = t["name"].value<std::string>() == d.name &&
           t["columns"].value<std::int64_t>() == d.columns &&
           t["rows"].value<std::int64_t>() == d.rows && samePair(t, "pitch", d.pitchMm) &&
           sameNumber(t["thickness"].value<double>(), d.thicknessMm) &&
           t["regions"].value<std::int64_t>() == d.regions &&
           sameNumber(t["gap"].value<double>(), d.regionGapMm) &&
           sameNumber(t["band"].value<double>(), d.bandMm) &&
           t["sampler-column"].value<std::int64_t>() == d.firstSamplerColumn &&
           t["group-columns"].value<std::int64_t>() == d.columnsPerGroup;
  }
  const toml::array* tables = root["sensor"].as_array();
  // Unlike the other arrays this one must be there, since a telescope has at least one sensor.
  same = same && tables && tables->size() == sensors.size();
  for (std::size_t i = 0; same && i < sensors.size(); ++i) {
    const toml::table& t = *(*tables)[i].as_table();
    const TeloSensorDescription& d = sensors[i];
    // Each value read is an optional, and an empty one equals no number, so a missing key shows up
    // as a difference.
    same =
        t["z"].value<double>() == d.z && t["angle"].value<double>() == d.angleDeg &&
        t["shift"][0].value<double>() == d.shift.first &&
        t["shift"][1].value<double>() == d.shift.second &&
        t["resolution"][0].value<double>() == d.resolution.first &&
        t["resolution"][1].value<double>() == d.resolution.second &&
        t["id"].value<std::int64_t>() == static_cast<std::int64_t>(d.id) &&
        samePair(t, "tilt", d.tiltDeg) &&
        (namesBuiltIn(d.type) ? !t.contains("type") : t["type"].value<std::string>() == d.type) &&
        teloClusterErrorsKey::readsBack(t.get(teloClusterErrorsKey::kKey), d.clusterErrors);
  }
  const toml::array* moved = root["misalignment"].as_array();
  same = same && (moved ? moved->size() : 0) == misalignments.size();
  for (std::size_t i = 0; same && i < misalignments.size(); ++i) {
    const toml::table& t = *(*moved)[i].as_table();
    const TeloSensorMisalignment& m = misalignments[i];
    same = t["angle"].value<double>() == m.angleDeg &&
           t["shift"][0].value<double>() == m.shift.first &&
           t["shift"][1].value<double>() == m.shift.second && samePair(t, "tilt", m.tiltDeg) &&
           (t.contains("z") ? sameNumber(t["z"].value<double>(), m.z) : !isGiven(m.z));
  }
  const toml::array* masked = root["mask"].as_array();
  same = same && (masked ? masked->size() : 0) == masks.size();
  for (std::size_t i = 0; same && i < masks.size(); ++i) {
    const toml::table& t = *(*masked)[i].as_table();
    const TeloPixelMask& m = masks[i];
    const auto count = [&t](const char* key) {
      const toml::array* a = t[key].as_array();
      return a ? a->size() : 0;
    };
    // The lengths come first: an item too many in the text would otherwise go unnoticed, as the
    // loops below run over the mask's own lists.
    same = t["sensor"].value<std::int64_t>() == static_cast<std::int64_t>(m.sensorId) &&
           count("pixels") == m.pixels.size() && count("columns") == m.columns.size() &&
           count("rows") == m.rows.size();
    for (std::size_t k = 0; same && k < m.pixels.size(); ++k)
      same = t["pixels"][k][0].value<int>() == m.pixels[k].first &&
             t["pixels"][k][1].value<int>() == m.pixels[k].second;
    for (std::size_t k = 0; same && k < m.columns.size(); ++k)
      same = t["columns"][k].value<int>() == m.columns[k];
    for (std::size_t k = 0; same && k < m.rows.size(); ++k)
      same = t["rows"][k].value<int>() == m.rows[k];
  }
  if (!same) throw TeloException("telescope description: the written text does not read back");
}

// Writes text into a new file next to fileName and renames it over
// fileName, so that readers see the old file or the whole new one.
void replaceFile(const std::string& fileName, const std::string& text) {
  // Ends the function by throwing, so the lines after each call to it can rely on success.
  const auto fail = [&fileName](const std::string& why) {
    throw TeloException("telescope description '" + fileName + "': cannot be written: " + why);
  };
  std::error_code error;
  TeloReplacingFile file(fileName, TeloReplacingFile::Naming::kUnique, error);
  if (error) fail(std::strerror(error.value()));
  // Opened without O_CREAT, so the new file must already be there: it is the one that the
  // TeloReplacingFile above stands for.
  TeloFileDescriptor fd(::open(file.path().c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) fail(std::strerror(errno));
  std::size_t written = 0;
  // write may take fewer bytes than asked for, so the loop goes on from where it stopped. A call
  // interrupted by a signal is repeated. A result of 0 sets no errno and would loop forever, so it
  // is reported as an I/O error.
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::strerror(n < 0 ? errno : EIO));
    written += static_cast<std::size_t>(n);
  }
  // The data is forced to disk and the close checked before the rename. In the other order, a
  // crash could leave the target's name on a file whose contents never got there. Some file
  // systems report a failed write only at the close.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) fail(std::strerror(errno));
  error = file.replaceTarget();
  if (error) fail(std::strerror(error.value()));
}

}  // namespace

std::vector<TeloPixelHit> maskedPixels(const TeloPixelMask& mask) {
  return maskedPixels(mask, TeloSensorType::builtIn());
}

// Marks every hidden pixel in a grid of flags and then collects the marks. A pixel named several
// times, say by itself and by its row, thus comes out once, and the result is ordered by column,
// then row. Indices outside the type's matrix are passed over without an error.
std::vector<TeloPixelHit> maskedPixels(const TeloPixelMask& mask, const TeloSensorType& type) {
  const teloPixelMatrix::TeloPixelMatrix& m = type.layout();
  // One flag per pixel at column * rows + row: with 4 rows, pixel (2, 1) is flag 9.
  std::vector<unsigned char> flags(static_cast<std::size_t>(m.columns) * m.rows, 0);
  for (const TeloPixelHit& p : mask.pixels)
    if (teloPixelMatrix::isPixelInRange(p, m)) flags[p.first * m.rows + p.second] = 1;
  for (int c : mask.columns)
    if (c >= 0 && c < m.columns)
      for (int r = 0; r < m.rows; ++r) flags[c * m.rows + r] = 1;
  for (int r : mask.rows)
    if (r >= 0 && r < m.rows)
      for (int c = 0; c < m.columns; ++c) flags[c * m.rows + r] = 1;
  std::vector<TeloPixelHit> pixels;
  for (int c = 0; c < m.columns; ++c)
    for (int r = 0; r < m.rows; ++r)
      if (flags[c * m.rows + r]) pixels.emplace_back(c, r);
  return pixels;
}

// The standard deviation of a position spread evenly over one pitch, which is the error of a pixel
// that only says hit or not. Files and callers that give no resolution can use it.
double TeloTelescope::defaultResolution() { return TeloSensor::kPitchMm / std::sqrt(12.0); }

TeloTelescope::TeloTelescope(std::vector<TeloSensorDescription> sensors)
    : TeloTelescope(std::move(sensors), {}, {}) {}

TeloTelescope::TeloTelescope(std::vector<TeloSensorDescription> sensors,
                             std::vector<TeloPixelMask> masks)
    : TeloTelescope(std::move(sensors), std::move(masks), {}) {}

// The steps build on each other: the types must exist before sensors can be matched to them, and
// the masks need each sensor's type to know its matrix. Any broken rule throws, so a telescope
// that exists has passed all of them, and the other methods count on that.
TeloTelescope::TeloTelescope(std::vector<TeloSensorDescription> sensors,
                             std::vector<TeloPixelMask> masks,
                             std::vector<TeloSensorTypeDescription> types)
    : mySensors(std::move(sensors)), myUnderTest(0), myMasks(std::move(masks)) {
  const Place place("");
  myTypeObjects = validate(types, place);
  // The stored descriptions come from the type objects and so have their defaults resolved, even
  // if those passed in had not.
  for (const TeloSensorType& t : myTypeObjects) myTypes.push_back(t.description());
  validate(mySensors, place, myUnderTest);
  mySensorTypes = typeIndices(mySensors, myTypeObjects, place);
  std::vector<const TeloSensorType*> sensorTypes;
  // These pointers serve only the mask check and go no further; the telescope keeps the indices.
  // myTypeObjects must not grow while they are in use, as that could move its elements.
  for (std::size_t k : mySensorTypes)
    sensorTypes.push_back(k == 0 ? &TeloSensorType::builtIn() : &myTypeObjects[k - 1]);
  validate(myMasks, mySensors, sensorTypes, place);
}

TeloTelescope::~TeloTelescope() = default;

namespace {

// The telescope of a parsed description, checked as a whole: types,
// sensors, misalignments of described sensors and masks.
TeloTelescope telescopeOf(Document d, const Place& place) {
  // The constructor repeats these checks, but with a Place that has no file name. Doing them here
  // first makes the errors name the source.
  const std::vector<TeloSensorType> types = validate(d.types, place);
  std::size_t underTest = 0;
  validate(d.sensors, place, underTest);
  const std::vector<std::size_t> typeIndex = typeIndices(d.sensors, types, place);
  // The misalignments are checked against the sensors and then dropped: the telescope returned is
  // the description as written, not the misaligned one. Their list comes from readMisalignments,
  // and misalignedBy applies it.
  std::set<unsigned int> ids;
  for (const TeloSensorDescription& s : d.sensors) ids.insert(s.id);
  for (std::size_t i = 0; i < d.misalignments.size(); ++i) {
    if (!ids.count(d.misalignments[i].id))
      place.table("misalignment", i + 1)
          .withId(d.misalignments[i].id)
          .fail("id", "names no described sensor");
  }
  std::vector<const TeloSensorType*> sensorTypes;
  for (std::size_t k : typeIndex)
    sensorTypes.push_back(k == 0 ? &TeloSensorType::builtIn() : &types[k - 1]);
  validate(d.masks, d.sensors, sensorTypes, place);
  return TeloTelescope(std::move(d.sensors), std::move(d.masks), std::move(d.types));
}

}  // namespace

TeloTelescope TeloTelescope::readFile(const std::string& fileName) {
  return telescopeOf(readDocument(fileName), Place(fileName));
}

TeloTelescope TeloTelescope::fromText(const std::string& text, const std::string& sourceName) {
  const Place place(sourceName);
  // Must come before the parsing, so that a text meets the same limits as a file.
  requireText(text, place);
  return telescopeOf(parseDocument(text, sourceName), place);
}

// Holds no misalignments, as a telescope keeps none. The result is returned only after it has been
// parsed and compared.
std::string TeloTelescope::text() const {
  const std::string text = documentText(myTypes, mySensors, {}, myMasks);
  requireReadsBack(text, myTypes, mySensors, {}, myMasks);
  return text;
}

// Skips telescopeOf, so it gives the list even from a file whose sensors break a rule of the
// whole, and doesn't check that the ids are described. misalignedBy checks that when the list is
// used.
std::vector<TeloSensorMisalignment> TeloTelescope::readMisalignments(const std::string& fileName) {
  return readDocument(fileName).misalignments;
}

void TeloTelescope::writeFile(const std::string& fileName) const { writeFile(fileName, {}); }

void TeloTelescope::writeFile(const std::string& fileName,
                              const std::vector<TeloSensorMisalignment>& misalignments) const {
  // Called for its exceptions; the result is thrown away. As it builds the misaligned telescope,
  // it also refuses sums that leave the allowed ranges, and all this happens before the target
  // file is touched.
  misalignedBy(misalignments);  // every misalignment names a described sensor once
  if (misalignments.empty()) {
    replaceFile(fileName, text());
    return;
  }
  const std::string written = documentText(myTypes, mySensors, misalignments, myMasks);
  // Comes before replaceFile, so a text that doesn't read back leaves the old file in place.
  requireReadsBack(written, myTypes, mySensors, misalignments, myMasks);
  replaceFile(fileName, written);
}

const std::vector<TeloSensorDescription>& TeloTelescope::sensors() const { return mySensors; }

bool TeloTelescope::describes(unsigned int id) const {
  for (const TeloSensorDescription& d : mySensors)
    if (d.id == id) return true;
  return false;
}

const TeloSensorDescription& TeloTelescope::sensor(unsigned int id) const {
  for (const TeloSensorDescription& d : mySensors)
    if (d.id == id) return d;
  throw TeloException("telescope description: no sensor with id " + std::to_string(id) +
                      " is described");
}

// The first one in the order of the description when two are under test; validate has made sure
// that there is one. Callers that can't handle two use onlySensorUnderTest.
const TeloSensorDescription& TeloTelescope::sensorUnderTest() const {
  return mySensors[myUnderTest];
}

std::vector<unsigned int> TeloTelescope::underTestIds() const {
  std::vector<unsigned int> ids;
  for (const TeloSensorDescription& d : mySensors)
    if (d.role == TeloSensorRole::kUnderTest) ids.push_back(d.id);
  return ids;
}

std::vector<unsigned int> TeloTelescope::telescopePlaneIds() const {
  std::vector<unsigned int> ids;
  for (const TeloSensorDescription& d : mySensors)
    if (d.role == TeloSensorRole::kTelescope) ids.push_back(d.id);
  return ids;
}

// For callers that work with a single sensor under test; what is the start of their error message.
// The constructor allows one or two, so any other size than 1 means two, and both ids in the
// message exist.
const TeloSensorDescription& TeloTelescope::onlySensorUnderTest(const std::string& what) const {
  const std::vector<unsigned int> ids = underTestIds();
  if (ids.size() != 1)
    throw TeloException(what + " takes one sensor under test; the description has " +
                        std::to_string(ids.size()) + " (sensors " + std::to_string(ids[0]) +
                        " and " + std::to_string(ids[1]) + ")");
  return mySensors[myUnderTest];
}

const std::vector<TeloPixelMask>& TeloTelescope::masks() const { return myMasks; }

const std::vector<TeloSensorTypeDescription>& TeloTelescope::types() const { return myTypes; }

// For a described type the reference points into this telescope and is valid only as long as it
// lives. The index is shifted by one, as typeIndices made it.
const TeloSensorType& TeloTelescope::typeOf(unsigned int id) const {
  for (std::size_t i = 0; i < mySensors.size(); ++i)
    if (mySensors[i].id == id)
      return mySensorTypes[i] == 0 ? TeloSensorType::builtIn()
                                   : myTypeObjects[mySensorTypes[i] - 1];
  // Used for its exception, so that unknown ids fail with the same message everywhere. The return
  // after it is never reached.
  sensor(id);  // throws: no such sensor
  return TeloSensorType::builtIn();
}

// Gives the same answer as looking the pixel up in maskedPixels, without building the grid. All
// masks of the sensor are searched, and a sensor that isn't described is simply not masked.
bool TeloTelescope::isMasked(unsigned int sensorId, int column, int row) const {
  for (const TeloPixelMask& m : myMasks) {
    if (m.sensorId != sensorId) continue;
    for (const TeloPixelHit& p : m.pixels)
      if (p.first == column && p.second == row) return true;
    if (std::find(m.columns.begin(), m.columns.end(), column) != m.columns.end() ||
        std::find(m.rows.begin(), m.rows.end(), row) != m.rows.end())
      return teloPixelMatrix::isPixelInRange(TeloPixelHit(column, row), typeOf(sensorId).layout());
  }
  return false;
}

// The new masks add to the present ones. The constructor checks them together, so masks that hide
// the whole sensor only in combination are refused.
TeloTelescope TeloTelescope::withMasks(const std::vector<TeloPixelMask>& masks) const {
  std::vector<TeloPixelMask> all = myMasks;
  all.insert(all.end(), masks.begin(), masks.end());
  return TeloTelescope(mySensors, std::move(all), myTypes);
}

// Adds each misalignment to its sensor's values and leaves this telescope as it is. The
// constructor then checks the sums: tilts of 80 and 10 degrees are each unobjectionable for a
// sensor or misalignment, but their sum of 90 exceeds 85 and throws.
TeloTelescope TeloTelescope::misalignedBy(
    const std::vector<TeloSensorMisalignment>& misalignments) const {
  validate(misalignments, Place(""));
  std::vector<TeloSensorDescription> sensors = mySensors;
  std::map<unsigned int, std::size_t> index;  // ids are unique
  for (std::size_t i = 0; i < sensors.size(); ++i) index.emplace(sensors[i].id, i);
  for (const TeloSensorMisalignment& m : misalignments) {
    const auto found = index.find(m.id);
    if (found == index.end())
      throw TeloException("telescope description: misalignment of sensor " + std::to_string(m.id) +
                          ", which is not described");
    TeloSensorDescription& d = sensors[found->second];
    // Plain addition per component: a shift of (0.1, 0) misaligned by (0.05, -0.02) becomes (0.15,
    // -0.02).
    d.shift = TeloPoint(d.shift.first + m.shift.first, d.shift.second + m.shift.second);
    d.angleDeg += m.angleDeg;
    d.tiltDeg = TeloPoint(d.tiltDeg.first + m.tiltDeg.first, d.tiltDeg.second + m.tiltDeg.second);
    d.z += m.z;
  }
  return TeloTelescope(std::move(sensors), myMasks, myTypes);
}

// One new sensor per description, in the same order, owned by the caller. A new sensor gets a tilt
// only when one is described.
std::vector<std::unique_ptr<TeloSensor>> TeloTelescope::makeSensors() const {
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  for (std::size_t i = 0; i < mySensors.size(); ++i) {
    const TeloSensorDescription& d = mySensors[i];
    const TeloSensorType& type =
        mySensorTypes[i] == 0 ? TeloSensorType::builtIn() : myTypeObjects[mySensorTypes[i] - 1];
    auto sensor = std::make_unique<TeloSensor>(d.id, d.z, d.shift, radians(d.angleDeg), type);
    if (d.tiltDeg.first != 0.0 || d.tiltDeg.second != 0.0)
      sensor->setTilt(TeloPoint(radians(d.tiltDeg.first), radians(d.tiltDeg.second)));
    sensors.push_back(std::move(sensor));
  }
  return sensors;
}

void TeloTelescope::applyTo(const std::vector<TeloSensor*>& sensors) const {
  // Points into mySensors, which doesn't change during the call.
  std::map<unsigned int, const TeloSensorDescription*> described;
  for (const TeloSensorDescription& d : mySensors) described.emplace(d.id, &d);
  // All sensors are checked before the first is changed, so an exception from these checks leaves
  // every one of them as it was.
  for (const TeloSensor* s : sensors) {
    if (!s) throw TeloException("telescope description: cannot apply to a null sensor");
    if (!described.count(s->id()))
      throw TeloException("telescope description: sensor " + std::to_string(s->id()) +
                          " is not described");
  }
  for (TeloSensor* s : sensors) {
    const TeloSensorDescription& d = *described.at(s->id());
    s->setZPosition(d.z);
    s->setPhi(radians(d.angleDeg));
    s->setAlignment(d.shift);
    s->setType(typeOf(d.id));
    // Set even when zero, unlike in makeSensors, because these sensors may carry a tilt from
    // before. Described sensors that aren't in the list are left out without complaint.
    s->setTilt(TeloPoint(radians(d.tiltDeg.first), radians(d.tiltDeg.second)));
  }
}

// Estimates the typical residual resolution of a track in global x and y from the sensors'
// resolutions. Each plane's variance is turned into the global frame and weighted by how much
// freedom a straight-line fit leaves that plane, and the result is the root of the weighted mean.
TeloPoint TeloTelescope::trackError(const std::vector<unsigned int>& sensorIds) const {
  if (sensorIds.empty()) throw TeloException("telescope description: a track error needs sensors");
  std::vector<const TeloSensorDescription*> track;
  for (unsigned int id : sensorIds) {
    // A plane named twice would count as two measurements and distort mean, spread and weights.
    // The search is quadratic, which doesn't matter for a few planes. An unknown id throws in
    // sensor.
    for (const TeloSensorDescription* d : track)
      if (d->id == id)
        throw TeloException("telescope description: sensor " + std::to_string(id) +
                            " is named twice for one track");
    track.push_back(&sensor(id));
  }
  const double n = static_cast<double>(track.size());
  double meanZ = 0;
  for (const TeloSensorDescription* d : track) meanZ += d->z / n;
  double spreadZ = 0;
  for (const TeloSensorDescription* d : track) spreadZ += (d->z - meanZ) * (d->z - meanZ);
  // A straight line goes exactly through two points, so both leverages would be 1, all weights 0
  // and the result 0/0. Planes that share one z would divide by a zero spread. In both cases each
  // plane gets weight 1 instead, which gives the plain mean.
  const bool fitted = track.size() >= 3 && spreadZ > 0;
  double weights = 0, sumX = 0, sumY = 0;
  for (const TeloSensorDescription* d : track) {
    const double phi = radians(d->angleDeg);
    const double c = std::cos(phi), s = std::sin(phi);
    const double sx = d->resolution.first, sy = d->resolution.second;
    // Variances of the rotated local errors, taken as independent in local x and y. At 0 degrees
    // they are sx and sy squared; at 90 degrees the two change places.
    const double varX = sx * sx * c * c + sy * sy * s * s;
    const double varY = sx * sx * s * s + sy * sy * c * c;
    // The pull of a plane on its own fitted point, largest at the ends. Planes at z = 0, 100 and
    // 200 have a mean of 100 and a spread of 20000, so the leverages are 5/6, 1/3 and 5/6 and the
    // weights 1/6, 2/3 and 1/6. Without a spread this value is no finite number, but then it isn't
    // used.
    const double leverage = 1.0 / n + (d->z - meanZ) * (d->z - meanZ) / spreadZ;
    const double weight = fitted ? 1.0 - leverage : 1.0;
    weights += weight;
    sumX += weight * varX;
    sumY += weight * varY;
  }
  // The weights of a fitted track add up to the number of planes less 2, so the divisor is at
  // least about 1. If all planes have the same variance in x, the result in x is just its root,
  // whatever the weights.
  return TeloPoint(std::sqrt(sumX / weights), std::sqrt(sumY / weights));
}
