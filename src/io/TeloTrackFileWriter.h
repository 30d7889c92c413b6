#ifndef TELO_TRACK_FILE_WRITER_H
#define TELO_TRACK_FILE_WRITER_H

// Inside the library only: the export pass, which writes a run into a track
// file.

#include <vector>

class TeloSensor;
class TeloTrack;

namespace teloTrackFile {

// Refuses, before any file is touched, a run that cannot be written or read
// back; writes the run into a temporary file beside rootFileName and puts
// it in that name's place once complete. ROOT's current directory is the
// caller's again on return. Throws TeloException, with no file changed.
void exportRun(const char* rootFileName, const std::vector<TeloSensor*>& sensors,
               const std::vector<TeloTrack*>& tracks, TeloSensor* requiredLeft,
               TeloSensor* requiredRight);

}  // namespace teloTrackFile

#endif
