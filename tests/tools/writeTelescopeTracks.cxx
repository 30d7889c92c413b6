// Writes the tracks of the six-plane telescope run (TeloTelescopeRun.h) into
// the telescope track file named by the first argument, as many as the
// second argument says (100 without one), with the run's description.
// Errors go to standard error with a non-zero exit.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "TeloException.h"
#include "TeloTelescopeRun.h"
#include "TeloTelescopeTrackWriter.h"
#include "TeloTrack.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: " << argv[0] << " <track file> [tracks]\n";
    return 2;
  }
  try {
    const TeloTelescopeRun run;
    const unsigned int count = argc == 3 ? static_cast<unsigned int>(std::stoul(argv[2])) : 100;
    const std::vector<std::unique_ptr<TeloTrack>> tracks = run.tracks(count);
    TeloTelescopeTrackWriterSettings settings;
    settings.path = argv[1];
    settings.sensors = run.sensors();
    settings.underTestIds = TeloTelescopeRun::underTestIds();
    settings.description = telescopeRunDescription();
    TeloTelescopeTrackWriter writer(settings);
    writer.write(constPointersOf(tracks));
    writer.commit();
  } catch (const TeloException& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
