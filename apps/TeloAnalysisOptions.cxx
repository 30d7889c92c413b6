#include "TeloAnalysisOptions.h"

#include <CLI/CLI.hpp>

void TeloAnalysisOptions::define(CLI::App& command) {
  command
      .add_option("--match-radius", matchRadius,
                  "largest distance of a confirming hit from the predicted point (mm)")
      ->check(CLI::PositiveNumber & CLI::Range(0.0, 1000.0))
      ->capture_default_str();
  command
      .add_option("--edge-pixels", edgePixels,
                  "tracks predicted within N pixels of an edge of the sensor under test are not "
                  "counted")
      ->check(CLI::Range(0u, 20u))
      ->capture_default_str();
}
