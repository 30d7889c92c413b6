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

using teloTrackFile::EntryCopy;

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
      copies.push_back(teloTrackFile::copyOfEntry(myFile->read(static_cast<Long64_t>(entry))));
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
