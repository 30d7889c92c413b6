// The two-stage pass that the export and the import run: every record
// reaches the consumer once and in order, the helper stage runs on its own
// thread, and a failure on either side stops both and reaches the caller.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TeloBatchPipeline.h"

namespace {

struct PassShape {
  std::size_t count;
  std::size_t batchSize;
  std::size_t queueDepth;
};

void PrintTo(const PassShape& s, std::ostream* out) {
  *out << s.count << " items in batches of " << s.batchSize << ", " << s.queueDepth << " waiting";
}

const PassShape kShapes[] = {
    {0, 4, 4},    {1, 4, 4},      {4, 4, 1},       {5, 4, 1},       {8, 4, 4}, {1000, 7, 1},
    {1000, 7, 4}, {1000, 7, 128}, {1000, 1000, 4}, {1001, 1000, 4}, {3, 0, 4}, {20, 2, 0},
};

constexpr std::size_t kDepth = 4;

const TeloHelperStage kHelperStages[] = {TeloHelperStage::kProducer, TeloHelperStage::kConsumer};

std::string stageName(TeloHelperStage stage) {
  return stage == TeloHelperStage::kProducer ? "helper produces" : "helper consumes";
}

// What each stage saw, and on which thread.
struct PassLog {
  std::vector<std::size_t> produced;  // batch begins, in the producer's order
  std::vector<std::size_t> consumed;  // records, in the consumer's order
  std::vector<std::thread::id> producerThreads;
  std::vector<std::thread::id> consumerThreads;
  // A stage saw a range that is not the next batch (one flag per stage: the
  // two may run on different threads).
  bool producerBadRange = false;
  bool consumerBadRange = false;
  // Batches the producer had begun when the consumer took each batch, less
  // that batch's number: the furthest the producer ran ahead.
  std::atomic<std::size_t> batchesBegun{0};
  std::size_t mostAhead = 0;
};

// Runs a pass whose records are the item numbers; the producer throws at
// the item `produceFails`, the consumer at `consumeFails` (none by default).
void runLogged(PassLog& log, std::size_t count, std::size_t batchSize, TeloHelperStage stage,
               std::size_t produceFails = SIZE_MAX, std::size_t consumeFails = SIZE_MAX,
               std::size_t queueDepth = kDepth) {
  const std::size_t step = batchSize ? batchSize : 1;
  std::size_t nextProduced = 0;
  std::size_t nextConsumed = 0;
  teloRunPipelined<std::size_t>(
      count, TeloBatchShape{batchSize, queueDepth}, stage,
      [&](std::size_t begin, std::size_t end, std::vector<std::size_t>& records) {
        log.producerBadRange = log.producerBadRange || begin != nextProduced ||
                               end != std::min(count, begin + step) || !records.empty();
        nextProduced = end;
        ++log.batchesBegun;
        log.produced.push_back(begin);
        log.producerThreads.push_back(std::this_thread::get_id());
        for (std::size_t i = begin; i < end; ++i) {
          if (i == produceFails) throw std::runtime_error("producer failed");
          records.push_back(i);
        }
      },
      [&](std::size_t begin, std::size_t end, const std::vector<std::size_t>& records) {
        log.consumerBadRange =
            log.consumerBadRange || begin != nextConsumed || records.size() != end - begin;
        log.mostAhead = std::max(log.mostAhead, log.batchesBegun - log.consumerThreads.size());
        nextConsumed = end;
        log.consumerThreads.push_back(std::this_thread::get_id());
        for (std::size_t r : records) {
          if (r == consumeFails) throw std::runtime_error("consumer failed");
          log.consumed.push_back(r);
        }
      });
}

class TeloBatchPipelineShapes : public ::testing::TestWithParam<PassShape> {};

TEST_P(TeloBatchPipelineShapes, EveryRecordReachesTheConsumerOnceAndInOrder) {
  const PassShape shape = GetParam();
  for (TeloHelperStage stage : kHelperStages) {
    SCOPED_TRACE(stageName(stage));
    PassLog log;
    runLogged(log, shape.count, shape.batchSize, stage, SIZE_MAX, SIZE_MAX, shape.queueDepth);
    EXPECT_FALSE(log.producerBadRange);
    EXPECT_FALSE(log.consumerBadRange);
    std::vector<std::size_t> all(shape.count);
    for (std::size_t i = 0; i < shape.count; ++i) all[i] = i;
    EXPECT_EQ(log.consumed, all);
    // The batch taken, those waiting behind it (one at least) and the one
    // being produced.
    EXPECT_LE(log.mostAhead, std::max<std::size_t>(shape.queueDepth, 1) + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, TeloBatchPipelineShapes, ::testing::ValuesIn(kShapes));

TEST(TeloBatchPipeline, TheHelperStageRunsOnItsOwnThreadUnlessThereIsOneBatch) {
  if (!teloPipeline::mayUseTwoProcessors()) GTEST_SKIP() << "this test runs on one processor";
  const std::thread::id caller = std::this_thread::get_id();
  for (TeloHelperStage stage : kHelperStages) {
    SCOPED_TRACE(stageName(stage));
    PassLog many;
    runLogged(many, 100, 10, stage);
    const auto& helperThreads =
        stage == TeloHelperStage::kProducer ? many.producerThreads : many.consumerThreads;
    const auto& callerThreads =
        stage == TeloHelperStage::kProducer ? many.consumerThreads : many.producerThreads;
    for (std::thread::id id : helperThreads) EXPECT_NE(id, caller);
    for (std::thread::id id : callerThreads) EXPECT_EQ(id, caller);

    PassLog one;
    runLogged(one, 10, 10, stage);
    ASSERT_EQ(one.producerThreads.size(), 1u);
    ASSERT_EQ(one.consumerThreads.size(), 1u);
    EXPECT_EQ(one.producerThreads[0], caller);
    EXPECT_EQ(one.consumerThreads[0], caller);
  }
}

// Binds the calling thread to the first processor it may use, and gives it
// back all of them at the end of the scope; null when it cannot be bound.
class OnOneProcessor {
 public:
  static std::unique_ptr<OnOneProcessor> bind() {
    std::unique_ptr<OnOneProcessor> bound(new OnOneProcessor);
    if (sched_getaffinity(0, sizeof bound->myOriginal, &bound->myOriginal) != 0) return nullptr;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &bound->myOriginal)) {
        CPU_SET(cpu, &one);
        break;
      }
    if (sched_setaffinity(0, sizeof one, &one) != 0) return nullptr;
    return bound;
  }
  ~OnOneProcessor() { EXPECT_EQ(0, sched_setaffinity(0, sizeof myOriginal, &myOriginal)); }

 private:
  OnOneProcessor() = default;
  cpu_set_t myOriginal;
};

// Bound to one processor, the calling thread runs both stages itself.
TEST(TeloBatchPipeline, OnOneProcessorTheCallerRunsBothStages) {
  std::unique_ptr<OnOneProcessor> one = OnOneProcessor::bind();
  ASSERT_TRUE(one);
  PassLog log;
  runLogged(log, 100, 10, TeloHelperStage::kConsumer);
  one.reset();

  EXPECT_EQ(log.consumed.size(), 100u);
  EXPECT_FALSE(log.producerBadRange || log.consumerBadRange);
  for (std::thread::id id : log.producerThreads) EXPECT_EQ(id, std::this_thread::get_id());
  for (std::thread::id id : log.consumerThreads) EXPECT_EQ(id, std::this_thread::get_id());
}

// A failure on either side, whichever thread it is on, reaches the caller;
// the consumer never sees a record from the failed batch or after it, and a
// failed consumer stops the producer within the batches that may wait.
TEST(TeloBatchPipeline, AFailureOnEitherSideStopsThePassAndReachesTheCaller) {
  constexpr std::size_t kCount = 100000;
  constexpr std::size_t kBatch = 10;
  constexpr std::size_t kFailAt = 5005;  // in the batch that begins at 5000
  for (TeloHelperStage stage : kHelperStages) {
    SCOPED_TRACE(stageName(stage));
    PassLog producerFails;
    try {
      runLogged(producerFails, kCount, kBatch, stage, kFailAt);
      ADD_FAILURE() << "the producer's failure did not reach the caller";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "producer failed");
    }
    EXPECT_LE(producerFails.consumed.size(), 5000u);
    EXPECT_EQ(producerFails.produced.back(), 5000u) << "the producer went on after failing";

    PassLog consumerFails;
    try {
      runLogged(consumerFails, kCount, kBatch, stage, SIZE_MAX, kFailAt);
      ADD_FAILURE() << "the consumer's failure did not reach the caller";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "consumer failed");
    }
    EXPECT_EQ(consumerFails.consumed.size(), kFailAt);
    // The failed batch, those waiting behind it and the one being produced.
    EXPECT_LE(consumerFails.produced.size(), kFailAt / kBatch + kDepth + 2)
        << "the producer went on after the consumer failed";
  }
}

// --------------------------------------------------------------------------
// The second pair of hands of one stage.

struct SplitLog {
  std::vector<std::size_t> items[2];
  std::thread::id threads[2];
};

void runSplit(TeloSplitWork& split, SplitLog& log, std::size_t count) {
  split.run(count, [&](std::size_t begin, std::size_t end, int part) {
    log.threads[part] = std::this_thread::get_id();
    for (std::size_t i = begin; i < end; ++i) log.items[part].push_back(i);
  });
}

// Each part covers its half in order, the earlier half on the calling
// thread; the later half of a long enough range goes to the one helper
// (when there are three processors for it), run after run.
TEST(TeloSplitWork, EachHalfIsWorkedOnceTheLaterOneOnTheHelper) {
  const bool helps = teloPipeline::usableProcessors() >= 3;
  TeloSplitWork split;
  std::thread::id helper;
  for (std::size_t count : {0u, 1u, 63u, 64u, 65u, 1000u, 1001u, 1000u}) {
    SCOPED_TRACE(count);
    SplitLog log;
    runSplit(split, log, count);
    std::vector<std::size_t> expected[2];
    for (std::size_t i = 0; i < count; ++i) expected[i < count / 2 ? 0 : 1].push_back(i);
    EXPECT_EQ(expected[0], log.items[0]);
    EXPECT_EQ(expected[1], log.items[1]);
    if (count > 1) {
      EXPECT_EQ(std::this_thread::get_id(), log.threads[0]);
    }
    if (count >= 64 && helps) {
      EXPECT_NE(std::this_thread::get_id(), log.threads[1]);
      if (helper == std::thread::id()) helper = log.threads[1];
      EXPECT_EQ(helper, log.threads[1]) << "a new helper for each run";
    } else if (count > 1) {
      EXPECT_EQ(std::this_thread::get_id(), log.threads[1]);
    }
  }
}

// With a helper, the two halves are worked at the same time: the earlier
// half waits for the later one to begin.
TEST(TeloSplitWork, TheHalvesRunAtOnce) {
  if (teloPipeline::usableProcessors() < 3) GTEST_SKIP() << "fewer than three processors";
  TeloSplitWork split;
  std::atomic<bool> laterBegun{false};
  bool sawLater = false;
  split.run(1000, [&](std::size_t, std::size_t, int part) {
    if (part == 1) {
      laterBegun = true;
      return;
    }
    for (int i = 0; i < 10000 && !laterBegun; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawLater = laterBegun;
  });
  EXPECT_TRUE(sawLater);
}

// The earlier half's fault is the one thrown when both fail, as a loop in
// order would meet it first; a fault of the later half alone reaches the
// caller too, and the next run works as before.
TEST(TeloSplitWork, TheEarlierFaultIsThrownAndTheNextRunWorks) {
  TeloSplitWork split;
  const struct {
    bool earlierFails, laterFails;
    const char* thrown;
  } cases[] = {{true, true, "earlier"}, {false, true, "later"}, {true, false, "earlier"}};
  for (const auto& c : cases)
    for (std::size_t count : {10u, 1000u}) {
      SCOPED_TRACE(std::string(c.thrown) + " " + std::to_string(count));
      try {
        split.run(count, [&](std::size_t, std::size_t, int part) {
          if (part == 0 && c.earlierFails) throw std::runtime_error("earlier");
          if (part == 1 && c.laterFails) throw std::runtime_error("later");
        });
        ADD_FAILURE() << "no fault reached the caller";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(c.thrown, e.what());
      }
      SplitLog log;
      runSplit(split, log, count);
      EXPECT_EQ(count, log.items[0].size() + log.items[1].size());
    }
}

// Bound to one processor, the calling thread works both halves.
TEST(TeloSplitWork, OnOneProcessorTheCallerWorksBothHalves) {
  std::unique_ptr<OnOneProcessor> one = OnOneProcessor::bind();
  ASSERT_TRUE(one);
  SplitLog log;
  {
    TeloSplitWork split;
    runSplit(split, log, 1000);
  }
  one.reset();
  EXPECT_EQ(std::this_thread::get_id(), log.threads[0]);
  EXPECT_EQ(std::this_thread::get_id(), log.threads[1]);
  EXPECT_EQ(1000u, log.items[0].size() + log.items[1].size());
}

}  // namespace
