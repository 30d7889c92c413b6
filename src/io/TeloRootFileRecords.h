#ifndef TELO_ROOT_FILE_RECORDS_H
#define TELO_ROOT_FILE_RECORDS_H

// Inside the library only: a check of the records that ROOT reads when it
// opens a file, made on the file's bytes before ROOT sees them.

#include <string>

namespace teloTrackFile {

// Whether fileName is a regular file whose fixed header, top directory,
// streamer-info record, free segments and list of keys agree with each
// other and lie inside the file. ROOT sizes its buffers by the header's
// lengths but reads the records by the lengths inside them, so a file on
// which the two disagree can make ROOT read or allocate wildly before a
// tree is seen; such a file gives false. Reads only the records' keys and
// the two uncompressed records, never the whole file.
bool rootRecordsAreSound(const std::string& fileName);

}  // namespace teloTrackFile

#endif
