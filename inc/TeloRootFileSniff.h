#ifndef TELO_ROOT_FILE_SNIFF_H
#define TELO_ROOT_FILE_SNIFF_H

#include <string>

// What a file's type and first bytes show of it as a ROOT file, before ROOT
// opens it.
struct TeloRootFileSniff {
  // A readable regular file whose first four bytes are ROOT's magic "root"
  // (its header may still be cut short or name an end past the file's).
  bool startsAsRootFile;
  // Why the file cannot be a ROOT file, in plain words: "no such file", "a
  // directory, not a file", "not a regular file", "cannot be read (<the
  // system's reason>)", "empty file", "not a ROOT file" or "truncated or
  // damaged" (its header is cut short, or the end of the file it gives lies
  // past the file's); empty when nothing is visibly wrong.
  std::string problem;
};

// Looks at fileName's type and at the start of its header (the magic, the
// format version and the end of the file), without ROOT; throws only
// std::bad_alloc.
TeloRootFileSniff teloSniffRootFile(const std::string& fileName);

#endif
