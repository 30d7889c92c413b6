// Sensor types: the rules of a type's description and the layout of its
// pixels derived from it.
#include "TeloSensorType.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "TeloException.h"
#include "geometry/TeloPixelMatrix.h"

using teloPixelMatrix::kBuiltInPixelMatrix;
using teloPixelMatrix::regionEndMm;
using teloPixelMatrix::regionStartMm;

namespace {

// Bounds of a type: far beyond any sensor, near enough that a slip of the
// exponent is refused.
const int kMaxPixelsPerSide = 16384;
// A tighter bound than the two sides give: 4096 x 4096 is exactly 16777216 pixels and passes,
// while 8192 x 4096 has both sides in range and is refused.
const long long kMaxPixels = 1LL << 24;
const double kMaxPitchMm = 10.0;
const double kMaxThicknessMm = 10.0;
const double kMaxGapMm = 100.0;
const double kMaxExtentMm = 1000.0;
const std::size_t kMaxNameLength = 64;

// The shortest text that reads back as the value.
std::string shown(double value) {
  // to_chars writes no terminating NUL, so the text's length comes from result.ptr. The shortest
  // form of a double fits well within 64 characters.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

bool isNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

// Resolves the defaults of the optional parts.
TeloSensorTypeDescription resolved(TeloSensorTypeDescription d) {
  // Halving rounds down: 80 columns give 40, and 5 give 2, leaving the samplers the larger part.
  if (d.firstSamplerColumn == -1) d.firstSamplerColumn = d.columns / 2;
  // This runs before the description is checked, so zero regions must not reach the division;
  // problemOf reports them afterwards.
  if (d.columnsPerGroup == 0 && d.regions > 0) d.columnsPerGroup = d.columns / d.regions;
  return d;
}

// The layout of a described type, centred on the local origin.
TeloSensorType::Layout layoutOf(const TeloSensorTypeDescription& d) {
  // Needs a description that is resolved and has passed the checks on its regions, as it divides
  // by them and counts on equal regions. The region edges are computed from m itself, so the
  // offset and spacing must be set before them.
  TeloSensorType::Layout m{};
  m.columns = d.columns;
  m.rows = d.rows;
  m.pitchMm = d.pitchMm.first;
  m.pitchYMm = d.pitchMm.second;
  m.regions = d.regions;
  m.columnsPerRegion = d.columns / d.regions;
  m.regionSpacingMm = m.regionWidthMm() + d.regionGapMm;
  const double width = d.regions * m.regionWidthMm() + (d.regions - 1) * d.regionGapMm;
  // Left edge of the central region. Four regions of 2 mm with gaps of 0.5 mm are 9.5 mm wide and
  // start at -4.75; with central region 2 the offset is -4.75 + 2 * 2.5 = 0.25.
  m.regionOffsetMm = -width / 2 + m.centralRegion() * m.regionSpacingMm;
  m.leftEdgeMm = regionStartMm(0, m);
  m.rightEdgeMm = regionEndMm(d.regions - 1, m);
  m.regionCellOriginMm = m.regionOffsetMm - d.regionGapMm;
  m.centralBandHalfWidthMm = d.bandMm / 2;
  // An odd number of rows puts the extra one in the upper half: 5 rows give 2 below the band and 3
  // above. The origin stays in the middle of the band.
  m.firstUpperRow = d.rows / 2;
  m.lowerEdgeMm = -m.centralBandHalfWidthMm - m.firstUpperRow * m.pitchYMm;
  m.upperEdgeMm = m.centralBandHalfWidthMm + (d.rows - m.firstUpperRow) * m.pitchYMm;
  // Offsets for rows counted from firstUpperRow. With 4 rows, pitch 0.1 and band 0.2, row 1 is
  // centred at (1 - 2) * 0.1 + 0.05 - 0.1 = -0.15.
  m.lowerRowCentreMm = m.pitchYMm / 2 - m.centralBandHalfWidthMm;
  m.upperRowCentreMm = m.pitchYMm / 2 + m.centralBandHalfWidthMm;
  m.firstSamplerColumn = d.firstSamplerColumn;
  m.columnsPerGroup = d.columnsPerGroup;
  return m;
}

std::string withinText(double value, double high, const char* unit) {
  return "must lie above 0 and at most " + shown(high) + " " + unit + ", not " + shown(value);
}

}  // namespace

const char* const TeloSensorType::kBuiltInName = "built-in";

// Built at the first call and kept to the end of the program, so references and pointers to it
// stay valid.
const TeloSensorType& TeloSensorType::builtIn() {
  static const TeloSensorType type{BuiltIn{}};
  return type;
}

// Case, hyphens, underscores and spaces are ignored: "Built_In" folds to "builtin" and clashes.
bool TeloSensorType::clashesWithBuiltIn(const std::string& name) {
  std::string folded;
  for (char c : name)
    if (c != '-' && c != '_' && c != ' ')
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded == "builtin";
}

// Returns the key and text of the first problem, or an empty key when there is none. The order of
// the checks matters: columns and regions are known to be positive before anything divides by
// them, and the layout is computed last.
std::pair<std::string, std::string> TeloSensorType::problemOf(
    const TeloSensorTypeDescription& description) {
  const TeloSensorTypeDescription d = resolved(description);
  if (d.name.empty()) return {"name", "is empty"};
  if (d.name.size() > kMaxNameLength)
    return {"name", "is " + std::to_string(d.name.size()) + " characters long; at most " +
                        std::to_string(kMaxNameLength)};
  for (char c : d.name)
    if (!isNameCharacter(c))
      return {"name", "\"" + d.name +
                          "\" holds a character other than letters, digits, '-', '_' "
                          "and '.'"};
  if (clashesWithBuiltIn(d.name))
    return {"name", "\"" + d.name +
                        "\" is taken for the built-in type; a described type is named "
                        "otherwise"};
  const auto count = [](const char* key, int value) -> std::pair<std::string, std::string> {
    if (value < 1 || value > kMaxPixelsPerSide)
      return {key, "must lie in 1-" + std::to_string(kMaxPixelsPerSide) + ", not " +
                       std::to_string(value)};
    return {};
  };
  for (const auto& problem : {count("columns", d.columns), count("rows", d.rows)})
    if (!problem.first.empty()) return problem;
  const long long pixels = static_cast<long long>(d.columns) * d.rows;
  if (pixels > kMaxPixels)
    return {"rows", std::to_string(d.columns) + " x " + std::to_string(d.rows) + " = " +
                        std::to_string(pixels) + " pixels; a type holds at most " +
                        std::to_string(kMaxPixels)};
  // The negated form also refuses a NaN, for which every comparison is false; the checks of
  // thickness, gap and band do the same.
  for (double pitch : {d.pitchMm.first, d.pitchMm.second})
    if (!(pitch > 0 && pitch <= kMaxPitchMm))
      return {"pitch", withinText(pitch, kMaxPitchMm, "mm")};
  if (!(d.thicknessMm > 0 && d.thicknessMm <= kMaxThicknessMm))
    return {"thickness", withinText(d.thicknessMm, kMaxThicknessMm, "mm")};
  if (d.regions < 1 || d.regions > d.columns || d.columns % d.regions != 0)
    return {"regions", "must divide the " + std::to_string(d.columns) +
                           " columns into equal regions, not " + std::to_string(d.regions)};
  if (!(d.regionGapMm >= 0 && d.regionGapMm <= kMaxGapMm))
    return {"gap", "must lie in 0-" + shown(kMaxGapMm) + " mm, not " + shown(d.regionGapMm)};
  if (!(d.bandMm >= 0 && d.bandMm <= kMaxGapMm))
    return {"band", "must lie in 0-" + shown(kMaxGapMm) + " mm, not " + shown(d.bandMm)};
  if (d.bandMm > 0 && d.rows < 2)
    return {"band", "lies between two halves of the rows, and 1 row has no two"};
  // Both ends are allowed: 0 makes every column a sampler, and the number of columns makes every
  // one a shaper.
  if (d.firstSamplerColumn < 0 || d.firstSamplerColumn > d.columns)
    return {"sampler-column", "must lie in 0-" + std::to_string(d.columns) + ", not " +
                                  std::to_string(d.firstSamplerColumn)};
  // 80 columns in 4 regions are 20 each: groups of 5 columns fit, groups of 6 are refused.
  const int perRegion = d.columns / d.regions;
  if (d.columnsPerGroup < 1 || d.columnsPerGroup > perRegion || perRegion % d.columnsPerGroup != 0)
    return {"group-columns", "must divide the " + std::to_string(perRegion) +
                                 " columns of a region into equal groups, not " +
                                 std::to_string(d.columnsPerGroup)};
  // Count and pitch can each be in range and still give too large a matrix: 16384 columns of 10 mm
  // span over 160 m.
  const TeloSensorType::Layout m = layoutOf(d);
  const double width = m.rightEdgeMm - m.leftEdgeMm;
  const double height = m.upperEdgeMm - m.lowerEdgeMm;
  if (!(width <= kMaxExtentMm))
    return {"columns",
            "the matrix is " + shown(width) + " mm wide; at most " + shown(kMaxExtentMm) + " mm"};
  if (!(height <= kMaxExtentMm))
    return {"rows",
            "the matrix is " + shown(height) + " mm high; at most " + shown(kMaxExtentMm) + " mm"};
  return {};
}

TeloSensorType::TeloSensorType(const TeloSensorTypeDescription& description)
    : myDescription(resolved(description)), myLayout{}, myBuiltIn(false) {
  // The layout stays zeroed until the description has passed, because layoutOf would divide by its
  // regions.
  const std::pair<std::string, std::string> problem = problemOf(description);
  if (!problem.first.empty())
    throw TeloException("TeloSensorType \"" + description.name + "\": " + problem.first + " " +
                        problem.second + ".");
  myLayout = layoutOf(myDescription);
}

// Goes the other way round: the layout is the given constant and the description is worked out
// from it. It bypasses problemOf, which would refuse both this name and a thickness of 0.
TeloSensorType::TeloSensorType(BuiltIn) : myLayout(kBuiltInPixelMatrix), myBuiltIn(true) {
  myDescription.name = kBuiltInName;
  myDescription.columns = kBuiltInPixelMatrix.columns;
  myDescription.rows = kBuiltInPixelMatrix.rows;
  myDescription.pitchMm = {kBuiltInPixelMatrix.pitchMm, kBuiltInPixelMatrix.pitchYMm};
  myDescription.thicknessMm = 0.0;
  myDescription.regions = kBuiltInPixelMatrix.regions;
  myDescription.regionGapMm = kBuiltInPixelMatrix.regionSpacingMm - myLayout.regionWidthMm();
  myDescription.bandMm = 2 * kBuiltInPixelMatrix.centralBandHalfWidthMm;
  myDescription.firstSamplerColumn = kBuiltInPixelMatrix.firstSamplerColumn;
  myDescription.columnsPerGroup = kBuiltInPixelMatrix.columnsPerGroup;
}

const TeloSensorTypeDescription& TeloSensorType::description() const { return myDescription; }
const std::string& TeloSensorType::name() const { return myDescription.name; }

// The layout needs no comparison, since it follows from the fields compared here. Doubles are
// compared exactly, without a tolerance.
bool TeloSensorType::operator==(const TeloSensorType& other) const {
  const TeloSensorTypeDescription& a = myDescription;
  const TeloSensorTypeDescription& b = other.myDescription;
  return myBuiltIn == other.myBuiltIn && a.name == b.name && a.columns == b.columns &&
         a.rows == b.rows && a.pitchMm == b.pitchMm && a.thicknessMm == b.thicknessMm &&
         a.regions == b.regions && a.regionGapMm == b.regionGapMm && a.bandMm == b.bandMm &&
         a.firstSamplerColumn == b.firstSamplerColumn && a.columnsPerGroup == b.columnsPerGroup;
}

bool TeloSensorType::operator!=(const TeloSensorType& other) const { return !(*this == other); }
