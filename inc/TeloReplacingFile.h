#ifndef TELO_REPLACING_FILE_H
#define TELO_REPLACING_FILE_H

#include <string>
#include <system_error>

// A file beside a target, into which a writer writes and which takes the
// target's place by a rename only once complete, so that a reader of the
// target sees the old file or the whole new one; it is removed otherwise.
// The file that takes the target's place keeps the replaced target's mode;
// a new target gets the mode a plain open(..., 0666) would give it (the
// process's umask applied). The library writes its files through it, and
// programs may do the same.
class TeloReplacingFile {
 public:
  // How the file beside the target is named and made.
  enum class Naming {
    kUnique,  // "<target>.tmp-XXXXXX", XXXXXX making it unique, created empty (mode 0666
              // with the umask applied)
    kPartial  // "<target>.partial", which the writer creates (over an older one of that name)
  };

  // Names the file beside target and, for kUnique, creates it; error tells
  // why it could not be created (path() is then empty). Throws only
  // std::bad_alloc.
  TeloReplacingFile(std::string target, Naming naming, std::error_code& error);
  // Removes the file beside the target unless it has taken the target's place.
  ~TeloReplacingFile();

  TeloReplacingFile(const TeloReplacingFile&) = delete;
  TeloReplacingFile& operator=(const TeloReplacingFile&) = delete;

  // The file that this one replaces.
  const std::string& target() const;
  // Where to write: the file beside the target.
  const std::string& path() const;
  // Gives the file the target's mode (for a new target, 0666 with the umask
  // applied) and renames it over the target; returns why it could not (the
  // file then stays beside it until this object ends), or no error.
  std::error_code replaceTarget();

  // Whom to tell of the files beside targets, such as a program that
  // removes what a run cut short leaves behind: watcher(path, true) once
  // such a file may exist (before a kPartial one is created, once a kUnique
  // one is), watcher(path, false) once it has been renamed or removed. Null
  // (the default) tells no one. Set it before any writer starts; the
  // watcher may be called from several threads at once.
  using Watcher = void (*)(const std::string& path, bool pending);
  static void setWatcher(Watcher watcher);

 private:
  std::string myTarget;
  std::string myPath;
  bool myPending;
};

#endif
