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
#include <functional>
#include <iterator>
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

// A hit of the track as the entry stores it (TeloTelescopeHit's fields),
// with its sensor and whether that sensor is under test. Plain fields
// without initial values: an array of them on the stack costs nothing
// until a hit is written into it.
struct MeasuredHit {
  TeloSensor* sensor;
  bool underTest;
  unsigned int id;
  int column, row;
  double x, y;  // local, mm
  unsigned int size, columns, rows;

  TeloTelescopeHit stored() const {
    TeloTelescopeHit h;
    h.sensor = id;
    h.column = column;
    h.row = row;
    h.x = x;
    h.y = y;
    h.size = size;
    h.columns = columns;
    h.rows = rows;
    return h;
  }
};

// A telescope-plane hit's point in space, the fit's input.
struct FitPoint {
  unsigned int id;
  double z, x, y;
};

template <typename... Values>
bool allFinite(Values... values) {
  return (std::isfinite(values) && ...);
}

}  // namespace

// The run's sensors and their roles, and the computation of an entry from
// a track. The computation keeps a track's hits and points in arrays of
// its own on the stack (a run has at most kMaxHits sensors, and a track one
// hit per sensor), so that it allocates nothing beyond the growth of the
// entry's lists.
class TeloTelescopeTrackWriter::Run {
 public:
  explicit Run(const TeloTelescopeTrackWriterSettings& s) {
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
    for (TeloSensor* sensor : s.sensors)
      myByAddress.push_back(
          Role{sensor, underTest.count(sensor->id()) == 1,
               static_cast<std::size_t>(std::distance(ids.begin(), ids.find(sensor->id())))});
    std::sort(myByAddress.begin(), myByAddress.end(), [](const Role& a, const Role& b) {
      return std::less<TeloSensor*>()(a.sensor, b.sensor);
    });
    const std::size_t planes = s.sensors.size() - s.underTestIds.size();
    if (planes < 2)
      refuseSettings(toString(planes) +
                     " telescope planes given (sensors not under test); a line needs two");
  }

  // The entry of track into v (its lists reused), or the problem (empty
  // when there is none) that keeps it from being written.
  std::string compute(const TeloTrack& track, TeloTelescopeTrack& v) const {
    std::vector<TeloTelescopeHit> hitList = std::move(v.hits);
    std::vector<TeloTelescopeDut> dutList = std::move(v.duts);
    v = TeloTelescopeTrack();
    v.hits = std::move(hitList);
    v.duts = std::move(dutList);
    v.hits.clear();
    v.duts.clear();
    v.bx = track.timeStamp();
    v.threshold = track.fourthSensorThresh();
    // Each hit goes to the place of its sensor among the run's in the order
    // of their ids, which the entry lists them in.
    MeasuredHit hits[kMaxHits];
    bool present[kMaxHits] = {};
    // The map's keys and the run's sensors both in the order of their
    // addresses: one walk along the sensors finds every hit's.
    std::size_t next = 0;
    for (const auto& hit : track.getHits()) {
      while (next < myByAddress.size() &&
             std::less<TeloSensor*>()(myByAddress[next].sensor, hit.first))
        ++next;
      if (next == myByAddress.size() || myByAddress[next].sensor != hit.first)
        return "hits sensor " + toString(hit.first->id()) +
               ", which is not one of the run's sensors";
      // Each of the run's sensors (at most kMaxHits) is a key of the map once.
      const std::size_t rank = myByAddress[next].rank;
      present[rank] = true;
      MeasuredHit& m = hits[rank];
      m.sensor = hit.first;
      m.underTest = myByAddress[next].underTest;
      m.id = hit.first->id();
      m.column = hit.second.first;
      m.row = hit.second.second;
      TeloPoint local;
      TeloClusterShape shape;
      if (!track.measuredHitOf(hit.first, local, shape)) {
        try {
          hit.first->convertHitToLocal(hit.second, local);
        } catch (const TeloException& e) {
          return "has on sensor " + toString(hit.first->id()) + " a pixel it cannot convert (" +
                 e.what() + ")";
        }
      }
      m.x = local.first;
      m.y = local.second;
      m.size = shape.size;
      m.columns = shape.columns;
      m.rows = shape.rows;
    }
    // The sensors without a hit closed up, the order kept.
    std::size_t count = 0;
    for (std::size_t r = 0; r < myByAddress.size(); ++r)
      if (present[r]) {
        if (count != r) hits[count] = hits[r];
        ++count;
      }
    const std::string fitProblem = fitLine(track, hits, count, v);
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
      for (std::size_t k = 0; k < count; ++k)
        if (hits[k].sensor == dut) {
          d.hit = true;
          d.residualX = d.predictedX - hits[k].x;
          d.residualY = d.predictedY - hits[k].y;
        }
      if (!allFinite(d.predictedX, d.predictedY, d.residualX, d.residualY))
        return "has a prediction at sensor under test " + toString(dut->id()) +
               " that is not finite";
      v.duts.push_back(d);
    }
    for (std::size_t k = 0; k < count; ++k) v.hits.push_back(hits[k].stored());
    return std::string();
  }

 private:
  // The straight line through the telescope-plane hits, each at its point
  // in space (a tilted sensor's hit at a z of its own), by the track fit's
  // sums and solution, with the track's error per hit.
  std::string fitLine(const TeloTrack& track, const MeasuredHit* hits, std::size_t count,
                      TeloTelescopeTrack& v) const {
    FitPoint points[kMaxHits];
    std::size_t n = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const MeasuredHit& m = hits[k];
      if (m.underTest) continue;
      const TeloPoint3 p = m.sensor->localToGlobal(TeloPoint(m.x, m.y));
      points[n++] = FitPoint{m.id, p.z, p.x, p.y};
    }
    if (n < 2)
      return "has hits on " + toString(n) + " telescope plane" + (n == 1 ? "" : "s") +
             "; its line needs two";
    // Ordered by z, then by id, as the track's own fit sums its points.
    const auto byZ = [](const FitPoint& a, const FitPoint& b) {
      return a.z != b.z ? a.z < b.z : a.id < b.id;
    };
    if (!std::is_sorted(points, points + n, byZ)) std::sort(points, points + n, byZ);
    const std::pair<double, double> error = track.trackError();
    if (!(error.first > 0) || !(error.second > 0) || !std::isfinite(error.first) ||
        !std::isfinite(error.second))
      return "has the track error " + toString(error) +
             " mm; the chi-square needs errors above zero";
    teloStraightLine::Sums sums;
    for (std::size_t k = 0; k < n; ++k) sums.add(points[k].z, points[k].x, points[k].y);
    const double pointCount = static_cast<double>(n);
    if (!sums.definesLine(pointCount))
      return "has its telescope-plane hits all at one z, which defines no line";
    const teloStraightLine::Line lineX = teloStraightLine::lineOf(sums, 0, pointCount);
    const teloStraightLine::Line lineY = teloStraightLine::lineOf(sums, 1, pointCount);
    const double errorSqX = error.first * error.first, errorSqY = error.second * error.second;
    double chi2X = 0, chi2Y = 0;
    for (std::size_t k = 0; k < n; ++k) {
      chi2X += teloStraightLine::squaredPull(points[k].x, lineX, points[k].z, errorSqX);
      chi2Y += teloStraightLine::squaredPull(points[k].y, lineY, points[k].z, errorSqY);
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
    if (!allFinite(v.x0, v.slopeX, v.y0, v.slopeY, v.chi2X, v.chi2Y, v.probX, v.probY))
      return "has a line through its telescope planes that is not finite";
    return std::string();
  }

  // A sensor of the run and whether it is under test.
  struct Role {
    TeloSensor* sensor;
    bool underTest;
    std::size_t rank;  // of its id among the run's
  };
  std::vector<Role> myByAddress;    // the run's sensors, in the order of a hit map's keys
  std::vector<TeloSensor*> myDuts;  // in the order of the settings' ids
};

// The file being written: the temporary file, its tree and the variables
// its branches are bound to.
class TeloTelescopeTrackWriter::Steps {
 public:
  Steps(const TeloTelescopeTrackWriterSettings& settings, const Run& run, bool implicitMT)
      : myRun(run),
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

  const Run& run() const { return myRun; }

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

  const Run& myRun;  // the writer's, which outlives the steps
  const std::string myDescription;
  teloFiles::TemporaryFile myTemporary;  // declared before the file, which lies in it
  Entry myEntry{};                       // declared before the file: outlives its tree
  std::unique_ptr<TFile> myFile;
  TTree* myTree = nullptr;  // owned by myFile
  unsigned long long myWritten = 0;
};

TeloTelescopeTrackWriter::TeloTelescopeTrackWriter(TeloTelescopeTrackWriterSettings settings)
    : mySettings(std::move(settings)) {
  myRun = std::make_unique<const Run>(mySettings);  // refuses the settings before any file
  const bool parallel = mySettings.threads != 1;
  if (parallel && !ROOT::IsImplicitMTEnabled()) {
    ROOT::EnableImplicitMT(mySettings.threads);
    myEnabledImplicitMT = true;
  }
  try {
    TDirectory::TContext callersDirectory;
    mySteps = std::make_unique<Steps>(mySettings, *myRun, parallel);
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
  TeloTelescopeTrack v;
  valuesOf(track, v);
  return v;
}

void TeloTelescopeTrackWriter::valuesOf(const TeloTrack& track, TeloTelescopeTrack& into) const {
  const std::string problem = myRun->compute(track, into);
  if (!problem.empty()) {
    into = TeloTelescopeTrack();
    throw TeloException(std::string(kWriteOperation) + ": the track (bx " +
                        toString(track.timeStamp()) + ") " + problem + ".");
  }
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
