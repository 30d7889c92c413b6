#ifndef TELO_APPS_MASK_COMMAND_H
#define TELO_APPS_MASK_COMMAND_H

#include <string>
#include <vector>

#include "TeloNoisyPixelFinder.h"
#include "cli/TeloCommand.h"

// telo mask HITS... --geometry GEOM --out GEOM2: counts how often each
// pixel fires over the bunch crossings of the hits tables, finds the noisy
// ones (TeloNoisyPixelFinder) and writes the description GEOM2: GEOM with
// a [[mask]] table per sensor of the noisy pixels it does not mask yet.
// Input that does not fit is refused before anything is written; GEOM2
// replaces an old file only once complete.
class TeloMaskCommand : public TeloCommand {
 public:
  TeloMaskCommand();

  std::string name() const override;
  std::string summary() const override;
  void define(CLI::App& command) override;
  int run(std::ostream& out) override;

 private:
  std::vector<std::string> myHitsFiles;
  std::string myGeometryFile;
  std::string myOutFile;
  TeloNoisyPixelSettings mySettings;
};

#endif
