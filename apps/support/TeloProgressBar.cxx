#include "support/TeloProgressBar.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kWidth = 40;

}  // namespace

TeloProgressBar::TeloProgressBar(std::string label, std::size_t total)
    : myLabel(std::move(label)),
      myTotal(total),
      myEnabled(isatty(STDERR_FILENO) == 1),
      myShownPercent(-1) {}

TeloProgressBar::~TeloProgressBar() {
  if (myEnabled && myShownPercent >= 0) std::fputc('\n', stderr);
}

void TeloProgressBar::update(std::size_t done) {
  if (!myEnabled) return;
  const int percent = myTotal == 0 ? 100 : static_cast<int>(100 * done / myTotal);
  if (percent != myShownPercent) draw(done);
}

void TeloProgressBar::finish() {
  if (!myEnabled) return;
  draw(myTotal);
  std::fputc('\n', stderr);
  myShownPercent = -1;
}

void TeloProgressBar::draw(std::size_t done) {
  const int percent = myTotal == 0 ? 100 : static_cast<int>(100 * done / myTotal);
  const int filled = percent * kWidth / 100;
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  std::fprintf(stderr, "\r%s [%s] %3d%% (%zu/%zu)", myLabel.c_str(), bar.c_str(), percent, done,
               myTotal);
  std::fflush(stderr);
  myShownPercent = percent;
}
