/*
 * Compares a telescope description with what a track file keeps and puts the first difference
 * found into words. Both contradiction overloads go from coarse to fine: the sensor ids, then the
 * sensors under test, then each sensor's angle, z and shift through placeProblem. An empty string
 * means agreement throughout, so a result can be handed straight to refuseOrWarn, which turns a
 * non-empty one into an exception or a warning. storedIn and slotsOf prepare the file's side of
 * the comparison, one from its stored text, the other from its sensors.
 */
#include "analysis/TeloDescriptionAgreement.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "TeloTrackFileDescription.h"
#include "support/TeloWarnings.h"

namespace teloDescriptionAgreement {

namespace {

constexpr double kPi = 3.141592653589793;

// Uses the stream's default format, so a bound of 5.0 reads "5" in a message, where std::to_string
// would give "5.000000".
std::string shown(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

// Takes the ids by value because it sorts them, leaving the caller's order alone. The ids 4, 1, 7
// become "1, 4 and 7", and two ids are joined by " and " alone.
std::string idList(std::vector<unsigned int> ids) {
  std::sort(ids.begin(), ids.end());
  std::string text;
  for (std::size_t k = 0; k < ids.size(); ++k)
    text += (k == 0 ? "" : k + 1 == ids.size() ? " and " : ", ") + std::to_string(ids[k]);
  return text;
}

std::string sensorsText(const std::vector<unsigned int>& ids) {
  return (ids.size() == 1 ? "sensor " : "sensors ") + idList(ids);
}

// Follows sensorsText of the same ids, so that noun and verb agree in number; the trailing space
// is for the name that comes next.
std::string beUnderTest(const std::vector<unsigned int>& ids) {
  return ids.size() == 1 ? " is under test in " : " are under test in ";
}

// The smaller angle between two directions about the beam axis, degrees.
double angleBetween(double a, double b) {
  // Whole turns are dropped first, then the shorter way round is taken: 350 and 10 degrees differ
  // by 340, which gives 20. Without this, two nearly equal directions on either side of 0 would
  // count as far apart.
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

// Why sensor id lies elsewhere in the given description (z, angle, shift)
// than in the file (the same of the file's), or "".
std::string placeProblem(unsigned int id, const TeloSensorDescription& given, double z,
                         double angleDeg, const TeloPoint& shift, const std::string& givenName,
                         const std::string& fileName) {
  // The checks run in the order angle, z, shift, and the first that fails is the one reported. A
  // difference exactly at its bound still passes.
  const std::string sensor = "sensor " + std::to_string(id);
  if (angleBetween(given.angleDeg, angleDeg) > kMaxAngleDeg)
    return sensor + " is turned by " + shown(given.angleDeg) + " degrees in " + givenName +
           ", by " + shown(angleDeg) + " degrees in " + fileName + " (more than " +
           shown(kMaxAngleDeg) + " degrees apart)";
  if (std::fabs(given.z - z) > kMaxZMm)
    return sensor + " lies at z = " + shown(given.z) + " mm in " + givenName +
           ", at z = " + shown(z) + " mm in " + fileName + " (more than " + shown(kMaxZMm) +
           " mm apart)";
  // x and y are held to the bound separately, not as a distance: shifts that differ by 2.5 mm in
  // both pass, though the points are about 3.5 mm apart.
  if (std::fabs(given.shift.first - shift.first) > kMaxShiftMm ||
      std::fabs(given.shift.second - shift.second) > kMaxShiftMm)
    return sensor + " is shifted by (" + shown(given.shift.first) + ", " +
           shown(given.shift.second) + ") mm in " + givenName + ", by (" + shown(shift.first) +
           ", " + shown(shift.second) + ") mm in " + fileName + " (more than " +
           shown(kMaxShiftMm) + " mm apart in x or y)";
  return std::string();
}

std::vector<unsigned int> idsOf(const TeloTelescope& t) {
  std::vector<unsigned int> ids;
  for (const TeloSensorDescription& d : t.sensors()) ids.push_back(d.id);
  return ids;
}

std::vector<unsigned int> sorted(std::vector<unsigned int> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// Dereferences each pointer, so sensors must hold no null. The angle is converted here because
// placeProblem compares degrees.
std::vector<Slot> slotsOf(const std::vector<TeloSensor*>& sensors) {
  std::vector<Slot> slots;
  for (const TeloSensor* s : sensors)
    slots.push_back({s->id(), s->zPosition(), s->phi() * 180.0 / kPi, s->getAlignment()});
  return slots;
}

std::unique_ptr<TeloTelescope> storedIn(const std::string& trackFile, std::string& text) {
  // text is set before the test, so a file without a description leaves the caller with an empty
  // text beside the null pointer.
  text = teloStoredDescriptionOf(trackFile);
  if (text.empty()) return nullptr;
  return std::make_unique<TeloTelescope>(TeloTelescope::fromText(text, trackFile));
}

std::string contradiction(const TeloTelescope& given, const std::string& givenName,
                          const TeloTelescope& stored, const std::string& trackFile) {
  const std::string& fileName = trackFile;
  const std::vector<unsigned int> givenIds = idsOf(given), storedIds = idsOf(stored);
  // Compares sorted copies, so the order in which the sensors are listed makes no difference. This
  // has to come before the loop below, which asks given for every id of stored.
  if (sorted(givenIds) != sorted(storedIds))
    return givenName + " describes " + sensorsText(givenIds) + ", " + fileName + " " +
           sensorsText(storedIds);
  // The whole sets must match here, unlike in the comparison with slots, where the file names at
  // most one sensor under test.
  if (sorted(given.underTestIds()) != sorted(stored.underTestIds()))
    return sensorsText(given.underTestIds()) + beUnderTest(given.underTestIds()) + givenName +
           ", " + sensorsText(stored.underTestIds()) + " in " + fileName;
  for (const TeloSensorDescription& d : stored.sensors()) {
    const std::string problem =
        placeProblem(d.id, given.sensor(d.id), d.z, d.angleDeg, d.shift, givenName, fileName);
    if (!problem.empty()) return problem;
  }
  return std::string();
}

std::string contradiction(const TeloTelescope& given, const std::string& givenName,
                          const std::vector<Slot>& slots, unsigned int fileUnderTest,
                          const std::string& trackFile) {
  std::vector<unsigned int> slotIds;
  for (const Slot& s : slots) slotIds.push_back(s.id);
  const std::vector<unsigned int> givenIds = idsOf(given);
  // A file stores the first four sensors of a run; a description of more
  // describes those four at least.
  constexpr std::size_t kStoredSensors = 4;
  // Up to four described sensors must be exactly those of the slots. A longer description needs
  // four filled slots, all of them described: sensors 1 to 6 agree with slots 1, 2, 3, 4, but not
  // with slots 1, 2, 3 nor with 1, 2, 3, 9.
  const bool sameIds =
      givenIds.size() <= kStoredSensors
          ? sorted(givenIds) == sorted(slotIds)
          : slots.size() == kStoredSensors &&
                std::all_of(slotIds.begin(), slotIds.end(),
                            [&given](unsigned int id) { return given.describes(id); });
  if (!sameIds)
    return givenName + " describes " + sensorsText(givenIds) + ", " + trackFile + " holds " +
           sensorsText(slotIds);
  const std::vector<unsigned int> underTest = given.underTestIds();
  // The file's sensor has to be one of those the description puts under test, which may be
  // several; 0 skips the check.
  if (fileUnderTest != 0 &&
      std::find(underTest.begin(), underTest.end(), fileUnderTest) == underTest.end())
    return sensorsText(underTest) + beUnderTest(underTest) + givenName + ", sensor " +
           std::to_string(fileUnderTest) + " in the tracks of " + trackFile;
  // Goes over the slots rather than the description, so described sensors beyond the stored four
  // are not compared. The id check above ensures that given knows every id asked for here.
  for (const Slot& s : slots) {
    const std::string problem =
        placeProblem(s.id, given.sensor(s.id), s.z, s.angleDeg, s.shift, givenName, trackFile);
    if (!problem.empty()) return problem;
  }
  return std::string();
}

void refuseOrWarn(const std::string& problem, bool againstStored, const std::string& givenName,
                  const std::string& trackFile, bool force, TeloWarnings& warnings) {
  if (problem.empty()) return;
  const std::string what = "the telescope description " + givenName + " contradicts " +
                           (againstStored ? "the one stored in " : "the geometry of ") + trackFile +
                           ": " + problem;
  // The same sentence serves both outcomes; with force the function returns normally and the
  // caller goes on with the given description.
  if (force) {
    warnings.warn(kWarningCode, what + "; it is used as --force-geometry asks");
    return;
  }
  throw std::runtime_error(what + "; use --force-geometry if the difference is meant");
}

}  // namespace teloDescriptionAgreement
