#include <TFile.h>
#include <TLeaf.h>
#include <TTree.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TeloFixture.h"
#include "TeloHitTable.h"
#include "TeloTestSupport.h"
#include "TeloTrackFileCheck.h"
#include "TeloTrackManager.h"

namespace {

const std::vector<unsigned int> kIds{1, 2, 3, 4};

std::string tempFile(const std::string& name) { return teloTempDir() + "/" + name; }

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TeloHitTable smallTable() {
  TeloHitTable t(true, true);
  t.add({7, 1, 0, 0, 40, 0});
  t.add({7, 4, 167, 167, 40, -1});
  t.add({8, 2, 84, 83, 50, 1});
  return t;
}

void expectSameHits(const TeloHitTable& a, const TeloHitTable& b) {
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.hasThreshold(), b.hasThreshold());
  EXPECT_EQ(a.hasParticle(), b.hasParticle());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const TeloHitRecord& x = a.hits()[i];
    const TeloHitRecord& y = b.hits()[i];
    EXPECT_EQ(x.bx, y.bx);
    EXPECT_EQ(x.sensorId, y.sensorId);
    EXPECT_EQ(x.column, y.column);
    EXPECT_EQ(x.row, y.row);
    EXPECT_EQ(x.threshold, y.threshold);
    EXPECT_EQ(x.particle, y.particle);
  }
}

// A tree "teloHits" with the given Int_t branches, one value each per entry.
void writeTree(const std::string& path, const std::vector<std::string>& names,
               const std::vector<std::vector<int>>& rows) {
  TFile file(path.c_str(), "RECREATE");
  TTree tree("teloHits", "hits");
  std::vector<int> values(names.size());
  for (std::size_t c = 0; c < names.size(); ++c)
    tree.Branch(names[c].c_str(), &values[c], (names[c] + "/I").c_str());
  for (const auto& row : rows) {
    values = row;
    tree.Fill();
  }
  tree.Write();
  file.Close();
}

// A valid tree of 400 hits on sensors 1-4, its records uncompressed: the
// class records (streamer infos) lie in the file as ROOT reads them.
std::string writeUncompressedHits(const std::string& path) {
  TFile file(path.c_str(), "RECREATE", "", 0);
  TTree tree("teloHits", "hits");
  int values[4];
  const char* const names[] = {"bx", "sensor", "column", "row"};
  for (int c = 0; c < 4; ++c)
    tree.Branch(names[c], &values[c], (std::string(names[c]) + "/I").c_str());
  for (int i = 0; i < 400; ++i) {
    values[0] = i / 4;
    values[1] = 1 + i % 4;
    values[2] = 80 + i % 5;
    values[3] = 90 + i % 3;
    tree.Fill();
  }
  tree.Write();
  file.Close();
  return path;
}

std::size_t bigEndianAt(const std::string& bytes, std::size_t at) {
  std::size_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Whether a track file written now is sound: the import and the check in a
// child process both take it whole.
void expectSoundTrackFileWritten(const std::string& path) {
  TeloFixtureTelescope t;
  const auto tracks = t.run();
  TeloTrackManager writer(t.sensors());
  for (const auto& track : tracks) writer.addTrack(track.get());
  teloCoutOf([&] { writer.exportToRootFile(path.c_str()); });
  TeloTrackManager reader;
  EXPECT_EQ(teloErrorOf([&] { teloCoutOf([&] { reader.recreateFromRootFile(path.c_str()); }); }),
            "no TeloException");
  EXPECT_EQ(reader.getTracks().size(), tracks.size());
  for (TeloTrack* track : reader.getTracks()) delete track;
  for (TeloSensor* s : reader.getSensors()) delete s;
  const TeloTrackFileReport report = checkTrackFile(path, 60);
  EXPECT_EQ(report.verdict, TeloFileVerdict::kOk) << report.reason;
}

}  // namespace

TEST(TeloHitTable, RoundTripsThroughRootAndCsv) {
  const TeloHitTable table = smallTable();
  for (const std::string name : {"hits.root", "hits.csv"}) {
    const std::string path = tempFile(name);
    table.writeFile(path);
    expectSameHits(table, TeloHitTable::readFile(path, kIds));
  }
  const std::string csv = tempFile("hits.csv");
  table.writeFile(csv);
  std::ifstream in(csv);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "bx,sensor,column,row,threshold,particle\n7,1,0,0,40,0\n7,4,167,167,40,-1\n"
            "8,2,84,83,50,1\n");
}

TEST(TeloHitTable, TreeBranchesReadBackThroughRoot) {
  const std::string path = tempFile("hits.root");
  smallTable().writeFile(path);
  TFile file(path.c_str());
  TTree* tree = dynamic_cast<TTree*>(file.Get("teloHits"));
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->GetEntries(), 3);
  for (const char* name : {"bx", "sensor", "column", "row", "threshold", "particle"})
    EXPECT_NE(tree->GetBranch(name), nullptr) << name;
  EXPECT_STREQ(tree->GetBranch("bx")->GetListOfLeaves()->At(0)->ClassName(), "TLeafI");
  ASSERT_GT(tree->GetEntry(1), 0);
  EXPECT_EQ(tree->GetLeaf("column")->GetValue(), 167);
  EXPECT_EQ(tree->GetLeaf("particle")->GetValue(), -1);
}

TEST(TeloHitTable, OptionalColumnsAndOtherIntegerTypes) {
  // Columns in any order, extra columns ignored, no threshold or particle.
  const std::string csv = tempFile("hits.csv");
  writeText(csv, "row, column ,sensor,bx,adc\n5,6,3,9,120\n\n 7,8,3,9,99\n");
  const TeloHitTable t = TeloHitTable::readFile(csv, kIds);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_FALSE(t.hasThreshold());
  EXPECT_FALSE(t.hasParticle());
  EXPECT_EQ(t.hits()[1].column, 8);
  EXPECT_EQ(t.hits()[1].row, 7);
  EXPECT_EQ(t.hits()[1].particle, -1);
  EXPECT_EQ(t.hits()[1].threshold, 0u);

  // A trailing comma on every line, as spreadsheets write them: an unnamed
  // empty column, ignored.
  writeText(csv, "bx,sensor,column,row,\r\n9,3,6,5,\r\n9,3,8,7,\r\n");
  const TeloHitTable trailing = TeloHitTable::readFile(csv, kIds);
  ASSERT_EQ(trailing.size(), 2u);
  EXPECT_EQ(trailing.hits()[1].column, 8);
  EXPECT_EQ(trailing.hits()[1].row, 7);

  // 64-bit and 16-bit leaves, as numpy's defaults give them.
  const std::string root = tempFile("wide.root");
  {
    TFile file(root.c_str(), "RECREATE");
    TTree tree("teloHits", "hits");
    Long64_t bx = 3;
    ULong64_t sensor = 2;
    Short_t column = 100;
    UChar_t row = 150;
    tree.Branch("bx", &bx, "bx/L");
    tree.Branch("sensor", &sensor, "sensor/l");
    tree.Branch("column", &column, "column/S");
    tree.Branch("row", &row, "row/b");
    tree.Fill();
    tree.Write();
  }
  const TeloHitTable w = TeloHitTable::readFile(root, kIds);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w.hits()[0].bx, 3u);
  EXPECT_EQ(w.hits()[0].sensorId, 2u);
  EXPECT_EQ(w.hits()[0].column, 100);
  EXPECT_EQ(w.hits()[0].row, 150);
}

TEST(TeloHitTable, RefusesBadCsvRowsNamingFileRowAndProblem) {
  struct Case {
    const char* text;
    const char* problem;
  };
  const Case cases[] = {
      {"bx,sensor,column,row\n1,1,2,3\n1,9,2,3\n",
       "row 1: unknown sensor id 9 (the geometry "
       "describes sensors 1, 2, 3, 4)"},
      {"bx,sensor,column,row\n1,1,168,3\n", "row 0: column 168 is outside the pixel matrix 0-167"},
      {"bx,sensor,column,row\n1,1,2,-1\n", "row 0: row -1 is outside the pixel matrix 0-167"},
      {"bx,sensor,column,row\n1,1,2.5,3\n", "row 0: column '2.5' is not an integer"},
      {"bx,sensor,column,row\n1,1,,3\n", "row 0: column '' is not an integer"},
      {"bx,sensor,column,row\n-1,1,2,3\n", "row 0: bx -1 is outside 0-4294967295"},
      {"bx,sensor,column,row\n1,1,2\n", "row 0: 3 fields where the header names 4"},
      // A trailing comma ends the row with an empty field.
      {"bx,sensor,column,row\n1,1,2,3\n1,1,2,3,\n", "row 1: 5 fields where the header names 4"},
      {"bx,sensor,column,row\r\n1,1,2,3,\r\n", "row 0: 5 fields where the header names 4"},
      {"bx,sensor,column,row\n1,1,2,\n", "row 0: row '' is not an integer"},
      {"bx,sensor,column,row,\n1,1,2,3\n", "row 0: 4 fields where the header names 5"},
      {"bx,sensor,column,row\n1,1,2,3\n1,1,2,3",
       "row 1: the file ends inside the row (no line "
       "break): it is truncated"},
      {"bx,sensor,row\n1,1,2\n", "header line: the column \"column\" is missing"},
      {"bx,sensor,column,row", "header line: no header line ending in a line break"},
      {"bx,sensor,column,row,threshold\n1,1,2,3,40\n1,2,2,3,50\n",
       "row 1: threshold 50 differs from threshold 40 of the hits before it in bunch crossing 1"},
  };
  for (const Case& c : cases) {
    const std::string path = tempFile("bad.csv");
    writeText(path, c.text);
    const std::string message = teloErrorOf([&] { TeloHitTable::readFile(path, kIds); });
    EXPECT_EQ(message,
              "TeloHitTable::readFile: hits file '" + path + "', " + c.problem + "; nothing read.")
        << c.text;
  }
}

TEST(TeloHitTable, RefusesBadTrees) {
  const std::vector<std::string> all{"bx", "sensor", "column", "row"};
  struct Case {
    std::vector<std::string> names;
    std::vector<std::vector<int>> rows;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {all,
       {{1, 1, 2, 3}, {1, 5, 2, 3}},
       "', row 1: unknown sensor id 5 (the geometry describes sensors 1, 2, 3, 4)"},
      {all, {{1, 1, 2, 200}}, "', row 0: row 200 is outside the pixel matrix 0-167"},
      {{"bx", "sensor", "column"}, {{1, 1, 2}}, "' has no branch \"row\" in its tree \"teloHits\""},
  };
  for (const Case& c : cases) {
    const std::string path = tempFile("bad.root");
    writeTree(path, c.names, c.rows);
    EXPECT_EQ(teloErrorOf([&] { TeloHitTable::readFile(path, kIds); }),
              "TeloHitTable::readFile: hits file '" + path + c.problem + "; nothing read.");
  }

  const std::string floats = tempFile("float.root");
  {
    TFile file(floats.c_str(), "RECREATE");
    TTree tree("teloHits", "hits");
    int bx = 1, sensor = 1, row = 2;
    float column = 3;
    tree.Branch("bx", &bx, "bx/I");
    tree.Branch("sensor", &sensor, "sensor/I");
    tree.Branch("column", &column, "column/F");
    tree.Branch("row", &row, "row/I");
    tree.Fill();
    tree.Write();
  }
  EXPECT_EQ(teloErrorOf([&] { TeloHitTable::readFile(floats, kIds); }),
            "TeloHitTable::readFile: hits file '" + floats +
                "' has a branch \"column\" that holds Float_t values, not one integer per hit; "
                "nothing read.");

  const std::string noTree = tempFile("empty.root");
  { TFile file(noTree.c_str(), "RECREATE"); }
  EXPECT_EQ(teloErrorOf([&] { TeloHitTable::readFile(noTree, kIds); }),
            "TeloHitTable::readFile: hits file '" + noTree +
                "' holds no tree \"teloHits\"; nothing read.");
}

TEST(TeloHitTable, RefusesTruncatedAndMissingFiles) {
  const std::string path = tempFile("hits.root");
  TeloHitTable big(true, false);
  for (unsigned int i = 0; i < 20000; ++i)
    big.add({i / 3, 1 + i % 4, int(i % 168), int(i / 7 % 168), 10, -1});
  big.writeFile(path);
  for (double keep : {0.9, 0.5, 0.02}) {
    const std::string cut = tempFile("cut.root");
    std::filesystem::copy_file(path, cut);
    std::filesystem::resize_file(
        cut, static_cast<std::uintmax_t>(std::filesystem::file_size(path) * keep));
    const std::string message = teloErrorOf([&] { TeloHitTable::readFile(cut, kIds); });
    EXPECT_EQ(message.rfind("TeloHitTable::readFile: hits file '" + cut + "'", 0), 0u) << message;
    EXPECT_NE(message.find("; nothing read."), std::string::npos) << message;
  }
  const std::string missing = tempFile("none.root");
  EXPECT_EQ(teloErrorOf([&] { TeloHitTable::readFile(missing, kIds); }),
            "TeloHitTable::readFile: hits file '" + missing +
                "' cannot be opened: No such file or directory; nothing read.");
}

TEST(TeloHitTable, WritingFailsWithoutLeavingAFile) {
  const std::string dir = teloTempDir();
  EXPECT_EQ(
      teloErrorOf([&] { smallTable().writeFile(dir); }),
      "TeloHitTable::writeFile: hits file '" + dir + "' is a directory; no file was changed.");
  const std::string inMissingDir = dir + "/no/such/hits.root";
  EXPECT_NE(teloErrorOf([&] { smallTable().writeFile(inMissingDir); }), "no TeloException");
  EXPECT_FALSE(std::filesystem::exists(dir + "/no"));
  TeloHitTable t;
  EXPECT_NE(teloErrorOf([&] { t.add({1, 1, 168, 0, 0, -1}); }), "no TeloException");
  EXPECT_EQ(t.size(), 0u);
}

TEST(TeloHitTable, AChangedByteInTheClassRecordsIsRefusedOrReadAsWritten) {
  const std::string dir = teloTempDir();
  const std::string valid = writeUncompressedHits(dir + "/valid.root");
  const TeloHitTable written = TeloHitTable::readFile(valid, kIds);
  ASSERT_EQ(written.size(), 400u);
  const std::string bytes = bytesOf(valid);
  // The small header gives the streamer-info record's place and length.
  const std::size_t info = bigEndianAt(bytes, 37), infoBytes = bigEndianAt(bytes, 41);
  ASSERT_LE(info + infoBytes, bytes.size());
  // The list of the tree's members in its class record, which ROOT's reader
  // follows by the counts and lengths stored in it.
  const std::size_t members = bytes.find("TObjArray", info);
  ASSERT_LT(members + 64, info + infoBytes);
  const std::string path = dir + "/changed.root";
  const std::string refused = "TeloHitTable::readFile: hits file '" + path + "' ";
  const std::string crashed = refused + "cannot be read safely: ROOT's reader crashed on it (SIG";
  std::size_t crashes = 0;
  for (std::size_t at = members; at < members + 64; ++at) {
    SCOPED_TRACE("byte " + std::to_string(at - info) + " of the streamer-info record");
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0xff);
    writeBytes(path, changed);
    const std::string error = teloErrorOf([&] {
      const TeloHitTable read = TeloHitTable::readFile(path, kIds);
      expectSameHits(written, read);
    });
    if (error == "no TeloException") continue;
    EXPECT_EQ(error.rfind(refused, 0), 0u) << error;
    EXPECT_TRUE(contains(error, "; nothing read.")) << error;
    if (error.rfind(crashed, 0) == 0) {
      ++crashes;
      EXPECT_EQ(error.substr(error.find(')', crashed.size())),
                "), so it is damaged; nothing read.");
    }
  }
  EXPECT_GT(crashes, 0u) << "no change made ROOT's reader crash: the fixture shows no fault";
  // Nothing of the changed files stayed behind for the next file written.
  expectSoundTrackFileWritten(dir + "/after.root");
}

TEST(TeloHitTable, ATrackFileWrittenAfterReadingAHitsTableIsSound) {
  const std::string dir = teloTempDir();
  for (const std::string name : {"hits.root", "uncompressed.root"}) {
    const std::string path = dir + "/" + name;
    if (name == "hits.root")
      smallTable().writeFile(path);
    else
      writeUncompressedHits(path);
    EXPECT_GT(TeloHitTable::readFile(path, kIds).size(), 0u);
    expectSoundTrackFileWritten(dir + "/tracks-" + name);
  }
}

TEST(TeloHitTable, RefusalsLeaveNoDescriptorOpen) {
  const std::string dir = teloTempDir();
  const std::string valid = writeUncompressedHits(dir + "/valid.root");
  std::string bytes = bytesOf(valid);
  const std::string damagedRecords = dir + "/records.root";
  bytes[bigEndianAt(bytes, 37) + 1] ^= 0x7f;  // the streamer-info record's length in its key
  writeBytes(damagedRecords, bytes);
  const std::string noTree = dir + "/empty.root";
  { TFile file(noTree.c_str(), "RECREATE"); }
  const std::string badRow = dir + "/bad.csv";
  writeText(badRow, "bx,sensor,column,row\n1,9,2,3\n");
  const std::string missing = dir + "/missing.root";
  for (const std::string& path : {damagedRecords, noTree, badRow, missing, dir}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(descriptorsLeftOpen([&] { TeloHitTable::readFile(path, kIds); }), 0);
  }
}
