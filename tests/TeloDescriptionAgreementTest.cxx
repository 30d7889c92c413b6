// Whether a telescope description given on the command line agrees with a
// track file's own (its stored description, or its sensor slots): the
// bounds of what alignment explains, and the refusal or the warning.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TeloTelescope.h"
#include "analysis/TeloDescriptionAgreement.h"
#include "support/TeloWarnings.h"

namespace agreement = teloDescriptionAgreement;

namespace {

// Gives a plane with no shift, the telescope role and equal errors in x and y, so a test spells
// out just the property it varies.
TeloSensorDescription plane(unsigned int id, double z, double angleDeg) {
  return {id, z, angleDeg, {0.0, 0.0}, TeloSensorRole::kTelescope, {0.0144, 0.0144}};
}

// Four planes, sensor 3 under test and turned by 90 degrees; change alters
// the sensors before the description is made.
TeloTelescope telescope(
    const std::function<void(std::vector<TeloSensorDescription>&)>& change = nullptr) {
  // Sensor n sits at index n - 1, which the index-based changes in the tests rely on. The angles
  // 0.5 and 359.7 lie on either side of zero, so a plain subtraction of angles would show up as a
  // false difference.
  std::vector<TeloSensorDescription> sensors{plane(1, 0.0, 0.5), plane(2, 50.0, 0.0),
                                             plane(3, 100.0, 90.0), plane(4, 150.0, 359.7)};
  sensors[2].role = TeloSensorRole::kUnderTest;
  // Runs after the role is set, so a change can also move or add a sensor under test. An empty
  // function must be skipped, since calling it would throw.
  if (change) change(sensors);
  return TeloTelescope(sensors);
}

// A slot carries no role, which is why the tests pass the id of the sensor under test separately.
std::vector<agreement::Slot> slotsOf(const TeloTelescope& t) {
  std::vector<agreement::Slot> slots;
  for (const TeloSensorDescription& d : t.sensors())
    slots.push_back({d.id, d.z, d.angleDeg, d.shift});
  return slots;
}

}  // namespace

TEST(TeloDescriptionAgreement, DifferencesBeyondTheBoundsAreNamed) {
  struct Case {
    const char* what;
    std::function<void(std::vector<TeloSensorDescription>&)> change;
    std::string problem;  // "" where the two agree
  };
  using Sensors = std::vector<TeloSensorDescription>;
  // Each failing case differs in one respect, so the expected text holds a single problem. The
  // angle case is beyond the bound only round the full turn: from 359.7 to 5 degrees is 5.3
  // degrees.
  const std::vector<Case> cases{
      {"the same", [](Sensors&) {}, ""},
      {"alignment's size",
       [](Sensors& s) {
         // Just inside each bound: 2.99 of 3 mm, 4.99 of 5 degrees, 4.9 of 5 mm in z. The shift is
         // 4.23 mm long in total, so this passes only if x and y are bounded separately.
         s[1].shift = {2.99, -2.99};
         s[1].angleDeg = 4.99;
         s[2].z = 104.9;
       },
       ""},
      // 359.7 and 0.4 degrees are 0.7 degrees apart, across the full turn.
      {"across the full turn", [](Sensors& s) { s[3].angleDeg = 0.4; }, ""},
      {"angle", [](Sensors& s) { s[3].angleDeg = 5.0; },
       "sensor 4 is turned by 5 degrees in G, by 359.7 degrees in F (more than 5 degrees apart)"},
      {"z", [](Sensors& s) { s[2].z = 94.9; },
       "sensor 3 lies at z = 94.9 mm in G, at z = 100 mm in F (more than 5 mm apart)"},
      {"shift in y",
       [](Sensors& s) {
         // x agrees exactly; one axis beyond 3 mm is enough for a contradiction.
         s[0].shift = {0.0, 3.01};
       },
       "sensor 1 is shifted by (0, 3.01) mm in G, by (0, 0) mm in F (more than 3 mm apart in x "
       "or y)"},
      {"sensor under test",
       [](Sensors& s) {
         // Both roles change, so exactly one sensor stays under test; the next case leaves sensor
         // 3 in its role and so has two.
         s[2].role = TeloSensorRole::kTelescope;
         s[1].role = TeloSensorRole::kUnderTest;
       },
       "sensor 2 is under test in G, sensor 3 in F"},
      {"two under test", [](Sensors& s) { s[1].role = TeloSensorRole::kUnderTest; },
       "sensors 2 and 3 are under test in G, sensor 3 in F"},
      {"ids", [](Sensors& s) { s[3].id = 5; },
       "G describes sensors 1, 2, 3 and 5, F sensors 1, 2, 3 and 4"},
  };
  const TeloTelescope file = telescope();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The changed telescope goes first, so its values are the ones quoted for G.
    EXPECT_EQ(agreement::contradiction(telescope(c.change), "G", file, "F"), c.problem);
  }
}

TEST(TeloDescriptionAgreement, SlotsAreComparedAsTheStoredDescriptionIs) {
  const std::vector<agreement::Slot> slots = slotsOf(telescope());
  EXPECT_EQ(agreement::contradiction(telescope(), "G", slots, 3, "F"), "");
  EXPECT_EQ(agreement::contradiction(
                telescope([](std::vector<TeloSensorDescription>& s) { s[1].angleDeg = 45.0; }), "G",
                slots, 3, "F"),
            "sensor 2 is turned by 45 degrees in G, by 0 degrees in F (more than 5 degrees apart)");
  // The tracks name the sensor under test; without one named none is compared.
  EXPECT_EQ(agreement::contradiction(telescope(), "G", slots, 2, "F"),
            "sensor 3 is under test in G, sensor 2 in the tracks of F");
  EXPECT_EQ(agreement::contradiction(telescope(), "G", slots, 0, "F"), "");
  // A file stores four sensors: a description of more describes those.
  const TeloTelescope five =
      telescope([](std::vector<TeloSensorDescription>& s) { s.push_back(plane(9, 200.0, 0.0)); });
  EXPECT_EQ(agreement::contradiction(five, "G", slots, 3, "F"), "");
  const std::vector<agreement::Slot> three(slots.begin(), slots.begin() + 3);
  // Three slots are fewer than a file can store, so the missing sensor 4 counts as a difference,
  // unlike the fifth sensor above. Sensor 3 is still among them, so the one under test is not the
  // cause.
  EXPECT_EQ(agreement::contradiction(telescope(), "G", three, 3, "F"),
            "G describes sensors 1, 2, 3 and 4, F holds sensors 1, 2 and 3");
}

TEST(TeloDescriptionAgreement, AProblemIsRefusedOrWithForceAWarning) {
  std::ostringstream err;
  TeloWarnings warnings("telo analyse", false, err);
  agreement::refuseOrWarn("", true, "G", "F", false, warnings);  // nothing to say
  // The exception is caught by hand because its full text is compared, not just its type.
  try {
    agreement::refuseOrWarn("sensor 2 differs", true, "G", "F", false, warnings);
    FAIL() << "not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the telescope description G contradicts the one stored in F: sensor 2 differs; "
              "use --force-geometry if the difference is meant");
  }
  // The second argument selects the wording, "the one stored in F" or "the geometry of F"; the
  // fifth turns the refusal into a warning.
  agreement::refuseOrWarn("sensor 2 differs", false, "G", "F", true, warnings);
  // The same object served all three calls, so a count of one also shows that the empty problem
  // and the refusal recorded nothing. The assertion stops the test before an empty list is
  // indexed.
  ASSERT_EQ(warnings.all().size(), 1u);
  EXPECT_EQ(warnings.all()[0].code, "geometry-contradicts-file");
  EXPECT_EQ(warnings.all()[0].text,
            "the telescope description G contradicts the geometry of F: sensor 2 differs; it is "
            "used as --force-geometry asks");
}
