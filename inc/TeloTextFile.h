#ifndef TELO_TEXT_FILE_H
#define TELO_TEXT_FILE_H

#include <cstddef>
#include <string>

// Reads the whole of a text file meant to be a regular file (a telescope
// description, a run list, a CSV hits table) into text, at most maxBytes of
// it. It is opened without blocking, so that a FIFO or a device is refused
// at once rather than read from. Returns "" when all went well, otherwise
// the problem in plain words, to follow the file's name: "does not exist",
// "is a directory, not a file", "is a FIFO, not a regular file", "is a
// device, not a regular file", "is not a regular file", "cannot be opened
// (<the system's reason>)", "cannot be read (<the system's reason>)", "is
// larger than N bytes, the limit for it" or "holds a NUL byte on line L: it
// is not a text file"; text is then empty. Throws only std::bad_alloc.
std::string teloReadTextFile(const std::string& fileName, std::size_t maxBytes, std::string& text);

// What keeps fileName from being read as a regular file, in the same plain
// words ("does not exist", "is a directory, not a file", "is a FIFO, not a
// regular file", ...), or "" for a regular file; looks without opening it.
// Throws only std::bad_alloc.
std::string teloRegularFileProblem(const std::string& fileName);

#endif
