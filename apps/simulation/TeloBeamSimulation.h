#ifndef TELO_APPS_BEAM_SIMULATION_H
#define TELO_APPS_BEAM_SIMULATION_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <TRandom3.h>

#include "TeloClusterFinder.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTrack.h"
#include "simulation/TeloSensorResponse.h"
#include "simulation/TeloSimulationSettings.h"
#include "simulation/TeloSimulationTruth.h"

// A Monte-Carlo beam test of a four-sensor telescope, as a track file holds
// one (the hits simulation takes any telescope). Straight tracks leave
// a Gaussian beam spot with a small Gaussian divergence; each sensor, in its
// true (misaligned: shifted and turned) position, records the cluster of
// pixels that the sensor response (TeloSensorResponse) makes fire around the
// crossing point (smeared by a Gaussian when smearingUm is set), or with
// singlePixel the one pixel that contains it, unless the point is dead or
// the sensor fails to fire (the telescope planes also when no pixel passes
// its threshold). A cluster (formed as the track finder forms them) gives
// the track its seed pixel and, for several pixels, its position as the
// measured point. The sensor under
// test fires with the efficiency of its pixel variant at the threshold of
// the track's bunch-crossing block, and then at least the pixel of the
// most charge fires. Every track that the three other sensors
// recorded becomes a TeloTrack on the nominal geometry (the same ids, z,
// angles and nominal shifts), with the sensor under test as its fourth
// sensor and its threshold, and with the track error of its sensors'
// resolutions (TeloTelescope::trackError) and the smearing added in
// quadrature. The beam's divergence adds nothing to it: the tracks stay
// straight, and no scattering is simulated.
class TeloBeamSimulation {
 public:
  // The nominal telescope of the settings (what the track file holds).
  static TeloTelescope nominalTelescope(const TeloSimulationSettings& settings);
  // The true geometry against it, one entry per sensor.
  static std::vector<TeloSensorMisalignment> misalignmentsOf(
      const TeloSimulationSettings& settings);
  // Takes the geometry of the settings from a description (3 to 10
  // telescope planes, one or two sensors under test, any types and tilts)
  // and its misalignments (sensors without one sit where described); throws
  // std::invalid_argument for another number of telescope planes and
  // TeloException for a misalignment of no described sensor.
  static void takeGeometry(TeloSimulationSettings& settings, const TeloTelescope& nominal,
                           const std::vector<TeloSensorMisalignment>& misalignments);
  // Why a track file cannot hold the telescope of the settings, or an empty
  // text when it can: four untilted sensors of the built-in type, one under
  // test (their true geometry may be tilted and moved in z).
  static std::string trackFileProblem(const TeloSimulationSettings& settings);
  // The problem with the way to the tracks of such a telescope (telo
  // reconstruct from telo simulate --hits), or an empty text.
  static std::string trackFileRefusal(const TeloSimulationSettings& settings);
  // The types of a telescope's sensors, in description order.
  static std::vector<const TeloSensorType*> typesOf(const TeloTelescope& telescope);
  // Where the line x = x0 + slopeX (z - zStart), y = y0 + slopeY (z - zStart)
  // crosses sensor (described at nominalZ), global (X, Y) in mm: on its
  // plane when tilted or moved in z.
  static TeloPoint pointOn(const TeloSensor& sensor, double nominalZ, double zStart, double x0,
                           double y0, double slopeX, double slopeY);

  // Throws std::invalid_argument for settings that describe no telescope
  // or one that a track file cannot hold (trackFileRefusal).
  explicit TeloBeamSimulation(const TeloSimulationSettings& settings);
  virtual ~TeloBeamSimulation();

  TeloBeamSimulation(const TeloBeamSimulation&) = delete;
  TeloBeamSimulation& operator=(const TeloBeamSimulation&) = delete;

  // Tracks that runInto keeps at a time before writing and freeing them.
  static constexpr std::size_t kChunkTracks = 10000;

  // Simulates beam particles until the requested number of tracks is
  // made and keeps them all; throws std::runtime_error when the beam cannot
  // deliver them.
  void run();
  // Simulates as run does, the same tracks from the same seed, but hands
  // them to perChunk in their order, at most chunkTracks at a time, and
  // frees each chunk after it; throws as run and what perChunk throws.
  void run(const std::function<void(const std::vector<TeloTrack*>&)>& perChunk,
           std::size_t chunkTracks = kChunkTracks);
  // Simulates as run does and writes the tracks into trackFile (with the
  // cluster branches unless singlePixel) as they are made, and the crossing
  // points into pointsFile unless it is empty (as savePoints writes them),
  // keeping neither: memory does not grow with the number of tracks.
  // Prints "Writing tracks: N" on stdout once all are written, before the
  // file is completed.
  // Throws as run, TeloException as the track file's writer and
  // std::runtime_error when the points cannot be written; leaves neither
  // file behind then.
  void runInto(const std::string& trackFile, const std::string& pointsFile);
  // Writes the tracks kept by run into the track file through the export
  // pass.
  void exportTo(const std::string& trackFile);
  const TeloSimulationTruth& truth() const;
  // Throws std::invalid_argument for settings that describe no telescope,
  // and TeloException for a description that breaks TeloTelescope's rules.
  static void validate(const TeloSimulationSettings& settings);

 private:
  // error with the smearing added in quadrature.
  TeloPoint withSmearing(const TeloPoint& error) const;
  void buildSensors();
  // Simulates one beam particle; true when it gave a track.
  bool simulateParticle();
  // The beam particle's line: bunch crossing, start point (mm) and slopes.
  struct Line {
    unsigned int bx;
    double x0, y0, slopeX, slopeY;
  };
  Line drawLine();
  // The line's point (mm) on true sensor i, smeared when asked.
  TeloPoint pointOn(const Line& line, std::size_t i);
  // Simulates one beam particle through the sensor response.
  bool simulateResponseParticle();
  // The cluster that true sensor i records of the particle line crossing it
  // at the global point p, or false when no pixel fires; forced makes the
  // pixel of the most charge fire.
  bool clusterOf(std::size_t i, const Line& line, const TeloPoint& p, bool forced,
                 TeloCluster& cluster);
  // Throws std::invalid_argument with trackFileRefusal's text.
  static void requireTrackFile(const TeloSimulationSettings& settings);
  // Pixel recorded by true sensor i for the global point p, or false.
  bool crossing(std::size_t i, const TeloPoint& p, TeloPixelHit& pixel) const;

  TeloSimulationSettings mySettings;
  TeloTelescope myNominal;
  TeloPoint myErrorWithFourthHit;     // track errors of tracks with and without
  TeloPoint myErrorWithoutFourthHit;  // a hit on the sensor under test, mm
  TeloSimulationTruth myTruth;
  TRandom3 myRandom;
  std::vector<std::unique_ptr<TeloSensor>> myTrueSensors;
  std::vector<std::unique_ptr<TeloSensor>> myRecordedSensors;
  std::vector<std::unique_ptr<TeloTrack>> myTracks;  // kept by run(), or the chunk
  unsigned long myTracksMade = 0;                    // in the run so far
  std::size_t myDut;                                 // settings index of the sensor under test
  std::unique_ptr<TeloSensorResponse> myResponse;    // null with singlePixel
  TeloClusterFinder myClusterFinder;
  std::vector<TeloSensorResponse::Deposit> myDeposits;
  std::vector<TeloClusterPixel> myPixels;
  std::vector<TeloCluster> myClusters;
};

#endif
