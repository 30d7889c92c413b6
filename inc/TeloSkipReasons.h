#ifndef TELO_SKIP_REASONS_H
#define TELO_SKIP_REASONS_H

// Plain C++17 without the library's other headers: the campaign's kernel
// header includes it, also in ROOT's interpreter on the workers of a
// cluster.

#include <cstddef>

// Why a track is not counted (kCounted when it is).
enum class TeloSkipReason {
  kCounted,
  kTelescopeIncomplete,  // a telescope sensor has no hit: no line
  kChiSquare,            // telescope line below the smallest chi-square probability
  kSlope,                // telescope line steeper than the largest slope
  kDeadArea,             // predicted on no pixel of the sensor under test
  kNearEdge,             // predicted within the edge pixels of a region or the central band
  kMasked                // predicted on or next to a masked pixel of the sensor under test
};

// The reasons a track is not counted as the outputs name them: one row per
// reason, in the order of TeloSkipReason. A new reason is an enumerator
// above, its row here and the measurement's code that decides it; the
// counts by reason, the reports, the summaries and the campaign's outcome
// codes follow from the table.
struct TeloSkipReasons {
  struct Names {
    TeloSkipReason reason;
    const char* key;          // in telo analyse's summary.json, under "notCounted"
    const char* campaignKey;  // in a campaign's summary.json, under each run's "tracks"
    const char* text;         // in telo analyse's report: "not counted, TEXT"
  };

  static constexpr Names kReasons[] = {
      {TeloSkipReason::kTelescopeIncomplete, "telescopeIncomplete", "telescope_incomplete",
       "without a hit on every other sensor"},
      {TeloSkipReason::kChiSquare, "chiSquare", "chi_square",
       "below the smallest chi-square probability"},
      {TeloSkipReason::kSlope, "slope", "slope", "steeper than the largest slope"},
      {TeloSkipReason::kDeadArea, "deadArea", "dead_area", "predicted in the dead area"},
      {TeloSkipReason::kNearEdge, "nearEdge", "near_edge", "predicted within the edge pixels"},
      {TeloSkipReason::kMasked, "masked", "masked", "predicted on or next to a masked pixel"},
  };
  // The values of TeloSkipReason, kCounted included: 0 to kValues - 1.
  static constexpr std::size_t kValues = 1 + sizeof kReasons / sizeof kReasons[0];

  // Whether row i holds the reason of value i + 1, for every row.
  static constexpr bool isInOrder() {
    for (std::size_t i = 0; i + 1 < kValues; ++i)
      if (static_cast<std::size_t>(kReasons[i].reason) != i + 1) return false;
    return true;
  }
};

static_assert(TeloSkipReasons::isInOrder(),
              "TeloSkipReasons::kReasons holds every reason but kCounted once, in their order");

#endif
