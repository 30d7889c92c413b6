#ifndef TELO_CAMPAIGN_KERNEL_H
#define TELO_CAMPAIGN_KERNEL_H

#include <ROOT/RVec.hxx>

#include <string>
#include <vector>

// What the efficiency measurement made of one track file entry: whether
// the sensor under test confirmed or missed the track, on which pixel
// variant, at which threshold, where it was predicted and the residual of
// a confirming hit. The fields are plain numbers, so that RDataFrame can
// histogram them on one machine and on a cluster alike.
struct TeloCampaignOutcome {
  int code;                     // a TeloCampaignKernel::Code
  unsigned int threshold;       // of the sensor under test
  int column, row;              // pixel of the confirming hit, or the predicted pixel of a miss
  double x, y;                  // predicted point in the global frame, mm
  double residualX, residualY;  // fourth-hit residual of a confirm, mm (0 otherwise)
};

// The per-entry work of a campaign, called from RDataFrame's Define on
// every thread of one machine and on every worker of a cluster: the runs'
// sensors and the cuts are set up once per process from a description in
// plain text (numbers and file names, never code), then each entry is
// decided from its stored columns. Safe to call decide from many threads
// at once; setUp may run while other threads decide.
class TeloCampaignKernel {
 public:
  // Outcome codes: negative ones are not counted.
  enum Code {
    kIncomplete = -2,       // no hit on every telescope sensor
    kOutsideFiducial = -1,  // predicted in the dead area or too near an edge
    kConfirmedShaper = 0,
    kConfirmedSampler = 1,
    kMissedShaper = 2,
    kMissedSampler = 3,
  };
  static constexpr int kCodes = 4;

  // One sensor of a run: id, z (mm), angle (rad), alignment shift (mm).
  struct Sensor {
    unsigned int id;
    double z, phi, shiftX, shiftY;
  };
  struct Run {
    std::string file;
    unsigned int sensorUnderTest;
    std::vector<Sensor> sensors;
  };
  struct Cuts {
    double matchRadius;  // mm
    unsigned int edgePixels;
  };

  // The description text of these runs and cuts; numbers round-trip exactly.
  static std::string describe(const std::vector<Run>& runs, const Cuts& cuts);
  // Makes the runs of the description current (nothing happens when they
  // already are); throws TeloException for a malformed description or a
  // run whose sensors cannot be built.
  static void setUp(const std::string& description);
  // Index of the run whose file a sample of RDataFrame reads (its id is
  // "FILE/teloTracks"); throws TeloException for an unknown sample.
  static int runOf(const std::string& sampleId);
  // The same as setUp(description) then runOf(sampleId), with the
  // description written as hexadecimal digits (two per byte): the form in
  // which the description travels inside an RDataFrame expression to the
  // workers of a cluster, where no other character can reach the code.
  static int runIn(const std::string& descriptionHex, const std::string& sampleId);
  // The hexadecimal form of a description.
  static std::string toHex(const std::string& description);
  // The decision for one entry of run's file, from its stored columns.
  static TeloCampaignOutcome decide(int run, int bx, int fourthSensor, int threshold, int nHits,
                                    const ROOT::RVec<int>& sensorHit, const ROOT::RVec<int>& xHit,
                                    const ROOT::RVec<int>& yHit);
};

#endif
