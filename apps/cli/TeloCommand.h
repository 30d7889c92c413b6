#ifndef TELO_APPS_COMMAND_H
#define TELO_APPS_COMMAND_H

#include <iosfwd>
#include <string>

namespace CLI {
class App;
}

// One command of the telo program. The program gives each command a CLI11
// subcommand on which it declares its options and arguments, parses the
// command line, and then runs the one command that was named.
class TeloCommand {
 public:
  virtual ~TeloCommand();

  // The name typed after "telo".
  virtual std::string name() const = 0;
  // One line for the program's list of commands.
  virtual std::string summary() const = 0;
  // Declares the options and arguments on the command's subcommand, binding
  // them to the command's members.
  virtual void define(CLI::App& command) = 0;
  // Runs with the parsed options and writes the report to out; returns the
  // exit code. Errors leave as exceptions, std::invalid_argument for a
  // usage error; the program turns each into one line on standard error and
  // exit code 2.
  virtual int run(std::ostream& out) = 0;
};

#endif
