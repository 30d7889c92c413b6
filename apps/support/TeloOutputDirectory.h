#ifndef TELO_APPS_OUTPUT_DIRECTORY_H
#define TELO_APPS_OUTPUT_DIRECTORY_H

#include <filesystem>
#include <optional>
#include <string>

#include "support/TeloInterruption.h"

// An output directory checked before any work: made when missing, and
// removed again, with all it holds, unless the work succeeds (also when the
// run is interrupted).
class TeloOutputDirectory {
 public:
  // Checks dir, making it (and its missing parents) when missing; throws
  // std::runtime_error when it is not given, is not a directory, cannot be
  // made or cannot be written into.
  explicit TeloOutputDirectory(const std::string& dir);
  // Removes what the constructor made, unless kept.
  ~TeloOutputDirectory();

  TeloOutputDirectory(const TeloOutputDirectory&) = delete;
  TeloOutputDirectory& operator=(const TeloOutputDirectory&) = delete;

  // The work succeeded: the directory stays.
  void keep();

 private:
  std::string myDir;
  std::filesystem::path myCreated;
  std::optional<teloInterruption::Leftover> myInterrupted;  // myCreated, while not kept
};

#endif
