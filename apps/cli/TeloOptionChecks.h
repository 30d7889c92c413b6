#ifndef TELO_APPS_OPTION_CHECKS_H
#define TELO_APPS_OPTION_CHECKS_H

#include <CLI/CLI.hpp>

// Checks of option values that CLI11 does not make itself, shared by the
// commands.
namespace teloOptionChecks {

// Every value a finite number (no nan or inf).
CLI::Validator finite();

}  // namespace teloOptionChecks

#endif
