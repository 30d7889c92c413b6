/*
 * Collects a command's output files by folder and puts them in place in one step at the end. The
 * caller plans folders and files first, calls open() to make the folders and check the places,
 * writes each file at the path that staged() or stagingFolder() gives, and ends with commit().
 * Each planned folder has one Folder record, which the methods share and find again by sameFile(),
 * so that different spellings of a folder meet in one record, with one staging folder and one list
 * of patterns.
 */
#include "support/TeloOutputSet.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "support/TeloInterruption.h"
#include "support/TeloOutputDirectory.h"

namespace fs = std::filesystem;

namespace {

// Whether name matches pattern, whose one '*' stands for any text.
bool matches(const std::string& name, const std::string& pattern) {
  const std::size_t star = pattern.find('*');
  if (star == std::string::npos) return name == pattern;
  const std::string prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  // With "efficiency_vs_*.png" a name needs at least 14 + 4 characters. The length test keeps
  // prefix and suffix from overlapping: without it "ab*ba" would match "aba".
  return name.size() >= prefix.size() + suffix.size() &&
         name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string folderOfPath(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  return folder.empty() ? "." : folder.string();
}

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT back on this thread while it
// lives; one that arrived meanwhile is delivered on destruction.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, s);
    // Keeps the mask that was in force, so that the destructor restores exactly that one and a
    // signal the caller had already blocked stays blocked.
    pthread_sigmask(SIG_BLOCK, &held, &myPrevious);
  }
  ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &myPrevious, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t myPrevious;
};

}  // namespace

struct TeloOutputSet::Folder {
  std::string dir;
  std::vector<std::string> names;
  std::vector<teloOutputPaths::Named> shown;  // each name's path as given, with its role
  std::vector<std::string> stalePatterns;
  // Set by open(); commit() calls keep() on it, so that a folder made for the set stays.
  std::unique_ptr<TeloOutputDirectory> directory;
  // Empty until stagingFolder() has made the folder, and again after commit(), so that the
  // destructor then has nothing to remove.
  std::string staging;
  // The staging folder goes when the run is interrupted before it is moved.
  std::unique_ptr<teloInterruption::Leftover> stagingOnInterruption;
};

TeloOutputSet::TeloOutputSet() = default;

TeloOutputSet::~TeloOutputSet() {
  std::error_code error;
  for (const auto& folder : myFolders)
    if (!folder->staging.empty()) fs::remove_all(folder->staging, error);
}

void TeloOutputSet::planFolder(const std::string& dir, const std::vector<std::string>& names,
                               const std::string& role,
                               const std::vector<std::string>& stalePatterns) {
  for (const auto& folder : myFolders)
    if (teloOutputPaths::sameFile(folder->dir, dir)) {
      folder->names.insert(folder->names.end(), names.begin(), names.end());
      for (const std::string& name : names)
        folder->shown.push_back({role, (fs::path(dir) / name).string()});
      folder->stalePatterns.insert(folder->stalePatterns.end(), stalePatterns.begin(),
                                   stalePatterns.end());
      return;
    }
  auto folder = std::make_unique<Folder>();
  folder->dir = dir;
  folder->names = names;
  for (const std::string& name : names)
    folder->shown.push_back({role, (fs::path(dir) / name).string()});
  folder->stalePatterns = stalePatterns;
  myFolders.push_back(std::move(folder));
}

void TeloOutputSet::planFile(const std::string& path, const std::string& role) {
  const std::string dir = folderOfPath(path);
  const std::string name = fs::path(path).filename().string();
  for (const auto& folder : myFolders)
    if (teloOutputPaths::sameFile(folder->dir, dir)) {
      folder->names.push_back(name);
      folder->shown.push_back({role, path});
      return;
    }
  auto folder = std::make_unique<Folder>();
  folder->dir = dir;
  folder->names = {name};
  folder->shown = {{role, path}};
  myFolders.push_back(std::move(folder));
}

std::vector<teloOutputPaths::Named> TeloOutputSet::outputs() const {
  std::vector<teloOutputPaths::Named> named;
  for (const auto& folder : myFolders) {
    named.insert(named.end(), folder->shown.begin(), folder->shown.end());
    if (folder->stalePatterns.empty()) continue;
    // A folder that is not there yet gives an empty walk instead of an exception, so that
    // outputs() can be called before open().
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder->dir, error)) {
      const std::string name = entry.path().filename().string();
      // Planned names are already listed above, so a file that is planned and also matches a
      // pattern is not listed a second time as an older one.
      const bool planned =
          std::find(folder->names.begin(), folder->names.end(), name) != folder->names.end();
      for (const std::string& pattern : folder->stalePatterns)
        if (!planned && matches(name, pattern)) {
          named.push_back({"older file of the set", entry.path().string()});
          break;
        }
    }
  }
  return named;
}

void TeloOutputSet::open() {
  for (const auto& folder : myFolders)
    if (!folder->directory) folder->directory = std::make_unique<TeloOutputDirectory>(folder->dir);
  // Runs after the folders are made, so that each check looks at the real folder rather than at
  // the nearest one above it.
  teloOutputPaths::requireWritable(outputs());
}

TeloOutputSet::Folder& TeloOutputSet::folderOf(const std::string& dir) {
  for (const auto& folder : myFolders)
    if (teloOutputPaths::sameFile(folder->dir, dir)) return *folder;
  throw std::logic_error("the folder " + dir + " is not one of the output set's");
}

std::string TeloOutputSet::stagingFolder(const std::string& dir) {
  Folder& folder = folderOf(dir);
  if (!folder.staging.empty()) return folder.staging;
  // The process id at a fixed width: a ROOT file keeps the path it was
  // written at, so that the files of two runs have one length whatever
  // their ids.
  char pid[24];
  std::snprintf(pid, sizeof pid, "%010ld", static_cast<long>(getpid()));
  const fs::path staging = fs::path(dir) / (std::string(".telo-staging-") + pid);
  std::error_code error;
  // Clears what an earlier process with the same id may have left, since create_directory()
  // returns false for a folder that is already there.
  fs::remove_all(staging, error);
  // Registered before the folder is made, so that there is no moment at which it exists
  // unregistered.
  folder.stagingOnInterruption = std::make_unique<teloInterruption::Leftover>(staging.string());
  if (!fs::create_directory(staging, error))
    throw std::runtime_error("cannot write into the output directory " + dir + ": " +
                             error.message());
  folder.staging = staging.string();
  return folder.staging;
}

std::string TeloOutputSet::staged(const std::string& path) {
  // For process 4321, out/plot.png becomes out/.telo-staging-0000004321/plot.png; the first call
  // for a folder also makes its staging folder.
  return (fs::path(stagingFolder(folderOfPath(path))) / fs::path(path).filename()).string();
}

const TeloOutputSet::Folder* TeloOutputSet::folderOfStaged(const std::string& stagedPath) const {
  const std::string dir = folderOfPath(stagedPath);
  for (const auto& folder : myFolders)
    if (!folder->staging.empty() && teloOutputPaths::sameFile(folder->staging, dir))
      return folder.get();
  return nullptr;
}

std::string TeloOutputSet::finalPath(const std::string& stagedPath) const {
  const Folder* folder = folderOfStaged(stagedPath);
  // After commit() the staging paths are cleared, so a staged path then matches no folder and
  // comes back unchanged.
  if (!folder) return stagedPath;
  return (fs::path(folder->dir) / fs::path(stagedPath).filename()).string();
}

std::vector<std::string> TeloOutputSet::stagingFolders() const {
  std::vector<std::string> folders;
  for (const auto& folder : myFolders)
    if (!folder->staging.empty()) folders.push_back(folder->staging);
  return folders;
}

void TeloOutputSet::commit() {
  struct Move {
    fs::path from, to;
  };
  // The moves are listed, and every place checked, before the first rename, so that a directory in
  // the way stops the commit while the old files are untouched.
  std::vector<std::vector<Move>> moves(myFolders.size());
  std::error_code error;
  for (std::size_t f = 0; f < myFolders.size(); ++f) {
    const Folder& folder = *myFolders[f];
    if (folder.staging.empty()) continue;
    for (const auto& entry : fs::directory_iterator(folder.staging, error)) {
      const fs::path to = fs::path(folder.dir) / entry.path().filename();
      std::error_code missing;
      // symlink_status() looks at the link itself, so a symbolic link to a directory is not
      // refused: the rename replaces the link.
      if (fs::is_directory(fs::symlink_status(to, missing)))
        throw std::runtime_error("cannot write " + to.string() +
                                 ": it is a directory; nothing was written");
      moves[f].push_back({entry.path(), to});
    }
    if (error)
      throw std::runtime_error("cannot read the staging folder " + folder.staging + ": " +
                               error.message());
  }
  // Declared before finalMoves and so destroyed after it: the held signals are let through once
  // finalMoves has ended, also when an exception leaves the function.
  const HeldSignals held;
  // An interruption waits until every file is in place and the older ones
  // are gone.
  const teloInterruption::FinalMoves finalMoves;
  bool moved = false;
  for (std::size_t f = 0; f < myFolders.size(); ++f)
    for (const Move& move : moves[f]) {
      if (moved) teloInterruption::testPointUntilInterrupted("output-set-moving");
      // Done before the rename, so that a file of mode 0640 is replaced by one already set to 0640
      // when it appears; a file with no older copy keeps the mode it was written with.
      struct stat old;
      if (::stat(move.to.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ::chmod(move.from.c_str(), old.st_mode & 07777);
      // The staging folder lies inside the target folder, so the rename stays on one file system
      // and replaces an older file in one step.
      fs::rename(move.from, move.to, error);
      if (error)
        throw std::runtime_error("cannot move " + move.to.filename().string() + " into " +
                                 myFolders[f]->dir + ": " + error.message());
      moved = true;
    }
  for (std::size_t f = 0; f < myFolders.size(); ++f) {
    Folder& folder = *myFolders[f];
    // Holds what was really moved, not what was planned: an old file that matches a pattern is
    // removed even when its name was planned but nothing was staged for it.
    std::set<std::string> written;
    for (const Move& move : moves[f]) written.insert(move.to.filename().string());
    // Paths are gathered first and removed after the walk, so that the folder does not change
    // while it is being listed.
    std::vector<fs::path> stale;
    if (!folder.stalePatterns.empty())
      for (const auto& entry : fs::directory_iterator(folder.dir, error)) {
        const std::string name = entry.path().filename().string();
        if (written.count(name) || !entry.is_regular_file(error)) continue;
        for (const std::string& pattern : folder.stalePatterns)
          if (matches(name, pattern)) {
            stale.push_back(entry.path());
            break;
          }
      }
    for (const fs::path& path : stale) fs::remove(path, error);
    if (!folder.staging.empty()) fs::remove_all(folder.staging, error);
    folder.staging.clear();
    if (folder.directory) folder.directory->keep();
  }
}
