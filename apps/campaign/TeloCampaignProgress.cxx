/*
 * Redraws one status line on standard error, starting each update with a carriage return so that
 * it covers the last, and estimates the time left from the average rate since construction.
 */
#include "campaign/TeloCampaignProgress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kWidth = 30;

std::string duration(double seconds) {
  char text[32];
  // Rounds to the nearest second: 125.4 gives "2m05s", and 3725 gives "1h02m" with the seconds
  // dropped.
  const long s = static_cast<long>(seconds + 0.5);
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ldh%02ldm", s / 3600, s / 60 % 60);
  else
    std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
  return text;
}

}  // namespace

TeloCampaignProgress::TeloCampaignProgress()
    : myEnabled(isatty(STDERR_FILENO) == 1),
      myDrawn(false),
      myStart(std::chrono::steady_clock::now()) {}

TeloCampaignProgress::~TeloCampaignProgress() {
  if (myDrawn) std::fputc('\n', stderr);
}

void TeloCampaignProgress::update(const TeloCampaignEngine::Progress& p) {
  if (!myEnabled) return;
  // A campaign without tracks counts as complete, which avoids dividing zero by zero.
  const double fraction =
      p.tracks == 0 ? 1.0 : static_cast<double>(p.tracksDone) / static_cast<double>(p.tracks);
  // The small addend keeps a product that lands just under a whole number from losing a step.
  const int filled = static_cast<int>(fraction * kWidth + 1e-9);
  std::string bar(static_cast<std::size_t>(filled < kWidth ? filled : kWidth), '#');
  bar.append(static_cast<std::size_t>(kWidth) - bar.size(), '.');
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - myStart).count();
  const double rate = elapsed > 0.0 ? static_cast<double>(p.tracksDone) / elapsed : 0.0;
  // No estimate is possible until a first track is done.
  const std::string left =
      rate > 0.0 ? duration(static_cast<double>(p.tracks - p.tracksDone) / rate) : "--";
  std::fprintf(stderr, "\rcampaign [%s] %3d%% runs %zu/%zu tracks %llu/%llu %.3g tracks/s %s left ",
               bar.c_str(), static_cast<int>(fraction * 100.0 + 1e-9), p.runsDone, p.runs,
               p.tracksDone, p.tracks, rate, left.c_str());
  std::fflush(stderr);
  myDrawn = true;
}
