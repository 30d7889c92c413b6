#ifndef TELO_TRACK_FILE_DESCRIPTION_H
#define TELO_TRACK_FILE_DESCRIPTION_H

#include <cstddef>
#include <string>

// The telescope description a track file keeps beside its tree: the TOML
// text (TeloTelescope::text) of the description its run was made with, as
// one TObjString "teloTelescope". Writers store it on request
// (TeloTrackFileStreamWriterSettings::description,
// TeloTrackManager::exportToRootFile); files without one are read as
// they always were.

// The largest stored description read, in bytes: that of a description
// file.
constexpr std::size_t kTeloMaxStoredDescriptionBytes = std::size_t(64) << 20;

// The description's text stored in trackFile, or "" when the file keeps
// none. The file is checked as the track file's readers check it before
// ROOT opens it. Throws TeloException naming the file for a file that is
// no readable ROOT file, an object "teloTelescope" of another class than
// TObjString, a text longer than kTeloMaxStoredDescriptionBytes, and a
// text that is no valid description (TeloTelescope::fromText's words).
std::string teloStoredDescriptionOf(const std::string& trackFile);

#endif
