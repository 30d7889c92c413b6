/*
 * Readies an output directory before the work and removes it again unless keep() is called.
 * myCreated stays empty for a directory that already existed, so the destructor then deletes
 * nothing.
 */
#include "support/TeloOutputDirectory.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

TeloOutputDirectory::TeloOutputDirectory(const std::string& dir) : myDir(dir) {
  if (dir.empty()) throw std::runtime_error("no output directory given");
  std::error_code error;
  if (fs::exists(dir, error)) {
    if (!fs::is_directory(dir, error))
      throw std::runtime_error("cannot use the output directory " + dir +
                               ": it exists and is not a directory");
  } else {
    // The first missing ancestor is what this run creates.
    fs::path created = fs::absolute(dir, error);
    // With /data present and /data/a/b wanted, the climb stops at /data/a, so one removal takes
    // both new levels.
    while (created.has_parent_path() && created.parent_path() != created &&
           !fs::exists(created.parent_path(), error))
      created = created.parent_path();
    // Registered before anything is made, so an interruption during the creation also cleans up.
    myInterrupted.emplace(created.string());
    fs::create_directories(dir, error);
    if (error)
      throw std::runtime_error("cannot create the output directory " + dir + ": " +
                               error.message());
    myCreated = created;
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    throw std::runtime_error("cannot write into the output directory " + dir + ": " +
                             std::strerror(errno));
}

TeloOutputDirectory::~TeloOutputDirectory() {
  if (myCreated.empty()) return;
  std::error_code error;
  fs::remove_all(myCreated, error);
}

void TeloOutputDirectory::keep() {
  // An empty path disarms the destructor; the reset ends the removal on interruption.
  myCreated.clear();
  myInterrupted.reset();
}
