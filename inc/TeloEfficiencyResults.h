#ifndef TELO_EFFICIENCY_RESULTS_H
#define TELO_EFFICIENCY_RESULTS_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TeloEfficiencyMeasurement.h"

class TEfficiency;
class TH1D;

// Pixel variants of the sensor under test: all pixels, shaper pixels
// (columns 0-83) and sampler pixels (84-167).
enum class TeloPixelVariant { kAll, kShaper, kSampler };
// Every pixel variant, in the order above.
inline constexpr TeloPixelVariant kTeloPixelVariants[] = {
    TeloPixelVariant::kAll, TeloPixelVariant::kShaper, TeloPixelVariant::kSampler};
// "all", "shaper" or "sampler".
const char* teloPixelVariantName(TeloPixelVariant variant);

// The counts of the decisions of an efficiency measurement of one sensor,
// summable across threads, files and machines: merging adds counts, never
// efficiencies, so results merged in any order equal the results of all
// decisions added to one. The efficiencies and the ROOT objects are made
// from the counts on request.
//
// Counted crossings count per threshold for the variant of the pixel the
// sensor's own bookkeeping counts them for (TeloTrackDecision::countedPixel),
// so the numbers equal the sensor's getCounts. The maps and the group
// efficiency place a crossing at its predicted pixel or point; the
// residuals are those of counted crossings with a hit.
class TeloEfficiencyResults {
 public:
  // Binning of the maps and histograms of the built-in type (fixed, so
  // that results add up; a sensor of another type has its pixels, pitch and
  // groups, and a map reaching whole millimetres beyond its matrix).
  static constexpr int kMapBinsMm = 240;  // global x and y, -6 to 6 mm, 0.05 mm bins
  static constexpr double kMapHalfWidthMm = 6.0;
  static constexpr int kInPixelBins = 10;    // over one pitch, 5 um bins
  static constexpr int kResidualBins = 400;  // -1 to 1 mm, 5 um bins
  static constexpr double kResidualHalfWidthMm = 1.0;
  // Pseudo-groups of the group efficiency: group of 6 columns + 7 x region.
  static constexpr int kGroups = TeloSensor::kPseudoGroups;

  // Results of sensor sensorId; throws TeloException for a confidence level
  // outside 0-1 (exclusive).
  explicit TeloEfficiencyResults(unsigned int sensorId = 0,
                                 double confidenceLevel = TeloEfficiencyCuts().confidenceLevel);
  // Results of sensor sensorId of the given type; throws as above.
  TeloEfficiencyResults(unsigned int sensorId, double confidenceLevel, const TeloSensorType& type);
  virtual ~TeloEfficiencyResults();
  TeloEfficiencyResults(const TeloEfficiencyResults&) = default;
  TeloEfficiencyResults(TeloEfficiencyResults&&) = default;
  TeloEfficiencyResults& operator=(const TeloEfficiencyResults&) = default;
  TeloEfficiencyResults& operator=(TeloEfficiencyResults&&) = default;

  // Counts one decision.
  void add(const TeloTrackDecision& decision);
  // Adds the counts of other; throws TeloException, changing nothing, for
  // results of another sensor or of another sensor type.
  void merge(const TeloEfficiencyResults& other);

  // Id of the sensor under test.
  unsigned int sensorId() const;
  // Confidence level of the intervals and ROOT objects.
  double confidenceLevel() const;
  // Replaces it; throws TeloException for a level outside 0-1 (exclusive).
  void setConfidenceLevel(double level);

  // Decisions added, in all.
  std::uint64_t decisions() const;
  // Decisions with this outcome.
  std::uint64_t count(TeloCrossing crossing) const;
  // Decisions not counted for this reason (kCounted: the counted ones). (A
  // name of its own: Python passes either enumeration to either overload.)
  std::uint64_t countSkipped(TeloSkipReason reason) const;
  // Thresholds with counted crossings, ascending.
  std::vector<unsigned int> thresholds() const;
  // (confirmed, crossings) at threshold for the variant; (0, 0) without data.
  std::pair<std::uint64_t, std::uint64_t> counts(unsigned int threshold,
                                                 TeloPixelVariant variant) const;
  // Confirmed / crossings, NaN without crossings.
  double efficiency(unsigned int threshold, TeloPixelVariant variant) const;
  // Clopper-Pearson interval (low, high) at the confidence level.
  std::pair<double, double> interval(unsigned int threshold, TeloPixelVariant variant) const;

  // Counts the accidental samples of a counted decision (for its threshold
  // and the variant of its counted pixel, as its crossing counts); nothing
  // for one not counted.
  void addAccidentals(const TeloTrackDecision& decision, const TeloAccidentalSamples& samples);
  // Whether accidental samples were added (with or without probes).
  bool hasAccidentals() const;
  // (found, probes) of the accidental samples at threshold for the variant;
  // (0, 0) without samples.
  std::pair<std::uint64_t, std::uint64_t> accidentalCounts(unsigned int threshold,
                                                           TeloPixelVariant variant) const;
  // The accidental rate, found / probes: the probability that a hit of the
  // sensor under test lies within the match radius of a prediction by
  // chance; NaN without probes.
  double accidentalRate(unsigned int threshold, TeloPixelVariant variant) const;
  // Its Clopper-Pearson interval (low, high) at the confidence level.
  std::pair<double, double> accidentalInterval(unsigned int threshold,
                                               TeloPixelVariant variant) const;
  // Takes the counts of decisions on fake tracks (as many as the run's
  // tracks hold, such as those of bunch crossings mixed) to subtract from
  // the counted crossings before the correction below; adds to those taken
  // before (and merges with the results). Throws TeloException, taking
  // nothing, for results of another sensor.
  void addFakes(const TeloEfficiencyResults& fakes);
  // (confirmed, crossings) of the fakes taken at threshold for the variant.
  std::pair<std::uint64_t, std::uint64_t> fakeCounts(unsigned int threshold,
                                                     TeloPixelVariant variant) const;
  // The efficiency corrected for accidental confirmations, (e - p) / (1 - p)
  // for the efficiency e and the accidental rate p, limited to 0-1, where e
  // is that of the counted crossings less the fakes' taken; NaN without
  // crossings (beyond the fakes'), without probes or for p = 1.
  double correctedEfficiency(unsigned int threshold, TeloPixelVariant variant) const;
  // Its interval (low, high): the efficiency's interval (the fakes' own
  // Poisson spread added in quadrature) and the rate's carried through the
  // correction, each side added in quadrature, limited to 0-1; NaN as the
  // corrected efficiency.
  std::pair<double, double> correctedInterval(unsigned int threshold,
                                              TeloPixelVariant variant) const;

  // The ROOT objects below are new, in no directory, owned by the caller,
  // with Clopper-Pearson intervals at the confidence level.

  // Efficiency against threshold, one bin per threshold, centred on it (empty
  // bins fill uneven gaps between thresholds) ("eEfficiencySensor",
  // "eShaperEfficiencySensor", "eSamplerEfficiencySensor" + id).
  std::unique_ptr<TEfficiency> efficiencyCurve(TeloPixelVariant variant) const;
  // Efficiency per predicted pixel, all thresholds ("eEfficiencyMapSensor" + id).
  std::unique_ptr<TEfficiency> efficiencyMap() const;
  // Efficiency per predicted global point in mm, all thresholds
  // ("eEfficiencyMapMmSensor" + id).
  std::unique_ptr<TEfficiency> efficiencyMapMm() const;
  // Efficiency against the predicted position inside its pixel (local
  // frame, um from the pixel centre), folded onto one pixel cell, or onto
  // the 2 x 2 cell (um from its corner: even column and row first)
  // ("eInPixelEfficiencySensor", "eInPixel2x2EfficiencySensor" + id).
  std::unique_ptr<TEfficiency> inPixelMap(bool twoByTwo = false) const;
  // Efficiency per pixel group and row at threshold (pseudo-group as the
  // sensor's group efficiency) ("eGroupEfficiencySensor" + id + "Threshold"
  // + threshold).
  std::unique_ptr<TEfficiency> groupEfficiency(unsigned int threshold) const;
  // Residual (predicted - measured, mm) of the sensor under test in x
  // (dimension 0) or y (1) ("hResidualXSensor", "hResidualYSensor" + id);
  // its mean and spread are those of every residual, also beyond the axis.
  // Throws TeloException for another dimension.
  std::unique_ptr<TH1D> residuals(unsigned int dimension) const;

 private:
  // (confirms, misses) per variant.
  using VariantCounts = std::array<std::uint64_t, 6>;
  struct Passed {
    std::vector<std::uint64_t> passed;
    std::vector<std::uint64_t> total;
    explicit Passed(std::size_t cells = 0) : passed(cells), total(cells) {}
    void add(std::size_t cell, bool confirmed);
    void merge(const Passed& other);
  };
  struct ResidualSums {
    std::vector<std::uint64_t> bins = std::vector<std::uint64_t>(kResidualBins + 2);
    double sum = 0;
    double sumSq = 0;
    std::uint64_t entries = 0;
  };

  void requireLevel(double level) const;

  unsigned int mySensorId;
  double myConfidenceLevel;
  std::string myTypeName;
  TeloSensorType::Layout myLayout;
  double myMapHalfWidthMm;
  int myMapBins;
  std::array<std::uint64_t, 3> myCrossings{};                       // by TeloCrossing
  std::array<std::uint64_t, TeloSkipReasons::kValues> myReasons{};  // by TeloSkipReason
  std::map<unsigned int, VariantCounts> myThresholds;
  // (found, not found) of the accidental probes per variant, by threshold.
  std::map<unsigned int, VariantCounts> myAccidentals;
  bool myHasAccidentals = false;
  // (confirms, misses) per variant of the fakes taken, by threshold.
  std::map<unsigned int, VariantCounts> myFakes;
  Passed myPixelMap;
  Passed myMmMap;
  Passed myInPixel;
  Passed myInPixel2x2;
  std::map<unsigned int, Passed> myGroups;
  ResidualSums myResiduals[2];
};

#endif
