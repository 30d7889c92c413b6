#ifndef TELO_PROVENANCE_H
#define TELO_PROVENANCE_H

// Where a result comes from: the program's version, the command line that
// made it, the telescope description it used and the checksums of its input
// files, recorded in the summaries of `telo analyse` and `telo campaign` in
// one block of the same schema.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace teloProvenance {

// The program's version, as `telo --version` prints it after "telo ".
std::string version();
// Remembers the program's arguments (argv[0] is left out and written as
// "telo"); the program calls it once, before any command runs.
void recordCommandLine(int argc, const char* const* argv);
// The command line recorded, each argument quoted for a POSIX shell where it
// needs it, so that it can be pasted back.
std::string commandLine();
// The MD5 checksum (32 lower-case hex digits) and the size in bytes of a
// file's content; throws std::runtime_error naming the file when it cannot
// be read.
struct FileChecksum {
  std::string md5;
  unsigned long long bytes = 0;
};
FileChecksum checksumOf(const std::string& path);
// A file a result was made from: the name it is shown under and its
// checksum (taken from where it was read, which may be a staging place).
struct Input {
  std::string file;
  FileChecksum checksum;
};
// The input read from path, shown as shownAs; throws as checksumOf.
Input inputOf(const std::string& path, const std::string& shownAs);
// Where a description came from: a description file (--geometry, or one
// a command wrote), or the track file that keeps it.
inline const char* const kGivenDescription = "description file";
inline const char* const kStoredDescription = "track file";
// The telescope description a result used: its name (the description
// file's, or the track file's that keeps it), its text and where it came
// from.
struct Description {
  std::string file;
  std::string text;
  std::string source = kGivenDescription;
};
// The description read from path, shown as shownAs; throws
// std::runtime_error naming path when it cannot be read.
Description descriptionOf(const std::string& path, const std::string& shownAs);
// The provenance block: {"program", "version", "commandLine",
// "description": null or {"file", "source", "md5", "bytes", "text"}, "inputs":
// [{"file", "md5", "bytes"}, ...]} with the inputs in the order given.
nlohmann::ordered_json blockOf(const Description* description, const std::vector<Input>& inputs);

}  // namespace teloProvenance

#endif
