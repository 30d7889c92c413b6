/*
 * Streams tracks into a track file through one StreamedExport, keeping ROOT's process-wide
 * implicit multithreading switched on for the export's lifetime when several threads are asked
 * for.
 */
#include "TeloTrackFileStreamWriter.h"

#include <TROOT.h>

#include <utility>

#include "TeloException.h"
#include "TeloTrack.h"
#include "io/TeloTrackFileWriter.h"

TeloTrackFileStreamWriter::TeloTrackFileStreamWriter(TeloTrackFileStreamWriterSettings settings)
    : mySettings(std::move(settings)) {
  const bool parallel = mySettings.threads != 1;
  // Only a switch made here is undone later; implicit threads that the caller enabled stay on.
  if (parallel && !ROOT::IsImplicitMTEnabled()) {
    ROOT::EnableImplicitMT(mySettings.threads);
    myEnabledImplicitMT = true;
  }
  try {
    myExport = std::make_unique<teloTrackFile::StreamedExport>(
        mySettings.path.c_str(), mySettings.sensors, mySettings.requiredLeft,
        mySettings.requiredRight, parallel, mySettings.clusterBranches, mySettings.description);
  } catch (...) {
    // The destructor does not run when a constructor throws.
    if (myEnabledImplicitMT) ROOT::DisableImplicitMT();
    throw;
  }
}

TeloTrackFileStreamWriter::~TeloTrackFileStreamWriter() {
  // The export closes its file before the implicit threads its tree may use are switched off.
  myExport.reset();
  if (myEnabledImplicitMT) ROOT::DisableImplicitMT();
}

void TeloTrackFileStreamWriter::write(TeloTrack& track) { myExport->write(&track); }

void TeloTrackFileStreamWriter::write(const std::vector<TeloTrack*>& tracks) {
  myExport->write(tracks);
}

void TeloTrackFileStreamWriter::commit() { myExport->commit(); }

// Back to 0 after a commit or a failed write, which both end the export's steps.
unsigned long long TeloTrackFileStreamWriter::written() const { return myExport->written(); }

const TeloTrackFileStreamWriterSettings& TeloTrackFileStreamWriter::settings() const {
  return mySettings;
}
