/*
 * Checks hits tables by writing them as ROOT trees or CSV, reading them back with
 * TeloHitTable::readFile and comparing the hits, or by handing readFile a damaged file and
 * comparing the error text. Helpers build the inputs: small valid tables, trees of chosen
 * branches, raw text and uncompressed ROOT files whose bytes can be changed. teloErrorOf turns a
 * thrown TeloException into its message and gives "no TeloException" when nothing is thrown, so
 * success and refusal are compared as strings. Further tests look at what an operation leaves
 * behind: temporary files, open descriptors, or state that would spoil the next track file
 * written.
 */
#include <TFile.h>
#include <TLeaf.h>
#include <TTree.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TeloFixture.h"
#include "TeloHitTable.h"
#include "TeloHitTableWriter.h"
#include "TeloTestSupport.h"
#include "TeloTrackFileCheck.h"
#include "TeloTrackManager.h"

namespace {

// The sensor ids handed to readFile as those of the geometry. The refusal tests rely on ids 5 and
// 9 being absent, and their expected messages list these four in this order.
const std::vector<unsigned int> kIds{1, 2, 3, 4};

// Calls teloTempDir() anew each time, so keep the returned path if the same file is needed again.
// The truncation test depends on a fresh folder per call: it copies to tempFile("cut.root") three
// times, and copy_file throws when its target exists.
std::string tempFile(const std::string& name) { return teloTempDir() + "/" + name; }

// Binary mode keeps "\r\n", byte order marks and NUL bytes as given. The stream is a temporary,
// closed at the end of the statement, so the file is complete before a test reads it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Covers both corners of the 168 x 168 matrix, a hit without a particle (-1) and two crossings.
// The two hits of crossing 7 share threshold 40 because readFile refuses differing thresholds
// within one crossing; crossing 8 is free to have 50.
TeloHitTable smallTable() {
  TeloHitTable t(true, true);
  t.add({7, 1, 0, 0, 40, 0});
  t.add({7, 4, 167, 167, 40, -1});
  t.add({8, 2, 84, 83, 50, 1});
  return t;
}

// Compares sizes first, since the loop indexes both tables by the size of a. Charge and hasCharge
// are not compared, so a test of the charge column has to check them itself, as the charge round
// trip does.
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
  // Sized before the branches are made, because each branch keeps the address of its element. From
  // here on the vector must not reallocate.
  std::vector<int> values(names.size());
  for (std::size_t c = 0; c < names.size(); ++c)
    tree.Branch(names[c].c_str(), &values[c], (names[c] + "/I").c_str());
  for (const auto& row : rows) {
    // Assigning a row of the same length copies into the existing storage, so the branch addresses
    // stay valid. A row longer than names could move the storage and leave the branches pointing
    // at freed memory.
    values = row;
    tree.Fill();
  }
  tree.Write();
  file.Close();
}

// A valid tree of 400 hits on sensors 1-4, its records uncompressed: the
// class records (streamer infos) lie in the file as ROOT reads them.
std::string writeUncompressedHits(const std::string& path) {
  // The last argument, 0, turns compression off. With ROOT's default the class records would be
  // compressed, and a search for the text "TObjArray" in the file's bytes could not find the
  // member list.
  TFile file(path.c_str(), "RECREATE", "", 0);
  TTree tree("teloHits", "hits");
  int values[4];
  const char* const names[] = {"bx", "sensor", "column", "row"};
  for (int c = 0; c < 4; ++c)
    tree.Branch(names[c], &values[c], (std::string(names[c]) + "/I").c_str());
  // Four hits per crossing, one on each sensor: i = 5 gives bx 1, sensor 2, column 80 + 0 and row
  // 90 + 2 = 92. The 400 hits fill crossings 0 to 99.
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

// Reads four bytes, highest first: 00 00 01 2c gives 1 * 256 + 44 = 300. The cast to unsigned char
// matters where char is signed, as a byte of 0x80 or more would otherwise be sign-extended and
// spoil the higher bits. The caller must make sure that at + 3 lies inside the string.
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
  // The writer gets plain pointers while tracks keeps the ownership, so tracks has to stay alive
  // until the export is done.
  for (const auto& track : tracks) writer.addTrack(track.get());
  teloCoutOf([&] { writer.exportToRootFile(path.c_str()); });
  TeloTrackManager reader;
  EXPECT_EQ(teloErrorOf([&] { teloCoutOf([&] { reader.recreateFromRootFile(path.c_str()); }); }),
            "no TeloException");
  EXPECT_EQ(reader.getTracks().size(), tracks.size());
  // The tracks and sensors that the import created are handed out as plain pointers and are freed
  // here. They are needed until the count above has been compared.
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
  // Reading back would not notice a change of layout that reader and writer share. The exact text
  // pins the column order, the plain "\n" line ends and the lack of a trailing comma.
  EXPECT_EQ(text,
            "bx,sensor,column,row,threshold,particle\n7,1,0,0,40,0\n7,4,167,167,40,-1\n"
            "8,2,84,83,50,1\n");
}

TEST(TeloHitTable, AWriterHitByHitWritesWhatTheWholeTableWrites) {
  const TeloHitTable table = smallTable();
  for (const std::string name : {"streamed.root", "streamed.csv"}) {
    SCOPED_TRACE(name);
    const std::string whole = tempFile("whole-" + name), streamed = tempFile(name);
    table.writeFile(whole);
    TeloHitTableWriter writer({streamed, table.hasThreshold(), table.hasParticle(), false});
    for (const TeloHitRecord& hit : table.hits()) writer.write(hit);
    EXPECT_FALSE(std::filesystem::exists(streamed));  // in place only once complete
    writer.commit();
    EXPECT_EQ(writer.written(), table.size());
    expectSameHits(TeloHitTable::readFile(whole, kIds), TeloHitTable::readFile(streamed, kIds));
    if (name.size() > 4 && name.substr(name.size() - 4) == ".csv") {
      // Two CSV files of the same hits must agree byte for byte. ROOT files also store things such
      // as creation times and a unique id, so for them the comparison stops at the hits.
      EXPECT_EQ(bytesOf(whole), bytesOf(streamed));
    }
  }
  // A refused hit writes nothing and leaves the old file as it was.
  const std::string old = tempFile("old.csv");
  table.writeFile(old);
  const std::string before = bytesOf(old);
  {
    // The inner block ends the writer's life before the folder is searched for ".tmp-" names, so
    // its destructor has had its chance to clean up. The last flag switches the charge column on,
    // which the refused hit below needs.
    TeloHitTableWriter writer({old, true, true, true});
    writer.write(table.hits().front());
    TeloHitRecord bad = table.hits().front();
    bad.charge = -1.0;
    // Hits are counted from 0: one good hit went in before, so the bad one is hit 1. Its pixel (0,
    // 0) is valid and the charge alone causes the refusal.
    EXPECT_EQ(teloErrorOf([&] { writer.write(bad); }),
              "TeloHitTableWriter: hit 1 of sensor id 1 has pixel (0, 0) and charge -1; nothing "
              "was written");
    // A refusal is final: the writer takes no commit afterwards, although the first hit was
    // accepted. Otherwise a partial table could replace the old file.
    EXPECT_EQ(teloErrorOf([&] { writer.commit(); }),
              "TeloHitTableWriter: the hits file was committed or refused");
  }
  EXPECT_EQ(bytesOf(old), before);
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(old).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST(TeloHitTable, TreeBranchesReadBackThroughRoot) {
  const std::string path = tempFile("hits.root");
  smallTable().writeFile(path);
  // Opens the file with ROOT itself rather than readFile, so that a wrong branch name or type is
  // seen even if the project's reader and writer agree on it.
  TFile file(path.c_str());
  TTree* tree = dynamic_cast<TTree*>(file.Get("teloHits"));
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->GetEntries(), 3);
  for (const char* name : {"bx", "sensor", "column", "row", "threshold", "particle"})
    EXPECT_NE(tree->GetBranch(name), nullptr) << name;
  EXPECT_STREQ(tree->GetBranch("bx")->GetListOfLeaves()->At(0)->ClassName(), "TLeafI");
  // GetEntry returns the number of bytes read, so 0 or less means that nothing was loaded. Entry 1
  // is the second hit, with column 167 and particle -1.
  ASSERT_GT(tree->GetEntry(1), 0);
  EXPECT_EQ(tree->GetLeaf("column")->GetValue(), 167);
  EXPECT_EQ(tree->GetLeaf("particle")->GetValue(), -1);
}

TEST(TeloHitTable, OptionalColumnsAndOtherIntegerTypes) {
  // Columns in any order, extra columns ignored, no threshold or particle.
  const std::string csv = tempFile("hits.csv");
  // Values are matched by header name, not by position: the last row " 7,8,3,9,99" has row 7 and
  // column 8. The spaces around "column" and before the 7 are dropped, and the empty line makes no
  // hit. Missing columns leave threshold 0 and particle -1.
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
    // The value 150 does not fit a signed 8-bit number. Read as one it would come out as -106, so
    // the check of row 150 shows that the leaf's unsigned type is respected.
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

TEST(TeloHitTable, RefusesBadCsvRowsNamingFileLineAndProblem) {
  struct Case {
    std::string text;
    const char* problem;
  };
  const Case cases[] = {
      {"bx,sensor,column,row\n1,1,2,3\n1,9,2,3\n",
       "line 3: unknown sensor id 9 (the geometry "
       "describes sensors 1, 2, 3, 4)"},
      {"bx,sensor,column,row\n1,1,168,3\n", "line 2: column 168 is outside the pixel matrix 0-167"},
      {"bx,sensor,column,row\n1,1,2,-1\n", "line 2: row -1 is outside the pixel matrix 0-167"},
      {"bx,sensor,column,row\n1,1,2.5,3\n", "line 2: column '2.5' is not an integer"},
      {"bx,sensor,column,row\n1,1,,3\n", "line 2: column '' is not an integer"},
      {"bx,sensor,column,row\n-1,1,2,3\n", "line 2: bx -1 is outside 0-4294967295"},
      {"bx,sensor,column,row\n1,1,2\n", "line 2: 3 fields where the header names 4"},
      // Blank lines count: the line is the editor's.
      {"bx,sensor,column,row\n\n1,1,2,3\r\n\n1,1,2,x\n", "line 5: row 'x' is not an integer"},
      // A file cut inside its last row.
      {"bx,sensor,column,row\n1,1,2,3\n1,1,2", "line 3: 3 fields where the header names 4"},
      // A trailing comma ends the row with an empty field.
      {"bx,sensor,column,row\n1,1,2,3\n1,1,2,3,\n", "line 3: 5 fields where the header names 4"},
      {"bx,sensor,column,row\r\n1,1,2,3,\r\n", "line 2: 5 fields where the header names 4"},
      {"bx,sensor,column,row\n1,1,2,\n", "line 2: row '' is not an integer"},
      {"bx,sensor,column,row,\n1,1,2,3\n", "line 2: 4 fields where the header names 5"},
      {"bx,sensor,row\n1,1,2\n", "header line: the column \"column\" is missing"},
      {"", "header line: the file is empty"},
      {"\xEF\xBB\xBF\n", "header line: the file is empty"},
      {"bx,sensor,column,row,threshold\n1,1,2,3,40\n1,2,2,3,50\n",
       "line 3: threshold 50 differs from threshold 40 of the hits before it in bunch crossing 1"},
      {"bx,sensor,column,row,charge\n1,1,2,3,-0.5\n", "line 2: charge -0.5 is negative"},
      {"bx,sensor,column,row,charge\n1,1,2,3,12\n1,1,2,3,nan\n",
       "line 3: charge nan is not a finite number"},
      {"bx,sensor,column,row,charge\n1,1,2,3,inf\n", "line 2: charge inf is not a finite number"},
      {"bx,sensor,column,row,charge\n1,1,2,3,12e\n", "line 2: charge '12e' is not a number"},
      {"bx,sensor,column,row,charge\n1,1,2,3,\n", "line 2: charge '' is not a number"},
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
  // Tree entries count from 0, unlike CSV lines, so the second row is entry 1. The problem text
  // starts with the quote that closes the path because what follows differs: a comma and the entry
  // for a bad hit, a plain phrase for a fault of the whole tree.
  const std::vector<Case> cases = {
      {all,
       {{1, 1, 2, 3}, {1, 5, 2, 3}},
       "', entry 1: unknown sensor id 5 (the geometry describes sensors 1, 2, 3, 4)"},
      {all, {{1, 1, 2, 200}}, "', entry 0: row 200 is outside the pixel matrix 0-167"},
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
    // The value is a whole number, yet the branch is refused: the leaf's type decides, not what it
    // happens to hold.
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
  // Enough hits for cuts at several depths to matter. Pixels stay in 0-167 through % 168, and the
  // threshold is 10 throughout, so the uncut table breaks no rule and a refusal must come from the
  // cut.
  for (unsigned int i = 0; i < 20000; ++i)
    big.add({i / 3, 1 + i % 4, int(i % 168), int(i / 7 % 168), 10, -1});
  big.writeFile(path);
  for (double keep : {0.9, 0.5, 0.02}) {
    const std::string cut = tempFile("cut.root");
    std::filesystem::copy_file(path, cut);
    std::filesystem::resize_file(
        cut, static_cast<std::uintmax_t>(std::filesystem::file_size(path) * keep));
    const std::string message = teloErrorOf([&] { TeloHitTable::readFile(cut, kIds); });
    // Where the file ends decides which fault is met first, so the wording between may vary. The
    // test fixes just the start, which names the file, and the promise that nothing was read.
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
  // The missing parent folders must not be created as a side effect of the failed write.
  EXPECT_FALSE(std::filesystem::exists(dir + "/no"));
  TeloHitTable t;
  // Column 168 is one past the last column, 167. The refused hit must leave the table as it was,
  // hence the size of 0 below.
  EXPECT_NE(teloErrorOf([&] { t.add({1, 1, 168, 0, 0, -1}); }), "no TeloException");
  EXPECT_EQ(t.size(), 0u);
}

// A hit of a sensor of another type is taken on that type's matrix.
TEST(TeloHitTable, TakesAHitOnTheMatrixOfItsSensorsType) {
  const TeloSensorType fine(fineSensorType());
  TeloHitTable t(false, false, true);
  // Both limits of the 1024 x 512 matrix, 1023 and 511. Without the second argument add checks
  // against the 168 x 168 matrix, on which this pixel would be refused.
  t.add({1, 3, 1023, 511, 0, -1, 5.0}, fine);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.hits()[0].column, 1023);
  EXPECT_EQ(t.hits()[0].row, 511);
  struct Case {
    TeloHitRecord hit;
    const char* error;
  };
  const Case cases[] = {
      {{1, 3, 1024, 0, 0, -1, 0.0},
       "TeloHitTable::add: pixel (1024, 0) of sensor id 3 is outside the 1024 x 512 pixel matrix."},
      {{1, 3, 0, -1, 0, -1, 0.0},
       "TeloHitTable::add: pixel (0, -1) of sensor id 3 is outside the 1024 x 512 pixel matrix."},
      {{1, 3, 0, 0, 0, -1, -1.0},
       "TeloHitTable::add: charge -1 of sensor id 3 is not a finite number of at least 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(teloErrorOf([&] { t.add(c.hit, fine); }), c.error);
  // Still the one good hit: the three refusals, for column, row and charge, added nothing.
  EXPECT_EQ(t.size(), 1u);
}

TEST(TeloHitTable, AChangedByteInTheClassRecordsIsRefusedOrReadAsWritten) {
  const std::string dir = teloTempDir();
  const std::string valid = writeUncompressedHits(dir + "/valid.root");
  const TeloHitTable written = TeloHitTable::readFile(valid, kIds);
  ASSERT_EQ(written.size(), 400u);
  const std::string bytes = bytesOf(valid);
  // The small header gives the streamer-info record's place and length.
  const std::size_t info = bigEndianAt(bytes, 37), infoBytes = bigEndianAt(bytes, 41);
  // Place and length come from the file's bytes, so they are checked before being used as offsets.
  // The next check does the same for the 64 bytes to be changed; it also fails if "TObjArray" is
  // not found, as npos + 64 wraps round to 63 and members itself is then no valid place, unless
  // info is small.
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
    // Starts from the valid bytes in each round, so that exactly one byte differs from the good
    // file.
    std::string changed = bytes;
    // Flips all eight bits, so the byte is sure to change whatever it was: 0x00 becomes 0xff and
    // 0x41 becomes 0xbe.
    changed[at] = static_cast<char>(changed[at] ^ 0xff);
    writeBytes(path, changed);
    const std::string error = teloErrorOf([&] {
      const TeloHitTable read = TeloHitTable::readFile(path, kIds);
      expectSameHits(written, read);
    });
    // Nothing was thrown, so expectSameHits has run inside the lambda: a changed file that is
    // accepted must still give the hits as written. The checks below are for refusals.
    if (error == "no TeloException") continue;
    EXPECT_EQ(error.rfind(refused, 0), 0u) << error;
    EXPECT_TRUE(contains(error, "; nothing read.")) << error;
    if (error.rfind(crashed, 0) == 0) {
      ++crashes;
      // The prefix ends in "(SIG", and the search for ")" starts behind it. That skips the rest of
      // the signal's name, so the test accepts whichever signal ended the reader.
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
    // The read has to come before the track file is written in the same process, since the test is
    // about what reading leaves behind. The two inputs differ in whether their class records are
    // compressed.
    EXPECT_GT(TeloHitTable::readFile(path, kIds).size(), 0u);
    expectSoundTrackFileWritten(dir + "/tracks-" + name);
  }
}

TEST(TeloHitTable, RefusalsLeaveNoDescriptorOpen) {
  const std::string dir = teloTempDir();
  const std::string valid = writeUncompressedHits(dir + "/valid.root");
  std::string bytes = bytesOf(valid);
  const std::string damagedRecords = dir + "/records.root";
  // Offset 37 holds the record's place, and + 1 picks the second-highest of the four length bytes.
  // If that byte is 0 it becomes 0x7f, which adds 127 * 65536 = 8323072 to the length, far past
  // the end of this small file.
  bytes[bigEndianAt(bytes, 37) + 1] ^= 0x7f;  // the streamer-info record's length in its key
  writeBytes(damagedRecords, bytes);
  const std::string noTree = dir + "/empty.root";
  { TFile file(noTree.c_str(), "RECREATE"); }
  const std::string badRow = dir + "/bad.csv";
  writeText(badRow, "bx,sensor,column,row\n1,9,2,3\n");
  const std::string missing = dir + "/missing.root";
  // The paths fail at different stages: damaged class records, a missing tree, a bad row, no file
  // and a folder. An error path that forgets to close what it opened shows up as a count above 0.
  for (const std::string& path : {damagedRecords, noTree, badRow, missing, dir}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(descriptorsLeftOpen([&] { TeloHitTable::readFile(path, kIds); }), 0);
  }
}

TEST(TeloHitTable, ChargeColumnRoundTripsThroughRootAndCsv) {
  TeloHitTable table(false, false, true);
  table.add({7, 1, 0, 0, 0, -1, 0.0});
  table.add({7, 4, 167, 167, 0, -1, 0.1});
  table.add({8, 2, 84, 83, 0, -1, 12345.678});
  const std::string dir = teloTempDir();
  for (const std::string name : {"charge.root", "charge.csv"}) {
    const std::string path = dir + "/" + name;
    table.writeFile(path);
    const TeloHitTable back = TeloHitTable::readFile(path, kIds);
    EXPECT_TRUE(back.hasCharge()) << name;
    expectSameHits(table, back);
    ASSERT_EQ(back.size(), 3u);
    // expectSameHits leaves the charge out, so it is compared here, and exactly: the CSV text must
    // carry enough digits to give back the same double for 0.1 and 12345.678.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(back.hits()[i].charge, table.hits()[i].charge);
  }
  std::ifstream in(dir + "/charge.csv");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "bx,sensor,column,row,charge\n7,1,0,0,0\n7,4,167,167,0.1\n8,2,84,83,12345.678\n");

  TFile file((dir + "/charge.root").c_str());
  TTree* tree = dynamic_cast<TTree*>(file.Get("teloHits"));
  ASSERT_NE(tree, nullptr);
  EXPECT_STREQ(tree->GetLeaf("charge")->GetTypeName(), "Double_t");
  ASSERT_GT(tree->GetEntry(2), 0);
  EXPECT_EQ(tree->GetLeaf("charge")->GetValue(), 12345.678);

  // A table without the column writes no branch and reads back without it.
  const std::string plain = tempFile("plain.root");
  smallTable().writeFile(plain);
  EXPECT_FALSE(TeloHitTable::readFile(plain, kIds).hasCharge());
  TFile plainFile(plain.c_str());
  TTree* plainTree = dynamic_cast<TTree*>(plainFile.Get("teloHits"));
  ASSERT_NE(plainTree, nullptr);
  EXPECT_EQ(plainTree->GetBranch("charge"), nullptr);
  EXPECT_EQ(teloErrorOf([&] {
              TeloHitTable(false, false, true).add({1, 1, 2, 3, 0, -1, -1.0});
            }),
            "TeloHitTable::add: charge -1 of sensor id 1 is not a finite number of at least 0");
}

TEST(TeloHitTable, ChargeBranchOfAnyNumberTypeAndItsRefusals) {
  const std::vector<std::string> all{"bx", "sensor", "column", "row"};
  struct Case {
    const char* leafType;
    double values[2];
    std::string problem;  // "" when read
  };
  // The readable values are exact in their leaf types, so they can be compared without a
  // tolerance. 65535 in an "s" leaf would turn into -1 if read as a signed 16-bit number. A Bool_t
  // leaf is refused for its type, even though its values would convert to 1.
  const Case cases[] = {
      {"F", {1.5, 2.25}, ""},
      {"I", {3, 40}, ""},
      {"s", {3, 65535}, ""},
      {"D", {1.0, -3.0}, "', entry 1: charge -3 is negative"},
      {"D", {NAN, 1.0}, "', entry 0: charge nan is not a finite number"},
      {"F", {1.0, INFINITY}, "', entry 1: charge inf is not a finite number"},
      {"I", {-2, 1}, "', entry 0: charge -2 is negative"},
      {"O", {1, 1}, "' has a branch \"charge\" that holds Bool_t values, not one number per hit"},
  };
  for (const Case& c : cases) {
    const std::string path = tempFile("charge.root");
    {
      // The inner block closes the file before readFile opens the same path.
      TFile file(path.c_str(), "RECREATE");
      TTree tree("teloHits", "hits");
      int v[4] = {1, 1, 2, 3};
      for (int i = 0; i < 4; ++i) tree.Branch(all[i].c_str(), &v[i], (all[i] + "/I").c_str());
      double d = 0;
      float f = 0;
      int n = 0;
      unsigned short s = 0;
      bool flag = false;
      const std::string type = c.leafType;
      // The branch must point at a variable of the very type its leaf code names, as ROOT copies
      // raw bytes from this address. The loop below sets all five variables, and the branch picks
      // up the one bound here.
      void* address = type == "D"   ? static_cast<void*>(&d)
                      : type == "F" ? static_cast<void*>(&f)
                      : type == "I" ? static_cast<void*>(&n)
                      : type == "s" ? static_cast<void*>(&s)
                                    : static_cast<void*>(&flag);
      tree.Branch("charge", address, ("charge/" + type).c_str());
      for (double value : c.values) {
        d = value;
        f = static_cast<float>(value);
        n = static_cast<int>(value);
        s = static_cast<unsigned short>(value);
        flag = value != 0;
        tree.Fill();
      }
      tree.Write();
    }
    const std::string message = teloErrorOf([&] {
      const TeloHitTable t = TeloHitTable::readFile(path, kIds);
      // An ASSERT that fails here leaves just the lambda, and the message is still compared
      // afterwards. For the refused cases readFile throws first, so these checks are not reached.
      ASSERT_TRUE(t.hasCharge());
      ASSERT_EQ(t.size(), 2u);
      EXPECT_EQ(t.hits()[0].charge, c.values[0]) << c.leafType;
      EXPECT_EQ(t.hits()[1].charge, c.values[1]) << c.leafType;
    });
    EXPECT_EQ(message, c.problem.empty() ? "no TeloException"
                                         : "TeloHitTable::readFile: hits file '" + path +
                                               c.problem + "; nothing read.")
        << c.leafType;
  }
}

TEST(TeloHitTable, CsvWithByteOrderMarkCrLfAndNoFinalLineBreakIsRead) {
  const std::string path = tempFile("bom.csv");
  // The byte order mark is a literal of its own because a hex escape takes in as many hex digits
  // as follow: joined to "bx", the "b" would become part of \xBF.
  writeText(path,
            "\xEF\xBB\xBF"
            "bx,sensor,column,row\r\n1,1,2,3\r\n1,2,4,5");
  const TeloHitTable t = TeloHitTable::readFile(path, kIds);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.hits()[0].bx, 1u);
  EXPECT_EQ(t.hits()[1].sensorId, 2u);
  EXPECT_EQ(t.hits()[1].row, 5);
  // A header without rows is a valid, empty table, whereas a file without a header is refused as
  // empty.
  writeText(path, "bx,sensor,column,row");
  EXPECT_EQ(TeloHitTable::readFile(path, kIds).size(), 0u);
}

TEST(TeloHitTable, RefusesFilesThatAreNoRegularTextFileAtOnce) {
  const std::string dir = tempFile("hits-dir.csv");
  std::filesystem::create_directory(dir);
  const std::string dirRoot = tempFile("hits-dir.root");
  std::filesystem::create_directory(dirRoot);
  const std::string fifo = tempFile("hits-fifo.csv");
  const std::string fifoRoot = tempFile("hits-fifo.root");
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
  // The reader therefore has to look at the kind of file before it opens it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(fifoRoot.c_str(), 0600), 0);
  const std::string nul = tempFile("nul.csv");
  // The length is given because a string built from the bare literal would end at the NUL, after
  // "12", and the byte under test would never reach the file.
  writeText(nul, std::string("bx,sensor,column,row\n12\0x,1,2,3\n", 31));
  const std::pair<std::string, std::string> cases[] = {
      {dir, "is a directory, not a file"},
      {dirRoot, "is a directory, not a file"},
      {fifo, "is a FIFO, not a regular file"},
      {fifoRoot, "is a FIFO, not a regular file"},
      {nul, "holds a NUL byte on line 2: it is not a text file"},
      {tempFile("none.csv"), "does not exist"},
  };
  for (const auto& [path, problem] : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(teloErrorOf([&] { TeloHitTable::readFile(path, kIds); }),
              "TeloHitTable::readFile: hits file '" + path + "' " + problem + "; nothing read.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << path;
  }
}

TEST(TeloHitTable, NamesWithDollarHashOrQuestionMarkAreReadAsTheyAre) {
  const std::string dir = teloTempDir();
  const std::string plain = dir + "/plain.root";
  smallTable().writeFile(plain);
  for (const std::string name : {"h$HOME.root", "h#1.root", "h?x=1.root", "$(PWD).root"}) {
    const std::string path = dir + "/" + name;
    // The file is copied under the odd name because writeFile refuses such names, as checked
    // below. Reading has to work on the literal name: "h$HOME.root" must not have $HOME replaced
    // by the home folder.
    std::filesystem::copy_file(plain, path);
    expectSameHits(smallTable(), TeloHitTable::readFile(path, kIds));
    // Writing goes through ROOT's own replacing of the file: refused.
    const std::string target = dir + "/new" + name;
    EXPECT_EQ(teloErrorOf([&] { smallTable().writeFile(target); }),
              "TeloHitTable::writeFile: hits file '" + target +
                  "' cannot be written under a name holding $, # or ? or starting with ~, which "
                  "ROOT reads as a variable, a home folder or part of a URL; no file was changed.")
        << name;
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  // A CSV table is no business of ROOT's.
  smallTable().writeFile(dir + "/h$HOME.csv");
  expectSameHits(smallTable(), TeloHitTable::readFile(dir + "/h$HOME.csv", kIds));
  // The stand-in's folder is made in TMPDIR and removed once read.
  const std::string standIns = teloTempDir();
  ASSERT_EQ(setenv("TMPDIR", standIns.c_str(), 1), 0);
  expectSameHits(smallTable(), TeloHitTable::readFile(dir + "/h$HOME.root", kIds));
  EXPECT_TRUE(std::filesystem::is_empty(standIns));
}
