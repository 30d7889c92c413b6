#include "TeloTrackFileStreamReader.h"

#include <TROOT.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "io/TeloTrackFileLayout.h"
#include "io/TeloTrackFileReader.h"
#include "support/TeloBatchPipeline.h"

using teloTrackFile::EntryCopy;
using teloTrackFile::OpenedTrackFile;
using teloTrackFile::SensorsById;
using Tracks = std::vector<std::unique_ptr<TeloTrack>>;

namespace {

// Entries that a reading thread takes at least: fewer would cost more in
// opening the file once more than the thread saves.
constexpr unsigned long long kEntriesPerThread = 10000;
// The longest stretch of entries that one reading thread reads at a time.
// The export flushes its baskets every 10^4 entries, so a stretch is one
// such cluster; a longer cluster (of an older file) is cut into equal
// parts, whose common baskets are then decompressed by each reader.
constexpr unsigned long long kLongestStretch = 10000;

// Batches that the reading on one thread reads ahead of the one it gives:
// the helper that builds their tracks may fall behind by as many (a wait
// for a processor on a busy machine) without holding up the reading.
constexpr std::size_t kBatchesAhead = 4;

// The reading on one thread: this thread reads the entries, a few batches
// ahead of the one it gives, while a helper builds the tracks of the
// batches read before (each batch's later half on a second helper where a
// third processor is free) and frees the tracks of the batches given
// before, so that the reading and the building overlap as in the import.
class SerialReading {
 public:
  SerialReading(OpenedTrackFile& file, const SensorsById& sensors, unsigned long long entries,
                std::size_t batchSize)
      : myFile(file), mySensors(sensors), myEntries(entries), myBatchSize(batchSize) {
    if (!teloPipeline::mayUseTwoProcessors()) return;
    try {
      myBuilder = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      // no helper: next() builds each batch itself
    }
  }

  ~SerialReading() {
    if (!myBuilder.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(myMutex);
      myStopping = true;
      myChanged.notify_all();
    }
    myBuilder.join();
  }

  SerialReading(const SerialReading&) = delete;
  SerialReading& operator=(const SerialReading&) = delete;

  // Replaces batch by the tracks of the next batch of entries (there is
  // one); rethrows the fault of an entry among them, batch emptied.
  void next(Tracks& batch) {
    // A fault of the entries ahead belongs to the call that would give them.
    while (!myReadError && myRead < myEntries && myQueued < kBatchesAhead) {
      Batch ahead;
      ahead.copies = takeSpare();
      try {
        const unsigned long long end =
            std::min<unsigned long long>(myEntries, myRead + myBatchSize);
        for (unsigned long long entry = myRead; entry < end; ++entry)
          ahead.copies.push_back(
              teloTrackFile::copyOfEntry(myFile.read(static_cast<Long64_t>(entry))));
        myRead = end;
      } catch (...) {
        myReadError = std::current_exception();
        break;
      }
      ++myQueued;
      if (!myBuilder.joinable()) {
        build(ahead);
        myBuilt.push_back(std::move(ahead));
        continue;
      }
      const std::lock_guard<std::mutex> lock(myMutex);
      myToBuild.push_back(std::move(ahead));
      myChanged.notify_all();
    }
    if (myQueued == 0 && myReadError) std::rethrow_exception(myReadError);
    Batch ready;
    {
      std::unique_lock<std::mutex> lock(myMutex);
      myChanged.wait(lock, [&] { return !myBuilt.empty(); });
      ready = std::move(myBuilt.front());
      myBuilt.pop_front();
      --myQueued;
      // The tracks given before go to the helper, which frees them.
      if (!batch.empty()) {
        myGiven.push_back(std::move(batch));
        myChanged.notify_all();
      }
    }
    batch = std::move(ready.tracks);
    giveBackSpare(std::move(ready.copies));
    if (ready.error) {
      batch.clear();
      std::rethrow_exception(ready.error);
    }
  }

 private:
  // A batch of entries on its way: their values, then their tracks.
  struct Batch {
    std::vector<EntryCopy> copies;
    Tracks tracks;
    std::exception_ptr error;
  };

  // Builds the batch's tracks, freeing a track given before ahead of each.
  void build(Batch& b) {
    Tracks toFree;
    {
      const std::lock_guard<std::mutex> lock(myMutex);
      if (!myGiven.empty()) {
        toFree = std::move(myGiven.front());
        myGiven.pop_front();
      }
    }
    const std::size_t count = b.copies.size();
    b.tracks.resize(count);
    toFree.resize(count);
    try {
      mySplit.run(count, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t i = begin; i < end; ++i) {
          toFree[i].reset();
          b.tracks[i] = teloTrackFile::recreateTrack(b.copies[i].values(), mySensors);
        }
      });
    } catch (...) {
      b.error = std::current_exception();
    }
  }

  void serve() {
    std::unique_lock<std::mutex> lock(myMutex);
    for (;;) {
      myChanged.wait(lock, [&] { return myStopping || !myToBuild.empty() || !myGiven.empty(); });
      if (myStopping) return;
      if (myToBuild.empty()) {
        Tracks toFree = std::move(myGiven.front());
        myGiven.pop_front();
        lock.unlock();
        toFree.clear();
        lock.lock();
        continue;
      }
      Batch b = std::move(myToBuild.front());
      myToBuild.pop_front();
      lock.unlock();
      build(b);
      lock.lock();
      myBuilt.push_back(std::move(b));
      myChanged.notify_all();
    }
  }

  // An emptied vector of entry values with room for a batch, used again.
  std::vector<EntryCopy> takeSpare() {
    const std::lock_guard<std::mutex> lock(myMutex);
    std::vector<EntryCopy> copies;
    if (!mySpares.empty()) {
      copies = std::move(mySpares.back());
      mySpares.pop_back();
    }
    copies.reserve(myBatchSize);
    return copies;
  }

  void giveBackSpare(std::vector<EntryCopy> copies) {
    copies.clear();
    const std::lock_guard<std::mutex> lock(myMutex);
    mySpares.push_back(std::move(copies));
  }

  OpenedTrackFile& myFile;
  const SensorsById& mySensors;
  unsigned long long myEntries;
  std::size_t myBatchSize;
  unsigned long long myRead = 0;  // the first entry not yet read
  std::size_t myQueued = 0;       // batches read and not yet given
  std::exception_ptr myReadError;
  TeloSplitWork mySplit;

  std::mutex myMutex;
  std::condition_variable myChanged;
  std::deque<Batch> myToBuild, myBuilt;
  std::deque<Tracks> myGiven;  // tracks given before, to be freed
  std::vector<std::vector<EntryCopy>> mySpares;
  bool myStopping = false;
  std::thread myBuilder;  // last: it ends before what it uses goes
};

// A file of ROOT's that cannot be opened is taken out of ROOT's list of
// open files by what entered it since the opening began (openForReading):
// the reading threads take turns at opening, so that none takes out
// another's, and at closing.
std::mutex gFileTurns;

// The reading on several threads: each reading thread takes the next
// stretch of entries (a cluster of the tree), reads it through a file of
// its own with the import's checks and builds its tracks; the stretches are
// handed over in file order. A few more stretches than threads are read or
// held at a time. The tracks of the batches given before are freed by the
// reading thread that built them (whose allocator's lists they go back to,
// without waiting on another's), each one before it builds a new one, or
// all at once when it has no stretch to read.
class ParallelReading {
 public:
  ParallelReading(const std::string& path, std::unique_ptr<OpenedTrackFile> opened,
                  std::vector<std::pair<unsigned long long, unsigned long long>> stretches,
                  const SensorsById& sensors, unsigned int threads)
      : myPath(path),
        myOpened(std::move(opened)),
        myStretches(std::move(stretches)),
        mySensors(sensors),
        mySlots(threads + 2),
        myLastStretch(myStretches.size()),
        myGiven(threads) {
    // The places are made here, each as long as the longest stretch: a
    // reading thread then never grows one, and the large blocks go back to
    // the allocator of this thread, whose lists of free blocks are short.
    unsigned long long longest = 0;
    for (const auto& stretch : myStretches)
      longest = std::max(longest, stretch.second - stretch.first);
    for (Slot& slot : mySlots) slot.tracks.reserve(static_cast<std::size_t>(longest));
    for (unsigned int t = 0; t < threads; ++t) {
      try {
        myThreads.emplace_back([this, t] { serve(t); });
      } catch (const std::system_error&) {
        break;  // the threads started read everything
      }
    }
  }

  ~ParallelReading() {
    {
      const std::lock_guard<std::mutex> lock(myMutex);
      myStopping = true;
      myStopped = true;
      myChanged.notify_all();
    }
    for (std::thread& t : myThreads) t.join();
  }

  ParallelReading(const ParallelReading&) = delete;
  ParallelReading& operator=(const ParallelReading&) = delete;

  // Whether a reading thread could be started; without one, nothing is read.
  bool started() const { return !myThreads.empty(); }
  // The file opened first, back, when no reading thread was started.
  std::unique_ptr<OpenedTrackFile> takeBackFile() { return std::move(myOpened); }

  // Replaces batch by the next count tracks in file order (there are as
  // many left); rethrows the fault of an entry among them, batch emptied.
  void next(Tracks& batch, std::size_t count) {
    if (!batch.empty()) {
      Tracks given;
      given.reserve(count);
      std::swap(given, batch);
      const std::lock_guard<std::mutex> lock(myMutex);
      myGiven[myBatchBuilder].push_back(std::move(given));
      myChanged.notify_all();
    }
    batch.clear();
    while (batch.size() < count) {
      Slot& slot = waitFor(myCurrent);
      if (myTaken < slot.tracks.size()) {
        if (batch.empty()) myBatchBuilder = slot.builder;
        const std::size_t take = std::min(count - batch.size(), slot.tracks.size() - myTaken);
        for (std::size_t i = 0; i < take; ++i) batch.push_back(std::move(slot.tracks[myTaken + i]));
        myTaken += take;
      } else if (slot.error) {
        batch.clear();
        std::rethrow_exception(slot.error);
      } else {
        release();
      }
    }
  }

 private:
  struct Slot {
    Tracks tracks;  // of the stretch read into it, in entry order, up to a fault
    std::exception_ptr error;
    unsigned int builder = 0;  // the reading thread
    bool done = false;
  };

  Slot& slotOf(std::size_t stretch) { return mySlots[stretch % mySlots.size()]; }

  Slot& waitFor(std::size_t stretch) {
    Slot& slot = slotOf(stretch);
    std::unique_lock<std::mutex> lock(myMutex);
    myChanged.wait(lock, [&] { return slot.done; });
    return slot;
  }

  // The stretch being handed over is done with: its place is free.
  void release() {
    const std::lock_guard<std::mutex> lock(myMutex);
    slotOf(myCurrent).done = false;
    ++myCurrent;
    myTaken = 0;
    myChanged.notify_all();
  }

  // Whether the next stretch may be begun (with the lock held).
  bool mayBegin() const {
    return myNextStretch < myLastStretch && myNextStretch < myCurrent + mySlots.size();
  }

  // Moves the given batches of thread's tracks into toFree until they hold
  // at least count tracks (with the lock held).
  void takeGiven(unsigned int thread, std::vector<Tracks>& toFree, std::size_t count) {
    std::vector<Tracks>& given = myGiven[thread];
    std::size_t held = 0;
    for (const Tracks& batch : toFree) held += batch.size();
    while (!given.empty() && held < count) {
      held += given.back().size();
      toFree.push_back(std::move(given.back()));
      given.pop_back();
    }
  }

  // Frees one track of toFree, if any.
  static void freeOne(std::vector<Tracks>& toFree) {
    while (!toFree.empty() && toFree.back().empty()) toFree.pop_back();
    if (!toFree.empty()) toFree.back().pop_back();
  }

  void serve(unsigned int thread) {
    // The first thread reads through the file that was opened and checked
    // first; the others through files of their own. Each closes its file
    // once no stretch is left to begin, while the tracks are handed over.
    std::unique_ptr<OpenedTrackFile> own;
    if (thread == 0) own = std::move(myOpened);
    OpenedTrackFile* file = own.get();
    std::vector<Tracks> toFree;
    for (;;) {
      std::size_t stretch = 0;
      {
        std::unique_lock<std::mutex> lock(myMutex);
        std::vector<Tracks>& given = myGiven[thread];
        if (own && myNextStretch >= myLastStretch) {
          lock.unlock();
          closeTurn(own);
          file = nullptr;
          lock.lock();
        }
        myChanged.wait(lock, [&] { return myStopping || mayBegin() || !given.empty(); });
        if (myStopping && given.empty()) break;
        if (myStopping || !mayBegin()) {
          takeGiven(thread, toFree, 1);
          lock.unlock();
          toFree.clear();
          continue;
        }
        stretch = myNextStretch++;
        takeGiven(thread, toFree, myStretches[stretch].second - myStretches[stretch].first);
      }
      Slot& slot = slotOf(stretch);
      slot.tracks.clear();
      slot.error = nullptr;
      slot.builder = thread;
      // A track given before is freed before each new one is built, which
      // then takes the memory just freed: the allocator's lists of free
      // blocks stay short (ROOT's large buffers of each basket read would
      // otherwise sort through all of them).
      const auto range = myStretches[stretch];
      try {
        if (!file) {
          const std::lock_guard<std::mutex> turn(gFileTurns);
          own = std::make_unique<OpenedTrackFile>(myPath);
          file = own.get();
        }
        for (unsigned long long entry = range.first;
             entry < range.second && !myStopped.load(std::memory_order_relaxed); ++entry) {
          freeOne(toFree);
          slot.tracks.push_back(
              teloTrackFile::recreateTrack(file->read(static_cast<Long64_t>(entry)), mySensors));
        }
      } catch (...) {
        slot.error = std::current_exception();
      }
      toFree.clear();
      const std::lock_guard<std::mutex> lock(myMutex);
      // Nothing after a fault is handed over: no stretch after it is begun.
      if (slot.error) myLastStretch = std::min(myLastStretch, stretch + 1);
      slot.done = true;
      myChanged.notify_all();
    }
    toFree.clear();
    closeTurn(own);
  }

  // Closes a reading thread's file in its turn: ROOT's bookkeeping of its
  // open files and current directories then never sees an opening and a
  // closing of ours at once.
  static void closeTurn(std::unique_ptr<OpenedTrackFile>& file) {
    if (!file) return;
    const std::lock_guard<std::mutex> turn(gFileTurns);
    file.reset();
  }

  const std::string myPath;
  std::unique_ptr<OpenedTrackFile> myOpened;  // until the first thread takes it
  const std::vector<std::pair<unsigned long long, unsigned long long>> myStretches;
  const SensorsById& mySensors;
  std::vector<Slot> mySlots;  // stretch i goes to mySlots[i % size]

  std::mutex myMutex;
  std::condition_variable myChanged;
  std::size_t myLastStretch;                 // none from this one on is begun
  std::size_t myNextStretch = 0;             // the next one a reading thread takes
  std::size_t myCurrent = 0;                 // the one being handed over
  std::size_t myTaken = 0;                   // of its tracks, handed over
  std::vector<std::vector<Tracks>> myGiven;  // batches given before, by builder
  unsigned int myBatchBuilder = 0;           // of the first track of the batch given
  bool myStopping = false;
  std::atomic<bool> myStopped{false};  // set with myStopping, read without the lock
  std::vector<std::thread> myThreads;  // last: they end before what they use goes
};

// The stretches that the reading threads take: the clusters of the tree,
// long ones cut into equal parts.
std::vector<std::pair<unsigned long long, unsigned long long>> stretchesOf(
    const OpenedTrackFile& file) {
  std::vector<std::pair<unsigned long long, unsigned long long>> stretches;
  for (const auto& cluster : file.clusters()) {
    const auto first = static_cast<unsigned long long>(cluster.first);
    const auto end = static_cast<unsigned long long>(cluster.second);
    const unsigned long long parts = (end - first + kLongestStretch - 1) / kLongestStretch;
    for (unsigned long long p = 0; p < parts; ++p)
      stretches.emplace_back(first + (end - first) * p / parts,
                             first + (end - first) * (p + 1) / parts);
  }
  return stretches;
}

}  // namespace

struct TeloTrackFileStreamReader::Work {
  std::unique_ptr<SerialReading> serial;      // on one reading thread, or
  std::unique_ptr<ParallelReading> parallel;  // on several
};

TeloTrackFileStreamReader::TeloTrackFileStreamReader(TeloTrackFileStreamReaderSettings settings)
    : mySettings(std::move(settings)), myWork(std::make_unique<Work>()) {
  if (mySettings.batchSize == 0)
    throw TeloException(std::string(teloTrackFile::kImportOperation) + ": track file '" +
                        mySettings.path +
                        "': a batch of 0 tracks was asked for; nothing imported.");
  const bool parallel = mySettings.threads != 1;
  if (parallel && !ROOT::IsImplicitMTEnabled()) {
    ROOT::EnableImplicitMT(mySettings.threads);
    myEnabledImplicitMT = true;
  }
  try {
    myFile = std::make_unique<OpenedTrackFile>(mySettings.path);
    myOwnedSensors = myFile->recreateSensors();
    for (const auto& s : myOwnedSensors) mySensors.push_back(s.get());
    mySensorsById = std::make_unique<SensorsById>(myOwnedSensors);
    myEntries = static_cast<unsigned long long>(myFile->entries());
    if (parallel) {
      // A reading thread per processor asked for, as far as the file has
      // clusters and entries enough to share; a file too small to share is
      // read as on one thread.
      const unsigned int asked =
          mySettings.threads == 0 ? teloPipeline::usableProcessors() : mySettings.threads;
      auto stretches = stretchesOf(*myFile);
      const unsigned long long most =
          std::min<unsigned long long>(stretches.size(), myEntries / kEntriesPerThread);
      const auto threads = static_cast<unsigned int>(std::min<unsigned long long>(asked, most));
      if (threads > 1) {
        // The reading threads take the file opened here over.
        myWork->parallel = std::make_unique<ParallelReading>(
            mySettings.path, std::move(myFile), std::move(stretches), *mySensorsById, threads);
        if (!myWork->parallel->started()) {
          myFile = myWork->parallel->takeBackFile();
          myWork->parallel.reset();
        }
      }
    }
    if (!myWork->parallel)
      myWork->serial =
          std::make_unique<SerialReading>(*myFile, *mySensorsById, myEntries, mySettings.batchSize);
  } catch (...) {
    myWork.reset();
    myFile.reset();
    if (myEnabledImplicitMT) ROOT::DisableImplicitMT();
    throw;
  }
}

TeloTrackFileStreamReader::~TeloTrackFileStreamReader() {
  myWork.reset();  // its threads end before the file they read goes
  myFile.reset();
  if (myEnabledImplicitMT) ROOT::DisableImplicitMT();
}

const std::vector<TeloSensor*>& TeloTrackFileStreamReader::sensors() const { return mySensors; }

unsigned long long TeloTrackFileStreamReader::entries() const { return myEntries; }

bool TeloTrackFileStreamReader::next(std::vector<std::unique_ptr<TeloTrack>>& batch) {
  if (myFailed || myNext >= myEntries) batch.clear();
  if (myFailed)
    throw TeloException(std::string(teloTrackFile::kImportOperation) + ": track file '" +
                        mySettings.path +
                        "': reading stopped at a refused entry; nothing imported.");
  if (myNext >= myEntries) return false;
  const auto count = static_cast<std::size_t>(
      std::min<unsigned long long>(myEntries - myNext, mySettings.batchSize));
  try {
    if (myWork->parallel)
      myWork->parallel->next(batch, count);
    else
      myWork->serial->next(batch);
    myNext += count;
  } catch (...) {
    batch.clear();
    myFailed = true;
    throw;
  }
  return true;
}

const TeloTrackFileStreamReaderSettings& TeloTrackFileStreamReader::settings() const {
  return mySettings;
}
