// libFuzzer target: the import of a track file made of arbitrary bytes.
//
// Every input is written to a file of this process and imported into a fresh
// manager. The import must either refuse the file with a TeloException and
// leave the manager empty, or hand over four sensors and tracks whose hits
// all lie on those sensors and inside the pixel matrix. Anything else (a
// crash, a leak, another exception, an import that lies) stops the fuzzer.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "TCollection.h"
#include "TError.h"
#include "TROOT.h"
#include "TSystem.h"
#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTrack.h"
#include "TeloTrackManager.h"

#ifdef TELO_FUZZ_REPLAY
#include <valgrind/memcheck.h>
#endif

// The sanitizer keeps its own handler for fatal signals even after ROOT
// installs its handlers, so that a crash inside ROOT's reader is reported
// with its stack and its input is saved.
extern "C" const char* __asan_default_options() {
  return "allow_user_segv_handler=0:detect_odr_violation=0";
}

namespace {

// The file that carries the current input, one per process, removed at exit.
class InputFile {
 public:
  InputFile() {
    const char* base = std::getenv("TMPDIR");
    myPath = std::string(base && *base ? base : "/tmp") + "/telo-fuzz-" + std::to_string(getpid()) +
             ".root";
  }
  ~InputFile() { std::remove(myPath.c_str()); }

  const char* write(const uint8_t* data, size_t size) const {
    std::FILE* out = std::fopen(myPath.c_str(), "wb");
    if (!out || (size > 0 && std::fwrite(data, 1, size, out) != size) || std::fclose(out) != 0) {
      std::perror(myPath.c_str());
      std::abort();
    }
    return myPath.c_str();
  }

 private:
  std::string myPath;
};

void fail(const char* why) {
  std::fprintf(stderr, "fuzzImport: %s\n", why);
  std::abort();
}

bool isKnown(const std::vector<TeloSensor*>& sensors, const TeloSensor* s) {
  return std::find(sensors.begin(), sensors.end(), s) != sensors.end();
}

// What an accepted file must have given: four sensors of finite geometry and
// tracks of at most four hits, each on one of them and inside the matrix.
void checkImported(TeloTrackManager& manager) {
  const std::vector<TeloSensor*>& sensors = manager.getSensors();
  if (sensors.size() != 4) fail("an accepted file did not give four sensors");
  for (const TeloSensor* s : sensors) {
    if (!s) fail("an accepted file gave a null sensor");
    if (!std::isfinite(s->zPosition()) || !std::isfinite(s->phi()) ||
        !std::isfinite(s->getAlignment().first) || !std::isfinite(s->getAlignment().second))
      fail("an accepted file gave a sensor of non-finite geometry");
  }
  for (const TeloTrack* t : manager.getTracks()) {
    if (!t) fail("an accepted file gave a null track");
    if (t->getHits().size() > 4) fail("an accepted file gave a track of more than four hits");
    if (t->fourthSensor() && !isKnown(sensors, t->fourthSensor()))
      fail("an accepted file gave a fourth sensor that is not among its sensors");
    for (const auto& hit : t->getHits()) {
      if (!isKnown(sensors, hit.first)) fail("an accepted file gave a hit on an unknown sensor");
      const TeloPixelHit& pixel = hit.second;
      if (pixel.first < 0 || pixel.first >= TeloSensor::kColumns || pixel.second < 0 ||
          pixel.second >= TeloSensor::kRows)
        fail("an accepted file gave a pixel outside the matrix");
    }
  }
}

void release(TeloTrackManager& manager) {
  for (TeloTrack* t : manager.getTracks()) delete t;
  for (TeloSensor* s : manager.getSensors()) delete s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // ROOT's own handlers would otherwise take the signals that libFuzzer
  // needs for its time-outs and for stopping.
  gROOT->SetBatch(true);
  gSystem->ResetSignals();
  // ROOT's complaints about broken files and the import's progress lines
  // would only slow the fuzzer down.
  gErrorIgnoreLevel = kFatal;
  std::cout.setstate(std::ios::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const InputFile input;
  const char* path = input.write(data, size);
  TeloTrackManager manager;
  bool accepted = true;
  try {
    manager.recreateFromRootFile(path);
  } catch (const TeloException&) {
    accepted = false;
  }
  if (gROOT->GetListOfFiles()->GetSize() != 0) fail("the import left the file open");
  if (accepted)
    checkImported(manager);
  else if (!manager.getSensors().empty() || !manager.getTracks().empty())
    fail("a refused file changed the manager");
  release(manager);
  return 0;
}

#ifdef TELO_FUZZ_REPLAY
// Replays the files named on the command line, each once, without libFuzzer,
// for a run under valgrind. With TELO_REPLAY_LEAK_CHECK=each a leak check
// follows every file, so that a leak report names its input.
int main(int argc, char** argv) {
  const char* check = std::getenv("TELO_REPLAY_LEAK_CHECK");
  const bool checkEach = check && std::string(check) == "each";
  LLVMFuzzerInitialize(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay: %s\n", argv[i]);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (checkEach) VALGRIND_DO_ADDED_LEAK_CHECK;
  }
  return 0;
}
#endif
