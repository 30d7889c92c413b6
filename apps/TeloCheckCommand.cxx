#include "TeloCheckCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "TeloOptionChecks.h"
#include "TeloTrackFileCheck.h"

namespace {

// hardware_concurrency may return 0 when the count is unknown; the minimum of 1 keeps the default
// inside the range accepted by --jobs.
unsigned int processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// The text on one line: line breaks and tabs become spaces, the ends are
// trimmed.
std::string oneLine(const std::string& text) {
  // Keeps a reason of several lines from breaking the rule of one line per file: "a", a line break
  // and "b" become "a b".
  std::string line;
  for (char c : text) line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The meaning of the reason depends on the verdict: the import's message when refused, the signal
// when crashed, the time when timed out. Only the import's message is flattened.
std::string lineOf(const TeloTrackFileReport& r) {
  std::string line = r.fileName + ": ";
  switch (r.verdict) {
    case TeloFileVerdict::kOk: {
      line += "ok, " + std::to_string(r.tracks) + " tracks, sensors";
      // The first id follows a space and later ones a comma, as in "sensors 1, 2, 3".
      for (std::size_t k = 0; k < r.sensorIds.size(); ++k)
        line += (k == 0 ? " " : ", ") + std::to_string(r.sensorIds[k]);
      return line;
    }
    case TeloFileVerdict::kRefused:
      return line + "refused: " + oneLine(r.reason);
    case TeloFileVerdict::kCrashed:
      return line + "crashed inside ROOT's reader (" + r.reason + ")";
    case TeloFileVerdict::kTimedOut:
      return line + "timed out after " + r.reason;
  }
  return line;
}

// The checks of a list of files on a number of threads; the reports come
// out in the order of the list, each as soon as it and those before it are
// done.
class ParallelChecks {
 public:
  ParallelChecks(const std::vector<std::string>& files, double timeoutSeconds)
      : myFiles(files),
        myTimeout(timeoutSeconds),
        myReports(files.size()),
        myDone(files.size(), false) {}

  // Runs the checks on `jobs` threads and hands each report to show, in
  // order, on the calling thread; gives the number of files not ok.
  template <typename Show>
  std::size_t run(unsigned int jobs, Show show) {
    std::vector<std::thread> workers;
    const std::size_t threads = std::min<std::size_t>(jobs, myFiles.size());
    myThreads = threads;
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (...) {  // fewer threads than asked for: those started do the work
        std::lock_guard<std::mutex> lock(myMutex);
        myThreads = workers.size();
        myReady.notify_all();
        if (workers.empty()) throw;
        break;
      }
    }
    std::size_t notOk = 0;
    for (std::size_t i = 0; i < myFiles.size(); ++i) {
      std::unique_lock<std::mutex> lock(myMutex);
      myReady.wait(lock, [&] { return myDone[i] || myFailure; });
      if (myFailure) break;
      const TeloTrackFileReport report = myReports[i];
      lock.unlock();
      if (report.verdict != TeloFileVerdict::kOk) ++notOk;
      show(report);
    }
    myStop = true;
    for (std::thread& w : workers) w.join();
    if (myFailure) std::rethrow_exception(myFailure);
    return notOk;
  }

 private:
  // Every worker starts before the first check and ends after the last: a
  // thread starting or ending takes locks of the C library (and of the
  // sanitizers) that a child forked at that moment would wait for.
  void work() {
    waitForAll(myStarted);
    checkFiles();
    waitForAll(myFinished);
  }

  void waitForAll(std::size_t& count) {
    std::unique_lock<std::mutex> lock(myMutex);
    ++count;
    myReady.notify_all();
    myReady.wait(lock, [&] { return count == myThreads; });
  }

  void checkFiles() {
    for (std::size_t i = myNext++; i < myFiles.size() && !myStop; i = myNext++) {
      try {
        TeloTrackFileReport report = checkTrackFile(myFiles[i], myTimeout);
        std::lock_guard<std::mutex> lock(myMutex);
        myReports[i] = std::move(report);
        myDone[i] = true;
      } catch (...) {
        std::lock_guard<std::mutex> lock(myMutex);
        if (!myFailure) myFailure = std::current_exception();
      }
      myReady.notify_all();
    }
  }

  const std::vector<std::string>& myFiles;
  const double myTimeout;
  std::vector<TeloTrackFileReport> myReports;
  std::vector<bool> myDone;
  std::exception_ptr myFailure;
  std::size_t myThreads = 0, myStarted = 0, myFinished = 0;
  std::atomic<std::size_t> myNext{0};
  std::atomic<bool> myStop{false};
  std::mutex myMutex;
  std::condition_variable myReady;
};

}  // namespace

// The same starting values are given as option defaults in define, so a change to one belongs in
// both.
TeloCheckCommand::TeloCheckCommand() : myJobs(processors()), myTimeoutSeconds(60.0) {}

std::string TeloCheckCommand::name() const { return "check"; }

std::string TeloCheckCommand::summary() const {
  return "read track files completely, each in a process of its own, and report each";
}

void TeloCheckCommand::define(CLI::App& c) {
  c.description(
      "Reads each track file completely through the library's import, each in a\n"
      "child process of its own, so that a fault inside ROOT's reader cannot stop\n"
      "the check, and prints one line per file: ok with its track count and\n"
      "sensors, refused with the import's reason, crashed inside ROOT's reader\n"
      "(with the signal), or timed out.");
  c.add_option("FILE", myFiles, "track files to check")->required()->type_name("FILE...");
  c.add_option("--jobs", myJobs, "files checked at once, 1-1024")
      ->default_val(processors())
      ->check(CLI::Range(1u, 1024u))
      ->type_name("N");
  c.add_option("--timeout", myTimeoutSeconds, "time allowed per file (s), above 0")
      ->default_val(60.0)
      ->check(teloOptionChecks::finite())
      ->check(CLI::PositiveNumber)
      ->type_name("SECONDS");
  c.footer(
      "Exits with 0 when every file is ok, 1 when some are not, and 2 for a usage\n"
      "error. The default number of jobs is the number of processors.");
}

int TeloCheckCommand::run(std::ostream& out) {
  ParallelChecks checks(myFiles, myTimeoutSeconds);
  const std::size_t notOk = checks.run(myJobs, [&](const TeloTrackFileReport& report) {
    out << lineOf(report) << std::endl;  // shown as soon as known, for long lists
  });
  return notOk == 0 ? 0 : 1;
}
