#ifndef TELO_CHILD_READING_H
#define TELO_CHILD_READING_H

// Inside the library only: reading a file in a child process, for files
// that ROOT may not read safely. Whatever ROOT takes in while it reads (the
// class descriptions a file carries, damaged ones among them) stays in the
// child, which ends after its answer; a crash of ROOT's reader ends only the
// child. The caller's process never sees the file through ROOT.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace teloChildReading {

// How the child ended: exited (with its status), or ended by a signal.
struct ChildEnd {
  bool bySignal = false;
  int code = 0;  // the exit status, or the signal's number
};

// In a child just forked from parent, before any work (async-signal-safe):
// the child ends with the thread that forked it (at once when parent has
// already gone), its standard output and error go to /dev/null, fatal
// signals and SIGPIPE end it plainly, and it leaves no core file.
void prepareChild(pid_t parent);
// The name of a signal ("SIGSEGV"), or "signal N".
std::string signalName(int signal);

// Forks a child that runs produce(answerFd) with its standard output and
// error on /dev/null, fatal signals ending it plainly (no core file, no
// ROOT handler) and a kill of the caller ending it too, then exits without
// running the caller's exit handlers. The caller meanwhile runs
// consume(answerFd), which reads the answer from its end of the pipe; the
// child is then waited for. When consume throws, the child is killed and
// waited for and the exception passes on. Throws TeloException (with
// subject before the problem) when no pipe or child can be made. The fork
// must not meet another thread of the caller inside ROOT or holding a lock
// that the child needs.
ChildEnd runInChild(const std::function<void(int)>& produce,
                    const std::function<void(int)>& consume, const std::string& subject);

// A child forked as runInChild forks it, whose answer the caller reads at
// its own pace (the child waits while the pipe is full): a reading of a
// whole run piece by piece. The child is killed and waited for when the
// object goes before finish.
class Child {
 public:
  // Forks the child that runs produce(answerFd); throws TeloException (with
  // subject before the problem) when no pipe or child can be made.
  Child(const std::function<void(int)>& produce, const std::string& subject);
  ~Child();

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The caller's end of the pipe, until finish.
  int answerFd() const;
  // Closes the caller's end and waits for the child; once only.
  ChildEnd finish();

 private:
  int myFd;
  pid_t myPid;
};

// Writes all of bytes to fd; false when the pipe is closed or fails.
bool writeAll(int fd, const void* bytes, std::size_t size);

// Reads exactly size bytes from fd; false when the pipe ends before.
bool readAll(int fd, void* bytes, std::size_t size);

}  // namespace teloChildReading

#endif
