#include "support/TeloTemporaryFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "TeloException.h"

namespace teloFiles {

namespace {

std::string systemError() { return std::strerror(errno); }

}  // namespace

TemporaryFile::TemporaryFile(std::string target, std::string subject)
    : myTarget(std::move(target)), mySubject(std::move(subject)) {
  struct stat status;
  if (stat(myTarget.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) fail("is a directory");
  std::vector<char> pattern(myTarget.begin(), myTarget.end());
  const std::string suffix = ".tmp-XXXXXX";
  pattern.insert(pattern.end(), suffix.begin(), suffix.end());
  pattern.push_back('\0');
  const int descriptor = mkstemp(pattern.data());
  if (descriptor < 0) fail("cannot be created: " + systemError());
  close(descriptor);
  myPath = pattern.data();
}

TemporaryFile::~TemporaryFile() {
  if (!myPath.empty()) std::remove(myPath.c_str());
}

const std::string& TemporaryFile::path() const { return myPath; }

void TemporaryFile::replaceTarget() {
  if (std::rename(myPath.c_str(), myTarget.c_str()) != 0)
    fail("cannot be replaced: " + systemError());
  myPath.clear();
}

void TemporaryFile::fail(const std::string& problem) const {
  throw TeloException(mySubject + " '" + myTarget + "' " + problem + "; no file was changed.");
}

}  // namespace teloFiles
