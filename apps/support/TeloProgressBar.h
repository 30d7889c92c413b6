#ifndef TELO_APPS_PROGRESS_BAR_H
#define TELO_APPS_PROGRESS_BAR_H

#include <cstddef>
#include <string>

// A progress bar for a loop of known length, drawn on standard error only
// when standard error is a terminal; otherwise it writes nothing at all, so
// that logs and pipes stay clean.
class TeloProgressBar {
 public:
  TeloProgressBar(std::string label, std::size_t total);
  // Ends the bar's line if it was drawn.
  ~TeloProgressBar();

  TeloProgressBar(const TeloProgressBar&) = delete;
  TeloProgressBar& operator=(const TeloProgressBar&) = delete;

  // Records that done of the total steps are finished; redraws when the
  // shown percentage changes.
  void update(std::size_t done);
  // Shows the bar full and ends its line.
  void finish();

 private:
  void draw(std::size_t done);

  std::string myLabel;
  std::size_t myTotal;
  bool myEnabled;
  int myShownPercent;
};

#endif
