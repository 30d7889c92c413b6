#include "commands/TeloReconstructCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "TeloClusterFinder.h"
#include "TeloHitTable.h"
#include "TeloHitTableReader.h"
#include "TeloTelescope.h"
#include "TeloTelescopeTrackWriter.h"
#include "TeloTrackFileStreamWriter.h"
#include "analysis/TeloFakeEstimate.h"
#include "analysis/TeloHitPictures.h"
#include "analysis/TeloRunChecks.h"
#include "cli/TeloOptionChecks.h"
#include "commands/TeloCommandSteps.h"
#include "support/TeloOutputPaths.h"
#include "support/TeloOutputSet.h"
#include "support/TeloProgressBar.h"
#include "support/TeloRootQuiet.h"
#include "support/TeloWarnings.h"

namespace {

// Whether any bunch crossing of the table fires two touching pixels of one
// sensor (that the cluster finder joins): the first such crossing ends the
// search.
bool formsClustersOfSeveralPixels(const TeloHitTable& table, TeloClusterFinder& finder) {
  const std::vector<TeloHitRecord>& rows = table.hits();
  std::vector<std::tuple<unsigned int, int, int>> fired;  // sensor, column, row
  std::vector<TeloClusterPixel> pixels;
  std::vector<TeloCluster> clusters;
  for (std::size_t first = 0; first < rows.size();) {
    std::size_t end = first;
    while (end < rows.size() && rows[end].bx == rows[first].bx) ++end;
    fired.clear();
    for (std::size_t i = first; i < end; ++i)
      fired.emplace_back(rows[i].sensorId, rows[i].column, rows[i].row);
    std::sort(fired.begin(), fired.end());
    fired.erase(std::unique(fired.begin(), fired.end()), fired.end());
    for (std::size_t i = 0; i < fired.size();) {
      const unsigned int sensor = std::get<0>(fired[i]);
      pixels.clear();
      for (; i < fired.size() && std::get<0>(fired[i]) == sensor; ++i)
        pixels.push_back(TeloClusterPixel{std::get<1>(fired[i]), std::get<2>(fired[i]), 0.0});
      if (pixels.size() < 2) continue;
      finder.find(sensor, rows[first].bx, pixels, clusters);
      for (const TeloCluster& c : clusters)
        if (c.size() > 1) return true;
    }
    first = end;
  }
  return false;
}

// The slots of the track file's sensor arrays.
constexpr std::size_t kTrackFileSensors = 4;

// Whether the four-slot track file holds the tracks of this telescope: at
// most four untilted sensors of the built-in type, one of them under test.
bool fitsFourSlotFile(const TeloTelescope& telescope) {
  if (telescope.sensors().size() > kTrackFileSensors || telescope.underTestIds().size() != 1)
    return false;
  for (const TeloSensorDescription& d : telescope.sensors())
    if (!telescope.typeOf(d.id).isBuiltIn() || d.tiltDeg.first != 0.0 || d.tiltDeg.second != 0.0)
      return false;
  return true;
}

// The track file being written, of either layout.
class TrackOutput {
 public:
  virtual ~TrackOutput() = default;
  virtual void write(TeloTrack& track) = 0;
  virtual void commit() = 0;
};

class FourSlotOutput : public TrackOutput {
 public:
  explicit FourSlotOutput(const TeloTrackFileStreamWriterSettings& settings) : myWriter(settings) {}
  void write(TeloTrack& track) override { myWriter.write(track); }
  void commit() override { myWriter.commit(); }

 private:
  TeloTrackFileStreamWriter myWriter;
};

class TelescopeOutput : public TrackOutput {
 public:
  explicit TelescopeOutput(const TeloTelescopeTrackWriterSettings& settings) : myWriter(settings) {}
  void write(TeloTrack& track) override { myWriter.write(track); }
  void commit() override { myWriter.commit(); }

 private:
  TeloTelescopeTrackWriter myWriter;
};

const char* const kNotes =
    "Hits form bunch crossings: runs of consecutive hits with the same bx. In each\n"
    "crossing, every pair of hits on the two outermost telescope planes (all\n"
    "sensors of GEOM but the sensor under test) whose line is no steeper than\n"
    "--max-slope seeds candidates: each inner telescope plane adds its hits within\n"
    "--road of the line. A candidate's telescope hits are fitted with the track\n"
    "error of their sensors' resolutions in GEOM and kept when the chi-square\n"
    "probability in x and in y reaches --min-prob. Candidates are taken best\n"
    "first (smallest chi-square), each only with hits no track has taken. An\n"
    "unused hit of the sensor under test within --search-window of a track's\n"
    "prediction joins it as its fourth hit, nearest pairs of track and hit first\n"
    "(telo analyse then confirms it with its match radius, the window's default).\n"
    "With --crossing-window N, the hits of neighbouring crossings whose bx lies\n"
    "within N join the search; a track needs a hit of its own crossing and\n"
    "carries its bx.\n"
    "\n"
    "A crossing with more hits than --max-crossing-hits is skipped (its hits join\n"
    "no neighbour's search either): its combinations grow with the square of its\n"
    "hits. The skipped crossings are counted in the output.\n"
    "\n"
    "With --pictures DIR, DIR gets per sensor N hitmap_sensorN.png, the hits per\n"
    "pixel over the run with the description's masked pixels marked, and\n"
    "cluster_size_sensorN.png, the clusters of each crossing by pixels, columns\n"
    "and rows spanned, with their histograms in reconstruction.root.\n"
    "\n"
    "The fake tracks are estimated by mixing crossings: the search runs again with\n"
    "the hits of one inner telescope plane taken from another crossing (of the\n"
    "first 50000), where every track it finds is a fake; their number against the\n"
    "tracks found is printed. Where particles are dense it bounds the fakes from\n"
    "above: in the run, a particle's own track takes its hits first.\n"
    "\n"
    "Warnings (one line each on standard error; errors with --strict, which then\n"
    "writes nothing): few-tracks when fewer than 0.5 tracks are found per bunch\n"
    "crossing with a hit on every telescope plane, wide-residuals when a telescope\n"
    "plane's unbiased residuals spread more than 1.5 times what GEOM's resolutions\n"
    "give; both mean that GEOM does not fit the telescope (see telo align).\n";

std::vector<TeloSensor*> pointersOf(const std::vector<std::unique_ptr<TeloSensor>>& owned) {
  std::vector<TeloSensor*> pointers;
  for (const auto& s : owned) pointers.push_back(s.get());
  return pointers;
}

// Bunch crossings of a hits table: runs of consecutive hits with one bx.
std::size_t crossingsOf(const TeloHitTable& table) {
  std::size_t crossings = 0;
  const std::vector<TeloHitRecord>& hits = table.hits();
  for (std::size_t i = 0; i < hits.size(); ++i)
    if (i == 0 || hits[i].bx != hits[i - 1].bx) ++crossings;
  return crossings;
}

// What a first pass over the hits table finds before the tracks are
// searched: the crossings, whether some crossing forms a cluster of several
// pixels, and the charge sharing of every cluster of the run.
struct HitsScan {
  std::size_t crossings = 0;
  bool severalPixels = false;
  TeloEtaCounts eta;
};

// The first pass, piece by piece, with the finder's cluster finder (its
// masks); looks for clusters of several pixels and counts the charge
// sharing only when asked.
HitsScan scanHits(const std::string& hitsFile, const std::vector<TeloHitTableSensor>& ids,
                  std::size_t pieceHits, TeloClusterFinder& finder, bool lookForClusters,
                  bool countEta) {
  HitsScan scan;
  TeloHitTableReader reader(hitsFile, ids, 0, pieceHits);
  // The hits read, when the table says how many it holds.
  std::unique_ptr<TeloProgressBar> progress;
  if (reader.tableHits() > 0)
    progress = std::make_unique<TeloProgressBar>("reading hits", reader.tableHits());
  std::size_t read = 0;
  TeloHitTable piece;
  while (reader.next(piece)) {
    read += piece.size();
    if (progress) progress->update(read);
    scan.crossings += crossingsOf(piece);
    if (lookForClusters && !scan.severalPixels)
      scan.severalPixels = formsClustersOfSeveralPixels(piece, finder);
    if (countEta) scan.eta.add(finder.find(piece));
  }
  if (progress) progress->finish();
  return scan;
}

}  // namespace

TeloReconstructCommand::TeloReconstructCommand() = default;

std::string TeloReconstructCommand::name() const { return "reconstruct"; }

std::string TeloReconstructCommand::summary() const {
  return "find the tracks in a hits table and write them into a track file";
}

void TeloReconstructCommand::define(CLI::App& c) {
  c.description(
      "Finds the tracks in the hits table HITS (ROOT tree \"teloHits\", or CSV for a\n"
      "name ending in .csv) with the telescope described in GEOM and writes them\n"
      "into the track file TRACKS.");
  c.add_option("HITS", myHitsFile, "hits table to read")->required()->type_name("HITS");
  c.add_option("--geometry", myGeometryFile, "telescope description (TOML)")
      ->required()
      ->type_name("GEOM");
  c.add_option("--out", myTrackFile, "track file to write")->required()->type_name("TRACKS");
  myPictureOption =
      c.add_option(
           "--pictures", myPictureDir,
           "directory for the hit maps and cluster sizes of every sensor, made when missing "
           "(default: none drawn)")
          ->type_name("DIR");
  c.add_option("--fakes", myFakesFile,
               "track file for the tracks found in the mixed crossings, all fakes, for telo "
               "analyse --fakes (every crossing is then mixed)")
      ->type_name("FILE");
  c.add_option("--road", mySettings.roadMm,
               "largest distance of an inner telescope hit from the seed line (mm)")
      ->check(teloOptionChecks::number(1e-6, 100.0))
      ->type_name("MM")
      ->capture_default_str();
  c.add_option("--max-slope", mySettings.maxSlopeMrad,
               "largest slope of the seed line in x and in y (mrad)")
      ->check(teloOptionChecks::number(1e-6, 1000.0))
      ->type_name("MRAD")
      ->capture_default_str();
  c.add_option("--min-prob", mySettings.minChiSqProb,
               "smallest chi-square probability of the telescope fit, in x and in y")
      ->check(teloOptionChecks::number(0.0, 0.999))
      ->type_name("P")
      ->capture_default_str();
  c.add_option("--search-window", mySettings.searchWindowMm,
               "largest distance of the sensor under test's hit from the prediction (mm)")
      ->check(teloOptionChecks::number(1e-6, 100.0))
      ->type_name("MM")
      ->capture_default_str();
  c.add_option("--crossing-window", mySettings.crossingWindow,
               "neighbouring bunch crossings on each side whose hits join the search")
      ->check(teloOptionChecks::wholeNumber(0, 100u))
      ->type_name("N")
      ->capture_default_str();
  c.add_option("--max-crossing-hits", mySettings.maxCrossingHits,
               "largest number of hits of one bunch crossing that is searched")
      ->check(CLI::Range(1u, 100000000u))
      ->type_name("N")
      ->capture_default_str();
  c.add_option("--piece-hits", myPieceHits,
               "hits of the table held at once: it is read in pieces of whole bunch crossings of "
               "at least this many hits")
      ->check(teloOptionChecks::wholeNumber(1, 1000000000u))
      ->type_name("N")
      ->capture_default_str();
  c.add_option("--threads", myThreads,
               "threads that compress the track file (0: every core; 1: no multi-threading)")
      ->check(teloOptionChecks::wholeNumber(0, 1024u))
      ->capture_default_str();
  c.add_option("--neighbours", myNeighbours,
               "pixels of one cluster touch by a side (4) or by a side or a corner (8)")
      ->check(CLI::IsMember({4u, 8u}))
      ->type_name("N")
      ->capture_default_str();
  c.add_flag("--eta", mySettings.clustering.etaCorrection,
             "positions of two-pixel clusters with charge from the run's own charge sharing "
             "(eta correction) instead of their centroid");
  c.add_flag("--strict", myStrict, TeloWarnings::strictHelp());
  c.footer(kNotes);
}

void TeloReconstructCommand::requireDistinctOutput() const {
  std::vector<teloOutputPaths::Named> outputs{{"track file", myTrackFile}};
  if (!myFakesFile.empty()) outputs.push_back({"track file of fakes", myFakesFile});
  teloOutputPaths::require({{"hits table", myHitsFile}, {"telescope description", myGeometryFile}},
                           outputs);
}

int TeloReconstructCommand::run(std::ostream& out) {
  requireDistinctOutput();
  mySettings.clustering.adjacency = myNeighbours == 4 ? TeloPixelAdjacency::kFourNeighbours
                                                      : TeloPixelAdjacency::kEightNeighbours;
  // The track file is written as a set of one, as simulate writes its own:
  // into a staging folder made before the work (a missing folder is
  // refused, not made), moved into place once whole.
  TeloOutputSet set;
  set.planFile(myTrackFile, "track file");
  if (!myFakesFile.empty()) set.planFile(myFakesFile, "track file of fakes");
  set.staged(myTrackFile);
  const TeloTelescope telescope = TeloTelescope::readFile(myGeometryFile);
  // A telescope that the four-slot file cannot hold (more sensors, two
  // under test, sensors of other types or tilted) gets the telescope layout.
  const bool fourSlots = fitsFourSlotFile(telescope);
  if (!fourSlots && !myFakesFile.empty())
    throw std::invalid_argument("--fakes writes a track file of four sensors, and " +
                                myGeometryFile + " describes a telescope that it cannot hold");
  const std::vector<std::unique_ptr<TeloSensor>> sensors = telescope.makeSensors();
  // The hits are read piece by piece; the eta correction is measured over
  // the whole run in a first pass and given to the finder's cluster finder,
  // instead of from each piece by the finder itself.
  TeloTrackFinderSettings finding = mySettings;
  finding.clustering.etaCorrection = false;
  TeloTrackFinder finder(pointersOf(sensors), telescope, finding);
  std::vector<unsigned int> ids;
  for (const auto& s : sensors) ids.push_back(s->id());
  const std::vector<TeloHitTableSensor> tableSensors =
      teloCommandSteps::hitTableSensorsOf(telescope);
  TeloOutputSet pictureSet;
  const bool withPictures = myPictureOption && myPictureOption->count() > 0;
  if (withPictures) {
    pictureSet.planFolder(myPictureDir, TeloHitPictures::outputNames(ids), "reconstruction picture",
                          TeloHitPictures::picturePatterns());
    std::vector<teloOutputPaths::Named> outputs = pictureSet.outputs();
    outputs.push_back({"track file", myTrackFile});
    teloOutputPaths::requireDistinct(
        {{"hits table", myHitsFile}, {"telescope description", myGeometryFile}}, outputs);
    if (!myPictureDir.empty() && teloOutputPaths::sameFile(myPictureDir, myTrackFile))
      throw std::invalid_argument("the track file " + myTrackFile + " and the picture directory " +
                                  myPictureDir + " are one path; nothing was written");
    pictureSet.open();
  }
  const bool eta = mySettings.clustering.etaCorrection;
  const HitsScan scan = scanHits(myHitsFile, tableSensors, myPieceHits, finder.clusterFinder(),
                                 mySettings.crossingWindow == 0, eta);
  if (eta) {
    TeloClusterFinder measured(mySettings.clustering);
    measured.mask(telescope);
    measured.measureEta(scan.eta);
    finder.clusterFinder() = measured;
  }
  // Read before the writer's threads start: the reading forks a child. The
  // pieces may end at any crossing: the finder holds the crossings of the
  // window over from one piece to the next.
  TeloHitTableReader reader(myHitsFile, tableSensors, 0, myPieceHits);

  // The tracks go into the track file as they are found; it takes the
  // path's place only once complete. A run whose hits form clusters of
  // several pixels gets the cluster branches; one of single pixels gets the
  // file it always got.
  TeloTrackFileStreamWriterSettings writing;
  writing.path = set.staged(myTrackFile);
  writing.sensors = pointersOf(sensors);
  writing.threads = myThreads;
  // The file keeps the description it was reconstructed with, masks included.
  writing.description = telescope.text();
  writing.clusterBranches = mySettings.crossingWindow > 0 || scan.severalPixels;
  // The telescope planes' residuals, from lines through the planes alone.
  const TeloSensor* underTest = nullptr;
  std::vector<TeloSensor*> planesAndFirst;
  for (const auto& sensor : sensors) {
    const bool first = sensor->id() == telescope.sensorUnderTest().id;
    if (first) underTest = sensor.get();
    if (first || telescope.sensor(sensor->id()).role == TeloSensorRole::kTelescope)
      planesAndFirst.push_back(sensor.get());
  }
  TeloTelescopeResiduals residuals(planesAndFirst, underTest);
  std::unique_ptr<TeloHitPictures> pictures;
  if (withPictures) pictures = std::make_unique<TeloHitPictures>(telescope, mySettings.clustering);
  std::unique_ptr<TrackOutput> trackFile;
  TeloTrackFinderSummary s;
  unsigned long long crossingsThrough = 0;
  // The hits on which the fake tracks are estimated: the run's first
  // crossings (all of them for a track file of fakes, which mixes every one).
  TeloHitTable mixedHits(reader.hasThreshold(), reader.hasParticle(), reader.hasCharge());
  std::size_t mixedCrossings = 0;
  {
    TeloRootQuiet quiet;
    if (fourSlots) {
      trackFile = std::make_unique<FourSlotOutput>(writing);
    } else {
      TeloTelescopeTrackWriterSettings telescopeWriting;
      telescopeWriting.path = writing.path;
      telescopeWriting.sensors = writing.sensors;
      telescopeWriting.underTestIds = telescope.underTestIds();
      telescopeWriting.description = writing.description;
      telescopeWriting.threads = myThreads;
      trackFile = std::make_unique<TelescopeOutput>(telescopeWriting);
    }
    TeloProgressBar progress("reconstructing", scan.crossings);
    const auto write = [&trackFile, &residuals](std::vector<std::unique_ptr<TeloTrack>>& found) {
      for (const auto& t : found) {
        residuals.add(*t);
        trackFile->write(*t);
      }
    };
    const auto show = [&progress, &finder](std::size_t done, std::size_t) {
      progress.update(done, finder.summary().tracks);
    };
    TeloHitTable piece;
    while (reader.next(piece)) {
      finder.findPiece(piece, write, show);
      crossingsThrough +=
          teloCrossingsThroughTelescope(piece, telescope, mySettings.maxCrossingHits);
      if (pictures) pictures->fill(piece);
      if (!myFakesFile.empty() || mixedCrossings < TeloFakeEstimate::kMaxCrossings) {
        for (const TeloHitRecord& hit : piece.hits())
          mixedHits.add(hit, telescope.typeOf(hit.sensorId));
        mixedCrossings += crossingsOf(piece);
      }
    }
    finder.finishPieces(write, show);
    s = finder.summary();
    progress.finish();
  }
  const std::string skipped =
      s.skippedCrossings == 0
          ? std::string()
          : std::to_string(s.skippedCrossings) + " skipped with more than " +
                std::to_string(mySettings.maxCrossingHits) + " hits (" +
                std::to_string(s.skippedHits) + " hits; see --max-crossing-hits)";
  if (s.tracks == 0)
    throw std::runtime_error("no tracks found in " + myHitsFile + " (" +
                             std::to_string(s.crossings) + " bunch crossings, " +
                             (skipped.empty() ? "" : skipped + ", ") + std::to_string(s.hits) +
                             " hits); no track file written");
  TeloWarnings warnings("telo " + name(), myStrict);
  teloWarnAboutTracks(warnings, s.tracks, crossingsThrough, telescope, residuals.planes());

  std::vector<std::string> written{myTrackFile};
  if (withPictures) {
    TeloRootQuiet quiet;
    for (const std::string& path : pictures->write(pictureSet.stagingFolder(myPictureDir)))
      written.push_back(pictureSet.finalPath(path));
  }
  {
    TeloRootQuiet quiet;
    trackFile->commit();
  }
  // The fakes of crossings mixed, written when asked for as they are found,
  // once the track file is complete (ROOT writes one file at a time).
  std::unique_ptr<TeloTrackFileStreamWriter> fakesFile;
  std::function<void(std::vector<std::unique_ptr<TeloTrack>>&)> writeFakes;
  if (!myFakesFile.empty()) {
    TeloTrackFileStreamWriterSettings fakesWriting = writing;
    fakesWriting.path = set.staged(myFakesFile);
    TeloRootQuiet quiet;
    fakesFile = std::make_unique<TeloTrackFileStreamWriter>(fakesWriting);
    writeFakes = [&fakesFile](std::vector<std::unique_ptr<TeloTrack>>& found) {
      for (const auto& t : found) fakesFile->write(*t);
    };
  }
  const TeloFakeEstimate fakes = teloEstimateFakes(mixedHits, telescope, pointersOf(sensors),
                                                   mySettings, s.tracks, writeFakes);
  if (fakesFile) {
    TeloRootQuiet quiet;
    fakesFile->commit();
    written.push_back(myFakesFile);
  }
  set.commit();
  if (withPictures) pictureSet.commit();
  out << "Bunch crossings:\t" << s.crossings << "\n";
  if (!skipped.empty()) out << "Crossings skipped:\t" << skipped << "\n";
  out << "Hits:\t" << s.hits << "\n"
      << "Candidates:\t" << s.candidates << "\n"
      << "Tracks:\t" << s.tracks << " (with a hit of sensor " << telescope.sensorUnderTest().id
      << ": " << s.fourHitTracks;
  for (std::size_t k = 1; k < telescope.underTestIds().size(); ++k)
    out << ", of sensor " << telescope.underTestIds()[k] << ": "
        << (k < s.underTestHitTracks.size() ? s.underTestHitTracks[k] : 0);
  out << ")\n"
      << "Hits left over:\t" << s.leftOverHits << "\n"
      << "Fake tracks (estimated):\t" << fakes.text() << "\n";
  teloCommandSteps::listFiles(out, written);
  warnings.print();
  return 0;
}
