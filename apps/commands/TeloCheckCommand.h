#ifndef TELO_APPS_CHECK_COMMAND_H
#define TELO_APPS_CHECK_COMMAND_H

#include <string>
#include <vector>

#include "cli/TeloCommand.h"

// telo check FILE... [--jobs N] [--timeout SECONDS]: reads each track file
// completely through the library's import, each in a child process of its
// own, and prints one line per file, in the order given: ok with its track
// count and sensors, refused with the import's reason, crashed inside
// ROOT's reader (with the signal), or timed out. Exits with 0 when every
// file is ok and 1 otherwise.
class TeloCheckCommand : public TeloCommand {
 public:
  TeloCheckCommand();

  std::string name() const override;
  std::string summary() const override;
  void define(CLI::App& command) override;
  int run(std::ostream& out) override;

 private:
  std::vector<std::string> myFiles;
  unsigned int myJobs;
  double myTimeoutSeconds;
};

#endif
