#ifndef TELO_TELESCOPE_H
#define TELO_TELESCOPE_H

#include <memory>
#include <string>
#include <vector>

#include "TeloSensor.h"
#include "TeloSensorType.h"

// What a sensor plane does in the telescope.
enum class TeloSensorRole { kTelescope, kUnderTest };

// One sensor of a telescope description.
struct TeloSensorDescription {
  unsigned int id;
  double z;         // mm
  double angleDeg;  // rotation about the beam axis, degrees
  TeloPoint shift;  // alignment shift (x, y) in the global frame, mm
  TeloSensorRole role;
  TeloPoint resolution;  // hit resolution (x, y) in the sensor's local frame, mm
  std::string type{};    // name of a described type; empty (or "built-in"): the built-in type
  TeloPoint tiltDeg{0.0, 0.0};  // rotations about the global x and y axes, degrees
  // Errors (x, y) of a cluster's position in the sensor's local frame, mm,
  // by its width: entry k for a cluster k + 1 columns wide (x) and k + 1
  // rows high (y), a wider one taking the last entry; empty for the cluster
  // finder's defaults.
  std::vector<TeloPoint> clusterErrors{};
};

// A change of one sensor's true geometry against its description: the
// shift is added to the alignment shift (global frame, mm), the angle to the
// rotation (degrees).
struct TeloSensorMisalignment {
  unsigned int id;
  TeloPoint shift;              // mm
  double angleDeg;              // degrees
  TeloPoint tiltDeg{0.0, 0.0};  // degrees, added to the sensor's tilts
  double z = 0.0;               // mm, added to the sensor's z
};

// Pixels of one sensor that take part in no cluster, as a [[mask]] table
// names them: single pixels (column, row), and whole columns and rows.
struct TeloPixelMask {
  unsigned int sensorId;
  std::vector<TeloPixelHit> pixels;
  std::vector<int> columns;
  std::vector<int> rows;
};

// Every pixel of the matrix that mask hides, in (column, row) order, each
// once; pixels, columns and rows outside the matrix are left out.
std::vector<TeloPixelHit> maskedPixels(const TeloPixelMask& mask);
// The same on the matrix of type.
std::vector<TeloPixelHit> maskedPixels(const TeloPixelMask& mask, const TeloSensorType& type);

// The telescope: every sensor's id, position, rotation, alignment, role and
// hit resolution, kept in a TOML file with one [[sensor]] table per sensor
// (see examples/telescope.toml):
//
//   [[sensor]]
//   id = 3                           # required, unique
//   z = 100.0                        # mm, required
//   angle = 90.0                     # degrees about the beam axis (0)
//   shift = [0.03, -0.02]            # alignment shift x, y in mm ([0, 0])
//   role = "under-test"              # or "telescope" (the default)
//   resolution = [0.0144, 0.0144]    # local x, y in mm (pitch / sqrt(12))
//   cluster_errors = [[0.0144, 0.0144], [0.0072, 0.0072]]
//                                    # cluster position errors (x, y) in mm by
//                                    # width, TeloSensorDescription::clusterErrors
//                                    # (none: the cluster finder's defaults)
//
// A sensor may name a type described in a [[type]] table, and be tilted:
//
//   [[type]]
//   name = "fine"                    # required, unique, not "built-in"
//   columns = 1024                   # required
//   rows = 512                       # required
//   pitch = [0.02, 0.02]             # mm in the sensor's x and y, required
//   thickness = 0.05                 # mm, required
//   regions = 1                      # equal regions of columns side by side (1)
//   gap = 0.0                        # mm of dead gap between two regions (0)
//   band = 0.0                       # mm, dead band between the halves of the rows (0)
//   sampler-column = 512             # first sampler pixel column (columns / 2)
//   group-columns = 1024             # columns of a pixel group (a region's)
//
//   [[sensor]]
//   ...
//   type = "fine"                    # a [[type]]'s name (the built-in type)
//   tilt = [0.0, 30.0]               # degrees about the global x and y axes ([0, 0])
//
// A file may also hold [[misalignment]] tables (id, shift, angle, tilt, z;
// the same units), which a simulation adds to the description to get the
// sensors' true geometry. Angles in the file are degrees; TeloSensor takes radians.
// It may hold [[mask]] tables too, the pixels of a sensor that no cluster
// takes (noisy or dead ones):
//
//   [[mask]]
//   sensor = 4                       # required, a described sensor
//   pixels = [[12, 40], [13, 40]]    # [column, row] pairs ([])
//   columns = [100]                  # whole columns ([])
//   rows = [0, 167]                  # whole rows ([])
//
// Every description holds at least one sensor, each id once, every number
// finite and within its bounds (|z| <= 1e5 mm, |angle| <= 360 degrees,
// |tilt| <= 85 degrees about either axis, |shift| <= 1e3 mm in x and y,
// misalignments alike, resolution above zero and at most 10 mm, cluster
// errors likewise, at most 16 widths), and one or two sensors under test;
// every type keeps TeloSensorType's rules, each name once, and every sensor
// names a described type or none; every mask names a described sensor and
// pixels, columns and rows of that sensor's matrix, and the masks leave
// every sensor at least one pixel. A file must be a regular text file of at
// most 64 MiB.
class TeloTelescope {
 public:
  // Hit resolution of a binary pixel of the sensor's pitch: pitch / sqrt(12), mm.
  static double defaultResolution();

  // Takes the sensors in this order; throws TeloException naming the sensor
  // and the value for a description that breaks a rule above.
  explicit TeloTelescope(std::vector<TeloSensorDescription> sensors);
  // The same with masks; throws TeloException naming the mask table (from
  // 1) and the key for a mask that breaks a rule above.
  TeloTelescope(std::vector<TeloSensorDescription> sensors, std::vector<TeloPixelMask> masks);
  // The same with sensor types, which the sensors name; throws
  // TeloException naming the type table (from 1) and the key for a type
  // that breaks a rule, and the sensor for a type that is not described.
  TeloTelescope(std::vector<TeloSensorDescription> sensors, std::vector<TeloPixelMask> masks,
                std::vector<TeloSensorTypeDescription> types);

  virtual ~TeloTelescope();

  // Reads a description file; throws TeloException naming the file, the
  // sensor and the key for a file that cannot be read or parsed, a missing,
  // unknown or mistyped key, a number that is not finite or out of its
  // bounds, a repeated id, and no or more than two sensors under test; a file
  // that is no regular file (a FIFO, a device, a directory: refused without
  // waiting on it), is too large or holds a NUL byte. Checks any
  // [[misalignment]] and [[mask]] tables too.
  static TeloTelescope readFile(const std::string& fileName);
  // Reads a description from its TOML text, by every rule of readFile,
  // naming sourceName where readFile names the file (a text holding a NUL
  // byte or larger than a file may be is refused alike); throws
  // TeloException.
  static TeloTelescope fromText(const std::string& text, const std::string& sourceName);
  // The [[misalignment]] tables of a file, in file order (none when it has
  // none); throws TeloException as readFile for a bad or repeated table. The
  // file need not describe sensors.
  static std::vector<TeloSensorMisalignment> readMisalignments(const std::string& fileName);
  // The description's TOML text, as writeFile writes it (types, sensors and
  // masks): fromText gives this description back bit for bit.
  std::string text() const;
  // Writes the description into fileName, replacing it only once complete;
  // throws TeloException, leaving any old file as it was, when it cannot.
  void writeFile(const std::string& fileName) const;
  // The same with [[misalignment]] tables after the sensors (and the
  // masks, which every written description holds after its sensors); throws as
  // misalignedBy for a misalignment of no described sensor.
  void writeFile(const std::string& fileName,
                 const std::vector<TeloSensorMisalignment>& misalignments) const;

  // The sensors, in the order given or read.
  const std::vector<TeloSensorDescription>& sensors() const;
  // The sensor with this id; throws TeloException when none is described.
  const TeloSensorDescription& sensor(unsigned int id) const;
  // True when a sensor with this id is described.
  bool describes(unsigned int id) const;
  // The sensor under test (the first in description order where there are two).
  const TeloSensorDescription& sensorUnderTest() const;
  // The ids of the sensors under test (one or two), in description order.
  std::vector<unsigned int> underTestIds() const;
  // The ids of the telescope planes (every sensor not under test), in description order.
  std::vector<unsigned int> telescopePlaneIds() const;
  // The sensor under test of a description that has one; throws
  // TeloException, naming what (a tool that measures one) and both ids,
  // for a description with two.
  const TeloSensorDescription& onlySensorUnderTest(const std::string& what) const;
  // The described types, in the order given or read, defaults resolved.
  const std::vector<TeloSensorTypeDescription>& types() const;
  // The type of the sensor with this id (the built-in type when it names
  // none); throws TeloException when no such sensor is described.
  const TeloSensorType& typeOf(unsigned int id) const;
  // The masks, in the order given or read.
  const std::vector<TeloPixelMask>& masks() const;
  // True when a mask of sensor sensorId hides pixel (column, row).
  bool isMasked(unsigned int sensorId, int column, int row) const;
  // This description with masks added after its own; throws TeloException
  // as the constructor for a mask that breaks a rule.
  TeloTelescope withMasks(const std::vector<TeloPixelMask>& masks) const;
  // This description with the misalignments added (shift, angle, tilt and
  // z of each sensor named); throws TeloException for an id that is not
  // described or named twice.
  TeloTelescope misalignedBy(const std::vector<TeloSensorMisalignment>& misalignments) const;

  // New sensors with the described id, z, alignment shift, angle (rad),
  // type and tilts (rad), in description order.
  std::vector<std::unique_ptr<TeloSensor>> makeSensors() const;
  // Gives every sensor the z, angle (rad), alignment shift, type and tilts
  // (rad) described for its id; throws TeloException, changing no sensor, when one is null or
  // not described. Sensors need not cover the description.
  void applyTo(const std::vector<TeloSensor*>& sensors) const;

  // Per-hit error (x, y) in the global frame, mm, for a track through these
  // sensors: the value to give TeloTrack::setTrackError, so that the mean
  // chi-square of the track's unweighted straight-line fit equals its
  // degrees of freedom. A sensor turned by phi measures global x with
  // sigma^2 = (sx cos phi)^2 + (sy sin phi)^2 of its local resolutions
  // (sx, sy), and global y with (sx sin phi)^2 + (sy cos phi)^2. The track's
  // sensors are combined as sigma^2 = sum_i (1 - h_i) sigma_i^2 /
  // sum_i (1 - h_i), where h_i = 1/n + (z_i - mean z)^2 / sum_j (z_j -
  // mean z)^2 is the fit's leverage of sensor i: the residual of hit i
  // has the variance (1 - h_i) sigma_i^2. With fewer than three sensors or
  // all at one z (no degrees of freedom) it is the root mean square of the
  // sigma_i. Throws TeloException for no ids, a repeated id or one that is
  // not described.
  TeloPoint trackError(const std::vector<unsigned int>& sensorIds) const;

 private:
  std::vector<TeloSensorDescription> mySensors;
  std::size_t myUnderTest;  // index of the (first) sensor under test
  std::vector<TeloPixelMask> myMasks;
  std::vector<TeloSensorTypeDescription> myTypes;
  std::vector<TeloSensorType> myTypeObjects;  // the types of myTypes, in their order
  std::vector<std::size_t> mySensorTypes;     // per sensor: 0 built-in, i + 1 myTypeObjects[i]
};

#endif
