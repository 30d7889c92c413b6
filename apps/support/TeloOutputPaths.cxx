/*
 * Decides, before anything is written, whether a command's output paths may be used. require()
 * first compares each output with the inputs and with the outputs after it through sameFile(),
 * then looks at each output on disk through requireWritable(). The functions keep no state and
 * create nothing, so their answer holds for the disk as it was at the moment of the call.
 */
#include "support/TeloOutputPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The canonical folder and name of a path whose file need not exist.
fs::path canonicalName(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error).lexically_normal();
  fs::path folder = absolute.parent_path();
  fs::path name = absolute.filename();
  if (name.empty()) {  // "dir/" names dir itself
    name = folder.filename();
    folder = folder.parent_path();
  }
  // Resolves symbolic links in the part of the folder that exists, so that two spellings of a
  // folder not yet made compare equal; on an error the normalized path is used.
  const fs::path canonical = fs::weakly_canonical(folder, error);
  return (error ? folder : canonical) / name;
}

std::string described(const teloOutputPaths::Named& named) {
  return "the " + named.role + " " + named.path;
}

// The nearest folder above path that exists.
fs::path existingFolderOf(const std::string& path) {
  std::error_code error;
  fs::path folder = fs::absolute(path, error).lexically_normal().parent_path();
  // For /data/new/deep/x.root with only /data present, the walk goes from /data/new/deep through
  // /data/new to /data. The last condition ends it at the root, which is its own parent.
  while (!folder.empty() && !fs::exists(folder, error) && folder.has_parent_path() &&
         folder.parent_path() != folder)
    folder = folder.parent_path();
  return folder;
}

}  // namespace

namespace teloOutputPaths {

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  const bool firstExists = ::stat(a.c_str(), &first) == 0;
  const bool secondExists = ::stat(b.c_str(), &second) == 0;
  if (firstExists && secondExists)
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  // When stat() finds just one of the two, they cannot be one file; the names decide only when it
  // finds neither.
  if (firstExists != secondExists) return false;
  return canonicalName(a) == canonicalName(b);
}

void requireDistinct(const std::vector<Named>& inputs, const std::vector<Named>& outputs) {
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    for (const Named& input : inputs)
      if (sameFile(outputs[o].path, input.path))
        throw std::invalid_argument(described(outputs[o]) + " would replace the input " +
                                    input.role + " " + input.path + "; nothing was written");
    for (std::size_t p = o + 1; p < outputs.size(); ++p)
      if (sameFile(outputs[o].path, outputs[p].path))
        throw std::invalid_argument(described(outputs[o]) + " and " + described(outputs[p]) +
                                    " are the same file; nothing was written");
  }
}

void requireWritable(const std::vector<Named>& outputs) {
  for (const Named& output : outputs) {
    const auto refuse = [&output](const std::string& why) {
      throw std::runtime_error("cannot write " + described(output) + ": " + why +
                               "; nothing was written");
    };
    if (output.path.empty()) refuse("no name given");
    struct stat status;
    if (::stat(output.path.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) refuse("it is a directory");
      if (!S_ISREG(status.st_mode)) refuse("it exists and is not a regular file");
    } else if (errno != ENOENT && errno != ENOTDIR) {
      refuse(std::strerror(errno));
    }
    // A path with no file yet (ENOENT, ENOTDIR) is judged by its folder: for notes.txt/x.png,
    // where notes.txt is a regular file, the walk stops at notes.txt and the next check refuses
    // it.
    const fs::path folder = existingFolderOf(output.path);
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
      refuse(folder.string() + " is not a directory");
    // Making an entry in a folder needs both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      refuse("cannot write into " + folder.string() + ": " + std::strerror(errno));
  }
}

void require(const std::vector<Named>& inputs, const std::vector<Named>& outputs) {
  requireDistinct(inputs, outputs);
  requireWritable(outputs);
}

}  // namespace teloOutputPaths
