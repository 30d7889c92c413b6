#ifndef TELO_APPS_ALIGNMENT_REPORT_H
#define TELO_APPS_ALIGNMENT_REPORT_H

#include <iosfwd>
#include <string>
#include <vector>

#include "TeloAlignment.h"
#include "TeloTelescope.h"

// The alignment of a telescope on a track file with its table and its
// pictures, as telo align and the demo run it.
namespace teloAlignmentReport {

// The tracks an alignment reads by default: residuals of some 10 um give
// statistical errors of a few hundredths of a micrometre then, well below
// the 0.1 um tolerance of its steps, in some 400 MB.
constexpr unsigned long long kAlignmentMaxTracks = 200000;

// Aligns the telescope start on the tracks of trackFile, prints one table
// row per sensor and step and the result to out, and draws the residuals of
// every sensor before and after into plotDir/alignment_sensorN.png (created
// when missing), appending their paths to files. Returns the aligned
// telescope; throws TeloException or std::runtime_error, having written
// nothing, for a bad track file or alignment input.
// A file of more than maxTracks tracks is aligned on its first maxTracks,
// read batch by batch, as a line on out says. converged, when given, tells
// whether the alignment converged.
TeloTelescope alignInto(std::ostream& out, const TeloTelescope& start, const std::string& trackFile,
                        const TeloAlignmentSettings& settings, const std::string& plotDir,
                        std::vector<std::string>& files,
                        unsigned long long maxTracks = kAlignmentMaxTracks,
                        bool* converged = nullptr);
// Prints "Converged after N steps; found against the description:" (or "Not
// converged after N steps (--iterations K); ...") and the shift (um) and
// angle (mrad) of each sensor ids of aligned against start.
void printFoundAgainst(std::ostream& out, const TeloTelescope& start, const TeloTelescope& aligned,
                       const std::vector<unsigned int>& ids, bool converged, unsigned int steps,
                       unsigned int maxIterations);
// A length in mm as "12.3 um"; a slope in rad as "0.300 mrad".
std::string zText(double mm);
std::string slopeText(double rad);
// The name of the picture of sensor id: alignment_sensorN.png.
std::string pictureName(unsigned int id);
// The pattern of every such name ('*' for the id).
std::string picturePattern();

}  // namespace teloAlignmentReport

#endif
