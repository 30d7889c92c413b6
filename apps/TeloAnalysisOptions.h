#ifndef TELO_APPS_ANALYSIS_OPTIONS_H
#define TELO_APPS_ANALYSIS_OPTIONS_H

namespace CLI {
class App;
}

// The cuts of the efficiency analysis, declared once for every command
// that analyses track files (telo campaign and the like), with the
// defaults of telo analyse.
struct TeloAnalysisOptions {
  double matchRadius = 0.2;     // mm
  unsigned int edgePixels = 2;  // pixels
  // Declares --match-radius and --edge-pixels on the command, with ranges.
  void define(CLI::App& command);
};

#endif
