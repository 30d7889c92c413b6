#ifndef TELO_APPS_APP_H
#define TELO_APPS_APP_H

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class TeloCommand;

// The telo program: picks the command named by the first argument, parses
// its options, sets ROOT up for batch work and turns every error into one
// line on standard error and exit code 2.
class TeloApp {
 public:
  // Exit code of every failure.
  static constexpr int kFailure = 2;

  TeloApp(int argc, char** argv);
  virtual ~TeloApp();

  // Runs the command; returns the exit code.
  int run();

 private:
  int dispatch();
  // The command called name, or null.
  TeloCommand* find(const std::string& name) const;
  // True when --help or -h follows the command name.
  bool asksForHelp() const;
  void printHelp(std::ostream& s) const;
  // Writes the one error line; usage errors point to the help.
  int fail(const std::string& message, bool pointToHelp = false) const;

  std::vector<std::unique_ptr<TeloCommand>> myCommands;
  std::string myCommandName;
  std::vector<std::string> myArguments;  // after the command name
};

#endif
