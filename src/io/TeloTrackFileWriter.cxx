#include "io/TeloTrackFileWriter.h"

#include <TDirectory.h>
#include <TFile.h>
#include <TH2F.h>
#include <TObjString.h>
#include <TTree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "TeloRootPath.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTrack.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"
#include "io/TeloStoredDescription.h"
#include "io/TeloTrackFileLayout.h"
#include "support/TeloBatchPipeline.h"
#include "support/TeloTemporaryFile.h"
#include "tracking/TeloTrackFit.h"

namespace teloTrackFile {

namespace {

using teloFiles::TemporaryFile;

// How the export hands tracks from its helper thread to ROOT's filling:
// batches large enough to make the hand-over rare and small enough to stay
// in cache. ROOT fills the tree at an even pace, so four batches may wait.
constexpr TeloBatchShape kExportShape{256, 4};

// Why the track file cannot hold a hit on sensor s, or an empty text when
// it can: the file stores the geometry of the first four sensors of the
// run's list only, and the import converts each hit with it.
std::string unstoredSensorProblem(const TeloSensor* s, const std::vector<TeloSensor*>& sensors) {
  const std::size_t stored = std::min<std::size_t>(sensors.size(), kSlots);
  const auto place = std::find(sensors.begin(), sensors.end(), s);
  const std::size_t index = static_cast<std::size_t>(place - sensors.begin());
  if (index < stored) return std::string();
  const std::string sensor = "hits sensor " + toString(s->id());
  if (place == sensors.end()) return sensor + ", which is not one of the run's sensors";
  return sensor + ", the run's sensor " + toString(index + 1) +
         "; a track file stores the first four sensors only";
}

// The cluster of the hit on s (local position, mm, and shape), as the
// cluster branches store it: the measured point where one is set, the
// pixel's centre otherwise.
struct StoredCluster {
  TeloPoint position;
  TeloClusterShape shape;
};

StoredCluster clusterOf(const TeloTrack& t, TeloSensor* s, const TeloPixelHit& pixel) {
  StoredCluster c{teloPixelMatrix::localCentreOf(pixel), t.clusterShapeOf(s)};
  t.localPositionOf(s, c.position);
  return c;
}

// Whether the track has a hit that only the cluster branches can hold: a
// cluster of several pixels, or a measured point other than its pixel's
// centre.
bool needsClusterBranches(const TeloTrack& t) {
  for (const auto& shape : t.clusterShapes())
    if (shape.second.size > 1) return true;
  for (const auto& measured : t.localPositions()) {
    const TeloPoint centre = teloPixelMatrix::localCentreOf(t.getHits().at(measured.first));
    if (measured.second != centre) return true;
  }
  return false;
}

// Why the cluster branches cannot hold the hits of t as the import checks
// them, or an empty text when they can.
std::string clusterExportProblem(const TeloTrack& t) {
  if (t.localPositions().empty() && t.clusterShapes().empty()) return std::string();
  for (const auto& hit : t.getHits()) {
    const StoredCluster c = clusterOf(t, hit.first, hit.second);
    const TeloPoint centre = teloPixelMatrix::localCentreOf(hit.second);
    const std::string problem =
        clusterProblem(centre.first, centre.second, c.position.first, c.position.second,
                       c.shape.size, c.shape.columns, c.shape.rows, TeloSensor::kPitchMm);
    if (!problem.empty())
      return "has on sensor " + toString(hit.first->id()) +
             " a cluster that a track file cannot hold: " + problem;
  }
  return std::string();
}

// Why the export cannot write track t, or an empty text when it can.
std::string exportProblem(const TeloTrack& t, const std::vector<TeloSensor*>& sensors,
                          const TeloSensor* requiredLeft, const TeloSensor* requiredRight) {
  const TeloHitMap& hits = t.getHits();
  if (hits.empty()) return "has no hits; a track file entry without hits cannot be read back";
  if (hits.size() > kMaxHits)
    return "has " + toString(hits.size()) + " hits; a track file entry holds at most 4";
  if (hits.size() == kMaxHits && hits.count(t.fourthSensor()) == 0)
    return "has four hits, but its fourth sensor is not one of the hit sensors";
  const bool pairRequired = requiredLeft && requiredRight;
  const bool reports =
      !t.residualsReported() && (!pairRequired || t.spans(requiredLeft, requiredRight));
  if (reports && !t.hasResidualAnchors())
    return "would report its residuals, but a hit sensor has no two other hit sensors to be "
           "predicted from";
  for (const auto& hit : hits) {
    const std::string problem = unstoredSensorProblem(hit.first, sensors);
    if (!problem.empty()) return problem;
  }
  return clusterExportProblem(t);
}

// Refuses a file name or sensor list that the export could not write.
void checkRunExportable(const char* rootFileName, const std::vector<TeloSensor*>& sensors) {
  const std::string operation = kExportOperation;
  if (!rootFileName || !*rootFileName)
    throw TeloException(operation + ": no file name given; nothing written.");
  for (std::size_t i = 0; i < sensors.size(); ++i)
    if (!sensors[i])
      throw TeloException(operation + ": sensor " + toString(i) +
                          " of the list is a null pointer; nothing written.");
  // A slot holds a sensor's id, z and angle: the geometry of an untilted
  // sensor of the built-in type, and nothing more.
  for (std::size_t i = 0; i < std::min<std::size_t>(sensors.size(), kSlots); ++i) {
    const TeloSensor& s = *sensors[i];
    if (s.isTilted())
      throw TeloException(operation + ": sensor " + toString(s.id()) + " is tilted by " +
                          toString(s.tilt()) +
                          " rad about the x and y axes; a track file stores a sensor's z and "
                          "angle about the beam axis only; nothing written.");
    if (!s.type().isBuiltIn())
      throw TeloException(operation + ": sensor " + toString(s.id()) + " is of type \"" +
                          s.type().name() +
                          "\"; a track file stores sensors of the built-in type only; nothing "
                          "written.");
  }
}

// Refuses a description to store beside the tree that no reader could take
// back as one (empty: none is stored).
void checkDescriptionStorable(const std::string& description) {
  if (description.empty()) return;
  try {
    TeloTelescope::fromText(description, teloStoredDescription::kObjectName);
  } catch (const TeloException& e) {
    throw TeloException(std::string(kExportOperation) +
                        ": the telescope description to store is not one (" + e.what() +
                        "); nothing written.");
  }
}

// Refuses track number index of the run when the export could not write it.
void checkTrackExportable(std::size_t index, const TeloTrack* track,
                          const std::vector<TeloSensor*>& sensors, const TeloSensor* requiredLeft,
                          const TeloSensor* requiredRight) {
  const std::string operation = kExportOperation;
  if (!track)
    throw TeloException(operation + ": track " + toString(index) +
                        " of the list is a null pointer; nothing written.");
  const std::string problem = exportProblem(*track, sensors, requiredLeft, requiredRight);
  if (!problem.empty())
    throw TeloException(operation + ": track " + toString(index) + " (bx " +
                        toString(track->timeStamp()) + ") " + problem + "; nothing written.");
}

// Refuses, before any file is touched, a run that one of the export's steps
// could not write.
void checkExportable(const char* rootFileName, const std::vector<TeloSensor*>& sensors,
                     const std::vector<TeloTrack*>& tracks, const TeloSensor* requiredLeft,
                     const TeloSensor* requiredRight) {
  checkRunExportable(rootFileName, sensors);
  for (std::size_t i = 0; i < tracks.size(); ++i)
    checkTrackExportable(i, tracks[i], sensors, requiredLeft, requiredRight);
}

// The three-hit sub-track of a four-hit track: its prediction at the
// fourth sensor and its probabilities. Other tracks store none.
void setFourthHit(TrackValues& v, const TeloTrack& track, const TeloTrackPoints& points) {
  v.fourthHitPresent = v.nHits == kMaxHits ? 1 : 0;
  if (!v.fourthHitPresent) return;
  const TeloFourthHitFit threeHitFit = fitFourthHit(track, points);
  v.residFourthX[0] = threeHitFit.residual.first;
  v.residFourthY[0] = threeHitFit.residual.second;
  v.chiSqProbX3Hit[0] = threeHitFit.chiSqProbX;
  v.chiSqProbY3Hit[0] = threeHitFit.chiSqProbY;
}

// The hits in the order of their sensors' ids, not of the map's keys (the
// sensors' addresses, which change from run to run), so that one run
// writes the same entries every time.
void setHitArrays(TrackValues& v, const TeloTrack& track, const TeloTrackPoints& points) {
  const TeloHitMap& hits = track.getHits();
  std::vector<TeloHitMap::const_iterator> byId;
  for (auto hit = hits.begin(); hit != hits.end(); ++hit) byId.push_back(hit);
  std::sort(byId.begin(), byId.end(),
            [](const auto& a, const auto& b) { return a->first->id() < b->first->id(); });
  unsigned int count = 0;
  for (const auto& hit : byId) {
    const TeloPoint& point = points.find(hit->first)->point;  // every hit sensor has one
    v.sensorHit[count] = hit->first->id();
    v.xHit[count] = static_cast<UInt_t>(hit->second.first);
    v.yHit[count] = static_cast<UInt_t>(hit->second.second);
    v.physX[count] = point.first;
    v.physY[count] = point.second;
    const StoredCluster cluster = clusterOf(track, hit->first, hit->second);
    v.clusterX[count] = cluster.position.first;
    v.clusterY[count] = cluster.position.second;
    v.clusterSize[count] = cluster.shape.size;
    v.clusterColumns[count] = cluster.shape.columns;
    v.clusterRows[count] = cluster.shape.rows;
    ++count;
  }
}

// Each value is the one that the track's own operation (chiSq, chiSqProb,
// meanX, meanY, theta, fitParameters) gives.
void setFitValues(TrackValues& v, const TeloTrackFit& fit) {
  v.chiX = fit.chiSqX;
  v.chiY = fit.chiSqY;
  v.chiXProb = fit.chiSqProbX;
  v.chiYProb = fit.chiSqProbY;
  v.meanX = fit.meanX;
  v.meanY = fit.meanY;
  v.theta = fit.theta;
  v.p0 = fit.x.first;
  v.p1 = fit.x.second;
  v.q0 = fit.y.first;
  v.q1 = fit.y.second;
}

// Lets the track report its residuals and gives the values of its entry,
// all from one reading of its points.
TrackValues exportedValues(TeloTrack& track, TeloSensor* requiredLeft, TeloSensor* requiredRight) {
  const TeloTrackPoints points(track);
  // The residuals go to the sensors only from tracks between the required
  // outermost sensors, when both are set.
  if (!(requiredLeft && requiredRight) || track.spans(requiredLeft, requiredRight))
    tellSensorsOfResiduals(track, points);
  const TeloHitMap& hits = track.getHits();
  TrackValues v{};
  v.bx = track.timeStamp();
  const TeloSensor* fourth = track.fourthSensor();
  v.fourthSensor = fourth ? fourth->id() : 0;
  v.fourthSensorThresh = fourth ? track.fourthSensorThresh() : 0;
  v.nHits = static_cast<UInt_t>(hits.size());
  setFourthHit(v, track, points);
  setHitArrays(v, track, points);
  setFitValues(v, fitTrack(track, points));
  return v;
}

// Writes one run into a new track file: owns the file, the tree and the
// variables that the branches are bound to.
class TrackFileWriter {
 public:
  // Creates the temporary file and the tree in it; the tree is given the
  // file as its directory, whatever directory is current.
  explicit TrackFileWriter(const TemporaryFile& temporary) : myTemporary(temporary) {
    // ROOT replaces a file it recreates, so a stand-in name cannot lead it
    // to the file: such a name is refused.
    if (TeloRootPath::isAlteredByRoot(temporary.path()))
      temporary.fail(TeloRootPath::kNameRootAlters);
    myFile.reset(new TFile(temporary.path().c_str(), "recreate", "", kCompressionLevel));
    if (myFile->IsZombie()) temporary.fail("cannot be created");
    myTree = new TTree(kTreeName, kTreeTitle, kSplitLevel, myFile.get());
    myTree->SetAutoFlush(kClusterEntries);
  }

  TrackFileWriter(const TrackFileWriter&) = delete;
  TrackFileWriter& operator=(const TrackFileWriter&) = delete;

  // Whether the tree compresses its baskets on ROOT's implicit threads,
  // when those are enabled (on by default).
  void setImplicitMT(bool enabled) { myTree->SetImplicitMT(enabled); }

  // The 30 branches, and the cluster branches after them when withClusters.
  void defineBranches(bool withClusters) {
    for (const BranchLayout& layout : kBranches)
      myTree->Branch(layout.name, addressIn(myEntry, layout), layout.leafList, kBasketSize);
    if (withClusters)
      for (const BranchLayout& layout : kClusterBranches)
        myTree->Branch(layout.name, addressIn(myEntry, layout), layout.leafList, kBasketSize);
  }

  // Geometry of the sensor in slot 0-3, repeated in every entry.
  void setSensorSlot(unsigned int slot, const TeloSensor& s) {
    SensorSlots& slots = myEntry.slots;
    slots.sensorIds[slot] = s.id();
    slots.sensorZs[slot] = s.zPosition();
    slots.sensorPhis[slot] = s.phi();
    const std::pair<double, double> alignment = s.getAlignment();
    slots.xAlign[slot] = alignment.first;
    slots.yAlign[slot] = alignment.second;
  }

  // Marks a slot that no sensor of the run fills.
  void setUnusedSlot(unsigned int slot) { markUnused(myEntry.slots, slot); }

  // The slots of the run's first four sensors, the others marked unused;
  // each sensor announced on announce, when given.
  void setSensorSlots(const std::vector<TeloSensor*>& sensors, std::ostream* announce) {
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      if (i < kSlots) setSensorSlot(static_cast<unsigned int>(i), *sensors[i]);
      if (announce) *announce << "\tExporting: " << *sensors[i] << "\n";
    }
    for (std::size_t i = sensors.size(); i < kSlots; ++i)
      setUnusedSlot(static_cast<unsigned int>(i));
  }

  // Writes the entry of a track from its values.
  void writeEntry(const TrackValues& v) {
    myEntry.track = v;
    if (v.fourthHitPresent) ++myFourHitTracks;
    if (allFinite({v.chiX, v.chiY, v.chiXProb, v.chiYProb, v.meanX, v.meanY, v.theta, v.p0, v.p1,
                   v.q0, v.q1}))
      ++myOk;
    else
      ++myAnomaly;
    if (myTree->Fill() < 0) myTemporary.fail("could not be written");
  }

  unsigned int fourHitTracks() const { return myFourHitTracks; }
  unsigned int okTracks() const { return myOk; }
  unsigned int anomalousTracks() const { return myAnomaly; }

  // One residual histogram per sensor, written under its own name.
  void writeResidualHistograms(const std::vector<TeloSensor*>& sensors) {
    for (const TeloSensor* s : sensors) {
      TH2F plot;
      s->getResidualXYPlot(plot);
      plot.SetDirectory(nullptr);  // belongs to no directory; written explicitly below
      if (myFile->WriteTObject(&plot) <= 0) myTemporary.fail("could not be written");
    }
  }

  // The telescope description's text beside the tree, when there is one.
  void writeDescription(const std::string& description) {
    if (description.empty()) return;
    TObjString object(description.c_str());
    if (myFile->WriteTObject(&object, teloStoredDescription::kObjectName) <= 0)
      myTemporary.fail("could not be written");
  }

  // Writes the tree and closes the file, checking that ROOT met no write
  // error and that the file on disk is as long as ROOT wrote it.
  void close() {
    myFile->Write();
    if (writeFailed()) myTemporary.fail("could not be written");
    myFile->Close();
    struct stat status;
    if (writeFailed() || stat(myTemporary.path().c_str(), &status) != 0 ||
        status.st_size != myFile->GetEND())
      myTemporary.fail("could not be written completely");
  }

 private:
  bool writeFailed() const { return myFile->TestBit(TFile::kWriteError); }

  const TemporaryFile& myTemporary;
  TrackEntry myEntry{};
  std::unique_ptr<TFile> myFile;
  TTree* myTree = nullptr;  // owned by myFile
  unsigned int myFourHitTracks = 0;
  unsigned int myOk = 0;
  unsigned int myAnomaly = 0;
};

// The export pass proper, into the temporary file.
void writeRun(const TemporaryFile& temporary, const std::vector<TeloSensor*>& sensors,
              const std::vector<TeloTrack*>& tracks, TeloSensor* requiredLeft,
              TeloSensor* requiredRight, const std::string& description) {
  TrackFileWriter writer(temporary);
  std::cout << "Created file and tree...\n";
  std::cout << "Defining branches...\n";
  writer.defineBranches(std::any_of(tracks.begin(), tracks.end(),
                                    [](const TeloTrack* t) { return needsClusterBranches(*t); }));
  std::cout << "Populating sensors...\n";
  writer.setSensorSlots(sensors, &std::cout);
  std::cout << "Writing tracks: " << tracks.size() << "\n";
  // A helper thread lets the tracks report their residuals and computes
  // their values while this one fills the tree with the values before.
  teloRunPipelined<TrackValues>(
      tracks.size(), kExportShape, TeloHelperStage::kProducer,
      [&](std::size_t begin, std::size_t end, std::vector<TrackValues>& values) {
        for (std::size_t i = begin; i < end; ++i)
          values.push_back(exportedValues(*tracks[i], requiredLeft, requiredRight));
      },
      [&](std::size_t, std::size_t, const std::vector<TrackValues>& values) {
        for (const TrackValues& v : values) writer.writeEntry(v);
      });
  std::cout << "\tFound " << writer.fourHitTracks() << " 4 hit tracks.\n";
  std::cout << "ok: \t" << writer.okTracks() << ",\t anomolies: \t" << writer.anomalousTracks()
            << "\n";
  writer.writeResidualHistograms(sensors);
  writer.writeDescription(description);
  writer.close();
}

}  // namespace

// The export's steps on one track at a time: the same checks, the same
// values and the same writing of each entry as writeRun, without its
// progress lines.
class StreamedExport::Steps {
 public:
  Steps(const char* rootFileName, const std::vector<TeloSensor*>& sensors, TeloSensor* requiredLeft,
        TeloSensor* requiredRight, bool implicitMT, bool clusterBranches,
        const std::string& description)
      : mySensors(sensors),
        myDescription(description),
        myClusterBranches(clusterBranches),
        myRequiredLeft(requiredLeft),
        myRequiredRight(requiredRight),
        myTemporary(rootFileName, std::string(kExportOperation) + ": the track file"),
        myWriter(myTemporary) {
    myWriter.setImplicitMT(implicitMT);
    myWriter.defineBranches(clusterBranches);
    myWriter.setSensorSlots(mySensors, nullptr);
  }

  void write(TeloTrack* track) {
    check(myWritten, track);
    myWriter.writeEntry(exportedValues(*track, myRequiredLeft, myRequiredRight));
    ++myWritten;
  }

  // The tracks of a batch, all checked before any is written; their values
  // computed on a helper thread while this one fills the tree, as the
  // export does.
  void write(const std::vector<TeloTrack*>& tracks) {
    for (std::size_t i = 0; i < tracks.size(); ++i) check(myWritten + i, tracks[i]);
    teloRunPipelined<TrackValues>(
        tracks.size(), kExportShape, TeloHelperStage::kProducer,
        [&](std::size_t begin, std::size_t end, std::vector<TrackValues>& values) {
          for (std::size_t i = begin; i < end; ++i)
            values.push_back(exportedValues(*tracks[i], myRequiredLeft, myRequiredRight));
        },
        [&](std::size_t, std::size_t, const std::vector<TrackValues>& values) {
          for (const TrackValues& v : values) myWriter.writeEntry(v);
        });
    myWritten += tracks.size();
  }

  void commit() {
    myWriter.writeResidualHistograms(mySensors);
    myWriter.writeDescription(myDescription);
    myWriter.close();
    myTemporary.replaceTarget();
  }

  unsigned long long written() const { return myWritten; }

 private:
  // The export's refusals, and that of a track whose clusters only the
  // cluster branches can hold when the tree has none.
  void check(std::size_t index, const TeloTrack* track) const {
    checkTrackExportable(index, track, mySensors, myRequiredLeft, myRequiredRight);
    if (!myClusterBranches && needsClusterBranches(*track))
      throw TeloException(std::string(kExportOperation) + ": track " + toString(index) + " (bx " +
                          toString(track->timeStamp()) +
                          ") has a cluster of several pixels, and the file was opened without "
                          "cluster branches; nothing written.");
  }

  const std::vector<TeloSensor*> mySensors;
  const std::string myDescription;
  const bool myClusterBranches;
  TeloSensor* const myRequiredLeft;
  TeloSensor* const myRequiredRight;
  TemporaryFile myTemporary;  // declared before the writer, which refers to it
  TrackFileWriter myWriter;
  unsigned long long myWritten = 0;
};

StreamedExport::StreamedExport(const char* rootFileName, const std::vector<TeloSensor*>& sensors,
                               TeloSensor* requiredLeft, TeloSensor* requiredRight, bool implicitMT,
                               bool clusterBranches, const std::string& description) {
  checkRunExportable(rootFileName, sensors);
  checkDescriptionStorable(description);
  TDirectory::TContext callersDirectory;
  mySteps = std::make_unique<Steps>(rootFileName, sensors, requiredLeft, requiredRight, implicitMT,
                                    clusterBranches, description);
}

StreamedExport::~StreamedExport() {
  TDirectory::TContext callersDirectory;  // the file closes, and is removed, as the caller's is
  mySteps.reset();
}

void StreamedExport::write(TeloTrack* track) {
  if (!mySteps) throwFinished();
  try {
    mySteps->write(track);
  } catch (...) {
    abandon();
    throw;
  }
}

void StreamedExport::write(const std::vector<TeloTrack*>& tracks) {
  if (!mySteps) throwFinished();
  try {
    mySteps->write(tracks);
  } catch (...) {
    abandon();
    throw;
  }
}

void StreamedExport::commit() {
  if (!mySteps) throwFinished();
  TDirectory::TContext callersDirectory;
  try {
    mySteps->commit();
  } catch (...) {
    abandon();
    throw;
  }
  mySteps.reset();
}

unsigned long long StreamedExport::written() const { return mySteps ? mySteps->written() : 0; }

void StreamedExport::abandon() noexcept {
  TDirectory::TContext callersDirectory;
  mySteps.reset();
}

void StreamedExport::throwFinished() const {
  throw TeloException(std::string(kExportOperation) +
                      ": the track file was committed or refused already; nothing written.");
}

void exportRun(const char* rootFileName, const std::vector<TeloSensor*>& sensors,
               const std::vector<TeloTrack*>& tracks, TeloSensor* requiredLeft,
               TeloSensor* requiredRight, const std::string& description) {
  checkExportable(rootFileName, sensors, tracks, requiredLeft, requiredRight);
  checkDescriptionStorable(description);
  TDirectory::TContext callersDirectory;  // the track file is current only while it is written
  TemporaryFile temporary(rootFileName, std::string(kExportOperation) + ": the track file");
  writeRun(temporary, sensors, tracks, requiredLeft, requiredRight, description);
  temporary.replaceTarget();
}

}  // namespace teloTrackFile
