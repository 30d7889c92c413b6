// The sensor's histogram fillers.
#include "TeloSensor.h"

#include <TH1F.h>
#include <TH2F.h>
#include <TRandom2.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>

#include "TeloException.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"

using teloPixelMatrix::isPixelInRange;
using teloPixelMatrix::pseudoGroupOf;

// Dead-area predicate of a sensor for a global point, for counting over a
// vector of sensors with a bound point.
struct IlEstMort {
  using first_argument_type = const TeloSensor*;
  using second_argument_type = const std::pair<double, double>;
  using result_type = bool;
  bool operator()(const TeloSensor* s, std::pair<double, double> p) const {
    return s->isDeadArea(p);
  }
};

namespace {

// Time-stamp plots: 64 bunch crossings to a bin.
constexpr int kTimestampBins = 128;

// Points of one plot a sensor keeps as points before it fills them into
// the plot's histogram.
constexpr std::size_t kKeptPointsBound = 1 << 16;

// Points sampled for the picture of the mutually dead area.
constexpr int kMaskSamples = 100000;
constexpr unsigned int kMaskSeed = 1;

using teloPixelMatrix::TeloPixelMatrix;

struct Axis {
  int bins;
  double low;
  double high;
};

constexpr Axis kResidualAxis{100, -1.0, 1.0};
// Places (mm) on the built-in type, in 0.01 mm bins.
constexpr Axis kPlaceAxis{1000, -5.0, 5.0};
constexpr double kPlaceBinsPerMm = 100.0;

// Pixel axes of a matrix: one bin per column, and per row.
Axis columnAxis(const TeloPixelMatrix& m) { return {m.columns, 0.0, double(m.columns)}; }
Axis rowAxis(const TeloPixelMatrix& m) { return {m.rows, 0.0, double(m.rows)}; }

// Half the width of the square that holds every pixel of a matrix, mm: 5
// for the built-in one, whole millimetres beyond its farthest edge otherwise.
double placeHalfWidthMm(const TeloSensorType& type) {
  if (type.isBuiltIn()) return kPlaceAxis.high;
  const TeloPixelMatrix& m = type.layout();
  const double farthest = std::max(std::max(std::fabs(m.leftEdgeMm), std::fabs(m.rightEdgeMm)),
                                   std::max(std::fabs(m.lowerEdgeMm), std::fabs(m.upperEdgeMm)));
  return std::max(1.0, std::ceil(farthest));
}

Axis placeAxis(double halfWidthMm) {
  return {static_cast<int>(2 * halfWidthMm * kPlaceBinsPerMm), -halfWidthMm, halfWidthMm};
}

// Name and title prefixes (the sensor id follows) and axis titles of a
// two-dimensional plot of a sensor.
struct PlotStyle {
  const char* name;
  const char* title;
  const char* xTitle;
  const char* yTitle;
};

const PlotStyle kResidualPlot{"hResidualsSensor", "Residuals for sensor ", "x residual (mm)",
                              "y residual (mm)"};
const PlotStyle kFourthHitResidualPlot{"hXYfourthHitResidSensor",
                                       "R_{4} for 3 hit track w/alignment, sensor ",
                                       "x pixel residual", "y pixel residual"};
const PlotStyle kEfficientPixelPlot{"hXYefficiencySensor", "XY efficiency for sensor ", "x pixel",
                                    "y pixel"};
const PlotStyle kInefficientPixelPlot{"hXYinefficiencySensor", "XY inefficiency for sensor ",
                                      "x pixel", "y pixel"};
const PlotStyle kInefficientPlacePlot{"hXYinefficiencySensor", "XY inefficiency for sensor ",
                                      "x (mm)", "y (mm)"};

void nameAndTitle(TH1& plot, const char* name, const char* title, unsigned int id) {
  const std::string sensor = toString(id);
  plot.SetName((name + sensor).c_str());
  plot.SetTitle((title + sensor).c_str());
}

void setUp(TH2F& plot, const PlotStyle& style, unsigned int id, const Axis& x, const Axis& y) {
  nameAndTitle(plot, style.name, style.title, id);
  plot.SetXTitle(style.xTitle);
  plot.SetYTitle(style.yTitle);
  plot.SetBins(x.bins, x.low, x.high, y.bins, y.low, y.high);
}

// Crossings (kind 0 confirmed, 1 missed) per pseudo-group and row: every
// region forms groupsPerRegion() groups, numbered across the sensor as
// pseudo-groups (0-27 on the built-in type). The table keeps one slot more
// than there are pseudo-groups.
class GroupCounts {
 public:
  explicit GroupCounts(const TeloPixelMatrix& m)
      : myRows(m.rows),
        mySlots(m.pseudoGroups() + 1),
        myCounts(static_cast<std::size_t>(mySlots) * myRows * 2, 0) {}
  int slots() const { return mySlots; }
  unsigned int& at(int pseudoGroup, int row, int kind) {
    return myCounts[(static_cast<std::size_t>(pseudoGroup) * myRows + row) * 2 + kind];
  }

 private:
  int myRows;
  int mySlots;
  std::vector<unsigned int> myCounts;
};

// Counts a pixel's crossings (kind 0 confirmed, 1 missed).
void countByGroup(TeloPixelHit hit, unsigned int count, int kind, const TeloPixelMatrix& m,
                  GroupCounts& groupEff) {
  if (!isPixelInRange(hit, m)) return;  // no cell of the table holds it
  const int pseudoGroup = pseudoGroupOf(hit.first, m);
  assert(pseudoGroup < groupEff.slots());
  groupEff.at(pseudoGroup, hit.second, kind) += count;
}

// Name and title prefixes of the efficiency curve of the chosen pixel
// variants; null when none is chosen.
std::pair<const char*, const char*> curveNames(bool withShapers, bool withSamplers) {
  if (withShapers && withSamplers) return {"hEfficiencySensor", "Efficiency for sensor "};
  if (withShapers) return {"hShaperEfficiencySensor", "Shaper efficiency for sensor "};
  if (withSamplers) return {"hSamplerEfficiencySensor", "Sampler efficiency for sensor "};
  return {nullptr, nullptr};
}

}  // namespace

void TeloSensor::keep(KeptPlot which, double x, double y) {
  KeptPoints& kept = myKept[which];
  kept.points.emplace_back(x, y);
  if (kept.points.size() >= kKeptPointsBound) fillKeptPoints(which);
}

void TeloSensor::fillKeptPoints(KeptPlot which) {
  KeptPoints& kept = myKept[which];
  if (!kept.filled) {
    kept.filled = std::make_shared<TH2F>();
    kept.filled->SetDirectory(nullptr);
    setUpKeptPlot(which, *kept.filled);
  }
  for (const std::pair<double, double>& p : kept.points) kept.filled->Fill(p.first, p.second);
  kept.points.clear();
}

void TeloSensor::setUpKeptPlot(KeptPlot which, TH2F& plot) const {
  const TeloPixelMatrix& m = myType.layout();
  switch (which) {
    case kKeptResiduals:
      setUp(plot, kResidualPlot, myId, kResidualAxis, kResidualAxis);
      break;
    case kKeptFourthHitResiduals:
      setUp(plot, kFourthHitResidualPlot, myId, kResidualAxis, kResidualAxis);
      break;
    case kKeptEfficientPixels:
      setUp(plot, kEfficientPixelPlot, myId, columnAxis(m), rowAxis(m));
      break;
    case kKeptInefficientPixels:
      setUp(plot, kInefficientPixelPlot, myId, columnAxis(m), rowAxis(m));
      break;
    default: {
      const Axis places = placeAxis(placeHalfWidthMm(myType));
      setUp(plot, kInefficientPlacePlot, myId, places, places);
    }
  }
}

// The histogram of the earlier points holds their fills in order, so that
// adding it to the empty plot and filling the latest points after it gives
// the plot of every point filled in order.
void TeloSensor::plotKept(KeptPlot which, TH2F& plot) const {
  setUpKeptPlot(which, plot);
  const KeptPoints& kept = myKept[which];
  if (kept.filled) plot.Add(kept.filled.get());
  for (const std::pair<double, double>& p : kept.points) plot.Fill(p.first, p.second);
}

void TeloSensor::mergeKept(const TeloSensor& other) {
  for (int k = 0; k < kKeptPlots; ++k) {
    const KeptPlot which = static_cast<KeptPlot>(k);
    const KeptPoints& from = other.myKept[k];
    if (from.filled) {
      fillKeptPoints(which);
      myKept[k].filled->Add(from.filled.get());
    }
    for (const std::pair<double, double>& p : from.points) keep(which, p.first, p.second);
  }
}

void TeloSensor::getResidualXYPlot(TH2F& plot) const { plotKept(kKeptResiduals, plot); }

void TeloSensor::getFourthHitResidualPlot(TH2F& plot) const {
  plotKept(kKeptFourthHitResiduals, plot);
}

void TeloSensor::getEfficiencyXYPlot(TH2F& plot) const { plotKept(kKeptEfficientPixels, plot); }

void TeloSensor::getInefficiencyXYPlot(TH2F& plot, bool physicalXY) const {
  plotKept(physicalXY ? kKeptInefficientPlaces : kKeptInefficientPixels, plot);
}

void TeloSensor::fillTimestamps(TH1F& plot, const char* namePrefix, const char* titlePrefix,
                                unsigned int CounterPair::*kind) const {
  nameAndTitle(plot, namePrefix, titlePrefix, myId);
  plot.SetBins(kTimestampBins, 0.0, kPlottedBunchCrossings);
  plot.SetXTitle("Time");
  plot.SetYTitle("Entries/64");
  // Ascending bunch crossings below the plotted range; later ones are not
  // filled at all, not even into the overflow bin.
  const auto end = myTimes.lower_bound(kPlottedBunchCrossings);
  for (auto time = myTimes.begin(); time != end; ++time)
    plot.Fill(static_cast<double>(time->first), static_cast<double>((*time->second).*kind));
}

void TeloSensor::getEfficiencyTimestamps(TH1F& plot) const {
  fillTimestamps(plot, "hTimestampsEfficiencySensor", "Efficiency timestamps for sensor ",
                 kConfirms);
}

void TeloSensor::getInefficiencyTimestamps(TH1F& plot) const {
  fillTimestamps(plot, "hTimestampsInefficiencySensor", "Inefficiency timestamps for sensor ",
                 kMisses);
}

void TeloSensor::getEfficiencyCurve(TH1F& plot, int bins, int low, int high, bool withShapers,
                                    bool withSamplers) const {
  if (bins < 1 || low >= high)
    throw TeloException(
        "void TeloSensor::getEfficiencyCurve(TH1F&, int, int, int, bool, bool) const: binning " +
        toString(bins) + " bins from " + toString(low) + " to " + toString(high) +
        " holds no bin.");
  const std::pair<const char*, const char*> names = curveNames(withShapers, withSamplers);
  if (names.first) nameAndTitle(plot, names.first, names.second, myId);
  plot.SetXTitle("Threshold");
  plot.SetYTitle("Efficiency (%)");
  plot.SetBins(bins, low, high);
  for (const unsigned int t : myKnownThresholds) {
    const double e = getEfficiency(t, withShapers, withSamplers);
    // No crossing on the chosen pixels at this threshold: nothing to show.
    if (!std::isfinite(e)) continue;
    plot.Fill(static_cast<double>(t), 100 * e);
  }
}

void TeloSensor::getEfficiencyByGroup(TH2F& plot, unsigned int threshold) const {
  const TeloPixelMatrix& m = myType.layout();
  const std::string groupTitle =
      "Pseudo-group = group + " + toString(m.groupsPerRegion()) + " #times region";
  const PlotStyle style{"hGroupEfficiencySensor", "Group efficiency for sensor ",
                        groupTitle.c_str(), "Row"};
  setUp(plot, style, myId, {m.pseudoGroups(), 0.0, double(m.pseudoGroups())}, rowAxis(m));
  if (threshold != 0) throw TeloException("Specifying a threshold isn't yet supported. Sorry.");
  GroupCounts groupEff(m);  // all zero
  const KeptPlot pixelPlots[2] = {kKeptEfficientPixels, kKeptInefficientPixels};
  for (int kind = 0; kind < 2; ++kind) {
    const KeptPoints& kept = myKept[pixelPlots[kind]];
    if (kept.filled)  // one bin per pixel
      for (int column = 0; column < m.columns; ++column)
        for (int row = 0; row < m.rows; ++row)
          countByGroup(TeloPixelHit(column, row),
                       static_cast<unsigned int>(kept.filled->GetBinContent(column + 1, row + 1)),
                       kind, m, groupEff);
    for (const std::pair<double, double>& p : kept.points)
      countByGroup(TeloPixelHit(static_cast<int>(p.first), static_cast<int>(p.second)), 1, kind, m,
                   groupEff);
  }
  for (int row = 0; row < m.rows; ++row)
    for (int pseudoGroup = 0; pseudoGroup < groupEff.slots(); ++pseudoGroup) {
      const unsigned int confirmed = groupEff.at(pseudoGroup, row, 0);
      const unsigned int n = confirmed + groupEff.at(pseudoGroup, row, 1);
      if (n > 0)
        plot.Fill(static_cast<double>(pseudoGroup), static_cast<double>(row),
                  static_cast<double>(confirmed) / static_cast<double>(n));
    }
}

void TeloSensor::mutualSensorMask(const std::vector<TeloSensor*>& sensors, TH2F& mutual) {
  const char* signature =
      "static void TeloSensor::mutualSensorMask(const std::vector<TeloSensor*, "
      "std::allocator<TeloSensor*> >&, TH2F&)";
  std::cout << signature << std::endl;
  for (std::size_t i = 0; i < sensors.size(); ++i)
    if (!sensors[i])
      throw TeloException(std::string(signature) + ": sensor " + toString(i) + " is null.");
  TRandom2 random(kMaskSeed);
  mutual.SetName("hExclusionArea");
  mutual.SetTitle("Mutual exclusion area");
  // The square of the largest type among the sensors (the built-in one's
  // when all are of it).
  double halfWidth = kPlaceAxis.high;
  for (const TeloSensor* s : sensors) halfWidth = std::max(halfWidth, placeHalfWidthMm(s->type()));
  const Axis places = placeAxis(halfWidth);
  mutual.SetBins(places.bins, places.low, places.high, places.bins, places.low, places.high);
  for (int i = 0; i < kMaskSamples; ++i) {
    const double x = random.Uniform(places.low, places.high);
    const double y = random.Uniform(places.low, places.high);
    const std::pair<double, double> point(x, y);
    const auto dead = std::count_if(sensors.begin(), sensors.end(), [&point](const TeloSensor* s) {
      return IlEstMort()(s, point);
    });
    if (dead >= 1) mutual.Fill(x, y);
  }
}
