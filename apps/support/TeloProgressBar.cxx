/*
 * Draws a one-line progress display on a terminal by returning to the start of the line and
 * writing over it. update() reaches draw() only when the percentage has changed or a second has
 * passed, so a fast loop may call it at each step. myShownPercent is -1 while no line is open,
 * which makes the first update() draw and keeps the destructor from ending a line that finish()
 * has already ended.
 */
#include "support/TeloProgressBar.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kWidth = 40;

// A duration as minutes and seconds, or hours and minutes.
std::string duration(double seconds) {
  char text[32];
  // Rounds before the form is chosen, so 59.6 s gives 1m00s and 3599.7 s gives 1h00m.
  const long s = static_cast<long>(seconds + 0.5);
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ldh%02ldm", s / 3600, s / 60 % 60);
  else
    std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
  return text;
}

}  // namespace

TeloProgressBar::TeloProgressBar(std::string label, std::size_t total)
    : myLabel(std::move(label)),
      myTotal(total),
      myEnabled(isatty(STDERR_FILENO) == 1),
      myShownPercent(-1),
      myStart(std::chrono::steady_clock::now()),
      myLastDraw(myStart) {}

TeloProgressBar::~TeloProgressBar() {
  if (myEnabled && myShownPercent >= 0) std::fputc('\n', stderr);
}

void TeloProgressBar::update(std::size_t done) {
  if (!myEnabled) return;
  const int percent = myTotal == 0 ? 100 : static_cast<int>(100 * done / myTotal);
  if (percent != myShownPercent ||
      std::chrono::steady_clock::now() - myLastDraw >= std::chrono::seconds(1))
    draw(done);
}

void TeloProgressBar::update(std::size_t done, unsigned long long tracks) {
  myCountsTracks = true;
  myTracks = tracks;
  update(done);
}

void TeloProgressBar::finish() {
  if (!myEnabled) return;
  draw(myTotal);
  std::fputc('\n', stderr);
  myShownPercent = -1;
}

void TeloProgressBar::draw(std::size_t done) {
  const int percent = myTotal == 0 ? 100 : static_cast<int>(100 * done / myTotal);
  // With 50 of 200 steps done, percent is 25 and 10 of the 40 places are filled.
  const int filled = percent * kWidth / 100;
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  myLastDraw = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(myLastDraw - myStart).count();
  // The average since the start: 50 steps in 10 s give 5/s, and the 150 steps left show as 0m30s.
  // Before the first step the rate is 0 and "--" is shown.
  const double rate = elapsed > 0.0 ? static_cast<double>(done) / elapsed : 0.0;
  // The test done <= myTotal keeps the unsigned difference from wrapping round.
  const std::string left =
      rate > 0.0 && done <= myTotal ? duration(static_cast<double>(myTotal - done) / rate) : "--";
  std::string tracks;
  if (myCountsTracks) tracks = " tracks " + std::to_string(myTracks);
  std::fprintf(stderr, "\r%s [%s] %3d%% (%zu/%zu)%s %.3g/s %s left ", myLabel.c_str(), bar.c_str(),
               percent, done, myTotal, tracks.c_str(), rate, left.c_str());
  std::fflush(stderr);
  myShownPercent = percent;
}
