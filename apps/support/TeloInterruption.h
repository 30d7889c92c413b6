#ifndef TELO_APPS_INTERRUPTION_H
#define TELO_APPS_INTERRUPTION_H

#include <sys/types.h>

#include <string>
#include <system_error>

// The end of a run cut short by SIGINT or SIGTERM. A thread of its own
// waits for those signals (no signal handler runs); on one it stops the
// registered child processes, removes the registered files and folders and
// every unfinished file of the library's writers, prints one line and ends
// the program with exit code 128 + the signal. The other threads go on
// meanwhile; those that would register something new, or end the program,
// are held until it has ended.
namespace teloInterruption {

// Sets SIGINT and SIGTERM aside for the waiting thread and starts it. Call
// once, at the start of main, before any other thread exists (threads
// inherit the signal mask, and so do forked children).
void install();
// The command ("telo analyse") that begins the line printed on an
// interruption.
void nameCommand(const std::string& commandName);
// The run is over (main is about to return): holds the caller for good when
// an interruption is being handled, so that the program does not end with
// another exit code; otherwise a later signal changes nothing, and the
// program ends with the run's own code and outputs.
void finish();

// Creates dir and its missing parents as std::filesystem::create_directories
// does (error tells why not); the first one it made is removed, with all it
// holds, when the run is interrupted.
void createDirectories(const std::string& dir, std::error_code& error);

// A file or folder that is removed, with all it holds, when the run is
// interrupted while this object lives (a staging folder, a folder the run
// made, a temporary file of its own).
class Leftover {
 public:
  explicit Leftover(std::string path);
  ~Leftover();
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;

 private:
  std::string myPath;
};

// The final moves of a set of outputs into place: an interruption that
// arrives while this object lives waits for it to end before it removes
// anything, so that the run leaves the old set or the complete new one, not
// a mix. Its holder must register nothing new meanwhile.
class FinalMoves {
 public:
  FinalMoves();
  ~FinalMoves();
  FinalMoves(const FinalMoves&) = delete;
  FinalMoves& operator=(const FinalMoves&) = delete;
};

// A child process that is stopped when the run is interrupted while this
// object lives: sent stopSignal, then SIGKILL if it has not ended after
// graceSeconds.
class ChildGuard {
 public:
  ChildGuard(pid_t pid, int stopSignal, double graceSeconds);
  ~ChildGuard();
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  pid_t myPid;
};

// In a child just forked from parent: asks for SIGKILL when the thread that
// forked it ends, and ends the child at once if parent has already gone.
// Async-signal-safe.
void dieWithParent(pid_t parent);

// Test hook: when the environment variable TELO_TEST_PAUSE_AT names point,
// the first thread to reach it writes "telo: paused at POINT" on standard
// error and waits there for good, so that a test can interrupt the program
// at a known moment. The points: "output-written" (a program output
// complete beside its target, not yet renamed), "picture-written" (the same
// for a picture), "library-file" (a file of
// the library's writers created beside its target) and "dask-started" (the
// Python side of a Dask campaign started).
void testPoint(const char* point);
// The same test hook for a point where the program goes on once a signal
// has arrived (instead of waiting for good): "output-set-moving" (an output
// set's first file moved into place, the others not yet).
void testPointUntilInterrupted(const char* point);

}  // namespace teloInterruption

#endif
