#ifndef TELO_APPS_CAMPAIGN_PROGRESS_H
#define TELO_APPS_CAMPAIGN_PROGRESS_H

#include <chrono>

#include "TeloCampaignEngine.h"

// The progress of a campaign on standard error, one line redrawn in place
// when standard error is a terminal (nothing otherwise): runs and tracks
// done, the rate in tracks per second and the time left at that rate.
class TeloCampaignProgress {
 public:
  TeloCampaignProgress();
  // Ends the line if it was drawn.
  ~TeloCampaignProgress();

  TeloCampaignProgress(const TeloCampaignProgress&) = delete;
  TeloCampaignProgress& operator=(const TeloCampaignProgress&) = delete;

  // Draws the state p.
  void update(const TeloCampaignEngine::Progress& p);

 private:
  bool myEnabled;
  bool myDrawn;
  std::chrono::steady_clock::time_point myStart;
};

#endif
