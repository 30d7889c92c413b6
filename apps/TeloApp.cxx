/*
 * Runs one command of the program and maps its outcome to an exit code. The constructor splits the
 * arguments into the command and the rest, run() wraps dispatch() in the error handlers, and
 * dispatch() answers help itself or hands the rest to the command. Usage errors travel as
 * std::invalid_argument from wherever they arise, which is how fail() comes to add the pointer to
 * the help.
 */
#include "TeloApp.h"

#include <TError.h>
#include <TH1.h>
#include <TROOT.h>

#include <iostream>
#include <memory>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "TeloCampaignCommand.h"
#include "TeloCommands.h"
#include "TeloException.h"

namespace {

// The message on a single line: line breaks and tabs become spaces, runs
// of spaces shrink to one, and the ends are trimmed.
std::string oneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space) {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// ROOT for a program without a display: no graphics windows, no
// informational chatter, histograms owned by the code that made them.
void setUpRoot() {
  gROOT->SetBatch(true);
  gErrorIgnoreLevel = kWarning;
  // Affects only histograms created afterwards, so dispatch() calls this before it starts a
  // command.
  TH1::AddDirectory(false);
}

}  // namespace

// With no argument myCommand stays empty, which dispatch() reports as a usage error.
TeloApp::TeloApp(int argc, char** argv) {
  if (argc > 1) myCommand = argv[1];
  for (int i = 2; i < argc; ++i) myArguments.emplace_back(argv[i]);
}

int TeloApp::run() {
  try {
    return dispatch();
  } catch (const TeloException& e) {
    return fail(e.what());
  } catch (TeloException* e) {
    // An exception thrown by pointer is owned by whoever catches it, so it is deleted here once
    // reported. A null pointer gets the fallback message.
    const std::unique_ptr<TeloException> owned(e);
    return fail(owned ? owned->what() : "unknown library error");
  } catch (const std::invalid_argument& e) {
    // std::invalid_argument derives from std::exception, so its handler must stay ahead of the
    // general one or usage errors would lose the hint.
    return fail(e.what(), true);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unexpected internal error");
  }
}

int TeloApp::dispatch() {
  if (myCommand == "--help" || myCommand == "-h" || myCommand == "help") {
    printHelp(std::cout);
    return 0;
  }
  if (myCommand.empty()) throw std::invalid_argument("no command given");
  if (!isCommand()) throw std::invalid_argument("unknown command \"" + myCommand + "\"");
  setUpRoot();
  if (myCommand == "campaign") return runCampaign();
  TeloCommands commands(std::cout);
  if (myCommand == "simulate") return commands.simulate(myArguments);
  if (myCommand == "analyse") return commands.analyse(myArguments);
  // isCommand() has let only four names through, so demo is what remains. A name added there needs
  // a branch above, or it would run the demo.
  return commands.demo(myArguments);
}

bool TeloApp::isCommand() const {
  return myCommand == "simulate" || myCommand == "analyse" || myCommand == "demo" ||
         myCommand == "campaign";
}

int TeloApp::runCampaign() {
  TeloCampaignCommand command;
  CLI::App app(command.summary(), "telo " + command.name());
  command.define(app);
  // CLI11 takes arguments from the back of the vector, so they are handed over in reverse.
  std::vector<std::string> reversed(myArguments.rbegin(), myArguments.rend());
  try {
    // CallForHelp is itself a ParseError and has to be caught first, or --help would end as a
    // failure.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    throw std::invalid_argument(e.what());
  }
  return command.run(std::cout);
}

void TeloApp::printHelp(std::ostream& s) const {
  s << "Usage: telo COMMAND [options]\n\n"
       "Simulates and analyses beam tests of pixel-sensor telescopes with the Telo\n"
       "library.\n\n"
       "Commands:\n"
       "  simulate   write a track file from a Monte-Carlo beam test\n"
       "  analyse    measure the efficiency of the sensor under test in a track file\n"
       "  demo       simulate and analyse a small beam test into telo-demo/\n"
       "  campaign   measure the efficiency over every run of a campaign\n\n"
       "Run 'telo COMMAND --help' for the options of a command.\n";
}

int TeloApp::fail(const std::string& message, bool pointToHelp) const {
  // Pushes out pending normal output so that it appears ahead of the error line when both go to
  // one terminal.
  std::cout.flush();
  const std::string where = isCommand() ? "telo " + myCommand : "telo";
  std::cerr << where << ": error: " << oneLine(message);
  if (pointToHelp) std::cerr << " (see '" << where << " --help')";
  std::cerr << "\n";
  return kFailure;
}
