/*
 * Compares a run's tracks, residuals and accidental rates with what the telescope's description
 * and fixed limits allow, and warns where they disagree. Each track is rebuilt from its telescope
 * hits alone, and its unbiased residuals go into running sums per plane, which can be merged and
 * later give a mean and a spread. The warning functions read these sums and issue at most one
 * warning of a kind per call. Means and spreads without data are NaN, and the residual comparisons
 * are written so that NaN raises no warning.
 */
#include "analysis/TeloRunChecks.h"

#include <cmath>
#include <iomanip>
#include <limits>
#include <set>
#include <sstream>

#include "TeloEfficiencyResults.h"
#include "TeloException.h"
#include "TeloHitTable.h"
#include "TeloTelescope.h"
#include "TeloTrack.h"
#include "TeloTrackFileEntries.h"
#include "support/TeloWarnings.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kAxes[2] = {"x", "y"};

// A number in micrometres for a message, from mm.
std::string micrometres(double mm) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(0) << mm * 1000 << " um";
  return s.str();
}

std::string fixed(double value, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << value;
  return s.str();
}

std::vector<unsigned int> telescopeIds(const TeloTelescope& telescope) {
  std::vector<unsigned int> ids;
  for (const TeloSensorDescription& d : telescope.sensors())
    if (d.role == TeloSensorRole::kTelescope) ids.push_back(d.id);
  return ids;
}

}  // namespace

// Keeps only the count, the sums and the sums of squares, so merging is plain addition and no
// residual is stored. Residuals of 1 and 3 give n = 2, sum 4 and sumSq 10, hence a mean of 2 and a
// spread of sqrt(5 - 4) = 1.
void TeloResidualSums::add(std::pair<double, double> residual) {
  ++n;
  sum[0] += residual.first;
  sum[1] += residual.second;
  sumSq[0] += residual.first * residual.first;
  sumSq[1] += residual.second * residual.second;
}

void TeloResidualSums::merge(const TeloResidualSums& other) {
  n += other.n;
  for (unsigned int k = 0; k < 2; ++k) {
    sum[k] += other.sum[k];
    sumSq[k] += other.sumSq[k];
  }
}

double TeloResidualSums::mean(unsigned int axis) const {
  return n == 0 ? kNaN : sum[axis] / static_cast<double>(n);
}

double TeloResidualSums::spread(unsigned int axis) const {
  if (n == 0) return kNaN;
  const double m = mean(axis);
  // Rounding can make the difference slightly negative when all residuals are nearly equal; the
  // limit at zero keeps the square root from turning that into NaN.
  return std::sqrt(std::max(0.0, sumSq[axis] / static_cast<double>(n) - m * m));
}

// Keeps the pointers without owning them, so the sensors must outlive this object. With a null
// underTest no sensor is left out.
TeloTelescopeResiduals::TeloTelescopeResiduals(const std::vector<TeloSensor*>& sensors,
                                               const TeloSensor* underTest) {
  for (TeloSensor* s : sensors)
    if (s != underTest) myPlanes.push_back(s);
}

// Counts a track only if it has a hit on every kept plane. The sensor under test is not part of
// the rebuilt track, so its hit cannot pull the line whose residuals are summed.
void TeloTelescopeResiduals::add(const TeloTrack& track) {
  TeloHitMap hits;
  const TeloHitMap& all = track.getHits();
  for (TeloSensor* s : myPlanes) {
    const auto hit = all.find(s);
    if (hit == all.end()) return;
    hits.insert(*hit);
  }
  TeloTrack telescopeTrack(track.timeStamp(), hits, nullptr, 0);
  // The rebuilt track starts from the hits alone; the local positions stored with the original are
  // carried over for the kept planes before any residual is taken.
  for (const auto& local : track.localPositions())
    if (hits.count(local.first)) telescopeTrack.setLocalPosition(local.first, local.second);
  try {
    // A throw ends the loop while planes handled before it keep their residual, so n can differ
    // between planes and is tested plane by plane later.
    for (TeloSensor* s : myPlanes) mySums[s->id()].add(telescopeTrack.unbiasedResidual(s));
  } catch (const TeloException&) {
    // planes at one z: no residual to show
  }
}

void TeloTelescopeResiduals::addEntries(TeloTrackFileEntries& entries, std::size_t count) {
  entries.read(0, count, 1, [this, &entries](unsigned int, std::size_t, const TeloStoredTrack& v) {
    add(*entries.track(v));
  });
}

const TeloPlaneResiduals& TeloTelescopeResiduals::planes() const { return mySums; }

void TeloTelescopeResiduals::merge(const TeloTelescopeResiduals& other) {
  // The index operator creates empty sums for a plane not met here before, so planes known only to
  // the other object are taken over whole.
  for (const auto& plane : other.mySums) mySums[plane.first].merge(plane.second);
}

// The spread expected for the distance between a plane's hit and the straight line fitted through
// the other planes: the plane's own variance plus those of the other hits, each times its squared
// weight in the line at z. For equal resolutions s at z = 0, 100 and 200, the middle plane has the
// weights 0.5 and 0.5 and a spread of 1.22 s, while the last has -1 and 2 and a spread of 2.45 s.
TeloPoint teloExpectedUnbiasedSpread(const TeloTelescope& telescope,
                                     const std::vector<unsigned int>& planeIds, unsigned int id) {
  std::vector<unsigned int> others;
  for (unsigned int other : planeIds)
    if (other != id) others.push_back(other);
  const double z = telescope.sensor(id).z;
  double meanZ = 0.0;
  for (unsigned int other : others) meanZ += telescope.sensor(other).z;
  meanZ /= static_cast<double>(others.size());
  double spreadZ = 0.0;
  for (unsigned int other : others) spreadZ += std::pow(telescope.sensor(other).z - meanZ, 2);
  // Fewer than two other planes, or others all at one z, determine no line. With no others meanZ
  // is already NaN here, which this return keeps from going further.
  if (others.size() < 2 || !(spreadZ > 0.0)) return {kNaN, kNaN};
  // The track error of a single plane serves as the resolution of its hit.
  const TeloPoint own = telescope.trackError({id});
  double variance[2] = {own.first * own.first, own.second * own.second};
  for (unsigned int other : others) {
    // The line's weight of this plane's hit at z.
    const double weight = 1.0 / static_cast<double>(others.size()) +
                          (z - meanZ) * (telescope.sensor(other).z - meanZ) / spreadZ;
    const TeloPoint sigma = telescope.trackError({other});
    variance[0] += std::pow(weight * sigma.first, 2);
    variance[1] += std::pow(weight * sigma.second, 2);
  }
  return {std::sqrt(variance[0]), std::sqrt(variance[1])};
}

// Counts the crossings with at most maxHits hits in all and at least one on each telescope plane.
// Hits on other sensors count towards maxHits but are not required. Records of a crossing must be
// neighbours in the table.
unsigned long long teloCrossingsThroughTelescope(const TeloHitTable& table,
                                                 const TeloTelescope& telescope,
                                                 unsigned int maxHits) {
  const std::vector<unsigned int> planes = telescopeIds(telescope);
  const std::vector<TeloHitRecord>& hits = table.hits();
  unsigned long long through = 0;
  std::set<unsigned int> seen;
  std::size_t begin = 0;
  // Runs one step past the last record, so that the same branch closes the last crossing; for an
  // empty table that step finds i equal to begin and counts nothing.
  for (std::size_t i = 0; i <= hits.size(); ++i) {
    if (i == hits.size() || (i > begin && hits[i].bx != hits[begin].bx)) {
      bool all = i > begin && i - begin <= maxHits;
      for (unsigned int plane : planes) all = all && seen.count(plane) > 0;
      if (all) ++through;
      seen.clear();
      begin = i;
    }
    // Comes after the branch above, because a record that closes one crossing is the first of the
    // next and must survive the clear.
    if (i < hits.size()) seen.insert(hits[i].sensorId);
  }
  return through;
}

void teloWarnAboutTracks(TeloWarnings& warnings, unsigned long long tracks,
                         unsigned long long crossingsThrough, const TeloTelescope& telescope,
                         const TeloPlaneResiduals& residuals) {
  const double perCrossing =
      crossingsThrough == 0 ? 0.0 : static_cast<double>(tracks) / crossingsThrough;
  if (crossingsThrough >= kMinResidualTracks && perCrossing < kMinTracksPerCrossing)
    warnings.warn(
        "few-tracks",
        "only " + std::to_string(tracks) + " tracks in " + std::to_string(crossingsThrough) +
            " bunch crossings with a hit on every telescope plane (" + fixed(perCrossing, 3) +
            " per crossing, below " + fixed(kMinTracksPerCrossing, 1) +
            "): the description does not seem to fit the telescope; align it with "
            "'telo align'");
  // One warning, for the plane and axis whose residuals are widest against
  // their expectation.
  const std::vector<unsigned int> planes = telescopeIds(telescope);
  // The widest ratio so far, over all planes and both axes; each wider one replaces the text, so
  // ratios of 4, 6 and 5, all above the limit, report the 6.
  double widest = 0.0;
  std::string text;
  for (const auto& plane : residuals) {
    if (plane.second.n < kMinResidualTracks) continue;
    const TeloPoint expected = teloExpectedUnbiasedSpread(telescope, planes, plane.first);
    const double expectedOf[2] = {expected.first, expected.second};
    for (unsigned int k = 0; k < 2; ++k) {
      const double spread = plane.second.spread(k);
      const double ratio = spread / expectedOf[k];
      // Negated so that a NaN ratio, from a plane without an expected spread, is skipped as well.
      if (!(ratio > kMaxSpreadRatio && ratio > widest)) continue;
      widest = ratio;
      text = "the unbiased residuals of telescope plane " + std::to_string(plane.first) + " in " +
             kAxes[k] + " spread " + micrometres(spread) + " (RMS), " + fixed(ratio, 1) +
             " times the " + micrometres(expectedOf[k]) +
             " that the description's resolutions give (above " + fixed(kMaxSpreadRatio, 1) +
             "): the tracks found are likely fakes of a misaligned telescope; align it with "
             "'telo align'";
    }
  }
  if (!text.empty()) warnings.warn("wide-residuals", text);
}

// Warns for the first axis whose mean lies too far from zero on either side, and then leaves the
// other axis unreported. The text of where is put directly in front of the message, so it must
// bring its own separator.
void teloWarnAboutDutResiduals(TeloWarnings& warnings, unsigned int sensorId,
                               std::pair<double, double> meanMm, double matchRadiusMm,
                               const std::string& where) {
  const double mean[2] = {meanMm.first, meanMm.second};
  for (unsigned int k = 0; k < 2; ++k) {
    if (!(std::abs(mean[k]) > kMaxMeanOfRadius * matchRadiusMm)) continue;
    warnings.warn("dut-misaligned",
                  where + "the residuals of the sensor under test " + std::to_string(sensorId) +
                      " in " + kAxes[k] + " have the mean " + micrometres(mean[k]) +
                      ", more than a third of the match radius (" + micrometres(matchRadiusMm) +
                      "): its efficiency is too low; align it with 'telo align'");
    return;
  }
}

void teloWarnAboutDescription(TeloWarnings& warnings, const TeloTelescope& telescope,
                              const TeloPlaneResiduals& withFiles,
                              const TeloPlaneResiduals& withDescription) {
  // The expected spread is worked out from the planes that have residuals here, since these are
  // the planes the lines were fitted through.
  std::vector<unsigned int> planes;
  for (const auto& plane : withDescription) planes.push_back(plane.first);
  for (const auto& plane : withDescription) {
    const auto before = withFiles.find(plane.first);
    if (plane.second.n < kMinResidualTracks || before == withFiles.end()) continue;
    const TeloPoint expected = teloExpectedUnbiasedSpread(telescope, planes, plane.first);
    const double expectedOf[2] = {expected.first, expected.second};
    for (unsigned int k = 0; k < 2; ++k) {
      const double with = plane.second.mean(k);
      const double without = before->second.mean(k);
      // Both conditions must hold: the mean exceeds the expected spread, and it is farther from
      // zero than with the files' geometry. With 10 um expected, a mean of 40 um warns against 5
      // um before, but not against 60 um.
      if (!(std::abs(with) > expectedOf[k] && std::abs(with) > std::abs(without))) continue;
      warnings.warn("geometry-contradicts-data",
                    "with the description given, the unbiased residuals of telescope plane " +
                        std::to_string(plane.first) + " in " + kAxes[k] + " have the mean " +
                        micrometres(with) + " (" + micrometres(without) +
                        " with the track files' own geometry): the description does not fit "
                        "the data; align the telescope with 'telo align'");
      return;
    }
  }
}

// Looks for the threshold where accidentals make up the largest share of the efficiency, and
// reports only that one. Thresholds with too few probes are passed over, as their rate is too
// uncertain.
void teloWarnAboutAccidentals(TeloWarnings& warnings, const TeloEfficiencyResults& results,
                              double offsetMm) {
  if (!results.hasAccidentals()) return;
  double largest = 0;
  unsigned int worst = 0;
  for (unsigned int t : results.thresholds()) {
    if (results.accidentalCounts(t, TeloPixelVariant::kAll).second < kMinAccidentalProbes) continue;
    const double rate = results.accidentalRate(t, TeloPixelVariant::kAll);
    const double efficiency = results.efficiency(t, TeloPixelVariant::kAll);
    // A rate of 0.02 at an efficiency of 0.5 is a share of 0.04, printed as 4.0 %. Without any
    // efficiency the division is avoided, and a positive rate counts as a share of 1.
    const double share = efficiency > 0 ? rate / efficiency : (rate > 0 ? 1.0 : 0.0);
    if (share > largest) {
      largest = share;
      worst = t;
    }
  }
  if (!(largest > kMaxAccidentalShare)) return;
  std::ostringstream text;
  // A precision stays in force until the next one, so it is switched within the chain: four digits
  // for rates, two for the offset, one for the percentage.
  text << std::fixed << std::setprecision(4) << "at threshold " << worst
       << ", the accidental rate of the sensor under test " << results.sensorId() << ", "
       << results.accidentalRate(worst, TeloPixelVariant::kAll)
       << " (hits within the match radius of a prediction moved by " << std::setprecision(2)
       << offsetMm << " mm), is " << std::setprecision(1) << largest * 100
       << " % of its efficiency " << std::setprecision(4)
       << results.efficiency(worst, TeloPixelVariant::kAll)
       << ": so many of its confirmations are noise or other particles' hits; correct for them "
          "with --correct-accidentals, mask noisy pixels with 'telo mask'";
  warnings.warn("accidental-confirmations", text.str());
}
