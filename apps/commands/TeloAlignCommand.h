#ifndef TELO_APPS_ALIGN_COMMAND_H
#define TELO_APPS_ALIGN_COMMAND_H

#include <iosfwd>
#include <string>
#include <vector>

#include "analysis/TeloAlignmentReport.h"
#include "cli/TeloCommand.h"

// telo align FILE --geometry GEOM [--fix ID...] [--iterations K]
// [--min-prob P] [--out GEOM2] [--plots DIR]: the alignment of the
// telescope from the tracks of a track file, written as a new description.
class TeloAlignCommand : public TeloCommand {
 public:
  TeloAlignCommand();

  std::string name() const override;
  std::string summary() const override;
  void define(CLI::App& command) override;
  int run(std::ostream& out) override;

 private:
  std::string myTrackFile;
  std::string myGeometryFile;
  std::vector<unsigned int> myFixedIds;
  unsigned int myIterations;
  double myMinProb;
  std::string myOutFile;
  std::string myPlotDir;
  unsigned long long myMaxTracks =
      teloAlignmentReport::kAlignmentMaxTracks;  // tracks aligned on at most
};

#endif
