#ifndef TELO_APPS_RECONSTRUCT_COMMAND_H
#define TELO_APPS_RECONSTRUCT_COMMAND_H

#include <memory>
#include <string>
#include <vector>

#include "TeloTrackFinder.h"
#include "cli/TeloCommand.h"

namespace CLI {
class Option;
}
class TeloHitTable;
class TeloTelescope;
class TeloWarnings;

// telo reconstruct HITS --geometry GEOM --out TRACKS: finds the tracks in a
// hits table with the telescope of a description and writes them into a
// track file through the library's streaming writer as they are found
// (the same file as the export's), so that every later step reads it like
// any other; with --pictures, the hit maps and cluster sizes of its
// sensors go into a folder, written as a whole. Input that does not fit (a bad hits table, a
// description that does not describe its sensors or cannot make a track
// file) is refused before anything is written; the track file replaces an
// old one only once complete.
class TeloReconstructCommand : public TeloCommand {
 public:
  TeloReconstructCommand();

  std::string name() const override;
  std::string summary() const override;
  void define(CLI::App& command) override;
  int run(std::ostream& out) override;

 private:
  // Refuses an output that is one of the input files.
  void requireDistinctOutput() const;

  std::string myHitsFile;
  std::string myGeometryFile;
  std::string myTrackFile;
  std::string myPictureDir;
  std::string myFakesFile;  // empty: no track file of the mixed crossings' fakes
  CLI::Option* myPictureOption = nullptr;
  unsigned int myNeighbours = 8;  // pixels that touch: 4 (sides) or 8 (sides and corners)
  TeloTrackFinderSettings mySettings;
  bool myStrict = false;
  unsigned int myThreads = 1;
  unsigned int myPieceHits = 1u << 18;  // hits of the table held at once, at least
};

#endif
