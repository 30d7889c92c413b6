#include "support/TeloInterruption.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "TeloReplacingFile.h"

namespace fs = std::filesystem;

namespace teloInterruption {

namespace {

struct Child {
  pid_t pid;
  int stopSignal;
  double graceSeconds;
};

// What an interruption cleans up. Never destroyed: the waiting thread may
// use it while the program ends.
struct Registry {
  std::mutex mutex;
  std::string commandName = "telo";
  pid_t owner = 0;                     // the process that installed it (not a forked child)
  std::vector<std::string> files;      // the library's unfinished files
  std::vector<std::string> leftovers;  // removed with all they hold, the latest first
  std::vector<Child> children;
  bool interrupted = false;
  bool finished = false;  // the run is over: a signal changes nothing
};

Registry& registry() {
  static Registry* theRegistry = new Registry;
  return *theRegistry;
}

// Held by FinalMoves; never destroyed, like the registry.
std::mutex& finalMovesMutex() {
  static std::mutex* theMutex = new std::mutex;
  return *theMutex;
}

[[noreturn]] void holdForGood() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void eraseOne(std::vector<std::string>& list, const std::string& path) {
  for (auto it = list.end(); it != list.begin();) {
    --it;
    if (*it == path) {
      list.erase(it);
      return;
    }
  }
}

// Adds path to list unless the run is being interrupted; then removes it
// at once and holds the caller, which would otherwise go on to fill it.
void enlist(std::vector<std::string> Registry::*list, const std::string& path) {
  Registry& r = registry();
  if (getpid() != r.owner) return;  // a forked child: its parent cleans up
  bool late = false;
  try {
    std::lock_guard<std::mutex> lock(r.mutex);
    late = r.interrupted;
    if (!late) (r.*list).push_back(path);
  } catch (...) {  // no memory left to note it: the run goes on without
  }
  if (!late) return;
  std::error_code ignored;
  fs::remove_all(path, ignored);
  holdForGood();
}

void delist(std::vector<std::string> Registry::*list, const std::string& path) {
  Registry& r = registry();
  if (getpid() != r.owner) return;
  std::lock_guard<std::mutex> lock(r.mutex);
  eraseOne(r.*list, path);
}

// The library's writers tell of their files here.
void watchLibraryFile(const std::string& path, bool pending) {
  if (pending) {
    enlist(&Registry::files, path);
    std::error_code error;
    if (fs::exists(path, error)) testPoint("library-file");
  } else {
    delist(&Registry::files, path);
  }
}

bool hasEnded(pid_t pid) {
  int status = 0;
  const pid_t reaped = waitpid(pid, &status, WNOHANG);
  if (reaped == pid || (reaped < 0 && errno == ECHILD)) return true;
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// Stops the children: their stop signal, then SIGKILL for those that have
// not ended within their grace.
void stopChildren(const std::vector<Child>& children) {
  using Clock = std::chrono::steady_clock;
  for (const Child& c : children) kill(c.pid, c.stopSignal);
  std::vector<bool> ended(children.size(), false);
  const Clock::time_point start = Clock::now();
  for (;;) {
    bool waiting = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (ended[i]) continue;
      ended[i] = hasEnded(children[i].pid);
      if (ended[i]) continue;
      if (elapsed >= children[i].graceSeconds) {
        kill(children[i].pid, SIGKILL);
        waitpid(children[i].pid, nullptr, 0);
        ended[i] = true;
        continue;
      }
      waiting = true;
    }
    if (!waiting) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// The waiting thread's cleanup, then the end of the program.
[[noreturn]] void endInterrupted(int signal) {
  Registry& r = registry();
  std::vector<std::string> files;
  std::vector<std::string> leftovers;
  std::vector<Child> children;
  std::string line;
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    finished = r.finished;
    r.interrupted = !finished;
    files = r.files;
    leftovers = r.leftovers;
    children = r.children;
    line = r.commandName + ": interrupted by " + signalName(signal) +
           "; what the run had begun is removed\n";
  }
  if (finished) holdForGood();  // main is ending the program with the run's own code
  {
    // Final moves under way end first; what they leave is cleaned up.
    std::lock_guard<std::mutex> moves(finalMovesMutex());
    std::lock_guard<std::mutex> lock(r.mutex);
    files = r.files;
    leftovers = r.leftovers;
    children = r.children;
  }
  // The other threads go on until the end; what they would still print
  // (such as the failures of files removed under them) is not shown.
  const int terminal = dup(STDERR_FILENO);
  const int devNull = open("/dev/null", O_WRONLY);
  if (devNull >= 0) {
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
  }
  stopChildren(children);
  std::error_code ignored;
  for (const std::string& file : files) fs::remove(file, ignored);
  for (auto it = leftovers.rbegin(); it != leftovers.rend(); ++it) fs::remove_all(*it, ignored);
  if (terminal >= 0) {
    const ssize_t written = write(terminal, line.data(), line.size());
    (void)written;
  }
  _exit(128 + signal);
}

sigset_t interruptions() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void install() {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.owner != 0) return;
    r.owner = getpid();
  }
  const sigset_t set = interruptions();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  TeloReplacingFile::setWatcher(&watchLibraryFile);
  std::thread([set] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    endInterrupted(signal);
  }).detach();
}

void nameCommand(const std::string& commandName) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.commandName = commandName;
}

void finish() {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.interrupted) {
      r.finished = true;
      return;
    }
  }
  holdForGood();
}

void createDirectories(const std::string& dir, std::error_code& error) {
  error.clear();
  fs::path first = fs::absolute(dir, error);
  if (error) return;
  if (fs::exists(first, error)) {
    fs::create_directories(dir, error);  // says why when it is not a directory
    return;
  }
  while (first.has_parent_path() && first.parent_path() != first &&
         !fs::exists(first.parent_path(), error))
    first = first.parent_path();
  enlist(&Registry::leftovers, first.string());  // kept for the rest of the run
  fs::create_directories(dir, error);
}

Leftover::Leftover(std::string path) : myPath(std::move(path)) {
  enlist(&Registry::leftovers, myPath);
}

Leftover::~Leftover() { delist(&Registry::leftovers, myPath); }

FinalMoves::FinalMoves() { finalMovesMutex().lock(); }

FinalMoves::~FinalMoves() { finalMovesMutex().unlock(); }

ChildGuard::ChildGuard(pid_t pid, int stopSignal, double graceSeconds) : myPid(pid) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.interrupted) {
      r.children.push_back(Child{pid, stopSignal, graceSeconds});
      return;
    }
  }
  kill(pid, SIGKILL);  // started as the run was being interrupted
  waitpid(pid, nullptr, 0);
  holdForGood();
}

ChildGuard::~ChildGuard() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto it = r.children.begin(); it != r.children.end(); ++it)
    if (it->pid == myPid) {
      r.children.erase(it);
      return;
    }
}

void dieWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(128 + SIGKILL);
}

void testPoint(const char* point) {
  static const char* const wanted = std::getenv("TELO_TEST_PAUSE_AT");
  static std::atomic<bool> paused{false};
  if (!wanted || std::strcmp(wanted, point) != 0 || getpid() != registry().owner ||
      paused.exchange(true))
    return;
  const std::string line = std::string("telo: paused at ") + point + "\n";
  const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  (void)written;
  holdForGood();
}

void testPointUntilInterrupted(const char* point) {
  static const char* const wanted = std::getenv("TELO_TEST_PAUSE_AT");
  static std::atomic<bool> paused{false};
  Registry& r = registry();
  if (!wanted || std::strcmp(wanted, point) != 0 || getpid() != r.owner || paused.exchange(true))
    return;
  const std::string line = std::string("telo: paused at ") + point + "\n";
  const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  (void)written;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      if (r.interrupted) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace teloInterruption
