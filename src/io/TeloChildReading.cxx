/*
 * Runs work in a forked child process and brings its answer back as bytes through a pipe. The
 * Child constructor makes the pipe and forks; the child passes through prepareChild, runs produce
 * on the write end and leaves by _exit, while the caller keeps the read end and the pid. finish
 * reaps the child and tells how it ended; without it, the destructor kills and reaps.
 */
#include "io/TeloChildReading.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "TeloException.h"
#include "ToString.h"
#include "support/TeloFileDescriptor.h"

namespace teloChildReading {

namespace {

// The signals that end a process reading a damaged file.
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

ChildEnd waitFor(pid_t pid) {
  int status = 0;
  // A signal handled by the caller can interrupt the wait; without the retry the child would stay
  // unreaped and status would not be its own.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that calls _exit(1) gives {false, 1}; one killed by SIGKILL gives {true, 9}.
  if (WIFSIGNALED(status)) return ChildEnd{true, WTERMSIG(status)};
  return ChildEnd{false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

void prepareChild(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // the caller ended before the line above
  const int devNull = open("/dev/null", O_WRONLY);
  if (devNull >= 0) {
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    // When the caller had closed its standard streams, open may itself return 1 or 2; closing that
    // number would undo the redirection.
    if (devNull > STDERR_FILENO) close(devNull);
  }
  struct sigaction plain;
  std::memset(&plain, 0, sizeof plain);
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  // Handlers set in the caller are inherited through fork, so they would otherwise run here on a
  // crash.
  for (int signal : kFatalSignals) sigaction(signal, &plain, nullptr);
  sigaction(SIGPIPE, &plain, nullptr);  // a caller that stops reading ends the child
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

std::string signalName(int signal) {
  struct Named {
    int number;
    const char* name;
  };
  static const Named kNames[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
                                 {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"}, {SIGSYS, "SIGSYS"},
                                 {SIGTRAP, "SIGTRAP"}, {SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"},
                                 {SIGXCPU, "SIGXCPU"}, {SIGPIPE, "SIGPIPE"}};
  for (const Named& n : kNames)
    if (n.number == signal) return n.name;
  return "signal " + toString(signal);
}

Child::Child(const std::function<void(int)>& produce, const std::string& subject)
    : myFd(-1), myPid(-1) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    throw TeloException(subject + ": no pipe for reading it in a child process (" +
                        std::strerror(errno) + ")");
  TeloFileDescriptor reading(ends[0]);
  TeloFileDescriptor writing(ends[1]);
  // Taken before the fork, since the child needs the caller's pid to compare with getppid.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0)
    throw TeloException(subject + ": no child process for reading it (" + std::strerror(errno) +
                        ")");
  if (pid == 0) {
    reading.release();  // not closed: nothing of the caller's is run down here
    prepareChild(parent);
    try {
      produce(writing.get());
    } catch (...) {
      // An exception must not unwind further: the child holds a copy of the caller's stack and
      // would carry on as a second caller.
      _exit(1);
    }
    _exit(0);
  }
  writing.reset();  // the pipe ends when the child's end closes
  myFd = reading.release();
  myPid = pid;
}

Child::~Child() {
  if (myPid < 0) return;
  // Killing comes before waiting, as a child blocked on a full pipe might never end by itself.
  kill(myPid, SIGKILL);
  if (myFd >= 0) close(myFd);
  waitFor(myPid);
}

int Child::answerFd() const { return myFd; }

ChildEnd Child::finish() {
  if (myFd >= 0) close(myFd);
  myFd = -1;
  const ChildEnd end = waitFor(myPid);
  // Marks the child as reaped, so that the destructor does not signal a pid the system may have
  // given to another process.
  myPid = -1;
  return end;
}

ChildEnd runInChild(const std::function<void(int)>& produce,
                    const std::function<void(int)>& consume, const std::string& subject) {
  Child child(produce, subject);
  consume(child.answerFd());  // a throw kills the child and waits for it
  return child.finish();
}

bool writeAll(int fd, const void* bytes, std::size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    // One write may take only part: if 6 of 10 bytes go, the next round sends the remaining 4.
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* bytes, std::size_t size) {
  char* at = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t n = read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the pipe ended early; bytes may then be partly filled.
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace teloChildReading
