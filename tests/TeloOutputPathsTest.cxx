/*
 * Checks how output paths are compared and refused before anything is written, on real files in a
 * temporary folder. Each test starts in a fresh folder made the current directory, so the short
 * relative names in the case tables resolve there. The first test compares pairs of paths
 * directly; the other two pass labelled inputs and outputs through a helper that turns the result
 * into text and compare the whole message. As the current directory belongs to the whole process,
 * it is put back after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TeloOutputPaths.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder holding the file data.txt, a symbolic and a hard link to
// it and the folder sub; the current directory while it lives.
class TeloOutputPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X in place with the folder's actual name.
    char pattern[] = "/tmp/telo-output-paths-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Links in the path are resolved here, since expected messages built from myDir must match
    // character for character.
    myDir = fs::canonical(pattern);
    myPrevious = fs::current_path();
    fs::current_path(myDir);
    std::ofstream("data.txt") << "data\n";
    fs::create_symlink("data.txt", "link.txt");
    fs::create_hard_link("data.txt", "hard.txt");
    fs::create_directory("sub");
  }
  void TearDown() override {
    // Leaving the folder comes first: otherwise the process would stand in a deleted directory and
    // the next SetUp could not read its current path.
    fs::current_path(myPrevious);
    fs::remove_all(myDir);
  }
  fs::path myDir;
  fs::path myPrevious;
};

// Returns the exception's text, or "accepted" when require returns normally, so one table can hold
// both outcomes.
std::string refusalOf(const std::vector<teloOutputPaths::Named>& inputs,
                      const std::vector<teloOutputPaths::Named>& outputs) {
  try {
    teloOutputPaths::require(inputs, outputs);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

// The hard link shares no path text with data.txt, so comparing normalised names would miss it.
// For sub/new.txt against new.txt the names agree but the folders differ, hence false.
TEST_F(TeloOutputPaths, EverySpellingOfOneFileIsThatFile) {
  const std::string absolute = (myDir / "data.txt").string();
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"data.txt", "data.txt", true},
      {"data.txt", "./data.txt", true},
      {"data.txt", absolute, true},
      {"data.txt", "sub/../data.txt", true},
      {"data.txt", "link.txt", true},
      {"data.txt", "hard.txt", true},
      {"new.txt", "./new.txt", true},  // neither exists: folder and name
      {"new.txt", (myDir / "sub" / ".." / "new.txt").string(), true},
      {"sub/new.txt", "new.txt", false},
      {"data.txt", "new.txt", false},
      {"data.txt", "sub", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(teloOutputPaths::sameFile(c.a, c.b), c.same) << c.a << " against " << c.b;
}

// Messages repeat each path as the caller spelled it, such as ./hard.txt, while the parent that is
// not a directory appears as an absolute path. An output in the absent folder fresh is accepted.
TEST_F(TeloOutputPaths, AnOutputOverAnInputOrAnotherOutputIsRefusedNamingBoth) {
  const struct {
    std::vector<teloOutputPaths::Named> inputs, outputs;
    std::string message;
  } cases[] = {
      {{{"track file", "data.txt"}},
       {{"aligned description", "./hard.txt"}},
       "the aligned description ./hard.txt would replace the input track file data.txt; "
       "nothing was written"},
      {{{"hits table", "other.txt"}, {"telescope description", "link.txt"}},
       {{"track file", "data.txt"}},
       "the track file data.txt would replace the input telescope description link.txt; "
       "nothing was written"},
      {{},
       {{"hits table", "new.csv"}, {"written description", "./new.csv"}},
       "the hits table new.csv and the written description ./new.csv are the same file; "
       "nothing was written"},
      {{{"track file", "data.txt"}}, {{"track file", "new.root"}}, "accepted"},
      {{{"track file", "data.txt"}}, {{"track file", "fresh/new.root"}}, "accepted"},
      {{},
       {{"track file", "sub"}},
       "cannot write the track file sub: it is a directory; nothing was written"},
      {{},
       {{"track file", "/dev/null"}},
       "cannot write the track file /dev/null: it exists and is not a regular file; nothing "
       "was written"},
      {{},
       {{"track file", "data.txt/new.root"}},
       "cannot write the track file data.txt/new.root: " + (myDir / "data.txt").string() +
           " is not a directory; nothing was written"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalOf(c.inputs, c.outputs), c.message);
}

TEST_F(TeloOutputPaths, AnOutputInAFolderThatCannotBeWrittenIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "the superuser may write anywhere";
  // Execute permission stays so that paths through sub still resolve; only writing is denied.
  fs::permissions("sub", fs::perms::owner_read | fs::perms::owner_exec);
  // EXPECT, not ASSERT, so a mismatch still reaches the line restoring the permissions.
  EXPECT_EQ(refusalOf({}, {{"track file", "sub/new.root"}}),
            "cannot write the track file sub/new.root: cannot write into " +
                (myDir / "sub").string() + ": Permission denied; nothing was written");
  fs::permissions("sub", fs::perms::owner_all);
}
