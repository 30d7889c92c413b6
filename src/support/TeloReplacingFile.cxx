#include "TeloReplacingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <utility>

namespace {

std::error_code lastSystemError() { return std::error_code(errno, std::generic_category()); }

// The process's file-mode creation mask, read without changing it (umask()
// would set it for every thread while it is read); -1 when it cannot be
// told.
int currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "Umask:") == 0) {
      char* end = nullptr;
      const long mask = std::strtol(line.c_str() + 6, &end, 8);
      return end != line.c_str() + 6 && mask >= 0 && mask <= 0777 ? static_cast<int>(mask) : -1;
    }
  return -1;
}

// Creates a new file of a unique name pattern + 6 characters with the mode
// a plain open(..., 0666) gives (the umask applied); returns its descriptor
// or -1 with errno set.
int createUnique(const std::string& pattern, std::string& path) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device entropy;
  std::mt19937 generator(entropy());
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kLetters) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = pattern;
    for (int i = 0; i < 6; ++i) path += kLetters[pick(generator)];
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  errno = EEXIST;
  return -1;
}

// Gives the file at path the mode of the target it replaces, or for a new
// target the mode a plain open(..., 0666) would have given it.
// (Writers such as ROOT's re-create the file they are given, with a mode
// of their own, so the mode is set here rather than trusted.)
std::error_code takeModeFor(const std::string& path, const std::string& target) {
  struct stat old;
  mode_t mode;
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
  } else {
    const int mask = currentUmask();
    if (mask < 0) return std::error_code();  // as its writer made it
    mode = 0666 & ~static_cast<mode_t>(mask);
  }
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return lastSystemError();
  const bool changed = ::fchmod(descriptor, mode) == 0;
  const std::error_code error = changed ? std::error_code() : lastSystemError();
  ::close(descriptor);
  return error;
}

std::atomic<TeloReplacingFile::Watcher> theWatcher{nullptr};

void tellWatcher(const std::string& path, bool pending) {
  if (const TeloReplacingFile::Watcher watcher = theWatcher.load()) watcher(path, pending);
}

}  // namespace

TeloReplacingFile::TeloReplacingFile(std::string target, Naming naming, std::error_code& error)
    : myTarget(std::move(target)), myPending(false) {
  error.clear();
  if (naming == Naming::kPartial) {
    myPath = myTarget + ".partial";
    myPending = true;
    tellWatcher(myPath, true);
    return;
  }
  std::string path;
  const int descriptor = createUnique(myTarget + ".tmp-", path);
  if (descriptor < 0) {
    error = lastSystemError();
    return;
  }
  ::close(descriptor);
  myPath = path;
  myPending = true;
  tellWatcher(myPath, true);
}

TeloReplacingFile::~TeloReplacingFile() {
  if (!myPending) return;
  std::remove(myPath.c_str());
  tellWatcher(myPath, false);
}

const std::string& TeloReplacingFile::target() const { return myTarget; }

const std::string& TeloReplacingFile::path() const { return myPath; }

std::error_code TeloReplacingFile::replaceTarget() {
  const std::error_code modeError = takeModeFor(myPath, myTarget);
  if (modeError) return modeError;
  if (std::rename(myPath.c_str(), myTarget.c_str()) != 0) return lastSystemError();
  myPending = false;
  tellWatcher(myPath, false);
  return std::error_code();
}

void TeloReplacingFile::setWatcher(Watcher watcher) { theWatcher.store(watcher); }
