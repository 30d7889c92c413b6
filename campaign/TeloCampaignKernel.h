#ifndef TELO_CAMPAIGN_KERNEL_H
#define TELO_CAMPAIGN_KERNEL_H

#include <ROOT/RVec.hxx>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TeloSkipReasons.h"

// The workers of a cluster compile expressions against this header and
// TeloSkipReasons.h alone.
struct TeloEfficiencyCuts;

// What the efficiency measurement made of one track file entry: whether
// the sensor under test confirmed or missed the track, on which pixel
// variant, at which threshold, where it was predicted and the residual of
// a confirming hit. The fields are plain numbers, so that RDataFrame can
// histogram them on one machine and on a cluster alike.
struct TeloCampaignOutcome {
  int code;                     // a TeloCampaignKernel::Code
  unsigned int threshold;       // of the sensor under test
  int column, row;              // the pixel a counted crossing counts for (hit or prediction)
  double x, y;                  // predicted point in the global frame, mm (NaN without a line)
  int hasHit;                   // 1 when the sensor under test has a hit on the track
  double residualX, residualY;  // predicted - measured of that hit, mm (0 without one)
};

// The per-entry work of a campaign, called from RDataFrame's Define on
// every thread of one machine and on every worker of a cluster: the runs'
// sensors and the cuts are set up once per process from a description in
// plain text (numbers and file names, never code), then each entry is
// decided from its stored columns by the library's efficiency measurement,
// exactly as telo analyse decides the same track. Safe to call decide from many threads
// at once; setUp may run while other threads decide.
class TeloCampaignKernel {
 public:
  // Outcome codes: counted crossings 0-3; the others minus their
  // TeloSkipReason (-1 incomplete telescope ... kFirstCode the last reason).
  enum Code {
    kFirstCode = 1 - static_cast<int>(TeloSkipReasons::kValues),
    kConfirmedShaper = 0,
    kConfirmedSampler = 1,
    kMissedShaper = 2,
    kMissedSampler = 3,
  };
  static constexpr int kCodes = 4;
  // The code of a track not counted for reason.
  static constexpr int codeOf(TeloSkipReason reason) { return -static_cast<int>(reason); }

  // One sensor of a run: id, z (mm), angle (rad), alignment shift (mm).
  struct Sensor {
    unsigned int id;
    double z, phi, shiftX, shiftY;
  };
  struct Run {
    std::string file;
    unsigned int sensorUnderTest;
    std::vector<Sensor> sensors;
    // Per-hit error (x, y) in mm of the line through the run's other
    // sensors; without one the run takes the cuts' trackError.
    std::optional<std::pair<double, double>> trackError;
    // Masked pixels (column, row) of the sensor under test: crossings
    // predicted on or next to them are not counted.
    std::vector<std::pair<int, int>> maskedPixels{};
  };

  // A run of a telescope track file ("teloTelescopeTracks"): its file and
  // the telescope description (TeloTelescope::text(): sensors, types, tilts,
  // roles and masks) that its tracks are measured with. Each sensor under
  // test is measured by the line through the telescope planes alone, with
  // their per-hit error.
  struct TelescopeRun {
    std::string file;
    std::string telescope;
  };

  // The description text of these runs and cuts, each run with its own
  // track error; numbers round-trip exactly.
  static std::string describe(const std::vector<Run>& runs, const TeloEfficiencyCuts& cuts);
  // The description text of telescope runs and cuts (the cuts' trackError
  // unused: each run takes that of its telescope planes); throws
  // TeloException for a file name that cannot be used.
  static std::string describe(const std::vector<TelescopeRun>& runs,
                              const TeloEfficiencyCuts& cuts);
  // Makes the runs of the description current (nothing happens when they
  // already are); throws TeloException for a malformed description or a
  // run whose sensors cannot be built.
  static void setUp(const std::string& description);
  // Index of the run whose file a sample of RDataFrame reads (its id is
  // "FILE/teloTracks" or "FILE/teloTelescopeTracks"); throws TeloException
  // for an unknown sample.
  static int runOf(const std::string& sampleId);
  // The same as setUp(description) then runOf(sampleId), with the
  // description written as hexadecimal digits (two per byte): the form in
  // which the description travels inside an RDataFrame expression to the
  // workers of a cluster, where no other character can reach the code.
  static int runIn(const std::string& descriptionHex, const std::string& sampleId);
  // The hexadecimal form of a description.
  static std::string toHex(const std::string& description);
  // The decision for one entry of run's file, from its stored columns; the
  // hits' measured points (clusterX, clusterY, mm in their sensors' local
  // frames) are empty for a file without cluster branches, whose hits are
  // their pixels' centres.
  static TeloCampaignOutcome decide(int run, int bx, int fourthSensor, int threshold, int nHits,
                                    const ROOT::RVec<int>& sensorHit, const ROOT::RVec<int>& xHit,
                                    const ROOT::RVec<int>& yHit, const ROOT::RVec<double>& clusterX,
                                    const ROOT::RVec<double>& clusterY);
  // The decision for one entry of a telescope run's file on its sensor
  // under test of index sensorUnderTest (in the description's order), from
  // its stored columns: the track rebuilt from the hits (seed pixels,
  // measured points in mm in their sensors' local frames, cluster shapes)
  // with that sensor under test as its fourth sensor at the entry's
  // threshold, exactly as telo analyse rebuilds it. Throws TeloException
  // naming the file for an entry that is not a telescope run's, holds fewer
  // values than nHits, or has a hit on a sensor its description does not
  // name, a pixel outside its sensor's matrix or a bad cluster shape.
  static TeloCampaignOutcome decideTelescope(
      int run, int sensorUnderTest, unsigned int bx, unsigned int threshold, unsigned int nHits,
      const ROOT::RVec<unsigned int>& hitSensor, const ROOT::RVec<int>& hitColumn,
      const ROOT::RVec<int>& hitRow, const ROOT::RVec<double>& hitX, const ROOT::RVec<double>& hitY,
      const ROOT::RVec<unsigned int>& hitSize, const ROOT::RVec<unsigned int>& hitColumns,
      const ROOT::RVec<unsigned int>& hitRows);
};

#endif
