/*
 * Defines the simulate command: define() binds the command line to the members, and run() then
 * simulates with them, so parsing must lie between the two.
 */
#include "TeloSimulateCommand.h"

#include <CLI/CLI.hpp>

#include "TeloRunSteps.h"

TeloSimulateCommand::TeloSimulateCommand() : mySimulation(10000) {}

std::string TeloSimulateCommand::name() const { return "simulate"; }

std::string TeloSimulateCommand::summary() const {
  return "write a track file from a Monte-Carlo beam test";
}

void TeloSimulateCommand::define(CLI::App& c) {
  c.description(
      "Simulates a beam test of a four-sensor telescope and writes its tracks into\n"
      "the track file FILE.");
  c.add_option("--out", myTrackFile, "track file to write")->required()->type_name("FILE");
  mySimulation.define(c);
  c.footer(TeloSimulationOptions::notes());
}

int TeloSimulateCommand::run(std::ostream& out) {
  teloRunSteps::simulateInto(out, mySimulation.settings(), myTrackFile);
  // The truth's path comes from the same pathFor() that simulateInto saves to, so the list names
  // the file really written.
  teloRunSteps::listFiles(out, {myTrackFile, TeloSimulationTruth::pathFor(myTrackFile)});
  return 0;
}
