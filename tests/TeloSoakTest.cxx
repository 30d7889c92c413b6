// Five rounds of export and import of a large run in one process, each
// releasing everything it made: the memory in use after the fifth round
// must not have grown past the first round's by more than 5 %.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "TeloFixture.h"
#include "TeloMemoryCheckers.h"
#include "TeloSensor.h"
#include "TeloTrack.h"
#include "TeloTrackManager.h"

#ifdef TELO_ADDRESS_SANITIZER
// From the sanitizer runtime: bytes held by live allocations.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

std::size_t tracksPerRound() {
#ifdef TELO_ADDRESS_SANITIZER
  return 10000;
#else
  return RUNNING_ON_VALGRIND ? 2000 : 100000;
#endif
}

// Memory the process holds, in bytes: its resident pages. Under the address
// sanitizer, freed blocks wait in its quarantine and stay resident, so the
// bytes of live allocations are counted instead.
double memoryInUse() {
#ifdef TELO_ADDRESS_SANITIZER
  return static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
#endif
}

// One round: a run of new sensors and tracks is exported, released, imported
// again and the imported objects released.
void exportAndImport(const std::string& path, std::size_t tracks) {
  {
    TeloFixtureTelescope telescope;
    std::vector<std::unique_ptr<TeloTrack>> run;
    TeloTrackManager manager(telescope.sensors());
    for (std::size_t i = 0; i < tracks; ++i) {
      const int c = static_cast<int>(i % 160);
      const int r = static_cast<int>((i / 160) % 160);
      const unsigned int bx = static_cast<unsigned int>(i % 8192);
      if (i % 2)
        run.push_back(
            telescope.fourHitTrack(bx, {c, r}, {c + 2, r + 1}, {c + 1, r + 3}, {c, r + 4}));
      else
        run.push_back(telescope.threeHitTrack(bx, {c, r}, {c + 2, r + 1}, {c + 1, r + 3}));
      manager.addTrack(run.back().get());
    }
    manager.exportToRootFile(path.c_str());
  }
  TeloTrackManager imported;
  imported.recreateFromRootFile(path.c_str());
  EXPECT_EQ(imported.getTracks().size(), tracks);
  EXPECT_EQ(imported.getSensors().size(), 4u);
  for (TeloTrack* t : imported.getTracks()) delete t;
  for (TeloSensor* s : imported.getSensors()) delete s;
}

TEST(TeloSoakTest, FiveRoundsOfExportAndImportHoldTheirMemory) {
  const std::string path = teloTempDir() + "/soak.root";
  const std::size_t tracks = tracksPerRound();
  std::vector<double> memory;
  std::streambuf* progress = std::cout.rdbuf(nullptr);  // a few lines per pass, five times
  for (int round = 1; round <= 5; ++round) {
    exportAndImport(path, tracks);
    memory.push_back(memoryInUse());
  }
  std::cout.rdbuf(progress);
  for (std::size_t round = 0; round < memory.size(); ++round)
    std::cout << "round " << round + 1 << ": " << tracks << " tracks, "
              << memory[round] / (1024 * 1024) << " MiB in use\n";
  std::remove(path.c_str());
  if (RUNNING_ON_VALGRIND)
    GTEST_SKIP() << "valgrind holds freed memory itself; its leak check "
                    "judges this run";
  EXPECT_LE(memory.back(), 1.05 * memory.front())
      << "memory grew from " << memory.front() << " to " << memory.back() << " bytes";
}

}  // namespace
