// Writes one track file holding the tracks of several: joinTrackFiles OUT
// IN1 IN2 ... The sensors and their geometry are those of IN1; every track
// keeps its bunch crossing, hits, fourth sensor and threshold, with its
// sensors found by id. Errors go to standard error with a non-zero exit.
#include <iostream>
#include <memory>
#include <vector>

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTrack.h"
#include "TeloTrackManager.h"

namespace {

TeloSensor* byId(const std::vector<TeloSensor*>& sensors, const TeloSensor* s) {
  if (!s) return nullptr;
  for (TeloSensor* candidate : sensors)
    if (candidate->id() == s->id()) return candidate;
  throw TeloException("sensor " + std::to_string(s->id()) + " is not in the first file");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <output> <input>...\n";
    return 2;
  }
  try {
    std::vector<std::unique_ptr<TeloTrackManager>> inputs;
    std::vector<std::unique_ptr<TeloSensor>> sensors;
    std::vector<std::unique_ptr<TeloTrack>> tracks;
    std::vector<TeloSensor*> target;
    for (int i = 2; i < argc; ++i) {
      auto input = std::make_unique<TeloTrackManager>();
      input->recreateFromRootFile(argv[i]);
      for (TeloSensor* s : input->getSensors()) sensors.emplace_back(s);
      for (TeloTrack* t : input->getTracks()) tracks.emplace_back(t);
      if (target.empty()) target = input->getSensors();
      inputs.push_back(std::move(input));
    }
    TeloTrackManager output(target);
    std::vector<std::unique_ptr<TeloTrack>> joined;
    for (const auto& t : tracks) {
      TeloHitMap hits;
      for (const auto& hit : t->getHits()) hits[byId(target, hit.first)] = hit.second;
      joined.push_back(std::make_unique<TeloTrack>(
          t->timeStamp(), hits, byId(target, t->fourthSensor()), t->fourthSensorThresh()));
      output.addTrack(joined.back().get());
    }
    output.exportToRootFile(argv[1]);
  } catch (const TeloException& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
