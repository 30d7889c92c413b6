// The telescope description: its file, its rules, and the track errors.
#include <gtest/gtest.h>

#include <TMath.h>
#include <TRandom3.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "TeloTestSupport.h"

namespace {

// The sensor tests compare radians with EXPECT_EQ, so this must be the same double as the
// library's pi: 90 degrees has to come out as kPi / 2 to the last bit.
constexpr double kPi = 3.141592653589793;
const double kInf = std::numeric_limits<double>::infinity();
// The spread of a uniform distribution over one 0.05 mm pixel, about 0.0144 mm. It is compared
// exactly, so it is computed as pitch / sqrt(12) and not written as a rounded decimal.
const double kPitchResolution = 0.05 / std::sqrt(12.0);

// An unshifted plane in the telescope role with 0.01 mm resolution in x and y. A description needs
// one or two sensors under test, so a list made of these alone is refused until a test changes a
// role.
TeloSensorDescription telescopePlane(unsigned int id, double z, double angleDeg = 0.0) {
  return {id, z, angleDeg, {0.0, 0.0}, TeloSensorRole::kTelescope, {0.01, 0.01}};
}

// Four planes like the simulated telescope: sensor 3 under test, turned.
std::vector<TeloSensorDescription> fourPlanes() {
  // Sensor n stands at index n - 1, which the tests rely on when they spoil s[3] and expect an
  // error about sensor 4. Values such as -1/3, 0.0123456789012345 and 1e-17 lose digits or vanish
  // in a short decimal form, so the round trips catch a writer that rounds.
  std::vector<TeloSensorDescription> s{telescopePlane(1, 0.0), telescopePlane(2, 50.0, 90.0),
                                       telescopePlane(3, 100.0, 180.0), telescopePlane(4, 150.0)};
  s[1].shift = {0.1, -1.0 / 3.0};
  s[1].resolution = {0.0123456789012345, 1e-17};
  s[2].role = TeloSensorRole::kUnderTest;
  s[2].shift = {-0.03, 0.02};
  s[3].angleDeg = -0.5729577951308232;
  // One [x, y] pair for each cluster width. The 10.0 sits on the upper limit, which the rules
  // still allow, and 1e-17 lies just above the excluded zero.
  s[3].clusterErrors = {{0.0101, 0.0102}, {1.0 / 3e3, 1e-17}, {0.007, 10.0}};
  return s;
}

// Replaces a file of the same name. The whole string is written by its length, so a NUL byte
// inside it reaches the file, and the temporary stream has closed the file before the path is
// returned.
std::string writeText(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// A file that cannot be opened gives an empty string and no error, so callers compare with a text
// that is not empty.
std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares position by position, so the order of the sensors counts. A difference in size ends
// this helper but not the calling test. Types and tilts are not compared here; the tests that use
// them check them on their own. EXPECT_EQ also takes -0.0 for 0.0, hence the separate signbit
// checks elsewhere.
void expectSameSensors(const std::vector<TeloSensorDescription>& a,
                       const std::vector<TeloSensorDescription>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("sensor " + std::to_string(a[i].id));
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].z, b[i].z);
    EXPECT_EQ(a[i].angleDeg, b[i].angleDeg);
    EXPECT_EQ(a[i].shift, b[i].shift);
    EXPECT_EQ(a[i].role, b[i].role);
    EXPECT_EQ(a[i].resolution, b[i].resolution);
    EXPECT_EQ(a[i].clusterErrors, b[i].clusterErrors);
  }
}

const char* const kGoodSensor = "[[sensor]]\nid = 3\nz = 1\nrole = \"under-test\"\n";

}  // namespace

// ---- The file ----

TEST(TelescopeFile, WritingAndReadingKeepEveryValueBitForBit) {
  const std::string dir = teloTempDir();
  const TeloTelescope telescope(fourPlanes());
  const std::vector<TeloSensorMisalignment> misalignments{{2, {0.5, -0.25}, 0.01},
                                                          {4, {1e-3, 0}, 0}};
  // The misalignments go into the file beside the sensors and are not added to them: the sensors
  // read back equal the nominal ones, and the misalignments come back through a call of their own.
  telescope.writeFile(dir + "/t.toml", misalignments);
  const TeloTelescope read = TeloTelescope::readFile(dir + "/t.toml");
  expectSameSensors(telescope.sensors(), read.sensors());
  EXPECT_EQ(read.sensorUnderTest().id, 3u);
  const std::vector<TeloSensorMisalignment> back =
      TeloTelescope::readMisalignments(dir + "/t.toml");
  // Has to stop the test on a mismatch, because the entries are indexed right after.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].id, 2u);
  EXPECT_EQ(back[0].shift, misalignments[0].shift);
  EXPECT_EQ(back[0].angleDeg, 0.01);
  EXPECT_EQ(back[1].id, 4u);
}

TEST(TelescopeFile, LeftOutKeysTakeTheirDefaults) {
  const std::string dir = teloTempDir();
  // Sensor 1 gives id and z alone. kGoodSensor is there because a description without a sensor
  // under test would be refused. The whole number -5 is taken for z although z is a double.
  const TeloTelescope t = TeloTelescope::readFile(
      writeText(dir, "t.toml", std::string("[[sensor]]\nid = 1\nz = -5\n") + kGoodSensor));
  const TeloSensorDescription& d = t.sensor(1);
  EXPECT_EQ(d.z, -5.0);
  EXPECT_EQ(d.angleDeg, 0.0);
  EXPECT_EQ(d.shift, TeloPoint(0.0, 0.0));
  EXPECT_EQ(d.role, TeloSensorRole::kTelescope);
  EXPECT_EQ(d.resolution, TeloPoint(kPitchResolution, kPitchResolution));
  EXPECT_EQ(TeloTelescope::defaultResolution(), kPitchResolution);
  // A file without misalignment tables gives an empty list, not an error.
  EXPECT_TRUE(TeloTelescope::readMisalignments(dir + "/t.toml").empty());
}

TEST(TelescopeFile, TheCommentedExampleDescribesTheSimulatedTelescope) {
  // This file lives in tests/ of the source tree.
  const std::string thisFile = __FILE__;
  // Cuts the source path at its last /tests/, so /src/telo/tests/A.cxx leads to
  // /src/telo/examples/telescope.toml. This needs the compiler to be given a path that contains
  // /tests/, and the source tree to be present when the test runs.
  const std::string path =
      thisFile.substr(0, thisFile.rfind("/tests/")) + "/examples/telescope.toml";
  const TeloTelescope t = TeloTelescope::readFile(path);
  ASSERT_EQ(t.sensors().size(), 4u);
  EXPECT_EQ(t.sensorUnderTest().id, 3u);
  EXPECT_EQ(t.sensor(2).angleDeg, 90.0);
  EXPECT_EQ(t.sensor(4).z, 150.0);
  EXPECT_EQ(TeloTelescope::readMisalignments(path).size(), 3u);
}

TEST(TelescopeFile, EveryProblemNamesTheFileTheSensorAndTheKey) {
  const std::string dir = teloTempDir();
  // A description to be refused and the message that must follow the quoted path.
  struct Case {
    std::string text;
    std::string error;  // after "telescope description '<file>'"
  };
  const std::vector<Case> cases{
      {"[[sensor]]\nid = 1\n" + std::string(kGoodSensor), ", sensor 1, key 'z': missing"},
      {"[[sensor]]\nz = 1\n", ", sensor table 1, key 'id': missing"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 2\nzz = 1\n",
       ", sensor 1, key 'zz': unknown key (the keys are id, z, angle, shift, role, "
       "resolution, type, tilt, cluster_errors)"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\ncluster_errors = 0.01\n",
       ", sensor 1, key 'cluster_errors': must be an array of [x, y] errors in mm"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\ncluster_errors = []\n",
       ", sensor 1, key 'cluster_errors': must name the error of one width at least"},
      {std::string(kGoodSensor) +
           "[[sensor]]\nid = 1\nz = 0\ncluster_errors = [[0.01, 0.01], [0.01]]\n",
       ", sensor 1, key 'cluster_errors': entry 2 is not an [x, y] pair of numbers"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\ncluster_errors = [[0.01, \"a\"]]\n",
       ", sensor 1, key 'cluster_errors': entry 1 is not an [x, y] pair of numbers"},
      {std::string(kGoodSensor) +
           "[[sensor]]\nid = 1\nz = 0\ncluster_errors = [[0.01, 0.01], [0, 0.01]]\n",
       ", sensor 1, key 'cluster_errors': entry 2 holds 0: errors lie above 0 and at most 10 mm"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\ncluster_errors = [[0.01, 11]]\n",
       ", sensor 1, key 'cluster_errors': entry 1 holds 11: errors lie above 0 and at most 10 mm"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\ncluster_errors = [[0.01, nan]]\n",
       ", sensor 1, key 'cluster_errors': entry 1 holds nan: errors lie above 0 and at most 10 "
       "mm"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = \"far\"\n",
       ", sensor 1, key 'z': expected a number, found a string"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = inf\n",
       ", sensor 1, key 'z': is not finite (inf)"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\nangle = nan\n",
       ", sensor 1, key 'angle': is not finite (nan)"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1.5\nz = 0\n",
       ", sensor table 2, key 'id': expected a whole number, found a number"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = -2\nz = 0\n",
       ", sensor table 2, key 'id': must lie in 1-4294967295, not -2"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 0\nz = 0\n",
       ", sensor 0, key 'id': ids start at 1 (0 stands for no sensor under test in the track "
       "file)"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\nshift = [1]\n",
       ", sensor 1, key 'shift': expected an array of two numbers [x, y], found an array of 1"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\nshift = 0.1\n",
       ", sensor 1, key 'shift': expected an array of two numbers [x, y], found a number"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\nresolution = [0.01, 0]\n",
       ", sensor 1, key 'resolution': must be above zero in x and y"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\nrole = \"dut\"\n",
       ", sensor 1, key 'role': is \"dut\", not \"telescope\" or \"under-test\""},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 3\nz = 2\n",
       ", sensor 3, key 'id': sensor id 3 is described twice (sensor tables 1 and 2)"},
      {std::string(kGoodSensor) +
           "[[sensor]]\nid = 4\nz = 2\nrole = \"under-test\"\n[[sensor]]\nid = 5\nz = 4\n"
           "role = \"under-test\"\n",
       ", sensor 5, key 'role': sensors 3, 4 and 5 are under test; one or two sensors are"},
      {"[[sensor]]\nid = 4\nz = 2\n",
       ", key 'role': no sensor is under test (role = \"under-test\"); one or two sensors are"},
      {"# nothing\n", ": describes no sensor"},
      {std::string(kGoodSensor) + "[telescope]\nname = \"x\"\n",
       ", key 'telescope': unknown key (a description holds [[type]], [[sensor]], "
       "[[misalignment]] and [[mask]] tables)"},
      {"sensor = 3\n", ", key 'sensor': expected tables [[sensor]], found an integer"},
      {std::string(kGoodSensor) + "[[misalignment]]\nid = 7\n",
       ", misalignment 7, key 'id': names no described sensor"},
      {std::string(kGoodSensor) + "[[misalignment]]\nid = 3\nrotation = 1\n",
       ", misalignment 3, key 'rotation': unknown key (the keys are id, shift, angle, tilt, "
       "z)"},
      {std::string(kGoodSensor) + "[[misalignment]]\nid = 3\n[[misalignment]]\nid = 3\n",
       ", misalignment 3, key 'id': sensor id 3 is misaligned twice (misalignment tables 1 and "
       "2)"},
      {"[[sensor]\n", ": cannot be read: "},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 9.2e18\n",
       ", sensor 1, key 'z': 9.2e+18 lies outside -100000 to 100000 mm"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = -100000.5\n",
       ", sensor 1, key 'z': -100000.5 lies outside -100000 to 100000 mm"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\nangle = 1e300\n",
       ", sensor 1, key 'angle': 1e+300 lies outside -360 to 360 degrees"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\nshift = [0, -1e300]\n",
       ", sensor 1, key 'shift': -1e+300 lies outside -1000 to 1000 mm"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\nresolution = [0.01, 11]\n",
       ", sensor 1, key 'resolution': 11 lies outside -10 to 10 mm"},
      {std::string(kGoodSensor) + "[[misalignment]]\nid = 3\nshift = [1001, 0]\n",
       ", misalignment 3, key 'shift': 1001 lies outside -1000 to 1000 mm"},
      {std::string(kGoodSensor) + "[[misalignment]]\nid = 3\nangle = -361\n",
       ", misalignment 3, key 'angle': -361 lies outside -360 to 360 degrees"},
      {std::string(kGoodSensor) + std::string("# a stray \0 byte\n", 17),
       ": the file holds a NUL byte on line 5: it is not a text file"},
  };
  // Each case gets a file of its own, since the path is part of the expected message.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    const std::string path = writeText(dir, "bad" + std::to_string(i) + ".toml", cases[i].text);
    const std::string expected = "telescope description '" + path + "'" + cases[i].error;
    // The whole message is compared, so a change in its wording, its number format or its order of
    // checks has to be made here too.
    const std::string error = teloErrorOf([&] { TeloTelescope::readFile(path); });
    if (cases[i].error == ": cannot be read: ")
      EXPECT_EQ(error.rfind(expected, 0), 0u) << error;  // toml++'s own words follow
    else
      EXPECT_EQ(error, expected);
  }
  const std::string missing = dir + "/none.toml";
  EXPECT_EQ(teloErrorOf([&] { TeloTelescope::readFile(missing); }),
            "telescope description '" + missing + "': the file does not exist");
}

TEST(TelescopeText, IsRefusedByTheFileRulesNamingItsSource) {
  // A text breaks the rules a file does, and the refusal names where the
  // text was kept instead of a file.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[[sensor]]\nid = 1\n" + std::string(kGoodSensor), ", sensor 1, key 'z': missing"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 3\nz = 2\n",
       ", sensor 3, key 'id': sensor id 3 is described twice (sensor tables 1 and 2)"},
      {std::string(kGoodSensor) + "[[misalignment]]\nid = 7\n",
       ", misalignment 7, key 'id': names no described sensor"},
      {std::string(kGoodSensor) + "[[mask]]\nsensor = 3\ncolumns = [400]\n",
       ", mask table 1, key 'columns': column 400 is outside 0-167"},
      {"# nothing\n", ": describes no sensor"},
      {std::string(kGoodSensor) + std::string("# a stray \0 byte\n", 17),
       ": the text holds a NUL byte on line 5: it is not a text"},
      {std::string(kGoodSensor) + "#" + std::string(64 << 20, 'x') + "\n",
       ": the text is larger than 67108864 bytes, the limit for it"},
  };
  // The oversized case is a comment of 64 << 20 = 67108864 characters behind a # and after a good
  // sensor, so the text passes the limit although its content would be valid.
  for (const auto& [text, error] : cases) {
    // Cut to 80 characters, so that a failure does not print the 64 MiB case.
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(teloErrorOf([&] { TeloTelescope::fromText(text, "run.root"); }),
              "telescope description 'run.root'" + error);
  }
  // Compared by its start alone, because the parser's own account of the syntax error follows.
  const std::string unreadable = teloErrorOf([] { TeloTelescope::fromText("[[sensor]\n", "x"); });
  EXPECT_EQ(unreadable.rfind("telescope description 'x': cannot be read: ", 0), 0u) << unreadable;
}

TEST(TelescopeText, GivesTheSameTelescopeBackBitForBit) {
  const std::string dir = teloTempDir();
  // The values set below are hard to carry through text: 30.000000000000004 is the double next
  // above 30, 1e-300 vanishes in a fixed-point form, and -0.0 keeps its sign only if the writer
  // prints it.
  std::vector<TeloSensorDescription> sensors = fourPlanes();
  sensors[0].type = "fine";
  sensors[0].tiltDeg = {-0.0, 30.000000000000004};
  sensors[3].tiltDeg = {1e-300, -84.9};
  sensors[2].z = -0.0;
  // Sensor 3 has two mask tables, which must come back as two and in this order, not merged. Row
  // 511 of sensor 1 is valid only because that sensor is of the type "fine"; the built-in matrix
  // ends at row 167.
  const TeloTelescope t(sensors,
                        {{3, {{0, 0}, {167, 167}}, {7}, {}}, {1, {}, {}, {511}}, {3, {}, {}, {0}}},
                        {fineSensorType()});
  const std::string text = t.text();
  const TeloTelescope back = TeloTelescope::fromText(text, "stored");
  expectSameSensors(t.sensors(), back.sensors());
  for (const TeloSensorDescription& d : t.sensors()) {
    SCOPED_TRACE(d.id);
    const TeloSensorDescription& b = back.sensor(d.id);
    EXPECT_EQ(b.type, d.type);
    EXPECT_EQ(b.tiltDeg, d.tiltDeg);
    // Equality holds between -0.0 and 0.0, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(b.tiltDeg.first), std::signbit(d.tiltDeg.first));
    EXPECT_EQ(std::signbit(b.z), std::signbit(d.z));
    EXPECT_EQ(back.typeOf(d.id), t.typeOf(d.id));
  }
  ASSERT_EQ(back.masks().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.masks()[i].sensorId, t.masks()[i].sensorId);
    EXPECT_EQ(back.masks()[i].pixels, t.masks()[i].pixels);
    EXPECT_EQ(back.masks()[i].columns, t.masks()[i].columns);
    EXPECT_EQ(back.masks()[i].rows, t.masks()[i].rows);
  }
  // Writing what was read gives the same text again, so repeated saving does not make a
  // description drift.
  EXPECT_EQ(back.text(), text);
  // The text is the file writeFile writes.
  t.writeFile(dir + "/t.toml");
  EXPECT_EQ(contentOf(dir + "/t.toml"), text);
}

TEST(TelescopeFile, NoRegularFileIsRefusedAtOnce) {
  const std::string dir = teloTempDir();
  const std::string fifo = dir + "/fifo.toml";
  // Opening a FIFO for reading normally waits until something opens it for writing, and nothing
  // here does. A reader that opened the path before looking at its kind would hang this test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The directory and /dev/zero are the other two kinds: the first can be opened but not read as a
  // file, the second never comes to an end.
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "is a FIFO, not a regular file"},
      {dir, "is a directory, not a file"},
      {"/dev/zero", "is a device, not a regular file"},
  };
  for (const auto& [path, problem] : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(teloErrorOf([&] { TeloTelescope::readFile(path); }),
              "telescope description '" + path + "': the file " + problem);
    // Reading the misalignments opens the file anew, so it has to make the same check and give the
    // same message.
    EXPECT_EQ(teloErrorOf([&] { TeloTelescope::readMisalignments(path); }),
              "telescope description '" + path + "': the file " + problem);
    // The bound is far above what a look at the file's kind takes, and catches a refusal that
    // comes only after reading a large part of an endless device.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << path;
  }
}

TEST(TelescopeFile, ManySensorsWithMisalignmentsReadInLinearTime) {
  // N sensors, each misaligned: the checks that every misalignment names a
  // described sensor look each up once, so twice the sensors take about
  // twice as long (a search through the list for each would take four
  // times: 11 s at 10^5 sensors, 51 s at 2 10^5).
  const std::string dir = teloTempDir();
  // Writes a description of count sensors, then times reading it, reading its misalignments and
  // applying them. Making and writing the text stays outside the timed part.
  const auto secondsFor = [&dir](unsigned int count) {
    std::ostringstream text;
    for (unsigned int id = 1; id <= count; ++id)
      text << "[[sensor]]\nid = " << id << "\nz = " << id % 1000
           << (id == 1 ? "\nrole = \"under-test\"\n" : "\n");
    // The misalignments run from the last sensor to the first, against the order of the sensors,
    // so matching the two lists by position would not find the right partners.
    for (unsigned int id = count; id >= 1; --id)
      text << "[[misalignment]]\nid = " << id << "\nshift = [0.001, 0]\n";
    const std::string path = writeText(dir, "many.toml", text.str());
    const auto start = std::chrono::steady_clock::now();
    const TeloTelescope telescope = TeloTelescope::readFile(path);
    const auto misalignments = TeloTelescope::readMisalignments(path);
    const TeloTelescope moved = telescope.misalignedBy(misalignments);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(moved.sensors().size(), count);
    // The last sensor starts unshifted, so its shift after the misalignment is the added 0.001
    // alone. This also shows that the timed work was done in full.
    EXPECT_EQ(moved.sensors().back().shift, TeloPoint(0.001, 0.0));
    return took.count();
  };
  const double half = secondsFor(50000);
  const double whole = secondsFor(100000);
  // The factor 3 lies between 2 for linear and 4 for quadratic time, and the 0.05 s absorb the
  // jitter of short runs. With half = 0.2 s the limit is 0.65 s: a linear reader needs about 0.4
  // s, a quadratic one about 0.8 s.
  EXPECT_LT(whole, 3 * half + 0.05) << half << " s for 5 10^4 sensors, " << whole << " s for 10^5";
}

TEST(TelescopeFile, RefusedDescriptionsLeaveNoDescriptorOpen) {
  const std::string dir = teloTempDir();
  // The paths fail at different stages: in the syntax, in a value, for want of a sensor, because
  // the file is missing, and because it is a directory. An error thrown at one stage must release
  // the file just as at the others.
  const std::vector<std::string> paths = {
      writeText(dir, "syntax.toml", "[[sensor]\n"),
      writeText(dir, "value.toml", std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = inf\n"),
      writeText(dir, "none.toml", "# nothing\n"), dir + "/missing.toml", dir};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(descriptorsLeftOpen([&] { TeloTelescope::readFile(path); }), 0);
    if (path.find("none") == std::string::npos && path != dir) {  // refused only by readFile
      EXPECT_EQ(descriptorsLeftOpen([&] { TeloTelescope::readMisalignments(path); }), 0);
    }
  }
}

TEST(TelescopeFile, AFailedWriteLeavesTheOldFileAsItWas) {
  const std::string dir = teloTempDir();
  const TeloTelescope telescope(fourPlanes());
  const std::string path = writeText(dir, "t.toml", "old\n");
  // Sensor 9 is not described, so the refusal has to come before the target is touched; the check
  // below finds the old content whole.
  EXPECT_EQ(teloErrorOf([&] {
              telescope.writeFile(path, {{9, {0, 0}, 0}});
            }),
            "telescope description: misalignment of sensor 9, which is not described");
  EXPECT_EQ(contentOf(path), "old\n");
  const std::string nowhere = dir + "/no/such/dir/t.toml";
  // Here the description is valid and the write itself fails, so the message carries the system's
  // own reason.
  EXPECT_EQ(
      teloErrorOf([&] { telescope.writeFile(nowhere); }),
      "telescope description '" + nowhere + "': cannot be written: No such file or directory");
  // The same call with valid input does replace the old content, which shows that the refusals
  // above and not some other obstacle kept it.
  telescope.writeFile(path);
  EXPECT_NE(contentOf(path), "old\n");
  // Nothing but the description is left in the directory.
  const auto entries = std::filesystem::directory_iterator(dir);
  // The one entry is t.toml. A temporary file left by the failed or the successful write would
  // make it two.
  EXPECT_EQ(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)), 1);
}

// ---- The rules ----

TEST(TelescopeRules, ADescriptionBuiltInCodeKeepsThemToo) {
  // spoil breaks one rule in a fresh copy of the four planes; error is the whole message. No file
  // is involved, so the message names no path.
  struct Case {
    std::function<void(std::vector<TeloSensorDescription>&)> spoil;
    std::string error;
  };
  // Table numbers are list positions counted from 1: giving s[3] the id 2 repeats s[1], hence
  // "sensor tables 2 and 4".
  const std::vector<Case> cases{
      {[](auto& s) { s[0].z = kInf; },
       "telescope description, sensor 1, key 'z': is not finite (inf)"},
      {[](auto& s) { s[1].shift.second = -kInf; },
       "telescope description, sensor 2, key 'shift': is not finite (-inf)"},
      {[](auto& s) { s[3].resolution.first = -0.01; },
       "telescope description, sensor 4, key 'resolution': must be above zero in x and y"},
      {[](auto& s) { s[3].id = 2; },
       "telescope description, sensor 2, key 'id': sensor id 2 is described twice (sensor tables "
       "2 and 4)"},
      {[](auto& s) {
         // Sensor 3 is under test already, so these two make three. The message names the three
         // and is attached to sensor 4, the one that exceeds the limit of two.
         s[0].role = TeloSensorRole::kUnderTest;
         s[3].role = TeloSensorRole::kUnderTest;
       },
       "telescope description, sensor 4, key 'role': sensors 1, 3 and 4 are under test; one or "
       "two sensors are"},
      {[](auto& s) { s[2].role = TeloSensorRole::kTelescope; },
       "telescope description, key 'role': no sensor is under test (role = \"under-test\"); one "
       "or two sensors are"},
      {[](auto& s) { s.clear(); }, "telescope description: describes no sensor"},
      {[](auto& s) {
         s[1].clusterErrors = {{0.01, -0.01}};
       },
       "telescope description, sensor 2, key 'cluster_errors': entry 1 holds -0.01: errors lie "
       "above 0 and at most 10 mm"},
      {[](auto& s) {
         // One width more than the 16 a sensor may name; the errors themselves are valid, so the
         // number alone is at fault.
         s[1].clusterErrors.assign(17, {0.01, 0.01});
       },
       "telescope description, sensor 2, key 'cluster_errors': names 17 widths, more than 16"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one spoiled value does not carry over into the next.
    std::vector<TeloSensorDescription> sensors = fourPlanes();
    c.spoil(sensors);
    // The object needs its name: TeloTelescope(sensors); as a statement would declare a new
    // variable called sensors and check nothing.
    EXPECT_EQ(teloErrorOf([&] { TeloTelescope t(sensors); }), c.error);
  }
}

TEST(TelescopeRules, LookUpsAndMisalignmentsNameAnUnknownSensor) {
  const TeloTelescope t(fourPlanes());
  EXPECT_EQ(teloErrorOf([&] { t.sensor(7); }),
            "telescope description: no sensor with id 7 is described");
  EXPECT_FALSE(t.describes(7));
  EXPECT_EQ(teloErrorOf([&] {
              // Both entries are zero and would move nothing, yet naming a sensor twice is refused
              // whatever the values are.
              t.misalignedBy({{1, {0, 0}, 0}, {1, {0, 0}, 0}});
            }),
            "telescope description, misalignment 1, key 'id': sensor id 1 is misaligned twice "
            "(misalignment tables 1 and 2)");
  // The misalignment is added to the nominal geometry in a new telescope, and t stays as it was.
  // Sensor 2 goes from shift (0.1, -1/3) to (0.6, 0.25 - 1/3) and from 90 to 90.5 degrees.
  const TeloTelescope moved = t.misalignedBy({{2, {0.5, 0.25}, 0.5}});
  EXPECT_EQ(moved.sensor(2).shift, TeloPoint(0.6, 0.25 - 1.0 / 3.0));
  EXPECT_EQ(moved.sensor(2).angleDeg, 90.5);
  EXPECT_EQ(moved.sensor(1).shift, t.sensor(1).shift);
}

TEST(TelescopeRules, TwoSensorsUnderTestAreNamedInDescriptionOrder) {
  std::vector<TeloSensorDescription> sensors = fourPlanes();
  sensors.push_back(telescopePlane(5, 200.0));
  sensors[4].role = TeloSensorRole::kUnderTest;
  // Puts sensor 5 before sensor 4, so the list runs 1, 2, 3, 5, 4. Both id lists below keep the
  // order of the description within their role.
  std::swap(sensors[3], sensors[4]);
  const TeloTelescope two(sensors);
  EXPECT_EQ(two.underTestIds(), (std::vector<unsigned int>{3, 5}));
  EXPECT_EQ(two.telescopePlaneIds(), (std::vector<unsigned int>{1, 2, 4}));
  // With two sensors under test this gives the first of them without complaint. Code that can
  // handle one alone has to ask onlySensorUnderTest, which refuses two and puts the caller's name
  // into the message.
  EXPECT_EQ(two.sensorUnderTest().id, 3u);
  EXPECT_EQ(teloErrorOf([&] { two.onlySensorUnderTest("the tool"); }),
            "the tool takes one sensor under test; the description has 2 (sensors 3 and 5)");
  const TeloTelescope one(fourPlanes());
  EXPECT_EQ(one.onlySensorUnderTest("the tool").id, 3u);
  EXPECT_EQ(one.underTestIds(), (std::vector<unsigned int>{3}));
}

// ---- Sensors ----

TEST(TelescopeSensors, MadeAndAppliedSensorsTakeTheGeometryInRadians) {
  // A description holds angles in degrees and a sensor holds them in radians; making and applying
  // sensors are the two places where the conversion shows.
  const TeloTelescope t(fourPlanes());
  const std::vector<std::unique_ptr<TeloSensor>> made = t.makeSensors();
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[1]->id(), 2u);
  EXPECT_EQ(made[1]->zPosition(), 50.0);
  EXPECT_EQ(made[1]->phi(), kPi / 2);
  EXPECT_EQ(made[1]->getAlignment(), t.sensor(2).shift);

  // The two sensors start with other values, come in another order than the description, and leave
  // sensors 1 and 3 out. applyTo therefore has to match by id, and a part of the telescope is
  // enough for it.
  TeloSensor a(4, 7.0, {1.0, 1.0}, 1.0);
  TeloSensor b(2, 8.0, {2.0, 2.0}, 2.0);
  t.applyTo({&a, &b});
  EXPECT_EQ(a.zPosition(), 150.0);
  // Computed in the order degrees * pi / 180, because another order may round differently and the
  // comparison is exact.
  EXPECT_EQ(a.phi(), -0.5729577951308232 * kPi / 180);
  EXPECT_EQ(a.getAlignment(), TeloPoint(0.0, 0.0));
  EXPECT_EQ(b.phi(), kPi / 2);
  EXPECT_EQ(b.getAlignment(), t.sensor(2).shift);
}

TEST(TelescopeSensors, ApplyingToAnUndescribedSensorChangesNoSensor) {
  const TeloTelescope t(fourPlanes());
  TeloSensor a(4, 7.0, {1.0, 1.0}, 1.0);
  TeloSensor stranger(9, 8.0, {2.0, 2.0}, 2.0);
  // The known sensor stands first in the list. If sensors were changed one after the other as they
  // are checked, it would have moved before the stranger was found; the whole list has to be
  // checked first.
  EXPECT_EQ(teloErrorOf([&] {
              t.applyTo({&a, &stranger});
            }),
            "telescope description: sensor 9 is not described");
  EXPECT_EQ(teloErrorOf([&] {
              t.applyTo({&a, nullptr});
            }),
            "telescope description: cannot apply to a null sensor");
  // These are the values a was made with, after both the unknown and the null sensor were refused.
  EXPECT_EQ(a.zPosition(), 7.0);
  EXPECT_EQ(a.phi(), 1.0);
  EXPECT_EQ(a.getAlignment(), TeloPoint(1.0, 1.0));
}

// ---- Track errors ----

TEST(TelescopeTrackError, ATurnedSensorMeasuresGlobalXWithItsLocalY) {
  std::vector<TeloSensorDescription> s = fourPlanes();
  // Different errors in x and y make an exchange of the axes visible; with equal ones a turned
  // sensor would look like an unturned one.
  for (auto& d : s) d.resolution = {0.01, 0.03};
  const TeloTelescope t(s);
  struct Case {
    std::vector<unsigned int> ids;
    TeloPoint error;
  };
  // In the pair, sensor 1 measures global x to 0.01 and the turned sensor 2 to 0.03. The mean
  // variance is (0.0001 + 0.0009) / 2 = 0.0005, and y gives the same with the two exchanged. Two
  // points fix a straight line and leave no degree of freedom, so the RMS stands in for a fit.
  const std::vector<Case> cases{
      {{1}, {0.01, 0.03}},                               // one sensor, no fit: its own resolution
      {{2}, {0.03, 0.01}},                               // turned by 90 degrees
      {{3}, {0.01, 0.03}},                               // by 180
      {{1, 2}, {std::sqrt(0.0005), std::sqrt(0.0005)}},  // no degrees of freedom: RMS
  };
  for (const Case& c : cases) {
    const TeloPoint e = t.trackError(c.ids);
    EXPECT_NEAR(e.first, c.error.first, 1e-15);
    EXPECT_NEAR(e.second, c.error.second, 1e-15);
  }
  // Equal resolutions give that resolution, whatever the z positions.
  const TeloPoint same = TeloTelescope(fourPlanes()).trackError({1, 3, 4});
  EXPECT_NEAR(same.first, 0.01, 1e-15);
  EXPECT_NEAR(same.second, 0.01, 1e-15);
}

// Hits scattered by Gaussian errors of each sensor's own resolution: the
// unweighted straight-line fit with the combined error has a mean chi-square
// equal to its degrees of freedom.
TEST(TelescopeTrackError, TheCombinedErrorGivesAChiSquarePerDegreeOfFreedomOfOne) {
  // The spacing is uneven on purpose of the check: plane 4 at z = 150 lies far from the rest and
  // holds the fitted line close to its own hit. A combined error that ignored the z positions
  // would fail here.
  std::vector<TeloSensorDescription> s{telescopePlane(1, 0.0), telescopePlane(2, 20.0, 90.0),
                                       telescopePlane(3, 30.0), telescopePlane(4, 150.0)};
  s[0].resolution = {0.005, 0.005};
  s[1].resolution = {0.004, 0.02};  // turned: its 0.02 measures global x
  s[2].resolution = {0.01, 0.01};
  s[2].role = TeloSensorRole::kUnderTest;
  s[3].resolution = {0.03, 0.003};
  const TeloTelescope t(s);
  // One error for the four planes, with which an unweighted fit must give a mean chi-square of 2.
  // Here its x part is near 0.0138 mm, although plane 4 alone has 0.03.
  const TeloPoint error = t.trackError({1, 2, 3, 4});
  // The errors in global x. The second is the local y resolution of sensor 2, which is turned by
  // 90 degrees.
  const double sigmaX[4] = {0.005, 0.02, 0.01, 0.03};
  const double z[4] = {0.0, 20.0, 30.0, 150.0};
  // The fixed seed makes the scatter the same in each run, so the result does not vary from one
  // run to the next.
  TRandom3 random(7);
  const int tracks = 200000;
  double meanChiSq = 0;
  for (int k = 0; k < tracks; ++k) {
    // Sums for the least-squares line through the four points; they have to start from zero for
    // each track.
    double x[4], sz = 0, szz = 0, sx = 0, sxz = 0;
    for (int i = 0; i < 4; ++i) {
      x[i] = random.Gaus(0.0, sigmaX[i]);
      sz += z[i];
      szz += z[i] * z[i];
      sx += x[i];
      sxz += x[i] * z[i];
    }
    // The denominator is 4 * 23800 - 200 * 200 = 55200 for these z positions. It would be zero
    // only if the planes shared one z.
    const double slope = (4 * sxz - sz * sx) / (4 * szz - sz * sz);
    const double intercept = (sx - slope * sz) / 4;
    for (int i = 0; i < 4; ++i) {
      const double r = x[i] - intercept - slope * z[i];
      meanChiSq += r * r / (error.first * error.first) / tracks;
    }
  }
  // Four points less two fitted parameters leave two degrees of freedom, so the mean over 2 must
  // be 1. With 200000 tracks the statistical spread of this value is about 0.003 at most, well
  // within 0.01.
  EXPECT_NEAR(meanChiSq / 2, 1.0, 0.01);
  // The plain mean of the variances would be 10 % off here.
  const double plain = (0.005 * 0.005 + 0.02 * 0.02 + 0.01 * 0.01 + 0.03 * 0.03) / 4;
  EXPECT_GT(std::fabs(error.first * error.first / plain - 1), 0.1);
}

// Tracks whose hits lie off the line by Gaussian errors of one resolution,
// through the fixture's sensors turned as the simulated telescope's: the
// track's own chi-square probabilities with the description's track error
// are flat.
TEST(TelescopeTrackError, GaussianHitsGiveFlatProbabilities) {
  // With the same resolution of 0.02 on the four planes, the combined error is 0.02 in x and y,
  // and flat probabilities then test the track's own fit and chi-square.
  std::vector<TeloSensorDescription> s = fourPlanes();
  for (auto& d : s) d.resolution = {0.02, 0.02};
  const TeloTelescope t(s);
  const std::vector<std::unique_ptr<TeloSensor>> sensors = t.makeSensors();
  const TeloPoint error = t.trackError({1, 2, 3, 4});
  TRandom3 random(3);
  // One list for each axis: x at index 0, y at index 1.
  std::vector<double> probabilities[2];
  const int tracks = 20000;
  for (int k = 0; k < tracks; ++k) {
    TeloHitMap hits;
    for (const auto& sensor : sensors) {
      const double z = sensor->zPosition();
      // The hit pixel is {84, 84} in each plane, and the scatter comes from where that pixel is
      // aimed. The true line is x = 0.3 + 0.001 z, y = -0.2, so x is 0.3 at z = 0 and 0.45 at z =
      // 150. A pixel hit picked from the matrix would add the pixel's own rounding, which is not
      // Gaussian.
      aimPixelAt(*sensor, {84, 84},
                 {0.3 + 1e-3 * z + random.Gaus(0.0, 0.02), -0.2 + random.Gaus(0.0, 0.02)});
      hits[sensor.get()] = {84, 84};
    }
    TeloTrack track(0, hits, nullptr, 0);  // its points are read now, in this geometry
    // Has to be set before the probabilities are asked for, since they measure the residuals in
    // units of this error.
    track.setTrackError(error);
    track.getGlobalHits();
    probabilities[0].push_back(track.chiSqProb(0));
    probabilities[1].push_back(track.chiSqProb(1));
  }
  for (std::vector<double>& p : probabilities) {
    // The distance below compares the i-th smallest value with its share of the sample, which
    // needs the values in order.
    std::sort(p.begin(), p.end());
    double distance = 0;  // Kolmogorov distance from the uniform distribution
    // The sample's distribution steps from i / n to (i + 1) / n at p[i], so the largest gap to the
    // straight line may lie on either side of the step and both are tried.
    for (std::size_t i = 0; i < p.size(); ++i)
      distance = std::max({distance, (i + 1.0) / tracks - p[i], p[i] - double(i) / tracks});
    // Fails when a flat distribution would show a distance this large in fewer than 1 % of
    // samples. For 20000 tracks that is a distance above about 0.0115.
    EXPECT_GT(TMath::KolmogorovProb(distance * std::sqrt(double(tracks))), 0.01);
  }
}

// An empty list, an id that is not described and an id named twice are refused. A repeated sensor
// would otherwise count as a second, independent point on the track.
TEST(TelescopeTrackError, NamesTheSensorsItCannotUse) {
  const TeloTelescope t(fourPlanes());
  EXPECT_EQ(teloErrorOf([&] { t.trackError({}); }),
            "telescope description: a track error needs sensors");
  EXPECT_EQ(teloErrorOf([&] {
              t.trackError({1, 5});
            }),
            "telescope description: no sensor with id 5 is described");
  EXPECT_EQ(teloErrorOf([&] {
              t.trackError({1, 2, 1});
            }),
            "telescope description: sensor 1 is named twice for one track");
}

// ---- Masks ----

namespace {

// The telescope of kGoodSensor (sensor 3 under test) and a plane 1, with mask tables after.
std::string withMasks(const std::string& masks) {
  // Sensor 1 gives the mask tests a plane besides the one under test. Both are of the built-in
  // type, so the limits in the messages are columns and rows 0-167. Mask tables are numbered on
  // their own, and the first one in the argument is table 1.
  return std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = -5\n" + masks;
}

}  // namespace

TEST(TelescopeMasks, AreReadQueriedAndWrittenBack) {
  const std::string dir = teloTempDir();
  const std::string path =
      writeText(dir, "m.toml",
                withMasks("[[mask]]\nsensor = 3\npixels = [[12, 40], [0, 167]]\n"
                          "[[mask]]\nsensor = 1\ncolumns = [100]\nrows = [7]\n"));
  const TeloTelescope t = TeloTelescope::readFile(path);
  ASSERT_EQ(t.masks().size(), 2u);
  EXPECT_EQ(t.masks()[0].pixels, (std::vector<TeloPixelHit>{{12, 40}, {0, 167}}));
  EXPECT_EQ(t.masks()[1].columns, std::vector<int>{100});
  EXPECT_EQ(t.masks()[1].rows, std::vector<int>{7});
  struct Query {
    unsigned int sensor;
    int column, row;
    bool masked;
  };
  // A mask holds for its own sensor: pixel (12, 40) is masked on sensor 3 and not on sensor 1. Row
  // 168 lies outside the matrix and is not masked although column 100 is, and the undescribed
  // sensor 4 gives false instead of an error.
  for (const Query& q : std::vector<Query>{{3, 12, 40, true},
                                           {3, 0, 167, true},
                                           {3, 13, 40, false},
                                           {1, 12, 40, false},
                                           {1, 100, 0, true},
                                           {1, 100, 167, true},
                                           {1, 5, 7, true},
                                           {1, 5, 8, false},
                                           {1, 100, 168, false},
                                           {4, 12, 40, false}}) {
    SCOPED_TRACE(std::to_string(q.sensor) + " " + std::to_string(q.column) + "," +
                 std::to_string(q.row));
    EXPECT_EQ(t.isMasked(q.sensor, q.column, q.row), q.masked);
  }
  // Column 100 and row 7 hold 168 pixels each and share pixel (100, 7), which makes 335.
  EXPECT_EQ(maskedPixels(t.masks()[1]).size(), 168u + 168u - 1u);  // the crossing pixel once
  // Written and read back: the same masks, and the misalignments and sensors untouched.
  t.writeFile(dir + "/back.toml");
  const TeloTelescope back = TeloTelescope::readFile(dir + "/back.toml");
  ASSERT_EQ(back.masks().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.masks()[i].sensorId, t.masks()[i].sensorId);
    EXPECT_EQ(back.masks()[i].pixels, t.masks()[i].pixels);
    EXPECT_EQ(back.masks()[i].columns, t.masks()[i].columns);
    EXPECT_EQ(back.masks()[i].rows, t.masks()[i].rows);
  }
  // Misalignment keeps the masks; adding masks keeps the sensors.
  EXPECT_EQ(t.misalignedBy({{3, {0.1, 0}, 0}}).masks().size(), 2u);
  // The masks are added in a new telescope. Pixel (2, 2) of sensor 1 was free in t, as neither
  // column 100 nor row 7 covers it.
  const TeloTelescope more = t.withMasks({{1, {{2, 2}}, {}, {}}});
  EXPECT_TRUE(more.isMasked(1, 2, 2));
  EXPECT_EQ(more.sensors().size(), 2u);
}

TEST(TelescopeMasks, EveryBadMaskNamesTheFileTheTableAndTheKey) {
  const std::string dir = teloTempDir();
  struct Case {
    std::string masks;
    std::string error;  // after "telescope description '<file>'"
  };
  // The number in a message counts the mask tables from 1, whichever sensor they belong to.
  // Columns and rows are checked against the matrix of the sensor that the table names.
  const std::vector<Case> cases{
      {"[[mask]]\nsensor = 9\npixels = [[1, 1]]\n",
       ", mask table 1, key 'sensor': sensor id 9 is not described"},
      {"[[mask]]\npixels = [[1, 1]]\n", ", mask table 1, key 'sensor': missing"},
      {"[[mask]]\nsensor = 3\npixels = [[168, 1]]\n",
       ", mask table 1, key 'pixels': pixel [168, 1] is outside the 168 x 168 pixel matrix."},
      {"[[mask]]\nsensor = 3\npixels = [[-1, 1]]\n",
       ", mask table 1, key 'pixels': pixel [-1, 1] is outside the 168 x 168 pixel matrix."},
      {"[[mask]]\nsensor = 3\npixels = [[1, 2, 3]]\n",
       ", mask table 1, key 'pixels': expected [column, row] pairs, found an array of 3"},
      {"[[mask]]\nsensor = 3\npixels = [[1.5, 2]]\n",
       ", mask table 1, key 'pixels': expected a whole number, found a number"},
      {"[[mask]]\nsensor = 3\ncolumns = [168]\n",
       ", mask table 1, key 'columns': column 168 is outside 0-167"},
      {"[[mask]]\nsensor = 3\nrows = [-3]\n",
       ", mask table 1, key 'rows': row -3 is outside 0-167"},
      {"[[mask]]\nsensor = 3\nrows = 5\n",
       ", mask table 1, key 'rows': expected an array of whole numbers, found an integer"},
      {"[[mask]]\nsensor = 3\nnoisy = []\n",
       ", mask table 1, key 'noisy': unknown key (the keys are sensor, pixels, columns, rows)"},
      // Every row of sensor 1 masked, across two tables: the second hides the last pixel.
      {"[[mask]]\nsensor = 1\nrows = [" +
           [] {
             // Gives rows 0 to 166, each followed by a comma; TOML allows the one left at the end.
             // That leaves row 167 of sensor 1 free, table 2 masks row 167 of sensor 3 alone, and
             // table 3 takes the last row of sensor 1. The message therefore names table 3, where
             // the sensor loses its last pixel.
             std::string rows;
             for (int r = 0; r < 167; ++r) rows += std::to_string(r) + ", ";
             return rows;
           }() +
           "]\n[[mask]]\nsensor = 3\nrows = [167]\n[[mask]]\nsensor = 1\nrows = [167]\n",
       ", mask table 3: the masks of sensor 1 hide every one of its pixels"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Cut short because the case with the rows spelled out runs to several hundred characters.
    SCOPED_TRACE(cases[i].masks.substr(0, 80));
    const std::string path =
        writeText(dir, "badmask" + std::to_string(i) + ".toml", withMasks(cases[i].masks));
    EXPECT_EQ(teloErrorOf([&] { TeloTelescope::readFile(path); }),
              "telescope description '" + path + "'" + cases[i].error);
  }
  // Built in code, the same rules hold.
  std::vector<TeloSensorDescription> sensors{telescopePlane(1, 0.0), telescopePlane(2, 10.0)};
  // Without a sensor under test the description would break another rule, and the mask would not
  // be the one fault in it.
  sensors[1].role = TeloSensorRole::kUnderTest;
  EXPECT_EQ(teloErrorOf([&] {
              TeloTelescope(sensors, {{5, {{1, 1}}, {}, {}}});
            }),
            "telescope description, mask table 1, key 'sensor': sensor id 5 is not described");
  const TeloTelescope t(sensors);
  EXPECT_EQ(teloErrorOf([&] {
              // Column 1 is within the matrix and row 200 is not, so the row alone is enough for
              // the refusal. The table is number 1 again, as t has no masks of its own.
              t.withMasks({{2, {{1, 200}}, {}, {}}});
            }),
            "telescope description, mask table 1, key 'pixels': pixel [1, 200] is outside the "
            "168 x 168 pixel matrix.");
}

// ---- Sensor types and tilts ----

namespace {

// Gives the required keys of a type and no others, so the regions, the gap, the band and the two
// column settings take their defaults.
const char* const kFineType =
    "[[type]]\nname = \"fine\"\ncolumns = 1024\nrows = 512\npitch = [0.02, 0.02]\n"
    "thickness = 0.05\n";

}  // namespace

TEST(TelescopeTypes, AreReadMadeIntoSensorsAndWrittenBackExactly) {
  const std::string dir = teloTempDir();
  // The three sensors cover a described type with defaults, one with its keys given, and the
  // built-in type named outright. The tilt of -0.0 on sensor 13 tests the sign, and the
  // misalignment moves sensor 11 in tilt and z, not in shift or angle.
  const std::string text = std::string(kFineType) +
                           "[[type]]\nname = \"split\"\ncolumns = 8\nrows = 4\n"
                           "pitch = [0.1, 0.2]\nthickness = 0.3\nregions = 2\ngap = 0.1\n"
                           "band = 0.04\nsampler-column = 2\ngroup-columns = 2\n"
                           "[[sensor]]\nid = 11\ntype = \"fine\"\nz = 0.0\nangle = 0.0\n"
                           "tilt = [0.0, 30.0]\n"
                           "[[sensor]]\nid = 12\ntype = \"split\"\nz = 10\nrole = \"under-test\"\n"
                           "[[sensor]]\nid = 13\ntype = \"built-in\"\nz = 20\ntilt = [-0.0, 5]\n"
                           "[[misalignment]]\nid = 11\ntilt = [1.5, -2.5]\nz = -0.25\n";
  const std::string path = writeText(dir, "t.toml", text);
  const TeloTelescope t = TeloTelescope::readFile(path);
  ASSERT_EQ(t.types().size(), 2u);
  const TeloSensorTypeDescription& fine = t.types()[0];
  EXPECT_EQ(fine.name, "fine");
  EXPECT_EQ(fine.columns, 1024);
  EXPECT_EQ(fine.rows, 512);
  EXPECT_EQ(fine.pitchMm, TeloPoint(0.02, 0.02));
  EXPECT_EQ(fine.thicknessMm, 0.05);
  EXPECT_EQ(fine.regions, 1);
  EXPECT_EQ(fine.firstSamplerColumn, 512);  // defaults resolved
  EXPECT_EQ(fine.columnsPerGroup, 1024);
  EXPECT_EQ(t.types()[1].regionGapMm, 0.1);
  EXPECT_EQ(t.types()[1].columnsPerGroup, 2);
  EXPECT_EQ(t.sensor(11).type, "fine");
  EXPECT_EQ(t.sensor(11).tiltDeg, TeloPoint(0.0, 30.0));
  EXPECT_EQ(t.sensor(12).tiltDeg, TeloPoint(0.0, 0.0));
  EXPECT_TRUE(std::signbit(t.sensor(13).tiltDeg.first));
  EXPECT_EQ(t.typeOf(11).name(), "fine");
  EXPECT_TRUE(t.typeOf(13).isBuiltIn());
  // A resolution left out is the type's pitch / sqrt(12).
  EXPECT_EQ(t.sensor(11).resolution, TeloPoint(0.02 / std::sqrt(12.0), 0.02 / std::sqrt(12.0)));
  // The default follows the pitch of each axis: 0.1 mm gives about 0.0289 in x, and 0.2 mm about
  // 0.0577 in y.
  EXPECT_EQ(t.sensor(12).resolution, TeloPoint(0.1 / std::sqrt(12.0), 0.2 / std::sqrt(12.0)));
  EXPECT_EQ(t.sensor(13).resolution, TeloPoint(kPitchResolution, kPitchResolution));

  const std::vector<std::unique_ptr<TeloSensor>> sensors = t.makeSensors();
  EXPECT_EQ(sensors[0]->type().name(), "fine");
  EXPECT_EQ(sensors[0]->tilt(), TeloPoint(0.0, 30.0 * kPi / 180.0));
  EXPECT_EQ(sensors[1]->type().layout().columns, 8);
  EXPECT_FALSE(sensors[1]->isTilted());
  // Starts out with the built-in type and no tilt; applying the description has to replace both,
  // not just the position.
  TeloSensor plain(11, 0.0, 0.0);
  t.applyTo({&plain});
  EXPECT_EQ(plain.type().name(), "fine");
  EXPECT_TRUE(plain.isTilted());

  const std::vector<TeloSensorMisalignment> moved = TeloTelescope::readMisalignments(path);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].tiltDeg, TeloPoint(1.5, -2.5));
  EXPECT_EQ(moved[0].z, -0.25);
  // Tilt and z add up like shift and angle: (0, 30) and (1.5, -2.5) give (1.5, 27.5), and z goes
  // from 0 to -0.25. The type stays with the sensor.
  const TeloTelescope trueGeometry = t.misalignedBy(moved);
  EXPECT_EQ(trueGeometry.sensor(11).tiltDeg, TeloPoint(1.5, 27.5));
  EXPECT_EQ(trueGeometry.sensor(11).z, -0.25);
  EXPECT_EQ(trueGeometry.typeOf(11).name(), "fine");

  // Written and read again: the same description, and the same text again.
  t.writeFile(dir + "/w.toml", moved);
  const TeloTelescope again = TeloTelescope::readFile(dir + "/w.toml");
  expectSameSensors(t.sensors(), again.sensors());
  for (const TeloSensorDescription& d : t.sensors()) {
    EXPECT_EQ(again.sensor(d.id).tiltDeg, d.tiltDeg);
    EXPECT_EQ(std::signbit(again.sensor(d.id).tiltDeg.first), std::signbit(d.tiltDeg.first));
    EXPECT_EQ(again.typeOf(d.id), t.typeOf(d.id));
  }
  ASSERT_EQ(again.types().size(), 2u);
  // Two type descriptions are compared through the sensor types they make, here for the type whose
  // optional keys were given.
  EXPECT_EQ(TeloSensorType(again.types()[1]), TeloSensorType(t.types()[1]));
  const std::vector<TeloSensorMisalignment> movedAgain =
      TeloTelescope::readMisalignments(dir + "/w.toml");
  EXPECT_EQ(movedAgain[0].tiltDeg, moved[0].tiltDeg);
  EXPECT_EQ(movedAgain[0].z, moved[0].z);
  // Passes the misalignments as read back, so the comparison of the two files covers them as well
  // as the sensors and types.
  again.writeFile(dir + "/w2.toml", movedAgain);
  EXPECT_EQ(contentOf(dir + "/w.toml"), contentOf(dir + "/w2.toml"));
  const std::string written = contentOf(dir + "/w.toml");
  // The writer spells out the defaults it resolved: the input left out regions, gap, band and the
  // column settings, and the file names them. Order, quotes and number format are pinned here, so
  // a change to the writer has to change this text.
  EXPECT_NE(written.find("[[type]]\nname = 'fine'\ncolumns = 1024\nrows = 512\npitch = [0.02, "
                         "0.02]\nthickness = 0.05\nregions = 1\ngap = 0.0\nband = 0.0\n"
                         "sampler-column = 512\ngroup-columns = 1024\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("type = 'fine'\ntilt = [0.0, 30.0]\n"), std::string::npos) << written;
  EXPECT_NE(written.find("tilt = [1.5, -2.5]\nz = -0.25\n"), std::string::npos) << written;

  // A description without types or tilts is written as it always was.
  const TeloTelescope plainTelescope(fourPlanes());
  plainTelescope.writeFile(dir + "/p.toml");
  const std::string plainText = contentOf(dir + "/p.toml");
  // The search covers the whole file, so the word must not appear in a comment that the writer
  // adds either.
  EXPECT_EQ(plainText.find("type"), std::string::npos);
  EXPECT_EQ(plainText.find("tilt"), std::string::npos);
}

TEST(TelescopeTypes, EveryBadTypeOrTiltNamesTheFileTheTableAndTheKey) {
  const std::string dir = teloTempDir();
  // The type "fine" and sensor 3, which is of the built-in type. A second table of kFineType after
  // it is type table 2, and a sensor added to it may name the type.
  const std::string good = std::string(kFineType) + kGoodSensor;
  struct Case {
    std::string text;
    std::string error;  // after "telescope description '<file>'"
  };
  // A type is named in the message once its name can be read, and by its table number before that.
  // Names are compared with their case, so "Fine" is not "fine". With 6 columns, 4 regions are
  // refused because 6 / 4 leaves a remainder. In the last two cases the mask limits are those of
  // the sensor's own type, 1024 x 512, and not 168 x 168.
  const std::vector<Case> cases = {
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\ntype = \"coarse\"\n",
       ", sensor 1, key 'type': type \"coarse\" is not described (no [[type]] table describes "
       "one; the built-in type is named by no type at all)"},
      {good + "[[sensor]]\nid = 1\nz = 0\ntype = \"Fine\"\n",
       ", sensor 1, key 'type': type \"Fine\" is not described (the described types are "
       "\"fine\"; the built-in type is named by no type at all)"},
      {good + "[[sensor]]\nid = 1\nz = 0\ntype = \"\"\n",
       ", sensor 1, key 'type': is empty; a sensor of the built-in type names no type"},
      {good + "[[sensor]]\nid = 1\nz = 0\ntype = 3\n",
       ", sensor 1, key 'type': expected a string, found an integer"},
      {good + kFineType,
       ", type \"fine\", key 'name': type \"fine\" is described twice (type "
       "tables 1 and 2)"},
      {std::string(kGoodSensor) +
           "[[type]]\nname = \"builtin\"\ncolumns = 1\nrows = 1\npitch = [1, 1]\nthickness = 1\n",
       ", type \"builtin\", key 'name': \"builtin\" is taken for the built-in type; a described "
       "type is named otherwise"},
      {std::string(kGoodSensor) + "[[type]]\ncolumns = 1\n", ", type table 1, key 'name': missing"},
      {std::string(kGoodSensor) +
           "[[type]]\nname = \"a\"\nrows = 1\npitch = [1, 1]\nthickness = 1\n",
       ", type \"a\", key 'columns': missing"},
      {std::string(kGoodSensor) +
           "[[type]]\nname = \"a\"\ncolumns = 2\nrows = 1\npitch = [0, 1]\nthickness = 1\n",
       ", type \"a\", key 'pitch': must lie above 0 and at most 10 mm, not 0"},
      {std::string(kGoodSensor) +
           "[[type]]\nname = \"a\"\ncolumns = 2\nrows = 1\npitch = [0.1, -1]\nthickness = 1\n",
       ", type \"a\", key 'pitch': must lie above 0 and at most 10 mm, not -1"},
      {std::string(kGoodSensor) +
           "[[type]]\nname = \"a\"\ncolumns = 2\nrows = 1\npitch = 0.1\nthickness = 1\n",
       ", type \"a\", key 'pitch': expected an array of two numbers [x, y], found a number"},
      {std::string(kGoodSensor) +
           "[[type]]\nname = \"a\"\ncolumns = 2.5\nrows = 1\npitch = [1, 1]\nthickness = 1\n",
       ", type \"a\", key 'columns': expected a whole number, found a number"},
      {std::string(kGoodSensor) +
           "[[type]]\nname = \"a\"\ncolumns = 2\nrows = 1\npitch = [1, 1]\nthickness = 0\n",
       ", type \"a\", key 'thickness': must lie above 0 and at most 10 mm, not 0"},
      {std::string(kGoodSensor) + "[[type]]\nname = \"a\"\ncolumns = 6\nrows = 1\npitch = [1, "
                                  "1]\nthickness = 1\nregions = 4\n",
       ", type \"a\", key 'regions': must divide the 6 columns into equal regions, not 4"},
      {std::string(kGoodSensor) + "[[type]]\nname = \"a\"\ncolumns = 6\nrows = 1\npitch = [1, "
                                  "1]\nthickness = 1\nsampler-column = -1\n",
       ", type \"a\", key 'sampler-column': must lie in 0-6, not -1"},
      {std::string(kGoodSensor) + "[[type]]\nname = \"a\"\ncolumns = 6\nrows = 1\npitch = [1, "
                                  "1]\nthickness = 1\ngroup-columns = 0\n",
       ", type \"a\", key 'group-columns': must be a whole number of columns above 0, not 0"},
      {std::string(kGoodSensor) + "[[type]]\nname = \"a\"\ncolumns = 6\nrows = 1\npitch = [1, "
                                  "1]\nthickness = 1\nwidth = 3\n",
       ", type \"a\", key 'width': unknown key (the keys are name, columns, rows, pitch, "
       "thickness, regions, gap, band, sampler-column, group-columns)"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\ntilt = [0, 86]\n",
       ", sensor 1, key 'tilt': 86 lies outside -85 to 85 degrees"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\ntilt = [nan, 0]\n",
       ", sensor 1, key 'tilt': is not finite (nan)"},
      {std::string(kGoodSensor) + "[[sensor]]\nid = 1\nz = 0\ntilt = 30\n",
       ", sensor 1, key 'tilt': expected an array of two numbers [x, y], found an integer"},
      {std::string(kGoodSensor) + "[[misalignment]]\nid = 3\ntilt = [-90, 0]\n",
       ", misalignment 3, key 'tilt': -90 lies outside -85 to 85 degrees"},
      {std::string(kGoodSensor) + "[[misalignment]]\nid = 3\nz = 1e6\n",
       ", misalignment 3, key 'z': 1e+06 lies outside -100000 to 100000 mm"},
      {good + "[[sensor]]\nid = 1\nz = 0\ntype = \"fine\"\n[[mask]]\nsensor = 1\n"
              "pixels = [[1024, 0]]\n",
       ", mask table 1, key 'pixels': pixel [1024, 0] is outside the 1024 x 512 pixel matrix."},
      {good + "[[sensor]]\nid = 1\nz = 0\ntype = \"fine\"\n[[mask]]\nsensor = 1\nrows = [512]\n",
       ", mask table 1, key 'rows': row 512 is outside 0-511"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    const std::string path = writeText(dir, "bad" + std::to_string(i) + ".toml", cases[i].text);
    EXPECT_EQ(teloErrorOf([&] { TeloTelescope::readFile(path); }),
              "telescope description '" + path + "'" + cases[i].error);
  }
  // Pixels of the fine matrix beyond the built-in one's may be masked.
  const std::string path = writeText(dir, "good.toml",
                                     good +
                                         "[[sensor]]\nid = 1\nz = 0\ntype = \"fine\"\n"
                                         "[[mask]]\nsensor = 1\npixels = [[1000, 500]]\n"
                                         "columns = [1023]\n");
  const TeloTelescope t = TeloTelescope::readFile(path);
  // Column 1000 and row 500 exist on the fine matrix alone, so this fails if masks are held to the
  // built-in size.
  EXPECT_TRUE(t.isMasked(1, 1000, 500));
  EXPECT_TRUE(t.isMasked(1, 1023, 511));
  // Column 1023 is masked over its whole length, which ends at row 511; row 512 lies outside and
  // counts as not masked.
  EXPECT_FALSE(t.isMasked(1, 1023, 512));
  // The type has to be passed, because the length of a masked column depends on it: 512 pixels of
  // column 1023 and the single pixel (1000, 500) make 513.
  EXPECT_EQ(maskedPixels(t.masks()[0], t.typeOf(1)).size(), 513u);
}

TEST(TelescopeTypes, ADescriptionBuiltInCodeKeepsTheRulesToo) {
  TeloSensorDescription d = telescopePlane(1, 0.0);
  d.role = TeloSensorRole::kUnderTest;
  d.type = "fine";
  // The type list is left out, so the name "fine" leads nowhere although the sensor is valid
  // otherwise.
  EXPECT_EQ(teloErrorOf([&] { TeloTelescope({d}); }),
            "telescope description, sensor 1, key 'type': type \"fine\" is not described (no "
            "[[type]] table describes one; the built-in type is named by no type at all)");
  TeloSensorTypeDescription fine = fineSensorType();
  // The same sensor is accepted once its type comes along; the empty braces between them stand for
  // no masks.
  EXPECT_EQ(TeloTelescope({d}, {}, {fine}).typeOf(1).layout().columns, 1024);
  // Spoils a type that was just accepted, so the zero pitch is the one fault in the description.
  fine.pitchMm.first = 0.0;
  EXPECT_EQ(teloErrorOf([&] { TeloTelescope({d}, {}, {fine}); }),
            "telescope description, type \"fine\", key 'pitch': must lie above 0 and at most 10 "
            "mm, not 0");
  // Back to the built-in type, so that the missing type does not hide the tilt. The -85.5 lies
  // half a degree beyond the limit of 85 on the negative side.
  d.type.clear();
  d.tiltDeg = {0.0, -85.5};
  EXPECT_EQ(teloErrorOf([&] { TeloTelescope({d}); }),
            "telescope description, sensor 1, key 'tilt': -85.5 lies outside -85 to 85 degrees");
}
