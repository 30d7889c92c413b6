#include "TeloTrackFileEntries.h"

#include <TROOT.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTrack.h"
#include "io/TeloTelescopeTrackCheck.h"
#include "io/TeloTrackFileReader.h"

namespace {

// Entries a reading thread takes at least: fewer would cost more in opening
// the file than they save.
constexpr std::size_t kEntriesPerThread = 4096;

// The first fault of a reading on several threads, in entry order.
class FirstFault {
 public:
  // Whether entry lies before every fault found so far.
  bool isBefore(std::size_t entry) const { return entry < myEntry.load(); }

  void note(std::size_t entry, std::exception_ptr fault) {
    const std::lock_guard<std::mutex> lock(myLock);
    if (entry >= myEntry.load()) return;
    myEntry = entry;
    myFault = std::move(fault);
  }

  void rethrow() const {
    if (myFault) std::rethrow_exception(myFault);
  }

 private:
  std::atomic<std::size_t> myEntry{std::numeric_limits<std::size_t>::max()};
  std::mutex myLock;
  std::exception_ptr myFault;
};

}  // namespace

struct TeloTrackFileEntries::Reading {
  explicit Reading(const std::string& name)
      : fileName(name),
        file(name),
        ownedSensors(file.recreateSensors()),
        sensorsById(ownedSensors) {
    for (const auto& s : ownedSensors) sensors.push_back(s.get());
  }

  // Reads entries [begin, end) with reader, stopping at the first fault.
  void readStretch(teloTrackFile::OpenedTrackFile& reader, unsigned int thread, std::size_t begin,
                   std::size_t end, const Visitor& visit, FirstFault& fault) {
    std::size_t entry = begin;
    try {
      for (; entry < end && fault.isBefore(entry); ++entry)
        visit(thread, entry, reader.read(static_cast<Long64_t>(entry)));
    } catch (...) {
      fault.note(entry, std::current_exception());
    }
  }

  std::string fileName;
  teloTrackFile::OpenedTrackFile file;
  std::vector<std::unique_ptr<TeloSensor>> ownedSensors;
  std::vector<TeloSensor*> sensors;
  teloTrackFile::SensorsById sensorsById;
};

TeloTrackFileEntries::TeloTrackFileEntries(const std::string& fileName) {
  try {
    myReading = std::make_unique<Reading>(fileName);
  } catch (const TeloException&) {
    // Asked only once the four-slot reading refused the file: a file it
    // takes is opened once.
    if (!teloTelescopeTracks::holdsTelescopeTracksOnly(fileName)) throw;
    throw TeloException("TeloTrackFileEntries: track file '" + fileName +
                        "' holds telescope tracks (tree \"teloTelescopeTracks\"), a layout whose "
                        "entries it does not read (TeloTelescopeTrackReader reads them); nothing "
                        "read.");
  }
  teloTrackFile::announceSensors(myReading->ownedSensors, myReading->file.entries());
}

TeloTrackFileEntries::~TeloTrackFileEntries() = default;

const std::string& TeloTrackFileEntries::fileName() const { return myReading->fileName; }

std::size_t TeloTrackFileEntries::size() const {
  return static_cast<std::size_t>(myReading->file.entries());
}

const std::vector<TeloSensor*>& TeloTrackFileEntries::sensors() const { return myReading->sensors; }

void TeloTrackFileEntries::read(unsigned int threads, const Visitor& visit) {
  read(0, size(), threads, visit);
}

void TeloTrackFileEntries::read(std::size_t begin, std::size_t end, unsigned int threads,
                                const Visitor& visit) {
  end = std::min(end, size());
  begin = std::min(begin, end);
  const std::size_t n = end - begin;
  const std::size_t most = std::max<std::size_t>(1, n / kEntriesPerThread);
  const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, most));
  const std::size_t share = (n + workers - 1) / workers;
  FirstFault fault;
  if (workers > 1) ROOT::EnableThreadSafety();
  std::vector<std::thread> helpers;
  for (std::size_t w = 1; w < workers; ++w)
    helpers.emplace_back([&, w] {
      const std::size_t from = std::min(end, begin + w * share);
      const std::size_t to = std::min(end, from + share);
      try {
        // Each thread reads through a file of its own.
        teloTrackFile::OpenedTrackFile reader(myReading->fileName);
        myReading->readStretch(reader, static_cast<unsigned int>(w), from, to, visit, fault);
      } catch (...) {
        fault.note(from, std::current_exception());
      }
    });
  myReading->readStretch(myReading->file, 0, begin, std::min(end, begin + share), visit, fault);
  for (std::thread& t : helpers) t.join();
  fault.rethrow();
}

std::unique_ptr<TeloTrack> TeloTrackFileEntries::track(const TeloStoredTrack& values) const {
  return teloTrackFile::recreateTrack(values, myReading->sensorsById);
}
