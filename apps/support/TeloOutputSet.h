#ifndef TELO_APPS_OUTPUT_SET_H
#define TELO_APPS_OUTPUT_SET_H

#include <memory>
#include <string>
#include <vector>

#include "support/TeloOutputPaths.h"

class TeloOutputDirectory;

// The files a command writes, replaced as a whole: every file is written
// into a staging folder beside its place, "<folder>/.telo-staging-PID" (the
// id in ten digits), and all are moved into place together once the last is
// complete, so that no mix of old and new files remains. Older files of the
// set that the new one does not write again (pictures of settings a campaign
// no longer has) are removed with the rest. Until committed, the set removes its staging
// folders and the folders it made.
class TeloOutputSet {
 public:
  // An empty set.
  TeloOutputSet();
  // Removes the staging folders, and the folders open() made, unless committed.
  ~TeloOutputSet();

  TeloOutputSet(const TeloOutputSet&) = delete;
  TeloOutputSet& operator=(const TeloOutputSet&) = delete;

  // Plans the files names of the set in the folder dir (made by open() when
  // missing) and the patterns of its files (one '*' for any text:
  // "efficiency_vs_*.png") whose older copies are removed on commit when the
  // set does not write them again; role names the files in messages.
  void planFolder(const std::string& dir, const std::vector<std::string>& names,
                  const std::string& role, const std::vector<std::string>& stalePatterns = {});
  // Plans the single file path of the set (its folder made by open() when
  // missing).
  void planFile(const std::string& path, const std::string& role);
  // Every file the set will write, and every older file it will remove, for
  // the checks against the inputs.
  std::vector<teloOutputPaths::Named> outputs() const;
  // Checks every planned file (teloOutputPaths::requireWritable) and makes
  // the missing folders; throws std::runtime_error naming the path.
  void open();
  // The staging folder of the planned folder dir, made on first use: files
  // written into it join the set under their names. Throws
  // std::runtime_error when it cannot be made.
  std::string stagingFolder(const std::string& dir);
  // Where to write the planned file path: in its folder's staging folder.
  std::string staged(const std::string& path);
  // The final place of a staged path, before commit() (a path in no staging
  // folder is its own).
  std::string finalPath(const std::string& stagedPath) const;
  // The staging folders made so far, to be removed when the program is
  // stopped.
  std::vector<std::string> stagingFolders() const;
  // Moves every staged file into place (a replaced file keeps its mode) and
  // removes the older files of the patterns not written again, with
  // SIGINT, SIGTERM, SIGHUP and SIGQUIT held back until it is done (an
  // interruption's cleanup waits for it: the old set or the new one); throws
  // std::runtime_error, having moved nothing, when a place is a directory.
  void commit();

 private:
  struct Folder;
  Folder& folderOf(const std::string& dir);
  const Folder* folderOfStaged(const std::string& stagedPath) const;

  std::vector<std::unique_ptr<Folder>> myFolders;
};

#endif
