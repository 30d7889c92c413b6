#include "TeloReplacingFile.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

std::error_code lastSystemError() { return std::error_code(errno, std::generic_category()); }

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
  std::vector<char> pattern(myTarget.begin(), myTarget.end());
  const std::string suffix = ".tmp-XXXXXX";
  pattern.insert(pattern.end(), suffix.begin(), suffix.end());
  pattern.push_back('\0');
  const int descriptor = mkstemp(pattern.data());
  if (descriptor < 0) {
    error = lastSystemError();
    return;
  }
  close(descriptor);
  myPath = pattern.data();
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
  if (std::rename(myPath.c_str(), myTarget.c_str()) != 0) return lastSystemError();
  myPending = false;
  tellWatcher(myPath, false);
  return std::error_code();
}

void TeloReplacingFile::setWatcher(Watcher watcher) { theWatcher.store(watcher); }
