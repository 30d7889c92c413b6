// Finds the tracks of a hits table with the default cuts and writes them
// through the manager's export of the whole run, as telo reconstruct did
// before it wrote its tracks as found: exportFoundTracks HITS GEOM OUT.
// Errors go to standard error with a non-zero exit.
#include <iostream>
#include <memory>
#include <vector>

#include "TeloException.h"
#include "TeloHitTable.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTrack.h"
#include "TeloTrackFinder.h"
#include "TeloTrackManager.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <hits> <geometry> <output>\n";
    return 2;
  }
  try {
    const TeloTelescope telescope = TeloTelescope::readFile(argv[2]);
    const std::vector<std::unique_ptr<TeloSensor>> sensors = telescope.makeSensors();
    std::vector<TeloSensor*> pointers;
    std::vector<unsigned int> ids;
    for (const auto& s : sensors) {
      pointers.push_back(s.get());
      ids.push_back(s->id());
    }
    TeloTrackFinder finder(pointers, telescope);
    const TeloHitTable hits = TeloHitTable::readFile(argv[1], ids);
    const std::vector<std::unique_ptr<TeloTrack>> tracks = finder.find(hits);
    TeloTrackManager manager(pointers);
    for (const auto& t : tracks) manager.addTrack(t.get());
    std::cout.setstate(std::ios::failbit);  // the export's progress lines
    manager.exportToRootFile(argv[3]);
  } catch (const TeloException& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
