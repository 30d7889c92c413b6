#ifndef TELO_APPS_PROGRESS_BAR_H
#define TELO_APPS_PROGRESS_BAR_H

#include <chrono>
#include <cstddef>
#include <string>

// A progress bar for a loop of known length, drawn on standard error only
// when standard error is a terminal; otherwise it writes nothing at all, so
// that logs and pipes stay clean. Beside the bar it shows the steps done,
// the tracks made or read when told, the rate in steps per second and the
// time left at that rate.
class TeloProgressBar {
 public:
  TeloProgressBar(std::string label, std::size_t total);
  // Ends the bar's line if it was drawn.
  ~TeloProgressBar();

  TeloProgressBar(const TeloProgressBar&) = delete;
  TeloProgressBar& operator=(const TeloProgressBar&) = delete;

  // Records that done of the total steps are finished; redraws when the
  // shown percentage changes, and every second.
  void update(std::size_t done);
  // The same, and that tracks tracks are made (or read) so far.
  void update(std::size_t done, unsigned long long tracks);
  // Shows the bar full and ends its line.
  void finish();

 private:
  void draw(std::size_t done);

  std::string myLabel;
  std::size_t myTotal;
  bool myEnabled;
  int myShownPercent;
  bool myCountsTracks = false;
  unsigned long long myTracks = 0;
  std::chrono::steady_clock::time_point myStart;
  std::chrono::steady_clock::time_point myLastDraw;
};

#endif
