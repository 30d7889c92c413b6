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
#include "TeloTelescope.h"
#include "TeloTelescopeTrackReader.h"
#include "TeloTrack.h"
#include "ToString.h"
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

// Splits the entries [begin, end) into stretches of consecutive entries,
// one per thread (fewer than asked for a few entries), and runs
// readStretch(thread, from, to, fault) on each, the first on this thread;
// rethrows the first fault in entry order once every thread has stopped.
template <typename ReadStretch>
void readOnThreads(std::size_t begin, std::size_t end, unsigned int threads,
                   const ReadStretch& readStretch) {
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
        readStretch(static_cast<unsigned int>(w), from, to, fault);
      } catch (...) {
        fault.note(from, std::current_exception());
      }
    });
  try {
    readStretch(0u, begin, std::min(end, begin + share), fault);
  } catch (...) {
    fault.note(begin, std::current_exception());
  }
  for (std::thread& t : helpers) t.join();
  fault.rethrow();
}

[[noreturn]] void refuseTelescopeFile(const std::string& fileName, const std::string& where,
                                      const std::string& problem) {
  throw TeloException(std::string(teloTrackFile::kImportOperation) + ": track file '" + fileName +
                      "'" + where + ": " + problem + "; nothing imported.");
}

}  // namespace

struct TeloTrackFileEntries::Reading {
  explicit Reading(const std::string& name) : fileName(name) {
    try {
      file = std::make_unique<teloTrackFile::OpenedTrackFile>(name);
    } catch (const TeloException&) {
      // Asked only once the four-slot reading refused the file: a file it
      // takes is opened once.
      if (!teloTelescopeTracks::holdsTelescopeTracksOnly(name)) throw;
      openTelescopeFile();
      return;
    }
    ownedSensors = file->recreateSensors();
    sensorsById = std::make_unique<teloTrackFile::SensorsById>(ownedSensors);
    entries = static_cast<std::size_t>(file->entries());
    for (const auto& s : ownedSensors) sensors.push_back(s.get());
  }

  // Checks a telescope track file as the import does and makes the sensors
  // of its stored description.
  void openTelescopeFile() {
    TeloTelescopeTrackReaderSettings settings;
    settings.path = fileName;
    const TeloTelescopeTrackReader reader(settings);
    if (reader.description().empty())
      refuseTelescopeFile(fileName, "",
                          "its telescope tracks (tree \"teloTelescopeTracks\") come without the "
                          "description of their telescope (\"teloTelescope\"), of which their "
                          "sensors are made");
    const TeloTelescope telescope =
        TeloTelescope::fromText(reader.description(), "the description stored in " + fileName);
    ownedSensors = telescope.makeSensors();
    entries = static_cast<std::size_t>(reader.entries());
    for (const auto& s : ownedSensors) sensors.push_back(s.get());
  }

  bool isTelescope() const { return !file; }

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

  // Reads a telescope track file's entries [begin, end) with a reader of
  // their own, one entry at a time so that a refused entry is known by its
  // index, stopping at the first fault.
  void readTelescopeStretch(unsigned int thread, std::size_t begin, std::size_t end,
                            const TelescopeVisitor& visit, FirstFault& fault) const {
    if (begin >= end) return;
    TeloTelescopeTrackReaderSettings settings;
    settings.path = fileName;
    settings.batchSize = 1;
    settings.firstEntry = begin;
    settings.endEntry = end;
    TeloTelescopeTrackReader reader(settings);
    std::vector<TeloTelescopeTrack> batch;
    std::size_t entry = begin;
    try {
      for (; entry < end && fault.isBefore(entry); ++entry) {
        if (!reader.next(batch)) break;
        checkTrack(batch.front(), entry);
        visit(thread, entry, batch.front());
      }
    } catch (...) {
      fault.note(entry, std::current_exception());
    }
  }

  // Refuses an entry whose track cannot be made, in the import's words.
  void checkTrack(const TeloTelescopeTrack& values, std::size_t entry) const {
    TeloSensor* underTest = nullptr;
    if (!values.duts.empty())
      for (TeloSensor* s : sensors)
        if (s->id() == values.duts.front().sensor) underTest = s;
    try {
      static_cast<void>(teloTrackOfEntry(values, sensors, underTest));
    } catch (const TeloException& e) {
      refuseTelescopeFile(fileName, ", entry " + toString(entry),
                          std::string("its track cannot be made (") + e.what() + ")");
    }
  }

  [[noreturn]] void refuseLayout(const char* operation, const char* layout,
                                 const char* reading) const {
    throw TeloException(std::string("TeloTrackFileEntries::") + operation + ": track file '" +
                        fileName + "' holds " + layout + ", whose entries " + reading +
                        " reads; nothing read.");
  }
  void requireFourSlot(const char* operation) const {
    if (isTelescope())
      refuseLayout(operation, "telescope tracks (tree \"teloTelescopeTracks\")", "readTelescope");
  }
  void requireTelescope(const char* operation) const {
    if (!isTelescope()) refuseLayout(operation, "four-slot tracks (tree \"teloTracks\")", "read");
  }

  std::string fileName;
  std::unique_ptr<teloTrackFile::OpenedTrackFile> file;  // null for a telescope track file
  std::vector<std::unique_ptr<TeloSensor>> ownedSensors;
  std::vector<TeloSensor*> sensors;
  std::unique_ptr<teloTrackFile::SensorsById> sensorsById;  // of a four-slot file
  std::size_t entries = 0;
};

TeloTrackFileEntries::TeloTrackFileEntries(const std::string& fileName)
    : myReading(std::make_unique<Reading>(fileName)) {
  teloTrackFile::announceSensors(myReading->ownedSensors,
                                 static_cast<Long64_t>(myReading->entries));
}

TeloTrackFileEntries::~TeloTrackFileEntries() = default;

const std::string& TeloTrackFileEntries::fileName() const { return myReading->fileName; }

std::size_t TeloTrackFileEntries::size() const { return myReading->entries; }

bool TeloTrackFileEntries::isTelescope() const { return myReading->isTelescope(); }

const std::vector<TeloSensor*>& TeloTrackFileEntries::sensors() const { return myReading->sensors; }

void TeloTrackFileEntries::read(unsigned int threads, const Visitor& visit) {
  read(0, size(), threads, visit);
}

void TeloTrackFileEntries::read(std::size_t begin, std::size_t end, unsigned int threads,
                                const Visitor& visit) {
  myReading->requireFourSlot("read");
  end = std::min(end, size());
  begin = std::min(begin, end);
  Reading& reading = *myReading;
  readOnThreads(begin, end, threads,
                [&](unsigned int thread, std::size_t from, std::size_t to, FirstFault& fault) {
                  if (thread == 0) {
                    reading.readStretch(*reading.file, 0, from, to, visit, fault);
                    return;
                  }
                  // Each thread reads through a file of its own.
                  teloTrackFile::OpenedTrackFile reader(reading.fileName);
                  reading.readStretch(reader, thread, from, to, visit, fault);
                });
}

void TeloTrackFileEntries::readTelescope(unsigned int threads, const TelescopeVisitor& visit) {
  readTelescope(0, size(), threads, visit);
}

void TeloTrackFileEntries::readTelescope(std::size_t begin, std::size_t end, unsigned int threads,
                                         const TelescopeVisitor& visit) {
  myReading->requireTelescope("readTelescope");
  end = std::min(end, size());
  begin = std::min(begin, end);
  const Reading& reading = *myReading;
  readOnThreads(begin, end, threads,
                [&](unsigned int thread, std::size_t from, std::size_t to, FirstFault& fault) {
                  reading.readTelescopeStretch(thread, from, to, visit, fault);
                });
}

std::unique_ptr<TeloTrack> TeloTrackFileEntries::track(const TeloStoredTrack& values) const {
  myReading->requireFourSlot("track");
  return teloTrackFile::recreateTrack(values, *myReading->sensorsById);
}

std::unique_ptr<TeloTrack> TeloTrackFileEntries::track(const TeloTelescopeTrack& values,
                                                       TeloSensor* underTest) const {
  myReading->requireTelescope("track");
  return teloTrackOfEntry(values, myReading->sensors, underTest);
}
