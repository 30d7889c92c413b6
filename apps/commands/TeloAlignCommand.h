#ifndef TELO_APPS_ALIGN_COMMAND_H
#define TELO_APPS_ALIGN_COMMAND_H

#include <iosfwd>
#include <string>
#include <vector>

#include "TeloTelescope.h"
#include "analysis/TeloAlignmentReport.h"
#include "cli/TeloCommand.h"

class TeloWarnings;

// telo align FILE [--geometry GEOM [--force-geometry]] [--fix ID...] [--iterations K]
// [--min-prob P] [--out GEOM2] [--plots DIR]: the alignment of the
// telescope from the tracks of a track file, written as a new description;
// without GEOM, from the description the file keeps.
class TeloAlignCommand : public TeloCommand {
 public:
  TeloAlignCommand();

  std::string name() const override;
  std::string summary() const override;
  void define(CLI::App& command) override;
  int run(std::ostream& out) override;

 private:
  // GEOM when given (refused, or with --force-geometry warned about on
  // warnings, where it contradicts FILE's own), else FILE's description.
  TeloTelescope startingDescription(TeloWarnings& warnings) const;

  std::string myTrackFile;
  std::string myGeometryFile;
  bool myForceGeometry = false;
  std::vector<unsigned int> myFixedIds;
  unsigned int myIterations;
  double myMinProb;
  std::string myOutFile;
  std::string myPlotDir;
  unsigned long long myMaxTracks =
      teloAlignmentReport::kAlignmentMaxTracks;  // tracks aligned on at most
};

#endif
