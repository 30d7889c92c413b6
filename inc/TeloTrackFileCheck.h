#ifndef TELO_TRACK_FILE_CHECK_H
#define TELO_TRACK_FILE_CHECK_H

#include <functional>
#include <string>
#include <vector>

// What the check of a track file found.
enum class TeloFileVerdict {
  kOk,       // the import read the whole file
  kRefused,  // the import refused the file with a TeloException
  kCrashed,  // the process reading the file was killed by a signal (a fault inside ROOT's reader)
  kTimedOut  // the reading did not end within the time allowed
};

struct TeloTrackFileReport {
  std::string fileName;
  TeloFileVerdict verdict;
  unsigned long long tracks;            // with kOk: the number of tracks imported
  std::vector<unsigned int> sensorIds;  // with kOk: the ids of the stored sensors, slot order
  std::string reason;  // kRefused: the import's message; kCrashed: the signal's name (or how the
                       // reader ended without an answer); kTimedOut: the limit, "N s"
};

// Reads fileName completely through the import's pass in a child process
// (fork), so that a fault inside ROOT's reader cannot take the caller down:
// every entry is read, checked and made into its track with its line fit,
// as recreateFromRootFile does, and each track is dropped once made; the
// telescope description the file keeps, if any, is read too
// (teloStoredDescriptionOf), and one that is none refuses the file. The
// child may use timeoutSeconds (> 0, rounded up to whole seconds) of
// processor time, and as long on the clock (a child waiting without
// working); a child that has not answered by then is killed. Nothing of the
// caller changes,
// and the child's output (the import's progress lines, ROOT's messages) is
// discarded. Throws TeloException only when no child can be started (or for
// a timeout that is not positive).
//
// Callers with several threads may call it, from several threads at once:
// between the fork and the import the child does only async-signal-safe
// work (it closes the descriptors it inherited, points its standard output
// and error at /dev/null and restores the default action of the fatal
// signals). The import itself then runs in the child, which holds only the
// calling thread: should another thread of the caller hold a lock of ROOT's
// (or of a library that ROOT calls) at the moment of the fork, the import
// waits for it forever and the file is reported as timed out. The caller's
// own ROOT is set up once, on the first call, before any fork.
TeloTrackFileReport checkTrackFile(const std::string& fileName, double timeoutSeconds);

// Takes the report of one file.
using TeloReportCallback = std::function<void(const TeloTrackFileReport&)>;

// Checks every file as checkTrackFile does, up to jobs (>= 1) at once (with
// more jobs than processors, each child's time on the clock is the limit
// times jobs / processors, rounded up, so that the limit counts its own
// work), on
// threads that all start before the first check and end after the last (a
// thread that starts or ends holds locks that a child forked meanwhile would
// wait for), and returns the reports in the order of files. On the calling
// thread meanwhile: onReport, when given, takes each report in that order
// as soon as it and those before it are known (for long lists);
// afterLastStart, when given, runs once as soon as no check will start a
// child any more (the last has started, or the others have ended), while
// the last checks run: there it may use ROOT, or take any lock, which before
// would be unsafe. Throws as checkTrackFile does, after every check has
// ended, and starts no check after a failure; an exception from either
// callback leaves once the checks under way have ended.
std::vector<TeloTrackFileReport> checkTrackFiles(
    const std::vector<std::string>& files, unsigned int jobs, double timeoutSeconds,
    const TeloReportCallback& onReport = TeloReportCallback(),
    const std::function<void()>& afterLastStart = std::function<void()>());

// "ok", "refused", "crashed" or "timed out".
const char* teloVerdictName(TeloFileVerdict verdict);

#endif
