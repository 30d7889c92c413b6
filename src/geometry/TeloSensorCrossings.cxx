// The sensor's confirm-and-miss bookkeeping and its efficiencies.
#include "TeloSensor.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <ostream>

#include "TeloException.h"
#include "geometry/TeloPixelMatrix.h"

using teloPixelMatrix::requirePixelInRange;

// Adds one crossing to the threshold's total and, within the plotted range, to its bunch crossing;
// kind picks the member of the pair to raise. It is the one place where a new threshold enters the
// tables outside a merge, and it enters all three together. The register methods therefore call it
// before variantCounts, whose lookup throws for a threshold without an entry.
void TeloSensor::countCrossing(unsigned int threshold, unsigned int bx,
                               unsigned int CounterPair::*kind) {
  auto all = myHitsByThreshold.find(threshold);
  if (all == myHitsByThreshold.end()) {
    // The list gets a threshold once, at its first crossing, so it holds no duplicates and keeps
    // the order of first appearance.
    myKnownThresholds.push_back(threshold);
    all = myHitsByThreshold.emplace(threshold, std::make_unique<CounterPair>(0, 0)).first;
    myShaperHitsByThreshold.emplace(threshold, std::make_unique<CounterPair>(0, 0));
    mySamplerHitsByThreshold.emplace(threshold, std::make_unique<CounterPair>(0, 0));
  }
  ++((*all->second).*kind);
  if (bx >= kPlottedBunchCrossings) return;  // no plot shows it
  std::unique_ptr<CounterPair>& time = myTimes[bx];
  if (!time) time = std::make_unique<CounterPair>(0, 0);
  ++((*time).*kind);
}

// The column alone decides the variant: those below firstSamplerColumn count as shapers, that
// column and the ones after it as samplers. With firstSamplerColumn 40, column 39 is a shaper and
// column 40 a sampler.
TeloSensor::CounterPair& TeloSensor::variantCounts(unsigned int threshold, int column) {
  CounterTable& table = column < myType.layout().firstSamplerColumn ? myShaperHitsByThreshold
                                                                    : mySamplerHitsByThreshold;
  return *table.at(threshold);
}

void TeloSensor::mergeCrossings(const TeloSensor& other) {
  // Merging a sensor into itself would double its counts and insert a vector's own range into it,
  // which the standard forbids.
  if (&other == this) return;
  const auto addTable = [](CounterTable& into, const CounterTable& from) {
    for (const auto& entry : from) {
      std::unique_ptr<CounterPair>& pair = into[entry.first];
      if (!pair) pair = std::make_unique<CounterPair>(0, 0);
      pair->first += entry.second->first;
      pair->second += entry.second->second;
    }
  };
  // This must run before addTable fills myHitsByThreshold: afterwards every threshold of the other
  // sensor would be found there and none would join the list.
  for (unsigned int t : other.myKnownThresholds)
    if (!myHitsByThreshold.count(t)) myKnownThresholds.push_back(t);
  addTable(myHitsByThreshold, other.myHitsByThreshold);
  addTable(myShaperHitsByThreshold, other.myShaperHitsByThreshold);
  addTable(mySamplerHitsByThreshold, other.mySamplerHitsByThreshold);
  addTable(myTimes, other.myTimes);
  mergeKept(other);
  myGeneralHits.insert(myGeneralHits.end(), other.myGeneralHits.begin(), other.myGeneralHits.end());
}

void TeloSensor::registerTrackConfirm(unsigned int threshold, TeloPixelHit place, unsigned int bx) {
  countCrossing(threshold, bx, kConfirms);
  ++variantCounts(threshold, place.first).first;
  keep(kKeptEfficientPixels, place.first, place.second);
}

// Keeps the residual and leaves all the counting to the overload without one, so that a crossing
// is counted once.
void TeloSensor::registerTrackConfirm(unsigned int threshold, TeloPixelHit place, unsigned int bx,
                                      std::pair<double, double> resid) {
  keep(kKeptFourthHitResiduals, resid.first, resid.second);
  registerTrackConfirm(threshold, place, bx);
}

void TeloSensor::registerTrackMiss(unsigned int threshold, unsigned int bx) {
  countCrossing(threshold, bx, kMisses);
}

// The range check comes before any count or kept point. The base overload then creates the
// threshold's entries, which variantCounts needs on the next line.
void TeloSensor::registerTrackMiss(unsigned int threshold, TeloPixelHit pred, unsigned int bx) {
  requirePixelInRange(
      "void TeloSensor::registerTrackMiss(unsigned int, std::pair<int, int>, unsigned int)", pred,
      myType.layout());
  keep(kKeptInefficientPixels, pred.first, pred.second);
  registerTrackMiss(threshold, bx);
  ++variantCounts(threshold, pred.first).second;
  // The place is the pixel centre in the local frame, taken there through
  // the global frame.
  TeloPoint place;
  if (myTilted) {
    convertHitToLocal(pred, place);
  } else {
    // The three calls work on the same point in turn, so their order matters: out to the physical
    // frame, then the misalignment, then the rotation back to local.
    convertHitToPhysical(pred, place);
    malign(place);
    rotateGlobalToLocal(place);
  }
  keep(kKeptInefficientPlaces, place.first, place.second);
}

void TeloSensor::registerTrackMiss(unsigned int threshold, TeloPoint pred, unsigned int bx) {
  keep(kKeptInefficientPlaces, pred.first, pred.second);
  registerTrackMiss(threshold, bx);
  // A miss in a dead area has no pixel, hence no variant. It stays in the total, so shaper and
  // sampler misses can add up to less than all misses.
  if (isDeadArea(pred)) return;  // counts for all pixels only
  TeloPixelHit pixel(0, 0);
  convertPhysicalToHit(pred, pixel);
  keep(kKeptInefficientPixels, pixel.first, pixel.second);
  ++variantCounts(threshold, pixel.first).second;
}

void TeloSensor::registerGeneralHit(unsigned int, TeloPixelHit place, unsigned int) {
  myGeneralHits.push_back(place);
  std::cout
      << "WARNING: "
      << "void TeloSensor::registerGeneralHit(unsigned int, std::pair<int, int>, unsigned int)"
      << " not yet fully implemented!!!\n";
}

void TeloSensor::setResidual(std::pair<double, double> resid) {
  keep(kKeptResiduals, resid.first, resid.second);
}

// Choosing both variants gives the table of all crossings, which also holds the dead-area misses,
// not the sum of the two variant tables. Choosing neither gives null, which callers must test.
const TeloSensor::CounterTable* TeloSensor::chosenTable(bool withShapers, bool withSamplers) const {
  if (withShapers && withSamplers) return &myHitsByThreshold;
  if (withShapers) return &myShaperHitsByThreshold;
  if (withSamplers) return &mySamplerHitsByThreshold;
  return nullptr;
}

double TeloSensor::getEfficiency(unsigned int threshold, bool withShapers,
                                 bool withSamplers) const {
  // An unknown threshold yields -1 before the variants are looked at. A known one without
  // crossings on the chosen variant yields 0/0, a NaN; 90 confirms and 10 misses yield 0.9.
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
  // Unlike getEfficiency, an unknown threshold is no special value here: it reads as no confirms
  // and no misses.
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
    // Written as a negated comparison so that a NaN is skipped as well as the -1 of an unknown
    // threshold.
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
  // Without any known threshold the start value 100000 is returned; getHighestThresh returns 0 in
  // that case.
  unsigned int lowest = 100000;
  for (const unsigned int t : myKnownThresholds) lowest = std::min(lowest, t);
  return lowest;
}

unsigned int TeloSensor::getHighestThresh() const {
  unsigned int highest = 0;
  for (const unsigned int t : myKnownThresholds) highest = std::max(highest, t);
  return highest;
}
