#ifndef TELO_APPS_RUN_CHECKS_H
#define TELO_APPS_RUN_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TeloSensor.h"

class TeloEfficiencyResults;
class TeloHitTable;
class TeloTelescope;
class TeloTrack;
class TeloTrackFileEntries;
class TeloWarnings;

// Mean and spread of one plane's residuals in x and y, summed track by track.
struct TeloResidualSums {
  std::size_t n = 0;
  double sum[2] = {0.0, 0.0};
  double sumSq[2] = {0.0, 0.0};

  // Adds one residual (x, y; mm).
  void add(std::pair<double, double> residual);
  // Adds other's residuals.
  void merge(const TeloResidualSums& other);
  // Mean residual of axis (0 x, 1 y), mm; NaN without residuals.
  double mean(unsigned int axis) const;
  // Standard deviation of axis, mm; NaN without residuals.
  double spread(unsigned int axis) const;
};

// Residual sums of telescope planes, by sensor id.
using TeloPlaneResiduals = std::map<unsigned int, TeloResidualSums>;

// The unbiased residuals of the telescope planes (every sensor of the run
// but the sensor under test) by sensor id: of each plane's hit from the
// straight lines through the other telescope planes' hits, the sensor under
// test's hit left out. Tracks without a hit on every telescope plane are
// left out.
class TeloTelescopeResiduals {
 public:
  // The telescope planes: every one of sensors but underTest.
  TeloTelescopeResiduals(const std::vector<TeloSensor*>& sensors, const TeloSensor* underTest);

  // Adds the residuals of track (of these sensors), with the sensors'
  // geometry now.
  void add(const TeloTrack& track);
  // Adds the residuals of the first (at most) entries of a file whose
  // sensors are these, on one thread.
  void addEntries(TeloTrackFileEntries& entries, std::size_t count);
  // The residuals added, by sensor id.
  const TeloPlaneResiduals& planes() const;
  // Adds other's residuals, by sensor id.
  void merge(const TeloTelescopeResiduals& other);

 private:
  std::vector<TeloSensor*> myPlanes;
  TeloPlaneResiduals mySums;
};

// The expected spread (x, y; mm) of the unbiased residual of plane id among
// the telescope planes planeIds of the description: its hit resolution and
// that of the unweighted straight line through the other planes at its z,
// added in quadrature (multiple scattering left out); NaN when the other
// planes do not lie at two z positions.
TeloPoint teloExpectedUnbiasedSpread(const TeloTelescope& telescope,
                                     const std::vector<unsigned int>& planeIds, unsigned int id);

// Bunch crossings of a hits table (runs of consecutive hits with one bx) of
// at most maxHits hits that have a hit on every telescope plane of the
// description: those in which a telescope that sees its particles finds a
// track.
unsigned long long teloCrossingsThroughTelescope(const TeloHitTable& hits,
                                                 const TeloTelescope& telescope,
                                                 unsigned int maxHits);

// Thresholds of the warnings.
constexpr double kMinTracksPerCrossing = 0.5;
constexpr double kMaxSpreadRatio = 1.5;
constexpr double kMaxMeanOfRadius = 1.0 / 3.0;
// Residuals of fewer tracks, or fewer crossings through the telescope, than
// this say nothing.
constexpr std::size_t kMinResidualTracks = 100;
// Largest accidental rate, as a share of the efficiency, before the
// confirmations look like noise; a rate of fewer probes says nothing.
constexpr double kMaxAccidentalShare = 0.05;
constexpr std::uint64_t kMinAccidentalProbes = 100;

// The warnings of telo reconstruct: "few-tracks" when the tracks found are
// fewer than kMinTracksPerCrossing per crossing through the telescope (of
// kMinResidualTracks such crossings at least), "wide-residuals" when a
// telescope plane's unbiased residuals spread wider than kMaxSpreadRatio
// times their expected spread (once, for the widest plane and axis).
void teloWarnAboutTracks(TeloWarnings& warnings, unsigned long long tracks,
                         unsigned long long crossingsThrough, const TeloTelescope& telescope,
                         const TeloPlaneResiduals& residuals);
// The warning "dut-misaligned" of telo analyse (and of telo campaign, for
// each run, its text beginning with where): the mean residual of the
// sensor under test (x, y; mm) lies farther from 0 than kMaxMeanOfRadius
// times the match radius.
void teloWarnAboutDutResiduals(TeloWarnings& warnings, unsigned int sensorId,
                               std::pair<double, double> meanMm, double matchRadiusMm,
                               const std::string& where = "");
// The warning "geometry-contradicts-data" of telo analyse: a telescope
// plane's mean residual with the given description lies farther from 0
// than its expected spread and than with the track files' own geometry.
void teloWarnAboutDescription(TeloWarnings& warnings, const TeloTelescope& telescope,
                              const TeloPlaneResiduals& withFiles,
                              const TeloPlaneResiduals& withDescription);

// The warning "accidental-confirmations" of telo analyse: at some threshold
// (of kMinAccidentalProbes probes at least), the accidental rate of all
// pixels exceeds kMaxAccidentalShare of the efficiency (once, for the
// threshold of the largest share); nothing without accidental samples.
void teloWarnAboutAccidentals(TeloWarnings& warnings, const TeloEfficiencyResults& results,
                              double offsetMm);

#endif
