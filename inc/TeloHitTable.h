#ifndef TELO_HIT_TABLE_H
#define TELO_HIT_TABLE_H

#include <cstddef>
#include <string>
#include <vector>

class TeloSensorType;

// One pixel hit as a telescope's data acquisition records it.
struct TeloHitRecord {
  unsigned int bx;         // bunch crossing
  unsigned int sensorId;   // sensor that fired
  int column;              // 0-167
  int row;                 // 0-167
  unsigned int threshold;  // of the sensor under test at this crossing (0 when not recorded)
  int particle;            // simulation truth: the particle that made the hit, -1 for noise or
                           // when not recorded; never read by the track finding
  double charge = 0.0;     // collected charge (electrons, or a time over threshold standing
                           // for it); 0 when not recorded
};

// The hits of a run, one record per hit, in the order of the data
// acquisition: a bunch crossing is a run of consecutive records with the same
// bx (a counter that wraps around starts a new crossing when it comes back).
//
// On disk it is either a ROOT file with the tree "teloHits", one entry per
// hit, or a CSV file (a name ending in ".csv") with a header line naming the
// columns (a UTF-8 byte-order mark before it and a last line without a line
// break are accepted; the file is read whole, at most 1 GiB of it). The
// columns are "bx", "sensor", "column" and "row", and optionally "threshold",
// "particle" and "charge"; in the tree each is a branch of one integer value
// (any integer leaf type, signed or not, is read; the charge may also be of a
// floating type and is written as a double), and further branches or columns
// are ignored. Reading checks every record: a sensor id that is not one of
// the run's, a pixel outside 0-167, a negative or too large number, a value
// that is not an integer (for the charge: not a number), a negative or
// non-finite charge, a missing column and a threshold that changes inside a
// bunch crossing are refused, as is a file that ends early, a file that is
// not a regular one (a FIFO, a device, a directory) and a CSV file holding a
// NUL byte.
// A sensor that a hits table may name: its id and the size of its pixel
// matrix (the built-in type's 168 x 168 unless its type has another).
struct TeloHitTableSensor {
  unsigned int id;
  int columns;
  int rows;
};

class TeloHitTable {
 public:
  // An empty table, with or without the threshold and particle columns.
  explicit TeloHitTable(bool hasThreshold = false, bool hasParticle = false);
  // An empty table, with or without the threshold, particle and charge columns.
  TeloHitTable(bool hasThreshold, bool hasParticle, bool hasCharge);

  virtual ~TeloHitTable();

  // Reads fileName (CSV by its ".csv" ending, a ROOT file otherwise), whose
  // sensors must all be among sensorIds; throws TeloException naming the
  // file, the record (the CSV file's line, counted from 1; the tree's entry,
  // counted from 0) and the problem.
  static TeloHitTable readFile(const std::string& fileName,
                               const std::vector<unsigned int>& sensorIds);
  // The same for sensors of any matrix: each hit's pixel must lie in its
  // sensor's.
  static TeloHitTable readFile(const std::string& fileName,
                               const std::vector<TeloHitTableSensor>& sensors);
  // Writes the table to fileName (CSV by its ".csv" ending, a ROOT file with
  // the tree "teloHits" otherwise), replacing it only once complete; throws
  // TeloException, leaving no file behind, when it cannot be written.
  void writeFile(const std::string& fileName) const;

  // Appends a hit; throws TeloException for a pixel outside 0-167 or a
  // negative or non-finite charge.
  void add(const TeloHitRecord& hit);
  // Appends a hit of a sensor of type; throws TeloException for a pixel
  // outside that type's matrix or a negative or non-finite charge.
  void add(const TeloHitRecord& hit, const TeloSensorType& type);
  // The hits in order.
  const std::vector<TeloHitRecord>& hits() const;
  // Number of hits.
  std::size_t size() const;
  // True when the table holds the threshold of every hit.
  bool hasThreshold() const;
  // True when the table holds the simulation's particle of every hit.
  bool hasParticle() const;
  // True when the table holds the collected charge of every hit.
  bool hasCharge() const;

 private:
  friend class TeloHitTableReader;  // hands its pieces over without a copy

  std::vector<TeloHitRecord> myHits;
  bool myHasThreshold;
  bool myHasParticle;
  bool myHasCharge;
};

#endif
