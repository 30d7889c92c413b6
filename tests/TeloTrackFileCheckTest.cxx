// The check of track files in a child process: good, refused, crashing and
// hanging files each get their verdict, and the caller is left as it was.
#include <TDirectory.h>
#include <TROOT.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <TClass.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TeloFixture.h"
#include "TeloMemoryCheckers.h"
#include "TeloTestSupport.h"
#include "TeloTrackFileCheck.h"
#include "TeloTrackManager.h"

namespace {

// Inputs kept by the fuzzer on which ROOT's own reader fails, whatever the
// library does around it: on the first, ROOT's streaming of the tree hands
// its branches a tree pointer read from the damaged file and writes through
// it (SIGSEGV, or SIGBUS in the sanitizer build, at once); on the second, ROOT walks a list of
// objects whose length it read from the damaged file for far longer than the limit set here.
const std::string kCrashes = std::string(TELO_SOURCE_DIR) + "/tests/fuzz/crashes/";
const std::string kCrashingFile = kCrashes + "crash-094cea8e746114590603ac96ee90b0e30b15745f";
const std::string kHangingFile = kCrashes + "timeout-03acf15297885d6813e90dbf52b99e38f143e921";
constexpr double kHangLimit = 1.5;  // s, for the hanging file
constexpr double kLimit = 30;       // s, for the others, far more than they take

// A valid track file of the fixture run, its tracks stored copies times
// over (at 417 copies the import reads it in several batches).
std::string fixtureFile(const std::string& dir, int copies = 1) {
  TeloFixtureTelescope t;
  const auto tracks = t.run();
  TeloTrackManager manager(t.sensors());
  for (int c = 0; c < copies; ++c)
    for (const auto& track : tracks) manager.addTrack(track.get());
  const std::string path = dir + "/run" + std::to_string(copies) + ".root";
  teloCoutOf([&] { manager.exportToRootFile(path.c_str()); });
  return path;
}

// The processes this process has started that have not been waited for.
std::size_t childrenOfThisProcess() {
  std::size_t children = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (long pid = 0; list >> pid;) ++children;
  }
  return children;
}

// The import's own message for path, in this process.
std::string importError(const std::string& path) {
  TeloTrackManager manager;
  return errorOf([&] { teloCoutOf([&] { manager.recreateFromRootFile(path.c_str()); }); });
}

// Whether this process has no child left, running or ended.
bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

struct Expected {
  const char* name;
  std::function<std::string(const std::string& dir)> file;
  TeloFileVerdict verdict;
  std::function<std::string(const std::string& path)> reason;
};

}  // namespace

TEST(TeloTrackFileCheck, EachKindOfFileGetsItsVerdictAndTheCallerStaysAsItWas) {
  const std::string dir = teloTempDir();
  const std::vector<Expected> cases = {
      {"good", [](const std::string& d) { return fixtureFile(d); }, TeloFileVerdict::kOk,
       [](const std::string&) { return ""; }},
      {"missing", [](const std::string& d) { return d + "/missing.root"; },
       TeloFileVerdict::kRefused, importError},
      {"not a ROOT file",
       [](const std::string& d) {
         writeBytes(d + "/text.root", "no track file\n");
         return d + "/text.root";
       },
       TeloFileVerdict::kRefused, importError},
      {"a tree of another run's sensors",
       [](const std::string& d) {
         TeloSensor s1(1, 0.0, {0.0, 0.0}, 0.0), s2(2, 10.0, {0.0, 0.0}, 0.0);
         TeloTrack track(5, {{&s1, {1, 1}}, {&s2, {2, 2}}}, nullptr, 0);
         TeloTrackManager m({&s1});  // s2 is not stored: refused by the export
         m.addTrack(&track);
         errorOf([&] { m.exportToRootFile((d + "/never.root").c_str()); });
         return d + "/never.root";
       },
       TeloFileVerdict::kRefused, importError},
      {"crashing ROOT", [](const std::string&) { return kCrashingFile; }, TeloFileVerdict::kCrashed,
       [](const std::string&) { return "SIGSEGV"; }},
      {"hanging ROOT", [](const std::string&) { return kHangingFile; }, TeloFileVerdict::kTimedOut,
       [](const std::string&) { return "1.5 s"; }},
  };
  TDirectory* const current = gDirectory;
  const int openFiles = gROOT->GetListOfFiles()->GetSize();
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.file(dir);
    const auto start = std::chrono::steady_clock::now();
    TeloTrackFileReport report{};
    const std::string printed = teloCoutOf(
        [&] { report = checkTrackFile(path, path == kHangingFile ? kHangLimit : kLimit); });
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(report.fileName, path);
    EXPECT_EQ(teloVerdictName(report.verdict), std::string(teloVerdictName(c.verdict)));
    if (c.verdict == TeloFileVerdict::kCrashed) {
      // The wild write lands on unmapped memory or on a bad bus address,
      // as the build's memory layout has it.
      EXPECT_TRUE(report.reason == "SIGSEGV" || report.reason == "SIGBUS") << report.reason;
    } else {
      EXPECT_EQ(report.reason, c.reason(path));
    }
    EXPECT_EQ(printed, "");  // the child's progress lines stay in the child
    EXPECT_TRUE(noChildLeft());
    if (path == kHangingFile) {
      EXPECT_LT(took, kHangLimit + 5);
    }
    if (c.verdict == TeloFileVerdict::kOk) {
      EXPECT_EQ(report.tracks, 6u);
      EXPECT_EQ(report.sensorIds, (std::vector<unsigned int>{1, 2, 3, 4}));
    } else {
      EXPECT_EQ(report.tracks, 0u);
      EXPECT_TRUE(report.sensorIds.empty());
    }
  }
  EXPECT_EQ(gDirectory, current);
  EXPECT_EQ(gROOT->GetListOfFiles()->GetSize(), openFiles);
}

TEST(TeloTrackFileCheck, CallsFromSeveralThreadsAtOnceEachGetTheirOwnAnswer) {
  const std::string dir = teloTempDir();
  const std::string good = fixtureFile(dir);
  const std::vector<std::string> files = {good, kCrashingFile, dir + "/missing.root",
                                          good, kCrashingFile, good};
  std::vector<TeloTrackFileReport> reports(files.size());
  std::vector<std::thread> threads;
  // All threads run before the first check and until the last has ended:
  // a thread starting or ending takes locks of the C library (and of the
  // sanitizers) that a child forked at that moment would wait for.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t started = 0, finished = 0;
  auto waitForAll = [&](std::size_t& count) {
    std::unique_lock<std::mutex> lock(mutex);
    ++count;
    changed.notify_all();
    changed.wait(lock, [&] { return count == files.size(); });
  };
  for (std::size_t i = 0; i < files.size(); ++i)
    threads.emplace_back([&, i] {
      waitForAll(started);
      TeloTrackFileReport report = checkTrackFile(files[i], kLimit);
      waitForAll(finished);
      reports[i] = std::move(report);
    });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const TeloFileVerdict expected = files[i] == good            ? TeloFileVerdict::kOk
                                     : files[i] == kCrashingFile ? TeloFileVerdict::kCrashed
                                                                 : TeloFileVerdict::kRefused;
    EXPECT_EQ(teloVerdictName(reports[i].verdict), std::string(teloVerdictName(expected)))
        << reports[i].reason;
    EXPECT_EQ(reports[i].fileName, files[i]) << reports[i].reason;
  }
  EXPECT_TRUE(noChildLeft());
}

TEST(TeloTrackFileCheck, ATimeLimitThatIsNotPositiveIsRefused) {
  for (double limit : {0.0, -1.0, std::nan("")})
    EXPECT_TRUE(contains(errorOf([&] { checkTrackFile("x.root", limit); }), "time limit")) << limit;
  EXPECT_TRUE(noChildLeft());
}

TEST(TeloTrackFileCheck, ManyFilesAtOnceGiveTheReportsOfSingleChecksInTheirOrder) {
  const std::string dir = teloTempDir();
  const std::string good = fixtureFile(dir), large = fixtureFile(dir, 417);
  const std::vector<std::string> files = {
      good, large, kCrashingFile, dir + "/missing.root", kCrashingFile, good, large};
  std::vector<TeloTrackFileReport> single;
  for (const std::string& f : files) single.push_back(checkTrackFile(f, kLimit));
  EXPECT_EQ(single[1].tracks, 417u * 6u);
  for (unsigned int jobs : {1u, 3u, 16u}) {
    SCOPED_TRACE(jobs);
    int calls = 0;
    std::vector<std::string> shown;  // the reports as handed out meanwhile
    const std::vector<TeloTrackFileReport> reports = checkTrackFiles(
        files, jobs, kLimit, [&](const TeloTrackFileReport& r) { shown.push_back(r.fileName); },
        [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(shown, files);
    ASSERT_EQ(reports.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i]);
      EXPECT_EQ(reports[i].fileName, single[i].fileName);
      EXPECT_EQ(teloVerdictName(reports[i].verdict),
                std::string(teloVerdictName(single[i].verdict)));
      EXPECT_EQ(reports[i].tracks, single[i].tracks);
      EXPECT_EQ(reports[i].sensorIds, single[i].sensorIds);
      if (single[i].verdict != TeloFileVerdict::kCrashed) {
        EXPECT_EQ(reports[i].reason, single[i].reason);
      }
    }
    EXPECT_TRUE(noChildLeft());
  }
  int calls = 0;
  EXPECT_TRUE(checkTrackFiles({}, 4, kLimit, {}, [&] { ++calls; }).empty());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(contains(errorOf([&] { checkTrackFiles(files, 2, 0.0); }), "time limit"));
  // A callback that throws stops the checks; its exception leaves once
  // those under way have ended.
  EXPECT_EQ(errorOf([&] {
              checkTrackFiles(files, 2, kLimit, [](const TeloTrackFileReport&) {
                throw TeloException("shown no further");
              });
            }),
            "shown no further");
  EXPECT_TRUE(noChildLeft());
}

// The work after the last start runs while every check's child is alive,
// and may use ROOT's interpreter there without harm to the checks.
TEST(TeloTrackFileCheck, WorkAfterTheLastStartRunsBesideTheLastChecks) {
  const std::vector<std::string> files(3, kHangingFile);
  std::size_t childrenAlive = 0;
  const std::vector<TeloTrackFileReport> reports = checkTrackFiles(files, 3, kHangLimit, {}, [&] {
    childrenAlive = childrenOfThisProcess();
    EXPECT_NE(TClass::GetClass("std::map<std::string,std::pair<int,double>>"), nullptr);
  });
  EXPECT_EQ(childrenAlive, 3u);
  for (const TeloTrackFileReport& r : reports)
    EXPECT_EQ(teloVerdictName(r.verdict), std::string("timed out"));
  EXPECT_TRUE(noChildLeft());
}
