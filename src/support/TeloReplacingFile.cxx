#include "TeloReplacingFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

std::error_code lastSystemError() { return std::error_code(errno, std::generic_category()); }

}  // namespace

TeloReplacingFile::TeloReplacingFile(std::string target, Naming naming, std::error_code& error)
    : myTarget(std::move(target)), myPending(false) {
  error.clear();
  if (naming == Naming::kPartial) {
    myPath = myTarget + ".partial";
    myPending = true;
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
}

TeloReplacingFile::~TeloReplacingFile() {
  if (myPending) std::remove(myPath.c_str());
}

const std::string& TeloReplacingFile::target() const { return myTarget; }

const std::string& TeloReplacingFile::path() const { return myPath; }

std::error_code TeloReplacingFile::replaceTarget() {
  if (std::rename(myPath.c_str(), myTarget.c_str()) != 0) return lastSystemError();
  myPending = false;
  return std::error_code();
}
