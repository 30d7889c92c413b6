/*
 * Wraps a TeloReplacingFile so that its error codes become exceptions naming the operation and the
 * target. The constructor creates the temporary file, the caller writes to path(), and
 * replaceTarget() comes last.
 */
#include "support/TeloTemporaryFile.h"

#include <sys/stat.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "TeloException.h"

namespace teloFiles {

TemporaryFile::TemporaryFile(std::string target, std::string subject)
    : myTarget(std::move(target)), mySubject(std::move(subject)) {
  struct stat status;
  // Refused here, before anything is written, since the final rename could not replace a directory
  // with a file.
  if (stat(myTarget.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) fail("is a directory");
  std::error_code error;
  myFile.emplace(myTarget, TeloReplacingFile::Naming::kUnique, error);
  if (error) fail("cannot be created: " + std::string(std::strerror(error.value())));
}

TemporaryFile::~TemporaryFile() = default;

const std::string& TemporaryFile::path() const { return myFile->path(); }

void TemporaryFile::replaceTarget() {
  // After a failure the temporary file is still pending, so the destructor removes it.
  const std::error_code error = myFile->replaceTarget();
  if (error) fail("cannot be replaced: " + std::string(std::strerror(error.value())));
}

void TemporaryFile::fail(const std::string& problem) const {
  throw TeloException(mySubject + " '" + myTarget + "' " + problem + "; no file was changed.");
}

}  // namespace teloFiles
