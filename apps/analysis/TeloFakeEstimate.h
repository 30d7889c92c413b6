#ifndef TELO_APPS_FAKE_ESTIMATE_H
#define TELO_APPS_FAKE_ESTIMATE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TeloTrackFinder.h"

class TeloHitTable;
class TeloSensor;
class TeloTelescope;
class TeloTrack;

// The fake tracks of a run, estimated by mixing bunch crossings: the track
// search runs again on the hits with one telescope plane's hits taken from
// another crossing, far enough that no particle crosses both, so every
// track it finds is a combination of hits that no one particle made. A
// fake of the run itself is such a combination too: of noise hits, or of
// hits of different particles, which lie where they lie whatever the other
// planes saw. So the tracks found in the mixed crossings count the fakes
// that the run's hit densities make, without any truth.
//
// The estimate is a bound from above where particles are dense: in the run,
// a particle's own track takes its hits first, so that they make no fakes,
// and a pair of one particle's hits on the outer planes makes its true track
// instead of a fake with another hit in the road; in the mixed crossings
// both make fakes. Noise, which makes most fakes at a high noise rate, is
// estimated without that bias.
struct TeloFakeEstimate {
  // The first crossings of a run that are mixed: enough for a fraction to a
  // few tenths of a percent, at a bounded cost for a long run.
  static constexpr std::size_t kMaxCrossings = 50000;

  unsigned int mixedPlane = 0;    // id of the plane whose hits come from another crossing
  std::size_t crossings = 0;      // crossings mixed
  unsigned long long tracks = 0;  // tracks the run's search finds in them
  unsigned long long fakes = 0;   // tracks found in them once mixed
  bool estimated = false;         // false for a run of fewer than two crossings

  // fakes / tracks, at most 1; NaN without an estimate or without tracks.
  double fraction() const;
  // The summary line's value: "12.3 % (1134 of 9212 tracks in 8192 crossings
  // mixed with plane 2's hits of other crossings)", or "not estimated (...)".
  std::string text() const;
};

// Estimates the fakes of the track search of finderSettings on hits, with
// the telescope's sensors (matched by id to the description); tracksFound
// is the run's own count when the whole run is mixed (at most
// kMaxCrossings crossings), otherwise its first crossings are searched
// again. The mixed plane is an inner telescope plane (the second by z), or
// the last one of a telescope of two; the plane's hits are those of the
// crossing 2 w + 1 later in the table (cyclically), for a crossing window
// w, so that no search window holds a crossing twice. Throws as the
// track finder throws.
// With mixedTracks, every crossing of the run is mixed, and the tracks
// found in them are handed to it crossing by crossing, for a track file of
// fakes.
TeloFakeEstimate teloEstimateFakes(
    const TeloHitTable& hits, const TeloTelescope& telescope,
    const std::vector<TeloSensor*>& sensors, const TeloTrackFinderSettings& finderSettings,
    unsigned long long tracksFound,
    const std::function<void(std::vector<std::unique_ptr<TeloTrack>>&)>& mixedTracks = nullptr);

#endif
