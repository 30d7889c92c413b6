#ifndef TELO_STORED_DESCRIPTION_H
#define TELO_STORED_DESCRIPTION_H

// Inside the library only: where a track file keeps the telescope it was
// made or aligned with. The description's TOML text (sensors, types,
// alignment and masks) is one TObjString under this key, beside the tree of
// tracks, in either layout of the track file.
namespace teloStoredDescription {

inline const char* const kObjectName = "teloTelescope";

}  // namespace teloStoredDescription

#endif
