#ifndef TELO_APPS_APP_H
#define TELO_APPS_APP_H

#include <iosfwd>
#include <string>
#include <vector>

// The telo program: picks the command, sets ROOT up for batch work and
// turns every error into one line on standard error and exit code 2.
class TeloApp {
 public:
  // Exit code of every failure.
  static constexpr int kFailure = 2;

  TeloApp(int argc, char** argv);

  // Runs the command; returns the exit code.
  int run();

 private:
  int dispatch();
  // telo campaign, parsed with CLI11.
  int runCampaign();
  // True when the first argument names one of the commands.
  bool isCommand() const;
  void printHelp(std::ostream& s) const;
  // Writes the one error line; usage errors point to the help.
  int fail(const std::string& message, bool pointToHelp = false) const;

  std::string myCommand;
  std::vector<std::string> myArguments;
};

#endif
