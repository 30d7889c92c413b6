#ifndef TELO_BATCH_PIPELINE_H
#define TELO_BATCH_PIPELINE_H

// Inside the library only: a pass over a run in two stages that overlap.
// The export computes each track's values while ROOT writes the tracks
// before it; the import builds each track while ROOT reads the entries
// after it. ROOT's side stays on the calling thread, the other stage runs on
// a helper thread, and the records go from one to the other in batches, in
// order, so the result is the same as running the stages one after the
// other. A thread that may run on one processor only runs both stages
// itself: two threads taking turns on one processor would gain nothing and
// pay for the hand-over. A stage that is slower than the other may share
// each batch with a second helper (TeloSplitWork).

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Which stage of a pipelined pass runs on the helper thread.
enum class TeloHelperStage { kProducer, kConsumer };

// How a pass hands its records from one stage to the other: in batches of
// batchSize items, of which at most queueDepth wait between the stages. The
// depth is how far the producer may run ahead of the consumer.
struct TeloBatchShape {
  std::size_t batchSize;
  std::size_t queueDepth;
};

// Runs a pass over the items [0, count) in batches of shape.batchSize items
// (the last one shorter): produce(begin, end, records) appends the records of
// items [begin, end) to an empty vector, consume(begin, end, records) takes
// them. Each stage sees the batches in order. The helper stage runs on its
// own thread while the other runs on the calling thread; a pass of one
// batch, a calling thread bound to one processor, or a helper thread that
// cannot be started runs both stages in turn on the calling thread. An
// exception from either stage stops both and is rethrown here once the
// helper thread has ended (the calling thread's own, when both threw).
template <typename Record, typename Produce, typename Consume>
void teloRunPipelined(std::size_t count, TeloBatchShape shape, TeloHelperStage helperStage,
                      Produce&& produce, Consume&& consume);

// A second pair of hands for one stage of a pass: run(count, work) calls
// work(begin, end, part) for the earlier half of [0, count) (part 0) on the
// calling thread and for the later half (part 1) on a helper thread of its
// own, at the same time, and returns once both are done; a fault of part 0
// is rethrown before one of part 1, as a loop over the items in order would
// meet them. Without at least three usable processors (one for the other
// stage, two for this one), or for a range too short to share, or when no
// helper thread can be started, the calling thread runs both parts in turn.
class TeloSplitWork {
 public:
  using Work = std::function<void(std::size_t begin, std::size_t end, int part)>;

  TeloSplitWork();
  ~TeloSplitWork();
  TeloSplitWork(const TeloSplitWork&) = delete;
  TeloSplitWork& operator=(const TeloSplitWork&) = delete;

  void run(std::size_t count, const Work& work);

 private:
  void serve();

  std::mutex myMutex;
  std::condition_variable myChanged;
  const Work* myWork = nullptr;  // part 1's work while it is pending or running
  std::size_t myBegin = 0, myEnd = 0;
  bool myDone = false, myStopping = false;
  std::exception_ptr myError;
  std::thread myHelper;
};

// ---------------------------------------------------------------------------

namespace teloPipeline {

// The batches on their way from the producer to the consumer: at most
// `depth` filled batches wait (at least one), and the vectors go round, so
// that their capacity is allocated once per pass. Either side may abandon the pass;
// the other then stops at its next hand-over.
template <typename Record>
class BatchQueue {
 public:
  using Batch = std::vector<Record>;

  explicit BatchQueue(std::size_t depth) : mySlots(std::max<std::size_t>(depth, 1)) {}

  // Hands the filled batch over and leaves an emptied one in its place;
  // waits while `depth` batches wait. False once the pass is abandoned.
  bool put(Batch& batch) {
    std::unique_lock<std::mutex> lock(myMutex);
    myChanged.wait(lock, [&] { return myAbandoned || myFilled < mySlots.size(); });
    if (myAbandoned) return false;
    std::swap(batch, mySlots[(myFirst + myFilled) % mySlots.size()]);
    ++myFilled;
    myChanged.notify_all();
    lock.unlock();
    batch.clear();
    return true;
  }

  // Gives `batch` back for reuse and takes the next filled batch in its
  // place; waits for one. False once the pass is abandoned.
  bool take(Batch& batch) {
    std::unique_lock<std::mutex> lock(myMutex);
    myChanged.wait(lock, [&] { return myAbandoned || myFilled > 0; });
    if (myAbandoned) return false;
    std::swap(batch, mySlots[myFirst]);
    myFirst = (myFirst + 1) % mySlots.size();
    --myFilled;
    myChanged.notify_all();
    return true;
  }

  void abandon() {
    std::lock_guard<std::mutex> lock(myMutex);
    myAbandoned = true;
    myChanged.notify_all();
  }

 private:
  std::mutex myMutex;
  std::condition_variable myChanged;
  std::vector<Batch> mySlots;
  std::size_t myFirst = 0;   // the oldest filled slot
  std::size_t myFilled = 0;  // filled slots from myFirst on, round the ring
  bool myAbandoned = false;
};

// Whether the calling thread may run on more than one processor.
inline bool mayUseTwoProcessors() {
#ifdef __linux__
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed) > 1;
#endif
  return std::thread::hardware_concurrency() != 1;
}

// How many processors the calling thread may run on.
inline unsigned int usableProcessors() {
#ifdef __linux__
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    return static_cast<unsigned int>(CPU_COUNT(&allowed));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace teloPipeline

template <typename Record, typename Produce, typename Consume>
void teloRunPipelined(std::size_t count, TeloBatchShape shape, TeloHelperStage helperStage,
                      Produce&& produce, Consume&& consume) {
  using Batch = std::vector<Record>;
  const std::size_t batchSize = std::max<std::size_t>(shape.batchSize, 1);
  const std::size_t batches = (count + batchSize - 1) / batchSize;
  const auto endOf = [&](std::size_t begin) { return std::min(count, begin + batchSize); };

  const auto runInTurn = [&] {
    Batch records;
    for (std::size_t begin = 0; begin < count; begin += batchSize) {
      records.clear();
      produce(begin, endOf(begin), records);
      consume(begin, endOf(begin), records);
    }
  };
  if (batches < 2 || !teloPipeline::mayUseTwoProcessors()) return runInTurn();

  teloPipeline::BatchQueue<Record> queue(shape.queueDepth);
  const auto produceAll = [&] {
    Batch records;
    for (std::size_t begin = 0; begin < count; begin += batchSize) {
      produce(begin, endOf(begin), records);
      if (!queue.put(records)) return;
    }
  };
  const auto consumeAll = [&] {
    Batch records;
    for (std::size_t begin = 0; begin < count; begin += batchSize) {
      if (!queue.take(records)) return;
      consume(begin, endOf(begin), records);
    }
  };
  const bool helperProduces = helperStage == TeloHelperStage::kProducer;

  std::exception_ptr helperError;
  std::thread helper;
  try {
    helper = std::thread([&] {
      try {
        helperProduces ? produceAll() : consumeAll();
      } catch (...) {
        helperError = std::current_exception();
        queue.abandon();
      }
    });
  } catch (const std::system_error&) {
    return runInTurn();  // no thread to be had: nothing has run yet
  }
  try {
    helperProduces ? consumeAll() : produceAll();
  } catch (...) {
    queue.abandon();
    helper.join();
    throw;
  }
  helper.join();
  if (helperError) std::rethrow_exception(helperError);
}

inline TeloSplitWork::TeloSplitWork() {
  if (teloPipeline::usableProcessors() < 3) return;
  try {
    myHelper = std::thread([this] { serve(); });
  } catch (const std::system_error&) {
    // no helper: run() does both parts itself
  }
}

inline TeloSplitWork::~TeloSplitWork() {
  if (!myHelper.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(myMutex);
    myStopping = true;
    myChanged.notify_all();
  }
  myHelper.join();
}

inline void TeloSplitWork::serve() {
  std::unique_lock<std::mutex> lock(myMutex);
  for (;;) {
    myChanged.wait(lock, [&] { return myStopping || (myWork && !myDone); });
    if (myStopping) return;
    const Work& work = *myWork;
    const std::size_t begin = myBegin, end = myEnd;
    lock.unlock();
    std::exception_ptr error;
    try {
      work(begin, end, 1);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    myError = error;
    myDone = true;
    myChanged.notify_all();
  }
}

inline void TeloSplitWork::run(std::size_t count, const Work& work) {
  // Below this many items a hand-over costs more than it saves.
  constexpr std::size_t kSmallest = 64;
  const std::size_t middle = count / 2;
  if (!myHelper.joinable() || count < kSmallest) {
    work(0, middle, 0);
    work(middle, count, 1);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(myMutex);
    myWork = &work;
    myBegin = middle;
    myEnd = count;
    myDone = false;
    myError = nullptr;
    myChanged.notify_all();
  }
  std::exception_ptr first;
  try {
    work(0, middle, 0);
  } catch (...) {
    first = std::current_exception();
  }
  std::exception_ptr second;
  {
    std::unique_lock<std::mutex> lock(myMutex);
    myChanged.wait(lock, [&] { return myDone; });
    myWork = nullptr;
    second = myError;
  }
  if (first) std::rethrow_exception(first);
  if (second) std::rethrow_exception(second);
}

#endif
