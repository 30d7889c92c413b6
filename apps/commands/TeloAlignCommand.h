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
// [--min-prob P] [--out GEOM2] [--plots DIR] [--align-z]: the alignment of
// the telescope from the tracks of a track file (without GEOM, from the
// description the file keeps), or from the hits of a hits table, written
// as a new description.
class TeloAlignCommand : public TeloCommand {
 public:
  TeloAlignCommand();

  std::string name() const override;
  std::string summary() const override;
  void define(CLI::App& command) override;
  int run(std::ostream& out) override;

  // Exit code of a run that wrote its description but did not converge.
  static constexpr int kNotConverged = 3;

 private:
  // GEOM when given (refused, or with --force-geometry warned about on
  // warnings, where it contradicts FILE's own), else FILE's description.
  TeloTelescope startingDescription(TeloWarnings& warnings) const;
  // The alignment of a hits table: prealignment, track finding and alignment in rounds.
  int runFromHits(std::ostream& out);
  // The alignment of a telescope track file: its tracks rebuilt from their
  // stored hits, the telescope planes and each sensor under test aligned on them.
  int runFromTelescopeTracks(std::ostream& out);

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
  bool myAlignZ = false;
};

#endif
