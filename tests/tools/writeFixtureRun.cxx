// Writes the shared fixture run (TeloFixture.h) into the track file named
// by the first argument, its run with clusters after "--clusters". Standard output carries nothing
// but the library's progress lines; errors go to standard error with a non-zero exit.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloTrack.h"
#include "TeloTrackManager.h"

int main(int argc, char** argv) {
  const bool clusters = argc == 3 && std::string(argv[2]) == "--clusters";
  if (argc != 2 && !clusters) {
    std::cerr << "usage: " << argv[0] << " <track file> [--clusters]\n";
    return 2;
  }
  try {
    TeloFixtureTelescope telescope;
    const std::vector<std::unique_ptr<TeloTrack>> tracks =
        clusters ? telescope.clusterRun() : telescope.run();
    TeloTrackManager manager(telescope.sensors());
    for (const auto& track : tracks) manager.addTrack(track.get());
    manager.exportToRootFile(argv[1]);
  } catch (const TeloException& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
