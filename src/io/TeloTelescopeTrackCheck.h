#ifndef TELO_TELESCOPE_TRACK_CHECK_H
#define TELO_TELESCOPE_TRACK_CHECK_H

// Inside the library only: what the check of a track file (TeloTrackFileCheck)
// needs of the telescope track file.

#include <string>
#include <vector>

namespace teloTelescopeTracks {

// Whether fileName is a ROOT file of sound records whose keys hold the tree
// "teloTelescopeTracks" and not the four-slot tree "teloTracks"; false for
// anything else, which the four-slot import then refuses in its own words.
bool holdsTelescopeTracksOnly(const std::string& fileName);

// What a complete reading of a telescope track file found: its tracks and
// the ids of the sensors its hits and sensors under test name, ascending.
struct WholeReading {
  unsigned long long tracks = 0;
  std::vector<unsigned int> sensorIds;
};

// Reads every entry of the file with TeloTelescopeTrackReader's checks;
// throws TeloException with the reader's texts.
WholeReading readWholeFile(const std::string& fileName);

}  // namespace teloTelescopeTracks

#endif
