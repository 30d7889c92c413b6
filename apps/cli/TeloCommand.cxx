/*
 * Defines the command interface's virtual destructor out of line, in one place.
 */
#include "cli/TeloCommand.h"

TeloCommand::~TeloCommand() = default;
