#include "TeloSensor.h"

#include <TH1F.h>
#include <TH2F.h>
#include <TRandom2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <iostream>
#include <ostream>

#include "Operators.h"
#include "TeloException.h"
#include "ToString.h"

namespace {

std::atomic<std::uint64_t> theGeometryGeneration{0};

void markGeometryChanged() { theGeometryGeneration.fetch_add(1, std::memory_order_relaxed); }

using TeloCounters = std::pair<unsigned int, unsigned int>;  // (confirms, misses)

// Local x (mm) where region r starts; it spans kRegionWidthMm from there.
constexpr double regionStartMm(int region) {
  return (region - 2) * TeloSensor::kRegionSpacingMm + TeloSensor::kRegionOffsetMm;
}

// Local x (mm) where region r ends.
constexpr double regionEndMm(int region) {
  return regionStartMm(region) + TeloSensor::kRegionWidthMm;
}

// The region formula meets the edges of the matrix and of its gaps exactly,
// so the dead-area test and the conversions agree on every edge.
static_assert(regionStartMm(0) == TeloSensor::kLeftEdgeMm, "left edge");
static_assert(regionEndMm(TeloSensor::kRegions - 1) == TeloSensor::kRightEdgeMm, "right edge");
static_assert(regionEndMm(0) == -2.35 && regionStartMm(1) == -2.1, "first gap");
static_assert(regionEndMm(1) == 0.0 && regionStartMm(2) == 0.25, "central gap");
static_assert(regionEndMm(2) == 2.35 && regionStartMm(3) == 2.6, "last gap");

// pi as the text form of a sensor uses it to write its angle in degrees.
constexpr double kPi = 3.141592653589793;

void requireFinite(const char* operation, const char* what, double value) {
  if (!std::isfinite(value))
    throw TeloException(std::string(operation) + ": " + what + " " + toString(value) +
                        " is not finite.");
}

void requireFinite(const char* operation, const std::pair<double, double>& alignment) {
  requireFinite(operation, "x alignment", alignment.first);
  requireFinite(operation, "y alignment", alignment.second);
}

bool isPixelInRange(const TeloPixelHit& c) {
  return c.first >= 0 && c.first < TeloSensor::kColumns && c.second >= 0 &&
         c.second < TeloSensor::kRows;
}

[[noreturn]] __attribute__((noinline, cold)) void throwPixelOutOfRange(const char* operation,
                                                                       const TeloPixelHit& c) {
  throw TeloException(std::string(operation) + ": pixel " + toString(c) +
                      " is outside the 168 x 168 pixel matrix.");
}

// The test stays inline in every conversion; the message is built apart.
inline void requirePixelInRange(const char* operation, const TeloPixelHit& c) {
  if (!isPixelInRange(c)) throwPixelOutOfRange(operation, c);
}

// Local point (mm) of the centre of a pixel in range.
inline TeloPoint localCentreOf(const TeloPixelHit& c) {
  const int region = c.first / TeloSensor::kColumnsPerRegion;
  const int column = c.first % TeloSensor::kColumnsPerRegion;
  TeloPoint centre;
  centre.first = regionStartMm(region) + TeloSensor::kPitchMm / 2 + column * TeloSensor::kPitchMm;
  centre.second = (c.second - TeloSensor::kFirstUpperRow) * TeloSensor::kPitchMm;
  if (c.second >= TeloSensor::kFirstUpperRow)
    centre.second += TeloSensor::kPitchMm;  // over the central band
  return centre;
}

constexpr unsigned int TeloCounters::*kConfirms = &TeloCounters::first;
constexpr unsigned int TeloCounters::*kMisses = &TeloCounters::second;

// True when the local point (mm) lies on no pixel; edges are live.
bool isDeadLocal(double x, double y) {
  if (std::fabs(y) < TeloSensor::kCentralBandHalfWidthMm ||
      std::fabs(y) > TeloSensor::kHalfHeightMm || x < TeloSensor::kLeftEdgeMm ||
      x > TeloSensor::kRightEdgeMm)
    return true;
  for (int gap = 0; gap + 1 < TeloSensor::kRegions; ++gap)
    if (regionEndMm(gap) < x && x < regionStartMm(gap + 1)) return true;
  return false;
}

// Column of the pixel containing the live local x (mm). A pixel owns its
// left edge; the right edge of a region belongs to the region's last column.
int columnOf(double x) {
  const int region = static_cast<int>(std::floor(x / TeloSensor::kRegionSpacingMm)) + 2;
  const int column =
      static_cast<int>(std::floor((x - regionStartMm(region)) / TeloSensor::kPitchMm));
  const int lastColumn = TeloSensor::kColumnsPerRegion - 1;
  if (column < 0) return TeloSensor::kColumnsPerRegion * region - 1;  // edge of the region before
  return TeloSensor::kColumnsPerRegion * region + std::min(column, lastColumn);
}

// Row of the pixel containing the live local y (mm). A pixel owns its lower
// edge; the upper edges of the two halves belong to their last rows.
int rowOf(double y) {
  const double band = TeloSensor::kCentralBandHalfWidthMm;
  const int upper = TeloSensor::kFirstUpperRow;
  if (y >= band)
    return std::min(upper + static_cast<int>(std::floor((y - band) / TeloSensor::kPitchMm)),
                    TeloSensor::kRows - 1);
  return std::max(
      std::min(upper + static_cast<int>(std::floor((y + band) / TeloSensor::kPitchMm)), upper - 1),
      0);
}

}  // namespace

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

TeloSensor::TeloSensor(unsigned int id, double zpos, double phi)
    : TeloSensor(id, zpos, std::pair<double, double>(0.0, 0.0), phi) {}

TeloSensor::TeloSensor(unsigned int id, double zpos, std::pair<double, double> alignment,
                       double phi)
    : myId(id),
      myPosition(zpos),
      myPhi(phi),
      mySinPhi(std::sin(phi)),
      myCosPhi(std::cos(phi)),
      myAlignment(alignment) {
  const char* operation = "TeloSensor::TeloSensor";
  requireFinite(operation, "z position", zpos);
  requireFinite(operation, "angle", phi);
  requireFinite(operation, alignment);
  markGeometryChanged();
}

// A sensor built later at the same address must not be taken for this one.
TeloSensor::~TeloSensor() { markGeometryChanged(); }

std::uint64_t TeloSensor::geometryGeneration() {
  return theGeometryGeneration.load(std::memory_order_relaxed);
}

std::pair<double, double> TeloSensor::getAlignment() const { return myAlignment; }

void TeloSensor::setAlignment(std::pair<double, double> alignment) {
  requireFinite("void TeloSensor::setAlignment(std::pair<double, double>)", alignment);
  myAlignment = alignment;
  markGeometryChanged();
}

void TeloSensor::setPhi(double phi) {
  requireFinite("void TeloSensor::setPhi(double)", "angle", phi);
  myPhi = phi;
  mySinPhi = std::sin(phi);
  myCosPhi = std::cos(phi);
  markGeometryChanged();
}

void TeloSensor::setZPosition(double z) {
  requireFinite("void TeloSensor::setZPosition(double)", "z position", z);
  myPosition = z;
  markGeometryChanged();
}

unsigned int TeloSensor::id() const { return myId; }
double TeloSensor::zPosition() const { return myPosition; }
double TeloSensor::phi() const { return myPhi; }

void TeloSensor::rotateLocalToGlobal(TeloPoint& local) const {
#ifndef NDEBUG
  const TeloPoint localCpy = local;
#endif
  const double x = local.first;
  const double y = local.second;
  local.first = x * myCosPhi + y * mySinPhi;
  local.second = -x * mySinPhi + y * myCosPhi;
  assert(fabs(pow(localCpy.first, 2) + pow(localCpy.second, 2) - pow(local.first, 2) -
              pow(local.second, 2)) < 0.01);
}

void TeloSensor::rotateGlobalToLocal(TeloPoint& glob) const {
#ifndef NDEBUG
  const TeloPoint globCpy = glob;
#endif
  const double x = glob.first;
  const double y = glob.second;
  glob.first = x * myCosPhi - y * mySinPhi;
  glob.second = x * mySinPhi + y * myCosPhi;
  assert(fabs(pow(globCpy.first, 2) + pow(globCpy.second, 2) - pow(glob.first, 2) -
              pow(glob.second, 2)) < 0.01);
}

void TeloSensor::align(TeloPoint& maligned) const {
  maligned.first += myAlignment.first;
  maligned.second += myAlignment.second;
}

void TeloSensor::malign(TeloPoint& aligned) const {
  aligned.first -= myAlignment.first;
  aligned.second -= myAlignment.second;
}

bool TeloSensor::globalToLiveLocal(TeloPoint& point) const {
  malign(point);
  // A point that is not finite or far outside the sensor lies on no pixel;
  // it never reaches the turn, whose precision check it would fail.
  const double radiusSq = point.first * point.first + point.second * point.second;
  if (!(radiusSq <= kFarAwayMm * kFarAwayMm)) return false;
  rotateGlobalToLocal(point);
  return !isDeadLocal(point.first, point.second);
}

bool TeloSensor::isDeadArea(TeloPoint xyTest) const { return !globalToLiveLocal(xyTest); }

void TeloSensor::convertHitToPhysical(const TeloPixelHit& c, TeloPoint& xy) const {
  requirePixelInRange(
      "void TeloSensor::convertHitToPhysical(const std::pair<int, int>&, std::pair<double, "
      "double>&) const",
      c);
  TeloPoint centre = localCentreOf(c);
  rotateLocalToGlobal(centre);
  align(centre);
  assert(!isDeadArea(centre));
  xy = centre;
}

void TeloSensor::convertHitToLocal(const TeloPixelHit& c, TeloPoint& xy) const {
  requirePixelInRange(
      "void TeloSensor::convertHitToLocal(const std::pair<int, int>&, std::pair<double, "
      "double>&) const",
      c);
  xy = localCentreOf(c);
}

void TeloSensor::convertPhysicalToHit(const TeloPoint& xyIn, TeloPixelHit& c) const {
  TeloPoint local = xyIn;
  if (!globalToLiveLocal(local))
    throw TeloException("Physical xy " + toString(xyIn) + " falls in dead area.");
  c = TeloPixelHit(columnOf(local.first), rowOf(local.second));
}

bool TeloSensor::findPixel(const TeloPoint& xy, TeloPixelHit& c, TeloPoint& offset) const {
  TeloPoint local = xy;
  if (!globalToLiveLocal(local)) return false;
  const TeloPixelHit pixel(columnOf(local.first), rowOf(local.second));
  if (!isPixelInRange(pixel)) return false;
  TeloPoint centre;
  convertHitToPhysical(pixel, centre);
  // The offset in the global frame, turned into the local one.
  TeloPoint inPixel(xy.first - centre.first, xy.second - centre.second);
  rotateGlobalToLocal(inPixel);
  c = pixel;
  offset = inPixel;
  return true;
}

unsigned int TeloSensor::decodeRegion(const TeloPixelHit& input) const {
  return static_cast<unsigned int>(input.first / kColumnsPerRegion);
}

unsigned int TeloSensor::decodeRegion(const TeloPoint& input) const {
  TeloPixelHit pixel(0, 0);
  convertPhysicalToHit(input, pixel);
  return decodeRegion(pixel);
}

std::ostream& operator<<(std::ostream& s, const TeloSensor& ms) {
  s << "Sensor id " << ms.id() << " [z=" << ms.zPosition() << "\tphi_d=" << ms.phi() / kPi * 180
    << ",\tal=" << ms.getAlignment() << "]";
  return s;
}

// ---- Confirms, misses and efficiencies ----

void TeloSensor::countCrossing(unsigned int threshold, unsigned int bx,
                               unsigned int CounterPair::*kind) {
  auto all = myHitsByThreshold.find(threshold);
  if (all == myHitsByThreshold.end()) {
    myKnownThresholds.push_back(threshold);
    all = myHitsByThreshold.emplace(threshold, std::make_unique<CounterPair>(0, 0)).first;
    myShaperHitsByThreshold.emplace(threshold, std::make_unique<CounterPair>(0, 0));
    mySamplerHitsByThreshold.emplace(threshold, std::make_unique<CounterPair>(0, 0));
  }
  std::unique_ptr<CounterPair>& time = myTimes[bx];
  if (!time) time = std::make_unique<CounterPair>(0, 0);
  ++((*all->second).*kind);
  ++((*time).*kind);
}

TeloSensor::CounterPair& TeloSensor::variantCounts(unsigned int threshold, int column) {
  CounterTable& table =
      column < kFirstSamplerColumn ? myShaperHitsByThreshold : mySamplerHitsByThreshold;
  return *table.at(threshold);
}

void TeloSensor::mergeCrossings(const TeloSensor& other) {
  if (&other == this) return;
  const auto addTable = [](CounterTable& into, const CounterTable& from) {
    for (const auto& entry : from) {
      std::unique_ptr<CounterPair>& pair = into[entry.first];
      if (!pair) pair = std::make_unique<CounterPair>(0, 0);
      pair->first += entry.second->first;
      pair->second += entry.second->second;
    }
  };
  for (unsigned int t : other.myKnownThresholds)
    if (!myHitsByThreshold.count(t)) myKnownThresholds.push_back(t);
  addTable(myHitsByThreshold, other.myHitsByThreshold);
  addTable(myShaperHitsByThreshold, other.myShaperHitsByThreshold);
  addTable(mySamplerHitsByThreshold, other.mySamplerHitsByThreshold);
  addTable(myTimes, other.myTimes);
  const auto append = [](auto& into, const auto& from) {
    into.insert(into.end(), from.begin(), from.end());
  };
  append(myResiduals, other.myResiduals);
  append(myFourthHitResids, other.myFourthHitResids);
  append(myEfficientHits, other.myEfficientHits);
  append(myInefficientHits, other.myInefficientHits);
  append(myInefficientPlaces, other.myInefficientPlaces);
  append(myGeneralHits, other.myGeneralHits);
}

void TeloSensor::registerTrackConfirm(unsigned int threshold, TeloPixelHit place, unsigned int bx) {
  countCrossing(threshold, bx, kConfirms);
  ++variantCounts(threshold, place.first).first;
  myEfficientHits.push_back(place);
}

void TeloSensor::registerTrackConfirm(unsigned int threshold, TeloPixelHit place, unsigned int bx,
                                      std::pair<double, double> resid) {
  myFourthHitResids.push_back(resid);
  registerTrackConfirm(threshold, place, bx);
}

void TeloSensor::registerTrackMiss(unsigned int threshold, unsigned int bx) {
  countCrossing(threshold, bx, kMisses);
}

void TeloSensor::registerTrackMiss(unsigned int threshold, TeloPixelHit pred, unsigned int bx) {
  requirePixelInRange(
      "void TeloSensor::registerTrackMiss(unsigned int, std::pair<int, int>, unsigned int)", pred);
  myInefficientHits.push_back(pred);
  registerTrackMiss(threshold, bx);
  ++variantCounts(threshold, pred.first).second;
  // The place is the pixel centre in the local frame, taken there through
  // the global frame.
  TeloPoint place;
  convertHitToPhysical(pred, place);
  malign(place);
  rotateGlobalToLocal(place);
  myInefficientPlaces.push_back(place);
}

void TeloSensor::registerTrackMiss(unsigned int threshold, TeloPoint pred, unsigned int bx) {
  myInefficientPlaces.push_back(pred);
  registerTrackMiss(threshold, bx);
  if (isDeadArea(pred)) return;  // counts for all pixels only
  TeloPixelHit pixel(0, 0);
  convertPhysicalToHit(pred, pixel);
  myInefficientHits.push_back(pixel);
  ++variantCounts(threshold, pixel.first).second;
}

void TeloSensor::registerGeneralHit(unsigned int, TeloPixelHit place, unsigned int) {
  myGeneralHits.push_back(place);
  std::cout
      << "WARNING: "
      << "void TeloSensor::registerGeneralHit(unsigned int, std::pair<int, int>, unsigned int)"
      << " not yet fully implemented!!!\n";
}

void TeloSensor::setResidual(std::pair<double, double> resid) { myResiduals.push_back(resid); }

const TeloSensor::CounterTable* TeloSensor::chosenTable(bool withShapers, bool withSamplers) const {
  if (withShapers && withSamplers) return &myHitsByThreshold;
  if (withShapers) return &myShaperHitsByThreshold;
  if (withSamplers) return &mySamplerHitsByThreshold;
  return nullptr;
}

double TeloSensor::getEfficiency(unsigned int threshold, bool withShapers,
                                 bool withSamplers) const {
  if (myHitsByThreshold.count(threshold) == 0) return -1.0;
  const CounterTable* table = chosenTable(withShapers, withSamplers);
  if (!table) throw new TeloException("Efficiency calculation called for no active area!");
  const CounterPair& counts = *table->at(threshold);
  return static_cast<double>(counts.first) / static_cast<double>(counts.first + counts.second);
}

std::pair<unsigned int, unsigned int> TeloSensor::getCounts(unsigned int threshold,
                                                            bool withShapers,
                                                            bool withSamplers) const {
  const CounterTable* table = chosenTable(withShapers, withSamplers);
  if (!table)
    throw TeloException(
        "std::pair<unsigned int, unsigned int> TeloSensor::getCounts(unsigned int, bool, bool) "
        "const: no pixel variant chosen.");
  const auto counts = table->find(threshold);
  return counts == table->end() ? CounterPair(0, 0) : *counts->second;
}

const std::vector<unsigned int>& TeloSensor::knownThresholds() const { return myKnownThresholds; }

void TeloSensor::printEfficiencies(std::ostream& s) const {
  double shaperConfirms = 0;
  double shaperMisses = 0;
  double samplerConfirms = 0;
  double samplerMisses = 0;
  for (const unsigned int t : myKnownThresholds) {
    const double eff = getEfficiency(t, true, true);
    const double shapEff = getEfficiency(t, true, false);
    const double sampEff = getEfficiency(t, false, true);
    if (!(eff > -0.9)) continue;
    s.precision(3);
    const CounterPair& shaper = *myShaperHitsByThreshold.at(t);
    const CounterPair& sampler = *mySamplerHitsByThreshold.at(t);
    shaperConfirms += shaper.first;
    shaperMisses += shaper.second;
    samplerConfirms += sampler.first;
    samplerMisses += sampler.second;
    s << "\t Thresh: " << t << "\t: " << eff * 100 << ",\t shap:\t" << shapEff * 100
      << ",\t samp:\t" << sampEff * 100 << "\n";
    s << "\t\tShaper hits:\t " << shaper.first << " / " << shaper.first + shaper.second
      << "\tSampler hits:\t " << sampler.first << " / " << sampler.first + sampler.second << "\n";
  }
  s << "\tOverall: \tShapers:\t" << shaperConfirms << " / " << shaperMisses + shaperConfirms
    << " = " << shaperConfirms * 100 / (shaperMisses + shaperConfirms) << "\tSamplers:\t"
    << samplerConfirms << " / " << samplerMisses + samplerConfirms << " = "
    << samplerConfirms * 100 / (samplerMisses + samplerConfirms) << "\n";
}

unsigned int TeloSensor::getLowestThresh() const {
  unsigned int lowest = 100000;
  for (const unsigned int t : myKnownThresholds) lowest = std::min(lowest, t);
  return lowest;
}

unsigned int TeloSensor::getHighestThresh() const {
  unsigned int highest = 0;
  for (const unsigned int t : myKnownThresholds) highest = std::max(highest, t);
  return highest;
}

// ---- Histograms ----

namespace {

// Pixel groups of the group-efficiency table: every region forms 7 groups
// of 6 columns, numbered across the sensor as pseudo-groups 0-27. The table
// keeps one slot more than there are pseudo-groups.
constexpr int kColumnsPerGroup = 6;
constexpr int kGroupsPerRegion = TeloSensor::kColumnsPerRegion / kColumnsPerGroup;
constexpr int kPseudoGroups = kGroupsPerRegion * TeloSensor::kRegions;
constexpr int kPseudoGroupSlots = kPseudoGroups + 1;

// Bunch crossings plotted in the time-stamp plots, 64 to a bin.
constexpr unsigned int kPlottedBunchCrossings = 8192;
constexpr int kTimestampBins = 128;

// Points sampled for the picture of the mutually dead area.
constexpr int kMaskSamples = 100000;
constexpr unsigned int kMaskSeed = 1;

struct Axis {
  int bins;
  double low;
  double high;
};

constexpr Axis kResidualAxis{100, -1.0, 1.0};
constexpr Axis kPixelAxis{TeloSensor::kColumns, 0.0, TeloSensor::kColumns};
constexpr Axis kPlaceAxis{1000, -5.0, 5.0};  // 0.01 mm bins

// Name and title prefixes (the sensor id follows), axis titles and binning
// of a two-dimensional plot of a sensor.
struct PlotStyle {
  const char* name;
  const char* title;
  const char* xTitle;
  const char* yTitle;
  Axis x;
  Axis y;
};

const PlotStyle kResidualPlot{"hResidualsSensor", "Residuals for sensor ", "x residual (mm)",
                              "y residual (mm)",  kResidualAxis,           kResidualAxis};
const PlotStyle kFourthHitResidualPlot{"hXYfourthHitResidSensor",
                                       "R_{4} for 3 hit track w/alignment, sensor ",
                                       "x pixel residual",
                                       "y pixel residual",
                                       kResidualAxis,
                                       kResidualAxis};
const PlotStyle kEfficientPixelPlot{"hXYefficiencySensor",
                                    "XY efficiency for sensor ",
                                    "x pixel",
                                    "y pixel",
                                    kPixelAxis,
                                    kPixelAxis};
const PlotStyle kInefficientPixelPlot{"hXYinefficiencySensor",
                                      "XY inefficiency for sensor ",
                                      "x pixel",
                                      "y pixel",
                                      kPixelAxis,
                                      kPixelAxis};
const PlotStyle kInefficientPlacePlot{"hXYinefficiencySensor",
                                      "XY inefficiency for sensor ",
                                      "x (mm)",
                                      "y (mm)",
                                      kPlaceAxis,
                                      kPlaceAxis};
const PlotStyle kGroupEfficiencyPlot{"hGroupEfficiencySensor",
                                     "Group efficiency for sensor ",
                                     "Pseudo-group = group + 7 #times region",
                                     "Row",
                                     {kPseudoGroups, 0.0, kPseudoGroups},
                                     kPixelAxis};

void nameAndTitle(TH1& plot, const char* name, const char* title, unsigned int id) {
  const std::string sensor = toString(id);
  plot.SetName((name + sensor).c_str());
  plot.SetTitle((title + sensor).c_str());
}

void setUp(TH2F& plot, const PlotStyle& style, unsigned int id) {
  nameAndTitle(plot, style.name, style.title, id);
  plot.SetXTitle(style.xTitle);
  plot.SetYTitle(style.yTitle);
  plot.SetBins(style.x.bins, style.x.low, style.x.high, style.y.bins, style.y.low, style.y.high);
}

// One fill of weight 1 per stored pair, in stored order.
template <typename T>
void plotPairs(TH2F& plot, const PlotStyle& style, unsigned int id,
               const std::vector<std::pair<T, T>>& points) {
  setUp(plot, style, id);
  for (const std::pair<T, T>& p : points)
    plot.Fill(static_cast<double>(p.first), static_cast<double>(p.second));
}

// Crossings (kind 0 confirmed, 1 missed) per pseudo-group and row.
using GroupCounts =
    std::array<std::array<std::array<unsigned int, 2>, TeloSensor::kRows>, kPseudoGroupSlots>;

void countByGroup(const std::vector<TeloPixelHit>& hits, int kind, GroupCounts& groupEff) {
  for (const TeloPixelHit& hit : hits) {
    if (!isPixelInRange(hit)) continue;  // no cell of the table holds it
    const int region = hit.first / TeloSensor::kColumnsPerRegion;
    assert(region < 4);
    const int group = (hit.first % TeloSensor::kColumnsPerRegion) / kColumnsPerGroup;
    assert(group < 8);
    const int pseudoGroup = group + kGroupsPerRegion * region;
    assert(pseudoGroup < 29);
    ++groupEff[pseudoGroup][hit.second][kind];
  }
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

void TeloSensor::getResidualXYPlot(TH2F& plot) const {
  plotPairs(plot, kResidualPlot, myId, myResiduals);
}

void TeloSensor::getFourthHitResidualPlot(TH2F& plot) const {
  plotPairs(plot, kFourthHitResidualPlot, myId, myFourthHitResids);
}

void TeloSensor::getEfficiencyXYPlot(TH2F& plot) const {
  plotPairs(plot, kEfficientPixelPlot, myId, myEfficientHits);
}

void TeloSensor::getInefficiencyXYPlot(TH2F& plot, bool physicalXY) const {
  if (physicalXY)
    plotPairs(plot, kInefficientPlacePlot, myId, myInefficientPlaces);
  else
    plotPairs(plot, kInefficientPixelPlot, myId, myInefficientHits);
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
  setUp(plot, kGroupEfficiencyPlot, myId);
  if (threshold != 0) throw TeloException("Specifying a threshold isn't yet supported. Sorry.");
  const auto groupEff = std::make_unique<GroupCounts>();  // all zero
  countByGroup(myEfficientHits, 0, *groupEff);
  countByGroup(myInefficientHits, 1, *groupEff);
  for (int row = 0; row < kRows; ++row)
    for (int pseudoGroup = 0; pseudoGroup < kPseudoGroupSlots; ++pseudoGroup) {
      const std::array<unsigned int, 2>& cell = (*groupEff)[pseudoGroup][row];
      const unsigned int n = cell[0] + cell[1];
      if (n > 0)
        plot.Fill(static_cast<double>(pseudoGroup), static_cast<double>(row),
                  static_cast<double>(cell[0]) / static_cast<double>(n));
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
  mutual.SetBins(kPlaceAxis.bins, kPlaceAxis.low, kPlaceAxis.high, kPlaceAxis.bins, kPlaceAxis.low,
                 kPlaceAxis.high);
  for (int i = 0; i < kMaskSamples; ++i) {
    const double x = random.Uniform(kPlaceAxis.low, kPlaceAxis.high);
    const double y = random.Uniform(kPlaceAxis.low, kPlaceAxis.high);
    const std::pair<double, double> point(x, y);
    const auto dead = std::count_if(sensors.begin(), sensors.end(), [&point](const TeloSensor* s) {
      return IlEstMort()(s, point);
    });
    if (dead >= 1) mutual.Fill(x, y);
  }
}
