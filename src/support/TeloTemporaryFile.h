#ifndef TELO_TEMPORARY_FILE_H
#define TELO_TEMPORARY_FILE_H

#include <optional>
#include <string>

#include "TeloReplacingFile.h"

// Files of the library that replace their target only once complete.
namespace teloFiles {

// A file "<target>.tmp-XXXXXX" beside the target (a TeloReplacingFile of
// unique name), into which a writer writes; it takes the target's place
// only when complete and is removed otherwise. Failures are TeloExceptions
// "<subject> '<target>' <problem>; no file was changed.", subject naming
// the operation and the kind of file.
class TemporaryFile {
 public:
  // Creates the temporary file; throws TeloException when the target is a
  // directory or no file can be created beside it.
  TemporaryFile(std::string target, std::string subject);
  // Removes the temporary file unless it has replaced the target.
  ~TemporaryFile();

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Where to write.
  const std::string& path() const;
  // Puts the complete file in the target's place; throws TeloException.
  void replaceTarget();
  // Throws the TeloException of problem.
  [[noreturn]] void fail(const std::string& problem) const;

 private:
  std::string myTarget;
  std::string mySubject;
  std::optional<TeloReplacingFile> myFile;  // made once the target is known not to be a directory
};

}  // namespace teloFiles

#endif
