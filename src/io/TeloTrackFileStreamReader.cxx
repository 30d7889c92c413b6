#include "TeloTrackFileStreamReader.h"

#include <TROOT.h>

#include <string>
#include <utility>

#include "TeloException.h"
#include "io/TeloTrackFileLayout.h"
#include "io/TeloTrackFileReader.h"

TeloTrackFileStreamReader::TeloTrackFileStreamReader(TeloTrackFileStreamReaderSettings settings)
    : mySettings(std::move(settings)) {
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
  batch.clear();
  if (myFailed)
    throw TeloException(std::string(teloTrackFile::kImportOperation) + ": track file '" +
                        mySettings.path +
                        "': reading stopped at a refused entry; nothing imported.");
  if (myNext >= myEntries) return false;
  const unsigned long long end =
      std::min<unsigned long long>(myEntries, myNext + mySettings.batchSize);
  try {
    for (; myNext < end; ++myNext)
      batch.push_back(teloTrackFile::recreateTrack(myFile->read(static_cast<Long64_t>(myNext)),
                                                   *mySensorsById));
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
