#ifndef TELO_APPS_DESCRIPTION_AGREEMENT_H
#define TELO_APPS_DESCRIPTION_AGREEMENT_H

#include <memory>
#include <string>
#include <vector>

#include "TeloSensor.h"
#include "TeloTelescope.h"

class TeloWarnings;

// The telescope description a track file keeps, and whether a description
// given on the command line (--geometry) agrees with the file: with its
// stored description when it keeps one, else with the geometry of its four
// sensor slots and the sensor under test its tracks name. The alignment
// moves a sensor by some micrometres to a millimetre and turns it by some
// milliradians; a description that differs by more describes another
// telescope (another sensor under test, a plane in another place or at
// another angle), and its efficiencies would be those of no sensor.
namespace teloDescriptionAgreement {

// The largest differences of one sensor that the alignment explains. 5
// degrees is 87 mrad, beyond the 50 mrad by which a plane mounted by hand
// may be turned and which telo align finds from the hits, while a wrong
// description is off by 45 or 90 degrees; 5 mm in z is beyond what a rail
// is measured to, and below the spacing of two planes; 3 mm in x or y is
// the prealignment's search range.
constexpr double kMaxAngleDeg = 5.0;
constexpr double kMaxZMm = 5.0;
constexpr double kMaxShiftMm = 3.0;

// The code of the warning that --force-geometry gives instead of the error.
inline const char* const kWarningCode = "geometry-contradicts-file";

// A sensor slot of a track file: id, z (mm), angle about the beam axis
// (degrees) and alignment shift (mm).
struct Slot {
  unsigned int id;
  double z;
  double angleDeg;
  TeloPoint shift;
};

// The slots of a file's sensors (their phi in radians made degrees).
std::vector<Slot> slotsOf(const std::vector<TeloSensor*>& sensors);

// The description stored in trackFile, or null when it keeps none; throws
// TeloException as teloStoredDescriptionOf. text is set to its text.
std::unique_ptr<TeloTelescope> storedIn(const std::string& trackFile, std::string& text);

// Why given (shown as givenName) contradicts stored (the description kept
// in trackFile), in words, or "" when they agree within the bounds above.
std::string contradiction(const TeloTelescope& given, const std::string& givenName,
                          const TeloTelescope& stored, const std::string& trackFile);
// Why given contradicts the slots of trackFile and the sensor under test
// its tracks name (0: none known), or "".
std::string contradiction(const TeloTelescope& given, const std::string& givenName,
                          const std::vector<Slot>& slots, unsigned int fileUnderTest,
                          const std::string& trackFile);

// Refuses (std::runtime_error, one line naming both and the difference) a
// problem found above, or with force warns about it on warnings instead;
// nothing for an empty problem. againstStored: the problem was found
// against the file's stored description, not its slots.
void refuseOrWarn(const std::string& problem, bool againstStored, const std::string& givenName,
                  const std::string& trackFile, bool force, TeloWarnings& warnings);

}  // namespace teloDescriptionAgreement

#endif
