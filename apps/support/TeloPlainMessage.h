#ifndef TELO_APPS_PLAIN_MESSAGE_H
#define TELO_APPS_PLAIN_MESSAGE_H

#include <string>

// A library message in the program's words: the C++ names of the library's
// functions that some messages start with ("void
// TeloTrackManager::recreateFromRootFile(char*): ", "TeloHitTable::readFile:
// ") are left out, and "Couldn't open root file!" becomes "cannot be opened
// as a track file". Everything else is kept as it is.
std::string teloPlainMessage(const std::string& message);

#endif
