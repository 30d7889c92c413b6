#ifndef TELO_APPS_DASK_CAMPAIGN_H
#define TELO_APPS_DASK_CAMPAIGN_H

#include <string>

#include "TeloCampaignEngine.h"
#include "support/TeloProgramFiles.h"

// Runs a campaign's histograms on a Dask cluster: writes the plan (runs,
// kernel description, libraries, header, histograms) into a private
// temporary folder and starts the project's Python on the telo.campaign
// module's launcher with a fixed argument list (no shell), which fills the
// histograms through ROOT's distributed RDataFrame and hands them back in a
// ROOT file. The launcher, the libraries and the headers are those beside
// the running program (TeloProgramFiles).
class TeloDaskCampaign {
 public:
  // address: the scheduler, "tcp://HOST:PORT" or "HOST:PORT"; throws
  // std::invalid_argument for any other form, std::runtime_error when a
  // file of the program's Python side, libraries or headers is missing.
  TeloDaskCampaign(const TeloCampaignEngine& engine, const std::string& address);

  // The filled histograms; throws std::runtime_error with the Python side's
  // message (which names the run) when the campaign fails on the cluster.
  TeloCampaignGraph::Results run(const TeloCampaignEngine::ProgressCallback& progress) const;

 private:
  std::string planJson() const;

  const TeloCampaignEngine& myEngine;
  std::string myAddress;
  TeloProgramFiles myFiles;
};

#endif
