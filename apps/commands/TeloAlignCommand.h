#ifndef TELO_APPS_ALIGN_COMMAND_H
#define TELO_APPS_ALIGN_COMMAND_H

#include <iosfwd>
#include <string>
#include <vector>

#include "TeloAlignment.h"
#include "TeloTelescope.h"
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
};

// The alignment step that the align command and the demo share.
namespace teloAlignSteps {

// Aligns the telescope start on the tracks of trackFile, prints one table
// row per sensor and step and the result to out, and draws the residuals of
// every sensor before and after into plotDir/alignment_sensorN.png (created
// when missing), appending their paths to files. Returns the aligned
// telescope; throws TeloException or std::runtime_error, having written
// nothing, for a bad track file or alignment input.
TeloTelescope alignInto(std::ostream& out, const TeloTelescope& start, const std::string& trackFile,
                        const TeloAlignmentSettings& settings, const std::string& plotDir,
                        std::vector<std::string>& files);

}  // namespace teloAlignSteps

#endif
