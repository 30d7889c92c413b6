/*
 * Raises ROOT's global gErrorIgnoreLevel to kFatal for one scope, then restores it.
 */
#include "support/TeloRootQuiet.h"

#include <TError.h>

TeloRootQuiet::TeloRootQuiet() : myPreviousLevel(gErrorIgnoreLevel) { gErrorIgnoreLevel = kFatal; }

TeloRootQuiet::~TeloRootQuiet() { gErrorIgnoreLevel = myPreviousLevel; }
