#ifndef TELO_SENSOR_TYPE_H
#define TELO_SENSOR_TYPE_H

#include <string>
#include <utility>

// What a sensor type is made of, as a description names it: columns x rows
// pixels of pitch (x, y) in the sensor's own frame. Optional parts: regions
// (equal groups of columns side by side, with dead gaps between them), a
// dead band centred on local y = 0 between the lower and the upper half of
// the rows, the pixel variants (shaper pixels left of firstSamplerColumn,
// sampler pixels from it on) and the pixel groups of the group-efficiency
// table. The matrix of a described type is centred on the local origin.
struct TeloSensorTypeDescription {
  std::string name;
  int columns = 0;
  int rows = 0;
  std::pair<double, double> pitchMm{0.0, 0.0};  // x, y
  double thicknessMm = 0.0;
  int regions = 1;              // the columns divide into these equal regions
  double regionGapMm = 0.0;     // dead gap between two regions
  double bandMm = 0.0;          // full width of the dead band
  int firstSamplerColumn = -1;  // -1: half the columns
  int columnsPerGroup = 0;      // 0: a whole region
};

// A sensor type: its description and the layout of its pixels in the
// sensor's local frame, derived once. The built-in type is the 168 x 168
// matrix of 0.05 mm pixels that TeloSensor's constants describe; a sensor
// that names no type is of it.
class TeloSensorType {
 public:
  // Layout of the pixel matrix in the local frame (mm). Columns in regions
  // side by side along x with dead gaps between them; rows in two halves,
  // rows 0 to firstUpperRow - 1 below a dead band |y| < the band's half
  // width, the others above it. The library's conversions read it.
  struct Layout {
    int columns;
    int rows;
    double pitchMm;  // along x
    int regions;
    int columnsPerRegion;
    double regionSpacingMm;         // from the start of one region to the next's
    double regionOffsetMm;          // start of the central region (regions / 2)
    double centralBandHalfWidthMm;  // the dead band is |y| < this
    double leftEdgeMm;              // start of the first region
    double rightEdgeMm;             // end of the last region
    int firstSamplerColumn;         // shaper pixels left of it, sampler pixels from it on
    int firstUpperRow;              // the first row above the band
    int columnsPerGroup;            // columns of a pixel group of the group-efficiency table
    double pitchYMm;                // along y
    double lowerEdgeMm;             // the rows reach down to y = this
    double upperEdgeMm;             // and up to y = this
    double regionCellOriginMm;      // start of the central region's gap before it
    double lowerRowCentreMm;  // centre of row r below the band: (r - firstUpperRow) * pitchY + this
    double upperRowCentreMm;  // and above it

    // Region whose start is regionOffsetMm.
    constexpr int centralRegion() const { return regions / 2; }
    // Width of a region, mm.
    constexpr double regionWidthMm() const { return columnsPerRegion * pitchMm; }
    // Pixel groups in a region.
    constexpr int groupsPerRegion() const { return columnsPerRegion / columnsPerGroup; }
    // Pixel groups in the matrix, numbered across it as pseudo-groups.
    constexpr int pseudoGroups() const { return groupsPerRegion() * regions; }
  };

  // Name of the built-in type, which no described type may take.
  static const char* const kBuiltInName;

  // The built-in type.
  static const TeloSensorType& builtIn();
  // True when name would be taken for the built-in type's ("built-in",
  // "Builtin", "BUILT_IN", ...: any case, with or without '-', '_' or ' ').
  static bool clashesWithBuiltIn(const std::string& name);
  // Why description cannot be a type: the key of a description's [[type]]
  // table and the problem in plain words ("columns", "must lie in ..."), or
  // two empty texts when it can; -1 and 0 of the optional parts count as
  // their defaults.
  static std::pair<std::string, std::string> problemOf(
      const TeloSensorTypeDescription& description);

  // The type of description, its defaults resolved; throws TeloException
  // with problemOf's text for a description that cannot be one.
  explicit TeloSensorType(const TeloSensorTypeDescription& description);

  // The description, every default resolved (the built-in type's thickness
  // is 0: not known).
  const TeloSensorTypeDescription& description() const;
  // The type's name.
  const std::string& name() const;
  // True for the built-in type.
  bool isBuiltIn() const { return myBuiltIn; }
  // The layout of its pixels.
  const Layout& layout() const { return myLayout; }
  // True when both have the same name and description.
  bool operator==(const TeloSensorType& other) const;
  bool operator!=(const TeloSensorType& other) const;

 private:
  struct BuiltIn {};
  explicit TeloSensorType(BuiltIn);

  TeloSensorTypeDescription myDescription;
  Layout myLayout;
  bool myBuiltIn;
};

#endif
