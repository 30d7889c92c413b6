#include "cli/TeloApp.h"

#include <TError.h>
#include <TH1.h>
#include <TROOT.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "TeloException.h"
#include "cli/TeloOptionChecks.h"
#include "commands/TeloAlignCommand.h"
#include "commands/TeloAnalyseCommand.h"
#include "commands/TeloCampaignCommand.h"
#include "commands/TeloCheckCommand.h"
#include "commands/TeloDemoCommand.h"
#include "commands/TeloMaskCommand.h"
#include "commands/TeloReconstructCommand.h"
#include "commands/TeloSimulateCommand.h"
#include "support/TeloInterruption.h"
#include "support/TeloPlainMessage.h"
#include "support/TeloProvenance.h"
#include "support/TeloTextTable.h"

namespace {

// Every command of the program, in the order of its help.
std::vector<std::unique_ptr<TeloCommand>> allCommands() {
  std::vector<std::unique_ptr<TeloCommand>> commands;
  commands.push_back(std::make_unique<TeloSimulateCommand>());
  commands.push_back(std::make_unique<TeloReconstructCommand>());
  commands.push_back(std::make_unique<TeloMaskCommand>());
  commands.push_back(std::make_unique<TeloAnalyseCommand>());
  commands.push_back(std::make_unique<TeloAlignCommand>());
  commands.push_back(std::make_unique<TeloDemoCommand>());
  commands.push_back(std::make_unique<TeloCampaignCommand>());
  commands.push_back(std::make_unique<TeloCheckCommand>());
  return commands;
}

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
  TH1::AddDirectory(false);
}

// A command's help starts with its usage line, as the program's does.
class TeloHelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::ostringstream out;
    out << make_usage(app, name) << "\n"
        << make_description(app) << make_positionals(app) << make_groups(app, mode) << "\n"
        << make_footer(app);
    return out.str();
  }

  // The value's name alone; limits and defaults are in the description.
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_type_size() == 0 || !option->nonpositional()) return "";
    const std::string type = option->get_type_name();
    return " " + type.substr(0, type.find(':'));
  }

  // The help text, the default (lists without their brackets) and whether
  // the option is required.
  std::string make_option_desc(const CLI::Option* option) const override {
    std::string text = option->get_description();
    std::string value = option->get_default_str();
    if (value.size() > 1 && value.front() == '[' && value.back() == ']')
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) text += " (default: " + value + ")";
    if (option->get_required()) text += " (required)";
    return text;
  }
};

bool isHelpFlag(const std::string& argument) { return argument == "--help" || argument == "-h"; }

// The command's own CLI11 application, named "telo NAME", with its options.
std::unique_ptr<CLI::App> applicationOf(TeloCommand& command) {
  auto app = std::make_unique<CLI::App>("", "telo " + command.name());
  app->formatter(std::make_shared<TeloHelpFormatter>());
  app->get_formatter()->column_width(34);
  app->set_help_flag("--help,-h", "show this help and exit");
  app->allow_extras();  // refused by refuseExtras, in the program's words
  command.define(*app);
  return app;
}

// Refuses what CLI11 could not place: an unknown option or a surplus
// argument.
void refuseExtras(const std::vector<std::string>& extras) {
  if (extras.empty()) return;
  const std::string& first = extras.front();
  if (first.size() > 1 && first[0] == '-') throw std::invalid_argument("unknown option " + first);
  throw std::invalid_argument("unexpected argument \"" + first + "\"");
}

}  // namespace

TeloApp::TeloApp(int argc, char** argv) : myCommands(allCommands()) {
  teloProvenance::recordCommandLine(argc, argv);
  if (argc > 1) myCommandName = argv[1];
  for (int i = 2; i < argc; ++i) myArguments.emplace_back(argv[i]);
}

TeloApp::~TeloApp() = default;

int TeloApp::run() {
  try {
    return dispatch();
  } catch (const TeloException& e) {
    return fail(e.what());
  } catch (TeloException* e) {
    const std::unique_ptr<TeloException> owned(e);
    return fail(owned ? owned->what() : "unknown library error");
  } catch (const std::invalid_argument& e) {
    return fail(e.what(), true);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unexpected internal error");
  }
}

int TeloApp::dispatch() {
  if (myCommandName == "--help" || myCommandName == "-h" || myCommandName == "help") {
    printHelp(std::cout);
    return 0;
  }
  if (myCommandName == "--version") {
    std::cout << "telo " << teloProvenance::version() << "\n";
    return 0;
  }
  if (myCommandName.empty()) throw std::invalid_argument("no command given");
  TeloCommand* command = find(myCommandName);
  if (!command) throw std::invalid_argument("unknown command \"" + myCommandName + "\"");
  teloInterruption::nameCommand("telo " + command->name());
  const std::unique_ptr<CLI::App> app = applicationOf(*command);
  if (asksForHelp()) {
    std::cout << app->help();
    return 0;
  }
  try {
    // CLI11 takes the arguments as a main function does, its name first.
    const std::string programName = "telo " + command->name();
    std::vector<const char*> argv{programName.c_str()};
    for (const std::string& argument : myArguments) argv.push_back(argument.c_str());
    teloOptionChecks::refuseEmptyListElements(*app, myArguments);
    app->parse(static_cast<int>(argv.size()), argv.data());
    refuseExtras(app->remaining());
  } catch (const CLI::ParseError& e) {
    throw std::invalid_argument(e.what());
  }
  setUpRoot();
  return command->run(std::cout);
}

TeloCommand* TeloApp::find(const std::string& name) const {
  for (const auto& command : myCommands)
    if (command->name() == name) return command.get();
  return nullptr;
}

bool TeloApp::asksForHelp() const {
  return std::any_of(myArguments.begin(), myArguments.end(), isHelpFlag);
}

void TeloApp::printHelp(std::ostream& s) const {
  s << "Usage: telo COMMAND [options]\n\n"
       "Simulates and analyses beam tests of pixel-sensor telescopes with the Telo\n"
       "library.\n\n"
       "Commands:\n";
  const TeloTextTable table({13});
  for (const auto& command : myCommands) table.printRow(s, {command->name(), command->summary()});
  s << "\nRun 'telo COMMAND --help' for the options of a command, 'telo --version' for the\n"
       "program's version.\n";
}

int TeloApp::fail(const std::string& message, bool pointToHelp) const {
  std::cout.flush();
  const std::string where = find(myCommandName) ? "telo " + myCommandName : "telo";
  std::cerr << where << ": error: " << oneLine(teloPlainMessage(message));
  if (pointToHelp) std::cerr << " (see '" << where << " --help')";
  std::cerr << "\n";
  return kFailure;
}
