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

// Aligns the telescope start on the tracks of trackFile, prints one table
// row per sensor and step and the result to out, and draws the residuals of
// every sensor before and after into plotDir/alignment_sensorN.png (created
// when missing), appending their paths to files. Returns the aligned
// telescope; throws TeloException or std::runtime_error, having written
// nothing, for a bad track file or alignment input. converged, when given,
// tells whether the alignment converged.
TeloTelescope alignInto(std::ostream& out, const TeloTelescope& start, const std::string& trackFile,
                        const TeloAlignmentSettings& settings, const std::string& plotDir,
                        std::vector<std::string>& files, bool* converged = nullptr);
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
