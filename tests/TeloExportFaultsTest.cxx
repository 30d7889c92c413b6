// The export under faults: a writer killed part-way, a disk that fills up,
// a target that cannot be written. A run already on disk must survive every
// one of them, and the next export must still succeed.
//
// The faults that end a process are provoked in forked children; the parent
// watches the child's progress lines and the directory, and checks the
// files afterwards.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "TH2F.h"
#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloMemoryCheckers.h"
#include "TeloSensor.h"
#include "TeloTestSupport.h"
#include "TeloTrack.h"
#include "TeloTrackManager.h"

namespace {

// Large enough that its export takes a while and writes many baskets before
// it ends; smaller under a memory checker, which slows the export down.
std::size_t largeRunTracks() {
#ifdef TELO_ADDRESS_SANITIZER
  return 20000;
#else
  return RUNNING_ON_VALGRIND ? 4000 : 100000;
#endif
}

// Names in a directory, sorted, without "." and "..".
std::vector<std::string> listDirectory(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

long long fileSize(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

// Size of the largest file in dir other than the target: the export's
// temporary file while it is being written.
long long temporarySize(const std::string& dir, const std::string& targetName) {
  long long largest = -1;
  for (const std::string& name : listDirectory(dir))
    if (name != targetName) largest = std::max(largest, fileSize(dir + "/" + name));
  return largest;
}

// A run over the fixture telescope: three- and four-hit tracks in turn,
// their hits spread over the pixel matrix.
class TrackRun {
 public:
  explicit TrackRun(std::size_t tracks) : myManager(myTelescope.sensors()) {
    for (std::size_t i = 0; i < tracks; ++i) {
      const int c = static_cast<int>(i % 160);
      const int r = static_cast<int>((i / 160) % 160);
      const unsigned int bx = static_cast<unsigned int>(i % 8192);
      if (i % 2)
        myTracks.push_back(
            myTelescope.fourHitTrack(bx, {c, r}, {c + 1, r + 2}, {c + 3, r + 1}, {c + 2, r + 4}));
      else
        myTracks.push_back(myTelescope.threeHitTrack(bx, {c, r}, {c + 1, r + 2}, {c + 3, r + 1}));
      myManager.addTrack(myTracks.back().get());
    }
  }

  TeloTrackManager& manager() { return myManager; }
  TeloFixtureTelescope& telescope() { return myTelescope; }
  std::size_t size() const { return myTracks.size(); }

  // True when no track has reported residuals and no sensor holds any.
  bool untouched() {
    for (const auto& track : myTracks)
      if (track->residualsReported()) return false;
    for (TeloSensor* s : myTelescope.sensors()) {
      TH2F plot;
      s->getResidualXYPlot(plot);
      if (plot.GetEntries() != 0) return false;
    }
    return true;
  }

 private:
  TeloFixtureTelescope myTelescope;
  std::vector<std::unique_ptr<TeloTrack>> myTracks;
  TeloTrackManager myManager;
};

// The large run, built once; the children export it, the parent never does.
TrackRun& largeRun() {
  static TrackRun run(largeRunTracks());
  return run;
}

// Exports a run silently (the progress lines would fill the test log).
void exportQuietly(TeloTrackManager& manager, const std::string& path) {
  std::streambuf* saved = std::cout.rdbuf(nullptr);
  try {
    manager.exportToRootFile(path.c_str());
  } catch (...) {
    std::cout.rdbuf(saved);
    throw;
  }
  std::cout.rdbuf(saved);
}

// Number of tracks that a track file gives back; the imported objects are
// released.
std::size_t importedTracks(const std::string& path) {
  TeloTrackManager manager;
  std::streambuf* saved = std::cout.rdbuf(nullptr);
  std::size_t tracks = 0;
  try {
    manager.recreateFromRootFile(path.c_str());
    tracks = manager.getTracks().size();
  } catch (...) {
  }
  std::cout.rdbuf(saved);
  for (TeloTrack* t : manager.getTracks()) delete t;
  for (TeloSensor* s : manager.getSensors()) delete s;
  return tracks;
}

// A forked child that runs body and exits with its result; its standard
// output comes to the parent through a pipe, line by line as it is written.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::cout.flush();
    std::fflush(nullptr);
    myPid = fork();
    if (myPid < 0) throw std::runtime_error("fork failed");
    if (myPid == 0) {
      close(fds[0]);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[1]);
      std::setvbuf(stdout, nullptr, _IONBF, 0);
      int code = 97;
      try {
        code = body();
      } catch (...) {
        code = 98;
      }
      _exit(code);
    }
    close(fds[1]);
    myOutput = fds[0];
  }

  ~Child() {
    if (myStatus < 0) {
      kill(myPid, SIGKILL);
      wait();
    }
    close(myOutput);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads the child's output until ready() holds (true), or until the
  // child has closed its output or the time is up (then whether ready()).
  bool readUntil(const std::function<bool(const std::string&)>& ready, int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!ready(myText)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{myOutput, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(myOutput, buffer, sizeof buffer);
      if (got <= 0) return ready(myText);
      myText.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Everything the child has written.
  std::string output() {
    readUntil([](const std::string&) { return false; }, 600);
    return myText;
  }

  void killNow() { kill(myPid, SIGKILL); }

  // The wait status of the child, once it has ended.
  int wait() {
    if (myStatus < 0) {
      int status = 0;
      while (waitpid(myPid, &status, 0) < 0 && errno == EINTR) {
      }
      myStatus = status;
    }
    return myStatus;
  }

 private:
  pid_t myPid = -1;
  int myOutput = -1;
  int myStatus = -1;
  std::string myText;
};

// A directory holding an earlier run's track file "run.root".
struct ExistingRun {
  ExistingRun() : dir(teloTempDir()), target(dir + "/run.root") {
    TrackRun earlier(5);
    exportQuietly(earlier.manager(), target);
    bytes = bytesOf(target);
  }
  std::string dir;
  std::string target;
  std::string bytes;
};

// ---------------------------------------------------------------------------
// A writer killed part-way

// When the child is killed: at a progress line of the export, and once its
// temporary file has reached a share of the complete file's size.
// Moments are told apart by the progress line that must not have come yet.
struct KillMoment {
  const char* name;
  const char* progress;
  double shareOfFile;
  const char* notYet;
};

const KillMoment kKillMoments[] = {
    {"FileCreated", "Created file and tree...\n", 0, "Writing tracks: "},
    {"SensorsExported", "Writing tracks: ", 0, "\tFound "},
    {"TracksPartlyWritten", "Writing tracks: ", 0.2, "\tFound "},
    {"AllTracksFilled", "\tFound ", 0, nullptr},
};

void PrintTo(const KillMoment& moment, std::ostream* out) { *out << moment.name; }

class KilledExport : public ::testing::TestWithParam<KillMoment> {
 protected:
  // Size of the complete track file of the large run.
  static long long completeSize() {
    static const long long size = [] {
      largeRun();  // built once here, not in every child
      const std::string dir = teloTempDir();
      Child child([&] {
        largeRun().manager().exportToRootFile((dir + "/complete.root").c_str());
        return 0;
      });
      child.output();
      return child.wait() == 0 ? fileSize(dir + "/complete.root") : -1;
    }();
    return size;
  }
};

TEST_P(KilledExport, LeavesTheExistingFileAndLetsTheNextExportSucceed) {
  const KillMoment moment = GetParam();
  ASSERT_GT(completeSize(), 0) << "the large run does not export";
  ExistingRun existing;
  const long long killSize = static_cast<long long>(moment.shareOfFile * completeSize());

  // A short moment (between two progress lines) can pass before the kill
  // lands, most of all on a busy machine; such an attempt, itself a killed
  // export over the same file, is followed by another.
  constexpr int kAttempts = 5;
  std::string progress;
  bool reached = false;
  int status = -1;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Child child([&] {
      largeRun().manager().exportToRootFile(existing.target.c_str());
      return 0;
    });
    reached = child.readUntil(
        [&](const std::string& output) {
          progress = output;
          return output.find(moment.progress) != std::string::npos &&
                 (killSize == 0 || temporarySize(existing.dir, "run.root") >= killSize);
        },
        300);
    child.killNow();
    status = child.wait();
    if (!reached || !moment.notYet || progress.find(moment.notYet) == std::string::npos) break;
  }
  ASSERT_TRUE(reached) << "the export never reached the moment " << moment.name;
  if (moment.notYet) {
    ASSERT_EQ(progress.find(moment.notYet), std::string::npos)
        << "the export was past the moment " << moment.name << " in " << kAttempts << " attempts:\n"
        << progress;
  }
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the export ended before it could be killed at " << moment.name;

  EXPECT_EQ(bytesOf(existing.target), existing.bytes)
      << "a killed export changed the existing track file";

  TrackRun next(7);
  EXPECT_NO_THROW(exportQuietly(next.manager(), existing.target));
  EXPECT_EQ(importedTracks(existing.target), 7u);
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledExport, ::testing::ValuesIn(kKillMoments),
                         [](const ::testing::TestParamInfo<KillMoment>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// A disk that fills up part-way

// Child exit codes of an export under a file-size limit.
enum LimitedExportResult { kRefused = 0, kWritten = 1, kOtherError = 2 };

// The file-size limit, as a share of the complete file's size: the write
// fails at the file's header, among the first baskets, or in its last
// kilobyte (the keys, the histograms and the directory).
struct SizeLimit {
  const char* name;
  double shareOfFile;
  long long lessBytes;
};

const SizeLimit kSizeLimits[] = {
    {"AtTheHeader", 0, 0},
    {"AmongTheBaskets", 0.3, 0},
    {"InTheLastKilobyte", 1, 1024},
};

void PrintTo(const SizeLimit& limit, std::ostream* out) { *out << limit.name; }

class FullDisk : public ::testing::TestWithParam<SizeLimit> {};

TEST_P(FullDisk, GivesACleanErrorAndLeavesTheExistingFile) {
  const SizeLimit limit = GetParam();
  TrackRun run(largeRunTracks() / 4);
  const std::string sizing = teloTempDir() + "/complete.root";
  {
    TrackRun copy(run.size());
    exportQuietly(copy.manager(), sizing);
  }
  const long long complete = fileSize(sizing);
  ASSERT_GT(complete, 2048);
  const rlim_t bytes = static_cast<rlim_t>(
      std::max(0LL, static_cast<long long>(limit.shareOfFile * complete) - limit.lessBytes));

  ExistingRun existing;
  Child child([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit fileSizeLimit{bytes, bytes};
    if (setrlimit(RLIMIT_FSIZE, &fileSizeLimit) != 0) return static_cast<int>(kOtherError);
    try {
      run.manager().exportToRootFile(existing.target.c_str());
    } catch (const TeloException& e) {
      std::cout << "\nrefused: " << e.what() << "\n";
      return static_cast<int>(kRefused);
    } catch (...) {
      return static_cast<int>(kOtherError);
    }
    return static_cast<int>(kWritten);
  });
  const std::string output = child.output();
  const int status = child.wait();

  ASSERT_TRUE(WIFEXITED(status)) << "the export crashed under a file-size limit of " << bytes
                                 << " bytes";
  EXPECT_EQ(WEXITSTATUS(status), kRefused)
      << "limit " << bytes << " of " << complete << " bytes; output:\n"
      << output;
  const std::size_t refusal = output.find("refused: ");
  ASSERT_NE(refusal, std::string::npos);
  EXPECT_NE(output.find(existing.target, refusal), std::string::npos)
      << "the error does not name the track file: " << output.substr(refusal);
  EXPECT_EQ(bytesOf(existing.target), existing.bytes);
  EXPECT_EQ(listDirectory(existing.dir), std::vector<std::string>{"run.root"})
      << "the temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Limits, FullDisk, ::testing::ValuesIn(kSizeLimits),
                         [](const ::testing::TestParamInfo<SizeLimit>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// A target that cannot be written

// Lays out a directory and names a target in it that cannot be written.
struct UnwritableTarget {
  const char* name;
  std::function<std::string(const std::string& dir)> prepare;  // returns the target
  bool holdsForRoot;
};

const std::vector<UnwritableTarget>& unwritableTargets() {
  static const std::vector<UnwritableTarget> targets = {
      {"InAMissingDirectory", [](const std::string& dir) { return dir + "/missing/run.root"; },
       true},
      {"ThatIsADirectory",
       [](const std::string& dir) {
         mkdir((dir + "/run.root").c_str(), 0755);
         return dir + "/run.root";
       },
       true},
      {"BelowAPlainFile",
       [](const std::string& dir) {
         writeBytes(dir + "/plain", "not a directory\n");
         return dir + "/plain/run.root";
       },
       true},
      {"InAReadOnlyDirectory",
       [](const std::string& dir) {
         mkdir((dir + "/readonly").c_str(), 0555);
         return dir + "/readonly/run.root";
       },
       false},
  };
  return targets;
}

// Every file and directory below dir with its content.
std::vector<std::string> snapshot(const std::string& dir) {
  std::vector<std::string> entries;
  for (const std::string& name : listDirectory(dir)) {
    const std::string path = dir + "/" + name;
    struct stat status;
    stat(path.c_str(), &status);
    if (S_ISDIR(status.st_mode))
      for (const std::string& inner : snapshot(path)) entries.push_back(name + "/" + inner);
    else
      entries.push_back(name + ": " + bytesOf(path));
    entries.push_back(name);
  }
  return entries;
}

class Unwritable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Unwritable, IsRefusedAndNothingIsCreated) {
  const UnwritableTarget& target = unwritableTargets()[GetParam()];
  if (!target.holdsForRoot && geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  const std::string dir = teloTempDir();
  const std::string path = target.prepare(dir);
  const std::vector<std::string> before = snapshot(dir);
  TrackRun run(20);

  try {
    exportQuietly(run.manager(), path);
    ADD_FAILURE() << "the export to " << path << " did not fail";
  } catch (const TeloException& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos)
        << "the error does not name the target: " << e.what();
  }
  EXPECT_EQ(snapshot(dir), before);
  EXPECT_TRUE(run.untouched()) << "a refused export changed the run";
}

INSTANTIATE_TEST_SUITE_P(Targets, Unwritable,
                         ::testing::Range<std::size_t>(0, unwritableTargets().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(unwritableTargets()[info.param].name);
                         });

// The track file that replaces the target is readable as a newly created
// file would be: the temporary file it was written as (made for the writer
// alone) does not pass on its permissions.
TEST(ReplacedFile, HasThePermissionsOfANewFile) {
  const mode_t mask = umask(0);
  umask(mask);
  const std::string target = teloTempDir() + "/run.root";
  writeBytes(target, "an earlier file\n");
  TrackRun run(10);
  exportQuietly(run.manager(), target);
  struct stat status;
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666u & ~mask);
}

}  // namespace
