#ifndef TELO_APPS_SIMULATION_TRUTH_H
#define TELO_APPS_SIMULATION_TRUTH_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "simulation/TeloSimulationSettings.h"

// What a simulated beam test really was: the geometry with the true
// misalignments (the track file carries the nominal geometry only), and
// per threshold block the efficiency of the shaper and sampler pixels of
// the sensor under test, with how often the written tracks crossed its live
// pixels and how often it fired.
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

  explicit TeloSimulationTruth(const TeloSimulationSettings& settings);

  const TeloSimulationSettings& settings() const;
  // Index of the block that bunch crossing bx belongs to.
  std::size_t blockOf(unsigned int bx) const;
  const std::vector<Block>& blocks() const;
  // The block of threshold, or null when no block has it.
  const Block* blockAt(unsigned int threshold) const;

  // A written track crossed a live pixel of the sensor under test.
  void countCrossing(std::size_t block, bool sampler, bool fired);
  // A written track crossed the dead area of the sensor under test.
  void countDeadCrossing(std::size_t block);
  // Beam particles simulated and tracks written in all.
  void setTotals(unsigned long particles, unsigned long written);

  // Human-readable table; names the file the truth is saved in.
  void print(std::ostream& s, const std::string& savedAs) const;
  // Saves the truth as JSON (replacing path only once complete); throws
  // std::runtime_error when it cannot be written.
  void save(const std::string& path, const std::string& trackFile) const;
  // Where the truth of a track file is saved: FILE.truth.json.
  static std::string pathFor(const std::string& trackFile);

 private:
  void writeJson(std::ostream& s, const std::string& trackFile) const;

  TeloSimulationSettings mySettings;
  std::vector<Block> myBlocks;
  unsigned long myParticles;
  unsigned long myWritten;
};

#endif
