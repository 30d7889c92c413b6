#include "TeloTrackFileCheck.h"

#include <TDirectory.h>
#include <TH2F.h>
#include <TMemFile.h>
#include <TObjString.h>
#include <TTree.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TeloException.h"
#include "TeloTrackFileDescription.h"
#include "ToString.h"
#include "io/TeloChildReading.h"
#include "io/TeloTelescopeTrackCheck.h"
#include "io/TeloTelescopeTrackLayout.h"
#include "io/TeloTrackFileLayout.h"
#include "io/TeloTrackFileReader.h"

namespace {

const char* const kOperation = "TeloTrackFileReport checkTrackFile(const std::string&, double)";

// The child's answer: the verdict (kOk or kRefused), then the track count,
// the sensor ids and the reason, as fixed-width numbers and bytes.
struct Answer {
  TeloFileVerdict verdict = TeloFileVerdict::kCrashed;
  std::uint64_t tracks = 0;
  std::vector<std::uint32_t> sensorIds;
  std::string reason;
};

template <typename T>
void append(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
bool take(const std::string& bytes, std::size_t& at, T& value) {
  if (bytes.size() - at < sizeof value) return false;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  at += sizeof value;
  return true;
}

std::string encode(const Answer& a) {
  std::string bytes;
  append(bytes, static_cast<std::uint8_t>(a.verdict));
  append(bytes, a.tracks);
  append(bytes, static_cast<std::uint32_t>(a.sensorIds.size()));
  for (std::uint32_t id : a.sensorIds) append(bytes, id);
  append(bytes, static_cast<std::uint32_t>(a.reason.size()));
  bytes += a.reason;
  return bytes;
}

// Whether bytes hold one whole answer, and nothing more.
bool decode(const std::string& bytes, Answer& a) {
  std::size_t at = 0;
  std::uint8_t verdict = 0;
  std::uint32_t ids = 0, reasonBytes = 0;
  if (!take(bytes, at, verdict) || !take(bytes, at, a.tracks) || !take(bytes, at, ids) ||
      ids > 1000)
    return false;
  a.sensorIds.resize(ids);
  for (std::uint32_t& id : a.sensorIds)
    if (!take(bytes, at, id)) return false;
  if (!take(bytes, at, reasonBytes) || bytes.size() - at != reasonBytes) return false;
  a.reason = bytes.substr(at);
  a.verdict = static_cast<TeloFileVerdict>(verdict);
  return a.verdict == TeloFileVerdict::kOk || a.verdict == TeloFileVerdict::kRefused;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The child, prepared: its processor-time limit, then the import, then the
// answer on answerFd. Never returns.
[[noreturn]] void runChild(const char* fileName, int answerFd, rlim_t cpuSeconds) {
  struct sigaction plain;
  std::memset(&plain, 0, sizeof plain);
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  // The time limit counts the child's own work: SIGXCPU ends it once it has
  // used that much processor time, however many others share the machine.
  sigaction(SIGXCPU, &plain, nullptr);
  struct rlimit cpu = {cpuSeconds, cpuSeconds + 1};
  setrlimit(RLIMIT_CPU, &cpu);

  Answer answer;
  try {
    using namespace teloTrackFile;
    const RecreatedRun run = importRun(fileName, SlotCheck::kEveryEntry, TrackKeeping::kDrop);
    teloStoredDescriptionOf(fileName);  // the description it keeps, if any, must be one
    answer.verdict = TeloFileVerdict::kOk;
    answer.tracks = run.tracksBuilt;
    answer.sensorIds.assign(run.ids.begin(), run.ids.end());
  } catch (const TeloException& e) {
    answer.verdict = TeloFileVerdict::kRefused;
    answer.reason = e.what();
    // A file of the telescope layout, which the four-slot import finds no
    // tree in, is read whole by its own reader, with its checks.
    try {
      if (teloTelescopeTracks::holdsTelescopeTracksOnly(fileName)) {
        const teloTelescopeTracks::WholeReading reading =
            teloTelescopeTracks::readWholeFile(fileName);
        answer.verdict = TeloFileVerdict::kOk;
        answer.tracks = reading.tracks;
        answer.sensorIds.assign(reading.sensorIds.begin(), reading.sensorIds.end());
        answer.reason.clear();
      }
    } catch (const TeloException& telescope) {
      answer.reason = telescope.what();
    }
  }
  writeAll(answerFd, encode(answer));
  _exit(0);  // no exit handlers, no flushing of the caller's buffers
}

// Sets up the caller's ROOT (and with it ROOT's signal handlers, which the
// child then replaces) before the first fork: writes a small track file in
// memory and reads it back, so that the classes and streamers of a track
// file are set up once here instead of in every child (where they would
// take some 0.2 s).
void setUpRootOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    using namespace teloTrackFile;
    TDirectory::TContext callersDirectory;
    TrackEntry entry{};
    entry.track.nHits = 1;
    TMemFile out("telo-check-set-up.root", "RECREATE", "", kCompressionLevel);
    TTree* tree = new TTree(kTreeName, kTreeTitle, kSplitLevel, &out);
    for (const BranchLayout& layout : kBranches)
      tree->Branch(layout.name, addressIn(entry, layout), layout.leafList, kBasketSize);
    tree->Fill();
    TH2F plot("telo-check-set-up", "", 1, 0, 1, 1, 0, 1);
    out.WriteTObject(&plot);
    out.Write();
    std::vector<char> bytes(static_cast<std::size_t>(out.GetSize()));
    out.CopyTo(bytes.data(), static_cast<Long64_t>(bytes.size()));
    out.Close();
    TMemFile in("telo-check-set-up-read.root", bytes.data(), static_cast<Long64_t>(bytes.size()));
    if (TTree* back = dynamic_cast<TTree*>(in.Get(kTreeName))) back->GetEntry(0);
    in.Close();
    // The same for a file of the telescope layout and its description.
    teloTelescopeTracks::Entry telescopeEntry{};
    TMemFile telescopeOut("telo-check-set-up-telescope.root", "RECREATE", "", kCompressionLevel);
    TTree* telescopeTree = new TTree(teloTelescopeTracks::kTreeName,
                                     teloTelescopeTracks::kTreeTitle, kSplitLevel, &telescopeOut);
    for (const teloTelescopeTracks::BranchLayout& layout : teloTelescopeTracks::kBranches)
      telescopeTree->Branch(layout.name, teloTelescopeTracks::addressIn(telescopeEntry, layout),
                            layout.leafList, kBasketSize);
    telescopeTree->Fill();
    TObjString description("");
    telescopeOut.WriteTObject(&description, "description");
    telescopeOut.Write();
    std::vector<char> telescopeBytes(static_cast<std::size_t>(telescopeOut.GetSize()));
    telescopeOut.CopyTo(telescopeBytes.data(), static_cast<Long64_t>(telescopeBytes.size()));
    telescopeOut.Close();
    TMemFile telescopeIn("telo-check-set-up-telescope-read.root", telescopeBytes.data(),
                         static_cast<Long64_t>(telescopeBytes.size()));
    if (TTree* back = dynamic_cast<TTree*>(telescopeIn.Get(teloTelescopeTracks::kTreeName)))
      back->GetEntry(0);
    delete telescopeIn.Get("description");
    telescopeIn.Close();
  });
}

// Serialises the forks with the moments between a pipe's creation and the
// closing of its writing end in the caller, so that no child forked by
// another call holds a copy of that end (it would keep the pipe open after
// its own child has ended), and with every allocation that the calls make
// in the caller, so that no other call holds the allocator's locks at the
// moment of a fork (a child would wait for them forever).
std::mutex& forkMutex() {
  static std::mutex mutex;
  return mutex;
}

struct Child {
  pid_t pid;
  int answerFd;
};

Child startChild(const std::string& fileName, double cpuSeconds) {
  const rlim_t cpuLimit = static_cast<rlim_t>(std::max(1.0, std::ceil(cpuSeconds)));
  setUpRootOnce();
  std::lock_guard<std::mutex> lock(forkMutex());
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    throw TeloException(std::string(kOperation) + ": no pipe for the check of '" + fileName +
                        "': " + std::strerror(errno) + ".");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    throw TeloException(std::string(kOperation) + ": no child process for the check of '" +
                        fileName + "': " + std::strerror(error) + ".");
  }
  if (pid == 0) {
    // The child ends with the thread that forked it (which waits for it, so
    // only when the caller is killed).
    teloChildReading::prepareChild(parent);
    close(ends[0]);
    runChild(fileName.c_str(), ends[1], cpuLimit);
  }
  close(ends[1]);
  return Child{pid, ends[0]};
}

// Reads the child's answer until the child closes the pipe (it has ended)
// or the deadline passes; false when it passes.
bool readAnswer(int fd, std::chrono::steady_clock::time_point deadline, std::string& bytes) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd wanted{fd, POLLIN, 0};
    const int ready = poll(&wanted, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    std::lock_guard<std::mutex> lock(forkMutex());
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string seconds(double s) {
  std::string text = toString(s);
  return text + " s";
}

}  // namespace

const char* teloVerdictName(TeloFileVerdict verdict) {
  switch (verdict) {
    case TeloFileVerdict::kOk:
      return "ok";
    case TeloFileVerdict::kRefused:
      return "refused";
    case TeloFileVerdict::kCrashed:
      return "crashed";
    case TeloFileVerdict::kTimedOut:
      return "timed out";
  }
  return "unknown";
}

namespace {

void requireValidTimeout(double timeoutSeconds) {
  if (!(timeoutSeconds > 0) || !std::isfinite(timeoutSeconds))
    throw TeloException(std::string(kOperation) + ": the time limit " + toString(timeoutSeconds) +
                        " s is not a positive number of seconds.");
}

// How much longer than the time limit a child may take on the clock when
// jobs children share the machine's processors: a child that waits without
// working (for a lock it will never get) is ended by the clock, one that
// works by its processor time.
double wallSecondsFor(double timeoutSeconds, std::size_t jobs) {
  // The processors this process may run on (a CPU mask may leave out some).
  cpu_set_t mask;
  CPU_ZERO(&mask);
  const double processors =
      sched_getaffinity(0, sizeof mask, &mask) == 0
          ? std::max(1, CPU_COUNT(&mask))
          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return timeoutSeconds * std::max(1.0, std::ceil(static_cast<double>(jobs) / processors));
}

// The check of one file within a valid time limit (of processor time, and
// wallSeconds on the clock); started() runs in the caller once the child is.
TeloTrackFileReport checkOne(const std::string& fileName, double timeoutSeconds, double wallSeconds,
                             const std::function<void()>& started) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(wallSeconds));
  const Child child = startChild(fileName, timeoutSeconds);
  if (started) started();
  std::string bytes;
  const bool ended = readAnswer(child.answerFd, deadline, bytes);
  close(child.answerFd);
  if (!ended) kill(child.pid, SIGKILL);
  const int status = waitFor(child.pid);
  std::lock_guard<std::mutex> lock(forkMutex());
  TeloTrackFileReport report{fileName, TeloFileVerdict::kCrashed, 0, {}, ""};
  Answer answer;
  if (!ended || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)) {
    report.verdict = TeloFileVerdict::kTimedOut;
    report.reason = seconds(timeoutSeconds);
  } else if (WIFSIGNALED(status)) {
    report.reason = teloChildReading::signalName(WTERMSIG(status));
  } else if (!decode(bytes, answer)) {
    report.reason = "the reader ended with exit status " +
                    toString(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " without an answer";
  } else {
    report.verdict = answer.verdict;
    report.tracks = answer.tracks;
    report.sensorIds.assign(answer.sensorIds.begin(), answer.sensorIds.end());
    report.reason = answer.reason;
  }
  std::string().swap(bytes);  // freed here, not after the lock
  return report;
}

// The checks of a list of files on worker threads, which all start before
// the first check and end after the last; the calling thread hands out the
// reports in order and runs the work after the last start.
class CheckPool {
 public:
  CheckPool(const std::vector<std::string>& files, double timeoutSeconds)
      : myFiles(files), myTimeout(timeoutSeconds), myReports(files.size()), myDone(files.size()) {}

  std::vector<TeloTrackFileReport> run(unsigned int jobs, const TeloReportCallback& onReport,
                                       const std::function<void()>& afterLastStart) {
    setUpRootOnce();  // before any thread of ours, as every check needs it
    startWorkers(std::max<std::size_t>(1, std::min<std::size_t>(myFiles.size(), jobs)));
    try {
      collect(onReport, afterLastStart);
    } catch (...) {
      stopAndJoin();
      throw;
    }
    stopAndJoin();
    if (myFailure) std::rethrow_exception(myFailure);
    return std::move(myReports);
  }

 private:
  void startWorkers(std::size_t wanted) {
    myThreads = wanted;
    myWallSeconds = wallSecondsFor(myTimeout, wanted);
    myWorkers.reserve(wanted);
    for (std::size_t t = 0; t < wanted; ++t) {
      try {
        myWorkers.emplace_back([this] { work(); });
      } catch (...) {  // fewer threads than asked for: those started do the work
        const std::lock_guard<std::mutex> guard(myMutex);
        myThreads = myWorkers.size();
        myChanged.notify_all();
        if (myWorkers.empty()) throw;
        return;
      }
    }
  }

  void work() {
    std::unique_lock<std::mutex> guard(myMutex);
    ++myRunning;
    myChanged.notify_all();
    myChanged.wait(guard, [&] { return myRunning == myThreads; });
    while (myNext < myFiles.size() && !myFailure && !myStopping) {
      const std::size_t i = myNext++;
      guard.unlock();
      bool started = false;
      try {
        TeloTrackFileReport report = checkOne(myFiles[i], myTimeout, myWallSeconds, [&] {
          started = true;
          childStarted();
        });
        guard.lock();
        myReports[i] = std::move(report);
        myDone[i] = true;
      } catch (...) {
        guard.lock();
        if (!started) ++myStartsSettled;  // this check will start no child
        if (!myFailure) myFailure = std::current_exception();
      }
      myChanged.notify_all();
    }
    ++myFinished;
    myChanged.notify_all();
    myChanged.wait(guard, [&] { return myFinished == myThreads; });
  }

  void childStarted() {
    const std::lock_guard<std::mutex> guard(myMutex);
    ++myStartsSettled;
    myChanged.notify_all();
  }

  // Whether no check will start a child any more: every check taken has
  // started its child or failed before, and no other will be taken.
  bool noMoreStarts() const {
    return myStartsSettled == myNext && (myNext == myFiles.size() || myFailure);
  }

  // On the calling thread: each report in order as soon as it and those
  // before it are known, and the work after the last start once no check
  // will start a child any more, until every worker is done.
  void collect(const TeloReportCallback& onReport, const std::function<void()>& afterLastStart) {
    bool afterDone = !afterLastStart;
    std::size_t shown = 0;
    std::unique_lock<std::mutex> guard(myMutex);
    for (;;) {
      if (!afterDone && noMoreStarts()) {
        afterDone = true;
        guard.unlock();
        afterLastStart();
        guard.lock();
      } else if (onReport && shown < myFiles.size() && myDone[shown]) {
        const TeloTrackFileReport report = myReports[shown++];
        guard.unlock();
        onReport(report);
        guard.lock();
      } else if (myFinished == myThreads) {
        return;
      } else {
        myChanged.wait(guard);
      }
    }
  }

  void stopAndJoin() {
    {
      const std::lock_guard<std::mutex> guard(myMutex);
      myStopping = true;
    }
    for (std::thread& w : myWorkers) w.join();
  }

  const std::vector<std::string>& myFiles;
  const double myTimeout;
  double myWallSeconds = 0;  // set before the workers start
  std::vector<TeloTrackFileReport> myReports;
  std::vector<bool> myDone;
  std::vector<std::thread> myWorkers;
  std::size_t myThreads = 0, myRunning = 0, myFinished = 0, myNext = 0;
  std::size_t myStartsSettled = 0;  // checks that have started their child or failed before
  bool myStopping = false;
  std::exception_ptr myFailure;
  std::mutex myMutex;
  std::condition_variable myChanged;
};

}  // namespace

TeloTrackFileReport checkTrackFile(const std::string& fileName, double timeoutSeconds) {
  requireValidTimeout(timeoutSeconds);
  return checkOne(fileName, timeoutSeconds, timeoutSeconds, std::function<void()>());
}

std::vector<TeloTrackFileReport> checkTrackFiles(const std::vector<std::string>& files,
                                                 unsigned int jobs, double timeoutSeconds,
                                                 const TeloReportCallback& onReport,
                                                 const std::function<void()>& afterLastStart) {
  requireValidTimeout(timeoutSeconds);
  return CheckPool(files, timeoutSeconds).run(jobs, onReport, afterLastStart);
}
