/*
 * Holds the settings of the efficiency analysis for the commands that offer its cuts, and builds
 * the analysis from them. define() ties the cut options to the stored settings, a command may add
 * its own values through settings(), and analysis() uses whatever is stored at that moment. Hence
 * the order: define, parse, complete the settings, then build. The limits checked here are also
 * spelled out in the help texts, and the two have to be changed together.
 */
#include "commands/TeloAnalysisOptions.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <string>

#include "cli/TeloOptionChecks.h"

TeloAnalysisOptions::TeloAnalysisOptions() = default;

void TeloAnalysisOptions::define(CLI::App& c) {
  TeloEfficiencyCuts& cuts = mySettings.cuts;
  // The help promises a range that leaves out 0 but includes 1000, so a radius of 0, which could
  // confirm next to nothing, is not accepted.
  c.add_option("--match-radius", cuts.matchRadius,
               "largest distance of a confirming hit from the predicted point (mm, above 0, at "
               "most 1000)")
      ->check(teloOptionChecks::finite())
      ->check(teloOptionChecks::number(0.0, 1000.0, true))
      ->type_name("MM")
      ->capture_default_str();
  // The upper limit comes from kMaxEdgePixels, while the help text spells out 20; a new limit
  // needs both changed.
  c.add_option("--edge-pixels", cuts.edgePixels,
               "tracks predicted within N pixels of an edge of a region or of the central band "
               "of the sensor under test are not counted (0-20)")
      ->check(teloOptionChecks::wholeNumber(0, TeloEfficiencyCuts::kMaxEdgePixels))
      ->type_name("N")
      ->capture_default_str();
  // A probability is never below 0, so P = 0 leaves every track in, which is why it stands for no
  // cut.
  c.add_option("--min-prob", cuts.minProb,
               "tracks whose line through the other sensors has a chi-square probability below "
               "P, in x or in y, are not counted (0-1; 0: no cut)")
      ->check(teloOptionChecks::finite())
      ->check(teloOptionChecks::number(0.0, 1.0))
      ->type_name("P")
      ->capture_default_str();
  // This range has a lower limit only, so finite() is what turns away infinity. The default is
  // shown as words instead of the stored number, which would tell the user little.
  c.add_option("--max-slope", cuts.maxSlopeMrad,
               "tracks whose line through the other sensors is steeper than MRAD against the "
               "beam axis are not counted (mrad, above 0)")
      ->check(teloOptionChecks::finite())
      ->check(teloOptionChecks::numberAbove(0.0))
      ->type_name("MRAD")
      ->default_str("no cut");
}

// Hands out the stored object itself: what a caller changes here is seen by the next call of
// analysis().
TeloAnalysisSettings& TeloAnalysisOptions::settings() { return mySettings; }

// Each call makes a separate analysis, owned by the caller. Call it after parsing, or the cuts are
// still the defaults.
std::unique_ptr<TeloAnalysis> TeloAnalysisOptions::analysis() const {
  return std::make_unique<TeloAnalysis>(mySettings);
}

const char* TeloAnalysisOptions::notes() {
  // The object and picture names are typed out by hand, so renaming an output of the analysis
  // means editing this text too.
  return "For every track with a hit on each of the other sensors, a least-squares line\n"
         "through those hits (x-z and y-z) predicts where the sensor under test was\n"
         "crossed. Tracks are not counted when the line's chi-square probability is\n"
         "below --min-prob (per-hit errors from --geometry or the description the file\n"
         "keeps; 0.1 mm for a file without one), when it is steeper than --max-slope,\n"
         "or when the prediction falls in the dead area or within --edge-pixels pixels\n"
         "of the edge of a region or of the central band (the misalignment shifts\n"
         "it). A counted track is confirmed when the sensor has a hit within\n"
         "--match-radius of the prediction, and missed otherwise.\n"
         "Tracks through every sensor fill the sensors' residual plots.\n"
         "\n"
         "Written into DIR: analysis.root (the sensor's histograms, the residuals of\n"
         "every sensor, the mutual dead-area mask, and TEfficiency objects with\n"
         "Clopper-Pearson intervals (68.3 %): eEfficiencySensorN,\n"
         "eShaperEfficiencySensorN and eSamplerEfficiencySensorN against threshold,\n"
         "eEfficiencyMapSensorN (pixels), eEfficiencyMapMmSensorN (mm),\n"
         "eInPixelEfficiencySensorN, eInPixel2x2EfficiencySensorN and\n"
         "eGroupEfficiencySensorNThresholdT; hResidualXSensorN, hResidualYSensorN;\n"
         "per sensor and cluster size K (1, 2, 3, 4plus) hResidualXSensorNClusterSizeK\n"
         "and hResidualYSensorNClusterSizeK; pClusterSizeInPixelSensorN, the mean\n"
         "cluster size against the predicted point in the pixel), summary.json and\n"
         "efficiency.csv (the numbers), and the pictures efficiency.png,\n"
         "efficiency_xy.png, efficiency_xy_mm.png, in_pixel_efficiency.png,\n"
         "group_efficiency.png, inefficiency_xy.png, residuals_dut.png,\n"
         "fourth_hit_residuals.png, residuals.png, dead_area_mask.png,\n"
         "residuals_by_cluster_size.png and cluster_size_in_pixel.png.\n"
         "Of a telescope track file, each sensor under test's own objects and pictures\n"
         "(all but those of the other sensors, the mask and inefficiency_xy.png and\n"
         "fourth_hit_residuals.png), with two sensors under test named with _dut<ID>\n"
         "at their end (eEfficiencyMapSensor7_dut7, efficiency_xy_dut7.png).\n";
}
