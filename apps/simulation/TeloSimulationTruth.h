#ifndef TELO_APPS_SIMULATION_TRUTH_H
#define TELO_APPS_SIMULATION_TRUTH_H

#include <cstddef>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "TeloSensor.h"
#include "simulation/TeloSimulationSettings.h"

// What a simulated beam test really was: the geometry with the true
// misalignments (the track file carries the nominal geometry only), and
// per threshold block the efficiency of the shaper and sampler pixels of
// the sensor under test, with how often the written tracks crossed its live
// pixels and how often it fired (for each of two sensors under test apart). With the sensor
// response, also every particle's true crossing point on every sensor, the noisy pixels and the
// mean size of the particles' clusters per sensor.
class TeloSimulationTruth {
 public:
  // Bunch crossings run from 0 to kBunchCrossings - 1.
  static constexpr unsigned int kBunchCrossings = 8192;

  // One threshold and the bunch crossings at which the sensor ran at it.
  struct Block {
    unsigned int threshold;
    unsigned int firstBx;
    unsigned int lastBx;
    double shaperEfficiency;
    double samplerEfficiency;
    unsigned long shaperCrossings;
    unsigned long shaperFired;
    unsigned long samplerCrossings;
    unsigned long samplerFired;
    unsigned long deadCrossings;  // crossings of the dead area: never a hit
  };

  // Where a particle really crossed a sensor (mm): in the sensor's true
  // local frame and in the telescope's frame.
  struct CrossingPoint {
    unsigned long particle;  // the hits' particle number, or the track's entry
    unsigned int bx;
    unsigned int sensorId;
    TeloPoint local;
    TeloPoint global;
  };

  explicit TeloSimulationTruth(const TeloSimulationSettings& settings);

  const TeloSimulationSettings& settings() const;
  // Index of the block that bunch crossing bx belongs to.
  std::size_t blockOf(unsigned int bx) const;
  const std::vector<Block>& blocks() const;
  // The blocks of the sensor under test at index underTest of
  // underTestIdsOf (0 or 1), with its counts.
  const std::vector<Block>& blocks(std::size_t underTest) const;
  // The block of threshold, or null when no block has it.
  const Block* blockAt(unsigned int threshold) const;

  // A written track crossed a live pixel of the sensor under test.
  void countCrossing(std::size_t block, bool sampler, bool fired);
  // A written track crossed the dead area of the sensor under test.
  void countDeadCrossing(std::size_t block);
  // The same for the sensor under test at index underTest of underTestIdsOf.
  void countCrossing(std::size_t underTest, std::size_t block, bool sampler, bool fired);
  void countDeadCrossing(std::size_t underTest, std::size_t block);
  // Beam particles simulated and tracks written in all.
  void setTotals(unsigned long particles, unsigned long written);
  // Keeps the true crossing point of a particle.
  void addCrossingPoint(const CrossingPoint& point);
  const std::vector<CrossingPoint>& crossingPoints() const;
  // Hands over the crossing points kept so far and keeps none.
  std::vector<CrossingPoint> takeCrossingPoints();
  // A particle's cluster of pixels pixels on the sensor of settings index slot.
  void countCluster(std::size_t slot, std::size_t pixels);
  // Mean pixels of the particles' clusters on sensor slot; 0 without any.
  double meanClusterSize(std::size_t slot) const;
  // The noisy pixels of each sensor, in the settings' order.
  void setNoisyPixels(std::vector<std::vector<TeloPixelHit>> pixels);

  // Human-readable table; names the file the truth is saved in.
  void print(std::ostream& s, const std::string& savedAs) const;
  // Saves the truth as JSON (replacing path only once complete); throws
  // std::runtime_error when it cannot be written.
  void save(const std::string& path, const std::string& trackFile) const;
  // Where the truth of a track file is saved: FILE.truth.json.
  static std::string pathFor(const std::string& trackFile);
  // Saves the crossing points as CSV (replacing path only once complete);
  // throws std::runtime_error when it cannot be written.
  void savePoints(const std::string& path) const;
  // Writes the header line of the crossing points' CSV.
  static void writePointsHeader(std::ostream& out);
  // Writes crossing points as CSV lines, as savePoints does.
  static void writePoints(std::ostream& out, const std::vector<CrossingPoint>& points);
  // Where the crossing points of a file are saved: FILE.truth-points.csv.
  static std::string pointsPathFor(const std::string& file);

 private:
  void writeJson(std::ostream& s, const std::string& trackFile) const;
  // Prints the table of blocks.
  void printBlocks(std::ostream& s, const std::vector<Block>& blocks) const;

  TeloSimulationSettings mySettings;
  std::vector<std::vector<Block>> myBlocks;  // per sensor under test
  unsigned long myParticles;
  unsigned long myWritten;
  std::vector<CrossingPoint> myPoints;
  std::vector<unsigned long> myClusters;  // per sensor
  std::vector<unsigned long> myClusterPixels;
  std::vector<std::vector<TeloPixelHit>> myNoisyPixels;
};

// The crossing points' CSV written as the points are made: into a partial
// file beside its place, moved there by commit once complete and removed
// otherwise. An empty path writes nothing.
class TeloCrossingPointsFile {
 public:
  // Opens the partial file with its header line; throws std::runtime_error
  // naming the file when it cannot.
  explicit TeloCrossingPointsFile(std::string path);
  // Removes the partial file unless committed.
  ~TeloCrossingPointsFile();
  TeloCrossingPointsFile(const TeloCrossingPointsFile&) = delete;
  TeloCrossingPointsFile& operator=(const TeloCrossingPointsFile&) = delete;

  // Appends the points; throws std::runtime_error when they cannot be written.
  void write(const std::vector<TeloSimulationTruth::CrossingPoint>& points);
  // Puts the complete file in its place; throws std::runtime_error when it cannot.
  void commit();

 private:
  [[noreturn]] void fail();

  std::string myPath;
  std::string myPartial;
  std::unique_ptr<std::ofstream> myOut;
};

#endif
