/*
 * Spreads the per-track work of one track file over several threads and joins the partial sums
 * afterwards. The constructor gives each worker its own results, histograms and sensor, and run()
 * lets the entry reader hand every entry to the worker of its thread. Since work() changes nothing
 * but that worker and one atomic counter, which feeds the progress bar, it needs no lock.
 * collect() then adds the workers up in index order. Both collect() and otherFourthSensor() read
 * the workers without synchronisation, so run() must have returned before either is called.
 */
#include "analysis/TeloTrackPass.h"

#include <TH2F.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "TeloSensor.h"
#include "TeloTrack.h"
#include "TeloTrackFileEntries.h"
#include "support/TeloProgressBar.h"

namespace {

// Threads for the per-track work: eight on every machine (fewer for a small
// file, by the reading's own share per thread). The entries split into the
// same stretches whatever the processors, so the sums of the residual
// histograms, added stretch by stretch, come out the same to the last bit.
unsigned int workerCount() { return 8; }

// The cluster size of the entry's hit on sensor id (of two, the later, as
// the track's): one pixel where the file stores no clusters.
unsigned int clusterSizeOf(const TeloStoredTrack& values, unsigned int id) {
  // An entry without a hit on the sensor keeps this start value and so counts as one pixel too.
  unsigned int size = 1;
  for (unsigned int k = 0; k < values.nHits; ++k)
    if (static_cast<unsigned int>(values.sensorHit[k]) == id)
      size = values.clusterSize ? static_cast<unsigned int>(values.clusterSize[k]) : 1;
  return size;
}

}  // namespace

bool teloHasSensor(const std::vector<TeloSensor*>& sensors, unsigned int id) {
  for (const TeloSensor* s : sensors)
    if (s->id() == id) return true;
  return false;
}

TeloTrackPass::TeloTrackPass(const TeloEfficiencyMeasurement& measurement,
                             TeloTrackFileEntries& entries, const TeloSensor& summed,
                             bool fourthSensorChecked)
    : myMeasurement(measurement),
      myEntries(entries),
      myChecksFourthSensor(fourthSensorChecked),
      myDone(0) {
  for (unsigned int w = 0; w < workerCount(); ++w) {
    std::vector<unsigned int> ids;
    for (const TeloSensor* s : entries.sensors()) ids.push_back(s->id());
    Worker worker{measurement.emptyResults(),
                  {},
                  std::make_unique<TeloSensor>(summed.id(), summed.zPosition(),
                                               summed.getAlignment(), summed.phi()),
                  std::make_unique<TeloClusterHistograms>(ids, measurement.sensorUnderTest().id())};
    for (const TeloSensor* s : entries.sensors()) {
      auto plot = std::make_unique<TH2F>();
      // Outside ROOT's current directory the histogram has one owner, the unique_ptr; otherwise
      // the directory could delete it as well.
      plot->SetDirectory(nullptr);
      s->getResidualXYPlot(*plot);  // name, title and binning; the sensor's own list is empty
      worker.residuals.push_back(std::move(plot));
    }
    myWorkers.push_back(std::move(worker));
  }
}

TeloTrackPass::~TeloTrackPass() = default;

void TeloTrackPass::run(TeloProgressBar& progress) {
  const std::size_t n = myEntries.size();
  // Written by the reading thread and looked at after join(), which orders the two accesses. An
  // exception that left the thread's function would end the program, so it is carried over here.
  std::exception_ptr failure;
  std::atomic<bool> finished{false};
  std::thread reading([&] {
    try {
      myEntries.read(static_cast<unsigned int>(myWorkers.size()),
                     [this](unsigned int thread, std::size_t entry, const TeloStoredTrack& v) {
                       work(myWorkers[thread], entry, v);
                     });
    } catch (...) {
      failure = std::current_exception();
    }
    // Set after a failure as well, or the loop below would wait forever.
    finished = true;
  });
  // The calling thread does the drawing, every 50 ms, from a count that the workers raise in steps
  // of 4096. What they have left over is covered by the last update with the full number.
  while (!finished.load()) {
    progress.update(myDone.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  reading.join();
  if (failure) std::rethrow_exception(failure);
  progress.update(n);
}

std::pair<std::size_t, unsigned int> TeloTrackPass::otherFourthSensor() const {
  // The workers' stretches follow each other in entry order and each worker keeps its first find,
  // so the first worker that has one holds the earliest entry.
  for (const Worker& w : myWorkers)
    if (w.otherFourthEntry != kNone) return {w.otherFourthEntry, w.otherFourthSensor};
  return {kNone, 0};
}

void TeloTrackPass::collect(TeloEfficiencyResults& results,
                            std::map<unsigned int, std::unique_ptr<TH2F>>& plots,
                            TeloSensor& summed,
                            std::unique_ptr<TeloClusterHistograms>& clusters) const {
  const std::vector<TeloSensor*>& sensors = myEntries.sensors();
  for (const Worker& w : myWorkers) {
    results.merge(w.results);
    // A pointer that is already set is added to, so successive passes can sum into one object.
    if (!clusters) {
      std::vector<unsigned int> ids;
      for (const TeloSensor* s : sensors) ids.push_back(s->id());
      clusters = std::make_unique<TeloClusterHistograms>(ids, myMeasurement.sensorUnderTest().id());
    }
    clusters->add(*w.clusters);
    summed.mergeCrossings(*w.sensor);
    for (std::size_t k = 0; k < sensors.size(); ++k) {
      auto& sum = plots[sensors[k]->id()];
      if (!sum) {
        // The first histogram met for an id is cloned, which gives the sum its binning; the later
        // ones are added to it.
        sum.reset(static_cast<TH2F*>(w.residuals[k]->Clone()));
        sum->SetDirectory(nullptr);
      } else {
        sum->Add(w.residuals[k].get());
      }
    }
  }
}

void TeloTrackPass::work(Worker& worker, std::size_t entry, const TeloStoredTrack& values) {
  const TeloTrackDecision d = myMeasurement.decide(values, TeloDecisionFields::kForCounting);
  worker.results.add(d);
  TeloEfficiencyMeasurement::registerWithSensor(d, *worker.sensor);
  const std::vector<TeloSensor*>& sensors = myEntries.sensors();
  // What tellSensorsOfResiduals would hand each sensor, from the track
  // the import builds of the entry.
  if (values.nHits >= sensors.size()) {
    // Building the track is the costly part, so entries with fewer hits than sensors are dropped
    // before it. With 4 sensors an entry of 3 hits stops above, and one of 5 is built but filled
    // only if the track ends up with exactly 4.
    const std::unique_ptr<TeloTrack> track = myEntries.track(values);
    if (track->getHits().size() == sensors.size() && track->hasResidualAnchors())
      for (std::size_t k = 0; k < sensors.size(); ++k) {
        const std::pair<double, double> r = track->simpleResidual(sensors[k]);
        worker.residuals[k]->Fill(r.first, r.second);
        worker.clusters->addResidual(sensors[k]->id(), track->clusterShapeOf(sensors[k]).size, r);
      }
  }
  if (d.crossing == TeloCrossing::kConfirmed)
    worker.clusters->addSizeInPixel(d.inPixel,
                                    clusterSizeOf(values, myMeasurement.sensorUnderTest().id()));
  // Once an entry is noted the test is skipped, which keeps the first one. An id that belongs to
  // none of the file's sensors is taken as naming no sensor.
  if (myChecksFourthSensor && worker.otherFourthEntry == kNone &&
      values.fourthSensor != myMeasurement.sensorUnderTest().id() &&
      teloHasSensor(sensors, values.fourthSensor)) {
    worker.otherFourthEntry = entry;
    worker.otherFourthSensor = values.fourthSensor;
  }
  // Batching keeps the threads from contending for the shared counter at every entry. A worker
  // with 10000 entries adds 8192 in two steps and keeps 1808 to itself.
  if (++worker.counted == 4096) {
    myDone += worker.counted;
    worker.counted = 0;
  }
}
