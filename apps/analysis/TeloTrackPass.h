#ifndef TELO_APPS_TRACK_PASS_H
#define TELO_APPS_TRACK_PASS_H

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "TeloEfficiencyResults.h"
#include "analysis/TeloClusterHistograms.h"

class TH2F;
class TeloProgressBar;
class TeloSensor;
class TeloTrackFileEntries;

// The per-track work of one file, on the threads that read its entries,
// each taking one stretch of them: the decisions, their counts, the
// sensors' residuals (from tracks through every sensor) and the bookkeeping
// of a sensor of its own with the summing sensor's geometry, and the
// histograms of the hits' clusters. The workers'
// sensors are then added to the summing sensor in entry order, so that all
// of it comes out as from a serial loop. Where the sensor under test was
// taken from the tracks, every track must name that one or none.
class TeloTrackPass {
 public:
  // A pass of measurement over entries, with one worker per thread (the
  // machine's processors, at most eight), each with a sensor of summed's
  // geometry; checks the tracks' sensor under test when fourthSensorChecked.
  TeloTrackPass(const TeloEfficiencyMeasurement& measurement, TeloTrackFileEntries& entries,
                const TeloSensor& summed, bool fourthSensorChecked);
  ~TeloTrackPass();

  TeloTrackPass(const TeloTrackPass&) = delete;
  TeloTrackPass& operator=(const TeloTrackPass&) = delete;

  // Reads every entry on the workers, showing the entries done on progress;
  // rethrows what the reading threw.
  void run(TeloProgressBar& progress);

  // The entry and sensor id of the first track, in entry order, that names
  // a sensor under test other than expected, if any.
  std::pair<std::size_t, unsigned int> otherFourthSensor() const;

  // Adds the workers' counts to results, their residuals to plots (by id),
  // their sensors' bookkeeping to summed and their cluster histograms to
  // clusters (made for the file's sensors when null), in entry order.
  void collect(TeloEfficiencyResults& results, std::map<unsigned int, std::unique_ptr<TH2F>>& plots,
               TeloSensor& summed, std::unique_ptr<TeloClusterHistograms>& clusters) const;

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

 private:
  struct Worker {
    TeloEfficiencyResults results;
    std::vector<std::unique_ptr<TH2F>> residuals;  // per sensor, in sensor order
    std::unique_ptr<TeloSensor> sensor;
    std::unique_ptr<TeloClusterHistograms> clusters;
    std::size_t counted = 0;  // entries not yet added to the progress
    std::size_t otherFourthEntry = kNone;
    unsigned int otherFourthSensor = 0;
  };

  void work(Worker& worker, std::size_t entry, const TeloStoredTrack& values);

  const TeloEfficiencyMeasurement& myMeasurement;
  TeloTrackFileEntries& myEntries;
  bool myChecksFourthSensor;
  std::vector<Worker> myWorkers;
  std::atomic<std::size_t> myDone;
};

// Whether one of sensors has this id.
bool teloHasSensor(const std::vector<TeloSensor*>& sensors, unsigned int id);

#endif
