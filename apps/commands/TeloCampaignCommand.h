#ifndef TELO_APPS_CAMPAIGN_COMMAND_H
#define TELO_APPS_CAMPAIGN_COMMAND_H

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/TeloCommand.h"
#include "commands/TeloAnalysisOptions.h"

class TeloOutputSet;
class TeloRunList;

// telo campaign LIST|FILE... : the efficiency analysis of every run of a
// beam-test campaign at once, on every core of this machine or on a Dask
// cluster, with per-run rows, per-setting and whole-campaign efficiencies
// from summed counts, and the summed curves and maps.
class TeloCampaignCommand : public TeloCommand {
 public:
  std::string name() const override;
  std::string summary() const override;
  // Declares the arguments and options on the command.
  void define(CLI::App& command) override;
  // Runs the campaign and returns the exit code; errors leave as exceptions.
  int run(std::ostream& out) override;

 private:
  // Throws std::invalid_argument when a file of output is the run list, a
  // run's track file or the description.
  void requireDistinctOutputs(const TeloRunList& listed, const TeloOutputSet& output) const;

  std::vector<std::string> myInputs;
  unsigned int myThreads = 0;
  std::string myDask;
  std::string myGeometry;
  std::string myOut = "campaign";
  bool mySkipBad = false;
  bool myStrict = false;
  TeloAnalysisOptions myAnalysis;
};

#endif
