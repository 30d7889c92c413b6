/*
 * Anchors the command interface's virtual destructor in one translation unit.
 */
#include "TeloCommand.h"

TeloCommand::~TeloCommand() = default;
