#include "TeloTelescopeTrackWriter.h"

#include <TDirectory.h>
#include <TFile.h>
#include <TMath.h>
#include <TObjString.h>
#include <TROOT.h>
#include <TTree.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TeloException.h"
#include "TeloRootPath.h"
#include "TeloSensor.h"
#include "TeloTrack.h"
#include "ToString.h"
#include "io/TeloStoredDescription.h"
#include "io/TeloTelescopeTrackLayout.h"
#include "support/TeloTemporaryFile.h"
#include "tracking/TeloStraightLine.h"

using namespace teloTelescopeTracks;

namespace {

[[noreturn]] void refuseSettings(const std::string& problem) {
  throw TeloException(std::string(kWriteOperation) + ": " + problem + "; nothing written.");
}

// A hit of the track as the entry stores it, with its sensor.
struct MeasuredHit {
  TeloSensor* sensor;
  TeloTelescopeHit stored;
};

// A telescope-plane hit's point in space, the fit's input.
struct FitPoint {
  unsigned int id;
  double z, x, y;
};

bool allFinite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// The run's sensors and their roles, and the computation of an entry from
// a track.
class TeloTelescopeTrackRun {
 public:
  explicit TeloTelescopeTrackRun(const TeloTelescopeTrackWriterSettings& s) {
    if (s.path.empty()) refuseSettings("no file name given");
    if (s.treeName.empty()) refuseSettings("no tree name given");
    if (s.treeName == teloStoredDescription::kObjectName)
      refuseSettings("the tree name \"" + s.treeName + "\" is the key of the stored description");
    if (s.sensors.size() > kMaxHits)
      refuseSettings(toString(s.sensors.size()) + " sensors given; a file holds at most " +
                     toString(kMaxHits));
    std::set<unsigned int> ids;
    for (std::size_t i = 0; i < s.sensors.size(); ++i) {
      if (!s.sensors[i]) refuseSettings("sensor " + toString(i) + " of the list is a null pointer");
      if (!ids.insert(s.sensors[i]->id()).second)
        refuseSettings("the sensor id " + toString(s.sensors[i]->id()) + " is given twice");
    }
    if (s.underTestIds.size() > kMaxDuts)
      refuseSettings(toString(s.underTestIds.size()) +
                     " sensors under test given; a file holds at most " + toString(kMaxDuts));
    std::set<unsigned int> underTest;
    for (unsigned int id : s.underTestIds) {
      if (!ids.count(id))
        refuseSettings("the sensor under test " + toString(id) +
                       " is not one of the run's sensors");
      if (!underTest.insert(id).second)
        refuseSettings("the sensor under test " + toString(id) + " is named twice");
    }
    for (unsigned int id : s.underTestIds)
      for (TeloSensor* sensor : s.sensors)
        if (sensor->id() == id) myDuts.push_back(sensor);
    for (TeloSensor* sensor : s.sensors) {
      mySensors.push_back(sensor);
      myUnderTest.push_back(underTest.count(sensor->id()) == 1);
    }
    const std::size_t planes = s.sensors.size() - s.underTestIds.size();
    if (planes < 2)
      refuseSettings(toString(planes) +
                     " telescope planes given (sensors not under test); a line needs two");
  }

  // The entry of track, or the problem (empty when there is none) that
  // keeps it from being written.
  std::string compute(const TeloTrack& track, TeloTelescopeTrack& v) const {
    v = TeloTelescopeTrack();
    v.bx = track.timeStamp();
    v.threshold = track.fourthSensorThresh();
    std::vector<MeasuredHit> hits;
    for (const auto& hit : track.getHits()) {
      const auto place = std::find(mySensors.begin(), mySensors.end(), hit.first);
      if (place == mySensors.end())
        return "hits sensor " + toString(hit.first->id()) +
               ", which is not one of the run's sensors";
      MeasuredHit m{hit.first, TeloTelescopeHit()};
      m.stored.sensor = hit.first->id();
      m.stored.column = hit.second.first;
      m.stored.row = hit.second.second;
      TeloPoint local;
      if (!track.localPositionOf(hit.first, local)) {
        try {
          hit.first->convertHitToLocal(hit.second, local);
        } catch (const TeloException& e) {
          return "has on sensor " + toString(hit.first->id()) + " a pixel it cannot convert (" +
                 e.what() + ")";
        }
      }
      m.stored.x = local.first;
      m.stored.y = local.second;
      const TeloClusterShape shape = track.clusterShapeOf(hit.first);
      m.stored.size = shape.size;
      m.stored.columns = shape.columns;
      m.stored.rows = shape.rows;
      hits.push_back(m);
    }
    // In the order of the sensors' ids, not of the map's keys (addresses).
    std::sort(hits.begin(), hits.end(), [](const MeasuredHit& a, const MeasuredHit& b) {
      return a.stored.sensor < b.stored.sensor;
    });
    const std::string fitProblem = fitLine(track, hits, v);
    if (!fitProblem.empty()) return fitProblem;
    for (TeloSensor* dut : myDuts) {
      TeloTelescopeDut d;
      d.sensor = dut->id();
      TeloPoint3 local{};
      try {
        local = dut->globalToLocal(dut->crossing(v.x0, v.slopeX, v.y0, v.slopeY));
      } catch (const TeloException& e) {
        return "has a line that crosses the plane of sensor under test " + toString(dut->id()) +
               " nowhere (" + e.what() + ")";
      }
      d.predictedX = local.x;
      d.predictedY = local.y;
      for (const MeasuredHit& m : hits)
        if (m.sensor == dut) {
          d.hit = true;
          d.residualX = d.predictedX - m.stored.x;
          d.residualY = d.predictedY - m.stored.y;
        }
      if (!allFinite({d.predictedX, d.predictedY, d.residualX, d.residualY}))
        return "has a prediction at sensor under test " + toString(dut->id()) +
               " that is not finite";
      v.duts.push_back(d);
    }
    for (const MeasuredHit& m : hits) v.hits.push_back(m.stored);
    return std::string();
  }

 private:
  bool isUnderTest(const TeloSensor* s) const {
    const auto place = std::find(mySensors.begin(), mySensors.end(), s);
    return myUnderTest[static_cast<std::size_t>(place - mySensors.begin())];
  }

  // The straight line through the telescope-plane hits, each at its point
  // in space (a tilted sensor's hit at a z of its own), by the track fit's
  // sums and solution, with the track's error per hit.
  std::string fitLine(const TeloTrack& track, const std::vector<MeasuredHit>& hits,
                      TeloTelescopeTrack& v) const {
    std::vector<FitPoint> points;
    for (const MeasuredHit& m : hits) {
      if (isUnderTest(m.sensor)) continue;
      const TeloPoint3 p = m.sensor->localToGlobal(TeloPoint(m.stored.x, m.stored.y));
      points.push_back(FitPoint{m.stored.sensor, p.z, p.x, p.y});
    }
    const std::size_t n = points.size();
    if (n < 2)
      return "has hits on " + toString(n) + " telescope plane" + (n == 1 ? "" : "s") +
             "; its line needs two";
    // Ordered by z, then by id, as the track's own fit sums its points.
    std::sort(points.begin(), points.end(), [](const FitPoint& a, const FitPoint& b) {
      return a.z != b.z ? a.z < b.z : a.id < b.id;
    });
    const std::pair<double, double> error = track.trackError();
    if (!(error.first > 0) || !(error.second > 0) || !std::isfinite(error.first) ||
        !std::isfinite(error.second))
      return "has the track error " + toString(error) +
             " mm; the chi-square needs errors above zero";
    teloStraightLine::Sums sums;
    for (const FitPoint& p : points) sums.add(p.z, p.x, p.y);
    const double count = static_cast<double>(n);
    if (!sums.definesLine(count))
      return "has its telescope-plane hits all at one z, which defines no line";
    const teloStraightLine::Line lineX = teloStraightLine::lineOf(sums, 0, count);
    const teloStraightLine::Line lineY = teloStraightLine::lineOf(sums, 1, count);
    const double errorSqX = error.first * error.first, errorSqY = error.second * error.second;
    double chi2X = 0, chi2Y = 0;
    for (const FitPoint& p : points) {
      chi2X += teloStraightLine::squaredPull(p.x, lineX, p.z, errorSqX);
      chi2Y += teloStraightLine::squaredPull(p.y, lineY, p.z, errorSqY);
    }
    v.x0 = lineX.first;
    v.slopeX = lineX.second;
    v.y0 = lineY.first;
    v.slopeY = lineY.second;
    v.chi2X = chi2X;
    v.chi2Y = chi2Y;
    v.ndof = static_cast<unsigned int>(n - 2);
    // The probability of TeloTrack::chiSqProb: TMath::Prob with one degree
    // of freedom per point beyond two (0 for a line through two points).
    v.probX = TMath::Prob(chi2X, static_cast<int>(n) - 2);
    v.probY = TMath::Prob(chi2Y, static_cast<int>(n) - 2);
    v.errorX = error.first;
    v.errorY = error.second;
    if (!allFinite({v.x0, v.slopeX, v.y0, v.slopeY, v.chi2X, v.chi2Y, v.probX, v.probY}))
      return "has a line through its telescope planes that is not finite";
    return std::string();
  }

  std::vector<TeloSensor*> mySensors;
  std::vector<bool> myUnderTest;    // per sensor of mySensors
  std::vector<TeloSensor*> myDuts;  // in the order of the settings' ids
};

}  // namespace

// The file being written: the temporary file, its tree and the variables
// its branches are bound to.
class TeloTelescopeTrackWriter::Steps {
 public:
  Steps(const TeloTelescopeTrackWriterSettings& settings, bool implicitMT)
      : myRun(settings),
        myDescription(settings.description),
        myTemporary(settings.path, std::string(kWriteOperation) + ": the track file") {
    if (TeloRootPath::isAlteredByRoot(myTemporary.path()))
      myTemporary.fail(TeloRootPath::kNameRootAlters);
    myFile.reset(new TFile(myTemporary.path().c_str(), "recreate", "", kCompressionLevel));
    if (myFile->IsZombie()) myTemporary.fail("cannot be created");
    myTree = new TTree(settings.treeName.c_str(), kTreeTitle, kSplitLevel, myFile.get());
    myTree->SetAutoFlush(kClusterEntries);
    myTree->SetImplicitMT(implicitMT);
    for (const BranchLayout& layout : kBranches)
      myTree->Branch(layout.name, addressIn(myEntry, layout), layout.leafList, kBasketSize);
  }

  const TeloTelescopeTrackRun& run() const { return myRun; }

  void fill(const TeloTelescopeTrack& v) {
    fillEntry(v, myEntry);
    if (myTree->Fill() < 0) myTemporary.fail("could not be written");
    ++myWritten;
  }

  // Writes the description, the tree and closes the file, checking that
  // ROOT met no write error and that the file on disk is as long as ROOT
  // wrote it; then puts it in place.
  void commit() {
    if (!myDescription.empty()) {
      TObjString text(myDescription.c_str());
      if (myFile->WriteTObject(&text, teloStoredDescription::kObjectName) <= 0)
        myTemporary.fail("could not be written");
    }
    myFile->Write();
    if (writeFailed()) myTemporary.fail("could not be written");
    myFile->Close();
    struct stat status;
    if (writeFailed() || stat(myTemporary.path().c_str(), &status) != 0 ||
        status.st_size != myFile->GetEND())
      myTemporary.fail("could not be written completely");
    myTemporary.replaceTarget();
  }

  unsigned long long written() const { return myWritten; }

 private:
  bool writeFailed() const { return myFile->TestBit(TFile::kWriteError); }

  const TeloTelescopeTrackRun myRun;
  const std::string myDescription;
  teloFiles::TemporaryFile myTemporary;  // declared before the file, which lies in it
  Entry myEntry{};                       // declared before the file: outlives its tree
  std::unique_ptr<TFile> myFile;
  TTree* myTree = nullptr;  // owned by myFile
  unsigned long long myWritten = 0;
};

TeloTelescopeTrackWriter::TeloTelescopeTrackWriter(TeloTelescopeTrackWriterSettings settings)
    : mySettings(std::move(settings)) {
  const TeloTelescopeTrackRun check(mySettings);  // refuses the settings before any file
  const bool parallel = mySettings.threads != 1;
  if (parallel && !ROOT::IsImplicitMTEnabled()) {
    ROOT::EnableImplicitMT(mySettings.threads);
    myEnabledImplicitMT = true;
  }
  try {
    TDirectory::TContext callersDirectory;
    mySteps = std::make_unique<Steps>(mySettings, parallel);
  } catch (...) {
    if (myEnabledImplicitMT) ROOT::DisableImplicitMT();
    throw;
  }
}

TeloTelescopeTrackWriter::~TeloTelescopeTrackWriter() {
  abandon();
  if (myEnabledImplicitMT) ROOT::DisableImplicitMT();
}

TeloTelescopeTrack TeloTelescopeTrackWriter::valuesOf(const TeloTrack& track) const {
  const TeloTelescopeTrackRun run(mySettings);
  TeloTelescopeTrack v;
  const std::string problem = run.compute(track, v);
  if (!problem.empty())
    throw TeloException(std::string(kWriteOperation) + ": the track (bx " +
                        toString(track.timeStamp()) + ") " + problem + ".");
  return v;
}

void TeloTelescopeTrackWriter::write(const TeloTrack& track) {
  write(std::vector<const TeloTrack*>{&track});
}

void TeloTelescopeTrackWriter::write(const std::vector<const TeloTrack*>& tracks) {
  if (!mySteps) throwFinished();
  try {
    std::vector<TeloTelescopeTrack> values(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      const std::string index = toString(mySteps->written() + i);
      if (!tracks[i])
        throw TeloException(std::string(kWriteOperation) + ": track " + index +
                            " is a null pointer; nothing written.");
      const std::string problem = mySteps->run().compute(*tracks[i], values[i]);
      if (!problem.empty())
        throw TeloException(std::string(kWriteOperation) + ": track " + index + " (bx " +
                            toString(tracks[i]->timeStamp()) + ") " + problem +
                            "; nothing written.");
    }
    TDirectory::TContext callersDirectory;
    for (const TeloTelescopeTrack& v : values) mySteps->fill(v);
  } catch (...) {
    abandon();
    throw;
  }
}

void TeloTelescopeTrackWriter::write(const std::vector<TeloTrack*>& tracks) {
  write(std::vector<const TeloTrack*>(tracks.begin(), tracks.end()));
}

void TeloTelescopeTrackWriter::commit() {
  if (!mySteps) throwFinished();
  try {
    TDirectory::TContext callersDirectory;
    mySteps->commit();
  } catch (...) {
    abandon();
    throw;
  }
  abandon();  // the file is in place; what is left is closed and freed
}

unsigned long long TeloTelescopeTrackWriter::written() const {
  return mySteps ? mySteps->written() : 0;
}

const TeloTelescopeTrackWriterSettings& TeloTelescopeTrackWriter::settings() const {
  return mySettings;
}

void TeloTelescopeTrackWriter::abandon() noexcept {
  TDirectory::TContext callersDirectory;
  mySteps.reset();
}

void TeloTelescopeTrackWriter::throwFinished() const {
  throw TeloException(std::string(kWriteOperation) +
                      ": the track file was committed or refused already; nothing written.");
}
