// The telescope description a track file keeps beside its tree: written by
// the export and the streamed writer, read back exactly, and refused when
// the object under its name is not a description.
#include <TFile.h>
#include <TNamed.h>
#include <TObjString.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloTelescope.h"
#include "TeloTestSupport.h"
#include "TeloTrackFileDescription.h"
#include "TeloTrackFileStreamWriter.h"
#include "TeloTrackManager.h"

namespace {

// A sensor table with the under-test role, put at the head of the oversized text so that its size,
// not a missing role, is the reason for the refusal.
const char* const kGoodSensorText = "[[sensor]]\nid = 3\nz = 1\nrole = \"under-test\"\n";

// The fixture's telescope as a description: sensor 4 under test, with a
// mask and cluster errors, so that the text holds every kind of table.
TeloTelescope fixtureDescription() {
  const TeloPoint resolution{0.0144, 0.0144};
  std::vector<TeloSensorDescription> sensors{
      {1, 0.0, 0.0, {0.0, 0.0}, TeloSensorRole::kTelescope, resolution},
      {2, 10.0, 0.0, {0.0, 0.0}, TeloSensorRole::kTelescope, resolution},
      {3, 20.0, 90.0, {0.1, -0.2}, TeloSensorRole::kTelescope, resolution},
      {4, 30.0, 0.0, {-0.05, 0.03}, TeloSensorRole::kUnderTest, resolution}};
  // Index 1 is the sensor with id 2, the only one that gets cluster errors.
  sensors[1].clusterErrors = {{0.01, 0.011}, {0.007, 0.008}};
  return TeloTelescope(sensors, {{4, {{3, 4}}, {7}, {}}});
}

// Writes the fixture's run into path with the manager's export.
void exportRun(const std::string& path, const std::string& description) {
  TeloFixtureTelescope t;
  // The vector owns the tracks while the manager is handed plain pointers, so it has to live until
  // the export below is done.
  const std::vector<std::unique_ptr<TeloTrack>> tracks = t.run();
  TeloTrackManager run(t.sensors());
  for (const auto& track : tracks) run.addTrack(track.get());
  teloCoutOf([&] {
    // An empty description stands for none and takes the export without that argument.
    if (description.empty())
      run.exportToRootFile(path.c_str());
    else
      run.exportToRootFile(path.c_str(), description);
  });
}

// A track file of the fixture's run with object written under the
// description's name.
std::string fileWith(const std::string& dir, const std::string& name, TObject& object) {
  const std::string path = dir + "/" + name;
  exportRun(path, "");
  // Opened for update so that the exported tree stays; the export above got no description, so the
  // object added here is the only one under the name.
  std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "UPDATE"));
  // The key's name is given explicitly because a TObjString's own name is its text.
  file->WriteTObject(&object, "teloTelescope");
  file->Close();
  return path;
}

// Compares the entries byte by byte, which works because entriesOf zeroes each entry before
// reading: array elements the file does not store, such as those beyond nHits, are equal on both
// sides. A failed size check leaves only this helper, before the loop could index past the shorter
// vector.
void expectSameEntries(const std::string& a, const std::string& b) {
  const std::vector<StoredEntry> left = entriesOf(a), right = entriesOf(b);
  ASSERT_EQ(left.size(), right.size());
  for (std::size_t i = 0; i < left.size(); ++i)
    EXPECT_EQ(std::memcmp(&left[i], &right[i], sizeof(StoredEntry)), 0) << "entry " << i;
}

}  // namespace

// Stores the same run three ways: exported without a description, exported with one, and written
// track by track. The plain file is the reference for the tree in the other two.
TEST(TeloTrackFileDescription, TheExportAndTheStreamedWriterKeepTheTextExactly) {
  const std::string dir = teloTempDir();
  const std::string text = fixtureDescription().text();
  exportRun(dir + "/plain.root", "");
  exportRun(dir + "/described.root", text);
  {
    // The block ends the writer's life before its file is read; commit follows the last track.
    TeloFixtureTelescope t;
    const std::vector<std::unique_ptr<TeloTrack>> tracks = t.run();
    TeloTrackFileStreamWriterSettings settings;
    settings.path = dir + "/streamed.root";
    settings.sensors = t.sensors();
    settings.description = text;
    TeloTrackFileStreamWriter writer(settings);
    for (const auto& track : tracks) writer.write(*track);
    writer.commit();
  }
  // A file without a description gives an empty text, not an error.
  EXPECT_EQ(teloStoredDescriptionOf(dir + "/plain.root"), "");
  for (const char* name : {"described.root", "streamed.root"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    EXPECT_EQ(teloStoredDescriptionOf(path), text);
    // The tree is the file without a description, entry for entry.
    expectSameEntries(dir + "/plain.root", path);
    TeloTrackManager again;
    teloCoutOf([&] { again.recreateFromRootFile(path.c_str()); });
    EXPECT_EQ(again.getTracks().size(), 6u);
    // The import's tracks and sensors are plain pointers that the test deletes itself.
    for (TeloTrack* track : again.getTracks()) delete track;
    for (TeloSensor* sensor : again.getSensors()) delete sensor;
  }
  // Read through ROOT alone, the object is the text.
  std::unique_ptr<TFile> file(TFile::Open((dir + "/described.root").c_str(), "READ"));
  // Get hands over an object the file does not own, so the test holds it; declared after the file,
  // it is destroyed first. A missing key or another class would give null.
  std::unique_ptr<TObjString> stored(file->Get<TObjString>("teloTelescope"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->GetString().Data()), text);
}

// Both ways of writing refuse a bad description before they touch the target: the file that
// already stands there keeps its bytes.
TEST(TeloTrackFileDescription, ADescriptionThatIsNoneIsNotWritten) {
  const std::string dir = teloTempDir();
  const std::string path = dir + "/run.root";
  writeBytes(path, "old");
  // The one sensor has no role line, so none is under test.
  const std::string error = teloErrorOf([&] { exportRun(path, "[[sensor]]\nid = 1\nz = 0\n"); });
  EXPECT_EQ(error,
            "void TeloTrackManager::exportToRootFile(const char*): the telescope description to "
            "store is not one (telescope description 'teloTelescope', key 'role': no sensor is "
            "under test (role = \"under-test\"); one or two sensors are); nothing written.");
  EXPECT_EQ(bytesOf(path), "old");
  TeloFixtureTelescope t;
  TeloTrackFileStreamWriterSettings settings;
  settings.path = path;
  settings.sensors = t.sensors();
  // A lone comment parses but gives no sensor, which is a different refusal from the missing role
  // above.
  settings.description = "# no sensor\n";
  // Constructing the writer is enough for the refusal, with no track written and no commit, and
  // its message has the export's wording.
  EXPECT_EQ(teloErrorOf([&] { TeloTrackFileStreamWriter writer(settings); }),
            "void TeloTrackManager::exportToRootFile(const char*): the telescope description to "
            "store is not one (telescope description 'teloTelescope': describes no sensor); "
            "nothing written.");
  EXPECT_EQ(bytesOf(path), "old");
}

// Refusals come in two forms: trouble with the file or the stored object starts with the prefix
// below, while a text that was read but rejected is reported as a telescope description named
// after the file.
TEST(TeloTrackFileDescription, AnObjectThatIsNoDescriptionIsRefusedNamingTheFile) {
  const std::string dir = teloTempDir();
  TNamed named("teloTelescope", "[[sensor]]");
  TObjString noSensor("[[sensor]]\nid = 2\nz = 1\n");
  // The table header lacks its second closing bracket, so the text fails in parsing, before any
  // rule about sensors applies.
  TObjString unreadable("[[sensor]\n");
  // The filler follows a # and is a comment, so the text would still parse; with 100 filler bytes
  // beyond the limit it is too large whatever the head's length.
  TObjString large((std::string(kGoodSensorText) + "#" +
                    std::string(kTeloMaxStoredDescriptionBytes + 100, 'x') + "\n")
                       .c_str());
  struct Case {
    std::string path;
    std::string error;  // after the file's name
  };
  const std::string prefix = "stored telescope description of track file '";
  std::vector<Case> cases{
      {fileWith(dir, "named.root", named),
       "': the object \"teloTelescope\" is a TNamed, not a TObjString"},
      {fileWith(dir, "large.root", large),
       "': the text is larger than 67108864 bytes, the limit for it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(teloErrorOf([&] { teloStoredDescriptionOf(c.path); }), prefix + c.path + c.error);
  }
  // A text that is no description is refused in the description's words.
  const std::string none = fileWith(dir, "none.root", noSensor);
  EXPECT_EQ(teloErrorOf([&] { teloStoredDescriptionOf(none); }),
            "telescope description '" + none +
                "', key 'role': no sensor is under test (role = \"under-test\"); one or two "
                "sensors are");
  const std::string broken = fileWith(dir, "broken.root", unreadable);
  // Finding the text at position 0 checks only how the message starts; what follows are the
  // parser's own words.
  EXPECT_EQ(teloErrorOf([&] {
              teloStoredDescriptionOf(broken);
            }).rfind("telescope description '" + broken + "': cannot be read: ", 0),
            0u);
  // What is no ROOT file, or a damaged one, is refused before ROOT opens it.
  const std::string text = dir + "/text.root";
  writeBytes(text, "[[sensor]]\n");
  EXPECT_EQ(teloErrorOf([&] { teloStoredDescriptionOf(text); }),
            prefix + text + "': not a ROOT file");
  exportRun(dir + "/whole.root", fixtureDescription().text());
  const std::string whole = bytesOf(dir + "/whole.root");
  const std::string cut = dir + "/cut.root";
  // The first half keeps the start of a ROOT file, so it is told apart from the plain text above
  // and reported as damaged.
  writeBytes(cut, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(teloErrorOf([&] { teloStoredDescriptionOf(cut); }),
            prefix + cut + "': truncated or damaged");
  EXPECT_EQ(teloErrorOf([&] { teloStoredDescriptionOf(dir + "/missing.root"); }),
            prefix + dir + "/missing.root': no such file");
}
