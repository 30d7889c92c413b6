/*
 * Holds the two tunable settings of the efficiency analysis and turns them into an analysis
 * object. The constructor sets the defaults, define() ties the command-line options to the same
 * members, and analysis() reads whatever they hold when it is called. A command therefore calls
 * define(), lets CLI11 parse, and asks for the analysis last.
 */
#include "TeloAnalysisOptions.h"

#include <CLI/CLI.hpp>

#include "TeloEfficiencyAnalysis.h"

// These defaults must be in place before define(), because capture_default_str() copies the
// current values into the help text.
TeloAnalysisOptions::TeloAnalysisOptions() : myMatchRadiusMm(0.2), myEdgePixels(2) {}

void TeloAnalysisOptions::define(CLI::App& c) {
  c.add_option("--match-radius", myMatchRadiusMm,
               "largest distance of a confirming hit from the predicted point (mm, above 0, at "
               "most 1000)")
      ->check(CLI::Range(0.0, 1000.0))
      ->type_name("MM")
      ->capture_default_str();
  // CLI::Range accepts both ends, so 0 and 20 are valid. The option writes into this object by
  // reference, which must therefore outlive the parse.
  c.add_option("--edge-pixels", myEdgePixels,
               "tracks predicted within N pixels of an edge of the sensor under test are not "
               "counted (0-20)")
      ->check(CLI::Range(0u, 20u))
      ->type_name("N")
      ->capture_default_str();
}

// Each call builds a separate analysis that the caller owns; later changes to the options do not
// reach it.
std::unique_ptr<TeloEfficiencyAnalysis> TeloAnalysisOptions::analysis() const {
  return std::make_unique<TeloEfficiencyAnalysis>(myMatchRadiusMm, myEdgePixels);
}

double TeloAnalysisOptions::matchRadiusMm() const { return myMatchRadiusMm; }

unsigned int TeloAnalysisOptions::edgePixels() const { return myEdgePixels; }

const char* TeloAnalysisOptions::notes() {
  return "For every track with a hit on each of the other sensors, the line through\n"
         "those three hits predicts where the sensor under test (the tracks' fourth\n"
         "sensor) was crossed. Tracks predicted in its dead area or within\n"
         "--edge-pixels pixels of the edge of a region or of the central band are not\n"
         "counted: the misalignment shifts the prediction. A track is confirmed when\n"
         "the sensor has a hit whose residual to the prediction is at most\n"
         "--match-radius, and missed at the predicted point otherwise. Residual plots\n"
         "are filled from the tracks with all four hits.\n"
         "\n"
         "Written into DIR: analysis.root (the sensor's efficiency curves, group\n"
         "efficiency, XY (in)efficiency maps, time stamps and fourth-hit residuals,\n"
         "the residuals of every sensor, the mutual dead-area mask, TEfficiency\n"
         "objects eEfficiencySensorN, eShaperEfficiencySensorN and\n"
         "eSamplerEfficiencySensorN with 68 % Clopper-Pearson intervals) and the\n"
         "pictures efficiency.png, efficiency_xy.png, inefficiency_xy.png,\n"
         "group_efficiency.png, residuals.png, fourth_hit_residuals.png and\n"
         "dead_area_mask.png.\n";
}
