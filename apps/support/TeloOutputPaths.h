#ifndef TELO_APPS_OUTPUT_PATHS_H
#define TELO_APPS_OUTPUT_PATHS_H

#include <string>
#include <vector>

// The checks every command makes of its output paths before any work: no
// output is one of its inputs or another of its outputs, and each can be
// written.
namespace teloOutputPaths {

// A path with the words that name its role in a message ("track file").
struct Named {
  std::string role;
  std::string path;
};

// Whether a and b name one file: the same device and inode for files that
// exist (whatever the spelling: relative, absolute, through a symbolic or a
// hard link), the same canonical folder and name otherwise.
bool sameFile(const std::string& a, const std::string& b);
// Throws std::invalid_argument naming both roles and the file when an
// output is one of the inputs or another of the outputs.
void requireDistinct(const std::vector<Named>& inputs, const std::vector<Named>& outputs);
// Throws std::runtime_error naming the role and the path when an output
// cannot be written: it is a directory or another kind of file that is not
// a regular one, or its folder (or the nearest existing one above a missing
// folder) is not a directory this process may write into.
void requireWritable(const std::vector<Named>& outputs);
// Both checks, distinct first.
void require(const std::vector<Named>& inputs, const std::vector<Named>& outputs);

}  // namespace teloOutputPaths

#endif
