#include "TeloTrackFileStreamReader.h"

#include <TROOT.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "io/TeloTrackFileLayout.h"
#include "io/TeloTrackFileReader.h"
#include "support/TeloBatchPipeline.h"

namespace {

// An entry's values copied out of the reader's buffers, which the next read
// overwrites, its clusters too where the file stores them.
struct EntryCopy {
  TeloStoredTrack stored;
  int sensorHit[teloTrackFile::kMaxHits];
  int xHit[teloTrackFile::kMaxHits];
  int yHit[teloTrackFile::kMaxHits];
  bool withClusters;
  double clusterX[teloTrackFile::kMaxHits];
  double clusterY[teloTrackFile::kMaxHits];
  int clusterSize[teloTrackFile::kMaxHits];
  int clusterColumns[teloTrackFile::kMaxHits];
  int clusterRows[teloTrackFile::kMaxHits];

  TeloStoredTrack values() const {
    TeloStoredTrack t = stored;
    t.sensorHit = sensorHit;
    t.xHit = xHit;
    t.yHit = yHit;
    if (withClusters) {
      t.clusterX = clusterX;
      t.clusterY = clusterY;
      t.clusterSize = clusterSize;
      t.clusterColumns = clusterColumns;
      t.clusterRows = clusterRows;
    }
    return t;
  }
};

// The reader checked nHits to be 1-4.
EntryCopy copyOf(const TeloStoredTrack& t) {
  EntryCopy copy{};
  copy.stored = t;
  const unsigned int n = t.nHits;
  std::copy(t.sensorHit, t.sensorHit + n, copy.sensorHit);
  std::copy(t.xHit, t.xHit + n, copy.xHit);
  std::copy(t.yHit, t.yHit + n, copy.yHit);
  copy.withClusters =
      t.clusterX && t.clusterY && t.clusterSize && t.clusterColumns && t.clusterRows;
  if (copy.withClusters) {
    std::copy(t.clusterX, t.clusterX + n, copy.clusterX);
    std::copy(t.clusterY, t.clusterY + n, copy.clusterY);
    std::copy(t.clusterSize, t.clusterSize + n, copy.clusterSize);
    std::copy(t.clusterColumns, t.clusterColumns + n, copy.clusterColumns);
    std::copy(t.clusterRows, t.clusterRows + n, copy.clusterRows);
  }
  return copy;
}

}  // namespace

struct TeloTrackFileStreamReader::Work {
  std::vector<EntryCopy> copies;  // of the batch being read
  TeloSplitWork builders;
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
    myFile = std::make_unique<teloTrackFile::OpenedTrackFile>(mySettings.path);
    if (parallel) myFile->decompressOnThreads();
    myOwnedSensors = myFile->recreateSensors();
    for (const auto& s : myOwnedSensors) mySensors.push_back(s.get());
    mySensorsById = std::make_unique<teloTrackFile::SensorsById>(myOwnedSensors);
    myEntries = static_cast<unsigned long long>(myFile->entries());
  } catch (...) {
    myFile.reset();
    if (myEnabledImplicitMT) ROOT::DisableImplicitMT();
    throw;
  }
}

TeloTrackFileStreamReader::~TeloTrackFileStreamReader() {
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
  const unsigned long long end =
      std::min<unsigned long long>(myEntries, myNext + mySettings.batchSize);
  try {
    // The entries are read on this thread; the tracks of the batch before
    // are freed and the new ones built in two halves, the later half on a
    // helper thread that lives as long as the reader.
    std::vector<EntryCopy>& copies = myWork->copies;
    copies.clear();
    for (unsigned long long entry = myNext; entry < end; ++entry)
      copies.push_back(copyOf(myFile->read(static_cast<Long64_t>(entry))));
    batch.resize(copies.size());
    myWork->builders.run(copies.size(), [&](std::size_t begin, std::size_t stop, int) {
      for (std::size_t i = begin; i < stop; ++i) {
        batch[i].reset();
        batch[i] = teloTrackFile::recreateTrack(copies[i].values(), *mySensorsById);
      }
    });
    myNext = end;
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
