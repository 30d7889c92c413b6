/*
 * Exercises the reading of run lists: text goes through TeloRunList::parse with a display name and
 * a base directory, while files on disk go through readFile. Accepted lists are checked by their
 * setting names, resolved file paths and numeric settings. Refused ones are checked mostly by the
 * exact text of the exception, so a change of wording in the parser must be made here too. The
 * tests on disk create their own lists, links and a FIFO under temporary directories and share no
 * state with one another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloRunList.h"
#include "TeloTestSupport.h"

namespace {

// Turns a parse into a string that can be compared: the message of the TeloException, or
// "accepted" when none is thrown. An exception of another type is not caught here and fails the
// calling test. The empty base directory leaves relative paths as they are written, which is why
// the expected messages show them bare.
std::string refusalOf(const std::string& text) {
  try {
    TeloRunList::parse(text, "runs.txt", "");
  } catch (const TeloException& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

TEST(TeloRunList, HeaderNamesTheSettingsOfEveryRun) {
  // The first field "file" marks the header, and the remaining fields name the value columns in
  // order. Comment lines, blank lines and a trailing comment add no run, and tabs separate fields
  // as blanks do. Relative names are joined to /campaign, whereas /data/c.root is absolute and
  // stays as it is.
  const TeloRunList list = TeloRunList::parse(
      "# bias scan\n"
      "file  bias angle\n"
      "\n"
      "a.root\t-100  0   # first\n"
      "sub/b.root -150 12.5\n"
      "/data/c.root 0 -3e1\n",
      "runs.txt", "/campaign");
  EXPECT_EQ(list.settingNames(), (std::vector<std::string>{"bias", "angle"}));
  // This must be an ASSERT: with fewer runs the indexing below would go past the end of the
  // vector.
  ASSERT_EQ(list.runs().size(), 3u);
  EXPECT_EQ(list.runs()[0].file, "/campaign/a.root");
  EXPECT_EQ(list.runs()[1].file, "/campaign/sub/b.root");
  EXPECT_EQ(list.runs()[2].file, "/data/c.root");
  EXPECT_EQ(list.runs()[0].settings, (std::vector<double>{-100.0, 0.0}));
  EXPECT_EQ(list.runs()[1].settings, (std::vector<double>{-150.0, 12.5}));
  EXPECT_EQ(list.runs()[2].settings, (std::vector<double>{0.0, -30.0}));
}

// A first line that does not begin with "file" is already a run. With no settings named, a line
// holds exactly one field and its run has an empty settings vector.
TEST(TeloRunList, WithoutHeaderEachLineIsOneFile) {
  const TeloRunList list = TeloRunList::parse("a.root\nb.root\n", "runs.txt", "");
  EXPECT_TRUE(list.settingNames().empty());
  ASSERT_EQ(list.runs().size(), 2u);
  EXPECT_EQ(list.runs()[1].file, "b.root");
  EXPECT_TRUE(list.runs()[1].settings.empty());
}

TEST(TeloRunList, BadListsAreRefusedWithLineAndField) {
  // Some values parse as numbers and are still refused: "nan" is not finite, and 1e999 exceeds the
  // largest double, about 1.8e308. "100V" fails because of what follows its digits. The pair
  // a.root and ./a.root shows that paths are compared after being made normal, while the message
  // quotes the second spelling.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "runs.txt names no track file"},
      {"# only a comment\nfile bias\n", "runs.txt names no track file"},
      {"file bias\na.root\n",
       "runs.txt line 2: expected 2 fields (the track file and a value of each setting), found 1"},
      {"a.root 5\n", "runs.txt line 1: expected 1 fields (the track file), found 2"},
      {"file bias\na.root 1\nb.root 100V\n",
       "runs.txt line 3: the value \"100V\" of bias is not a finite number"},
      {"file bias\na.root nan\n",
       "runs.txt line 2: the value \"nan\" of bias is not a finite number"},
      {"file bias\na.root 1e999\n",
       "runs.txt line 2: the value \"1e999\" of bias is not a finite number"},
      {"file bias bias\n", "runs.txt line 1: the setting \"bias\" is named twice"},
      {"file file\n", "runs.txt line 1: the setting \"file\" is named twice"},
      {"a.root\n./a.root\n", "runs.txt names the track file ./a.root twice"},
      {"\"my run.root 1\n",
       "runs.txt line 1: the quoted field \"my run.root 1 has no closing "
       "double quote"},
      {"\"a\"b.root\n",
       "runs.txt line 1: the quoted field \"a\" is followed by \"b\" without a "
       "blank between"},
      {"\"\" 1\n", "runs.txt line 1: a quoted field is empty (\"\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalOf(c.text), c.message) << c.text;
}

TEST(TeloRunList, QuotedFieldsHoldBlanksAndTheOthersAreTakenAsWritten) {
  // The byte order mark is a literal of its own because a hex escape takes in every hex digit
  // after it: joined to the next literal, the f of "file" would become part of \xBF. Inside quotes
  // a # and blanks belong to the name and a backslash escapes a quote or a backslash. Outside them
  // $HOME is not expanded, and a quote in mid-field is an ordinary character. The last line has no
  // newline and still counts.
  const TeloRunList list = TeloRunList::parse(
      "\xEF\xBB\xBF"
      "file \"bias voltage\"\n"
      "\"my run.root\" 10 # a comment\n"
      "\"run #2.root\"\t20\n"
      "\"say \\\"hi\\\" \\\\.root\" 30\n"
      "$HOME/x.root 40\n"
      "with\"quote.root 50",
      "runs.txt", "/c");
  EXPECT_EQ(list.settingNames(), (std::vector<std::string>{"bias voltage"}));
  ASSERT_EQ(list.runs().size(), 5u);
  EXPECT_EQ(list.runs()[0].file, "/c/my run.root");
  EXPECT_EQ(list.runs()[1].file, "/c/run #2.root");
  EXPECT_EQ(list.runs()[2].file, "/c/say \"hi\" \\.root");
  EXPECT_EQ(list.runs()[3].file, "/c/$HOME/x.root");
  EXPECT_EQ(list.runs()[4].file, "/c/with\"quote.root");
  EXPECT_EQ(list.runs()[4].settings, (std::vector<double>{50.0}));
}

// Opening a FIFO that has no writer normally blocks, and /dev/zero never ends, so the kind of file
// has to be established before any plain read. The one second limit catches a slow refusal; a read
// that blocks for good would hang the test instead.
TEST(TeloRunList, AListThatIsNoRegularTextFileIsRefusedAtOnce) {
  const std::string dir = teloTempDir();
  const std::string fifo = dir + "/runs.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string nul = dir + "/nul.txt";
  std::ofstream(nul, std::ios::binary) << std::string("a.root\nb\0.root\n", 15);
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "is a FIFO, not a regular file"},
      {dir, "is a directory, not a file"},
      {"/dev/zero", "is a device, not a regular file"},
      {nul, "holds a NUL byte on line 2: it is not a text file"},
      {dir + "/none.txt", "does not exist"},
  };
  for (const auto& [path, problem] : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(teloErrorOf([&] { TeloRunList::readFile(path); }),
              "cannot read the run list " + path + ": the file " + problem);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << path;
  }
}

TEST(TeloRunList, FilesOfTheCommandLineAndWhatLooksLikeAList) {
  EXPECT_EQ(TeloRunList::ofFiles({"a.root", "b.root"}).runs().size(), 2u);
  EXPECT_THROW(TeloRunList::ofFiles({"a.root", "a.root"}), TeloException);
  EXPECT_THROW(TeloRunList::ofFiles({}), TeloException);

  const std::string list = ::testing::TempDir() + "telo-run-list.txt";
  const std::string root = ::testing::TempDir() + "telo-run-list.root";
  std::ofstream(list) << "file bias\nrun.root 10\n";
  std::ofstream(root) << "root\0\0\0";
  EXPECT_FALSE(TeloRunList::looksLikeRootFile(list));
  EXPECT_TRUE(TeloRunList::looksLikeRootFile(root));
  // A missing file is answered with false here, whereas readFile throws for the same path.
  EXPECT_FALSE(TeloRunList::looksLikeRootFile(list + ".missing"));
  const TeloRunList read = TeloRunList::readFile(list);
  // readFile takes the list's own directory as the base, so run.root is found beside the list and
  // not in the working directory.
  EXPECT_EQ(read.runs().front().file, ::testing::TempDir() + "run.root");
  EXPECT_THROW(TeloRunList::readFile(list + ".missing"), TeloException);
  std::remove(list.c_str());
  std::remove(root.c_str());
}

// A file is one run whatever names it: a file that exists is known by its
// device and inode, so a symbolic link and a hard link to a listed file are
// refused naming both spellings (a path equal to it once made normal, as
// before, naming the second).
TEST(TeloRunList, OneFileByAnySpellingIsListedOnce) {
  const std::string dir = ::testing::TempDir() + "telo-run-list-spellings";
  // Leftovers of an aborted run have to go first, since creating a link whose name exists throws.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/run.root") << "root";
  // The same bytes as run.root, yet a different file: equal content must not count as a
  // repetition.
  std::ofstream(dir + "/other.root") << "root";
  // The target of a symbolic link is resolved from the directory of the link, so the bare name
  // points at dir/run.root.
  std::filesystem::create_symlink("run.root", dir + "/linked.root");
  std::filesystem::create_hard_link(dir + "/run.root", dir + "/hard.root");
  const std::string run = dir + "/run.root";
  const struct {
    std::string second;
    std::string message;
  } cases[] = {
      {dir + "/./run.root", "runs.txt names the track file " + dir + "/./run.root twice"},
      {dir + "/linked.root",
       "runs.txt names the track file " + run + " twice (again as " + dir + "/linked.root)"},
      {dir + "/hard.root",
       "runs.txt names the track file " + run + " twice (again as " + dir + "/hard.root)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusalOf(run + "\n" + dir + "/other.root\n" + c.second + "\n"), c.message)
        << c.second;
  // The counterpart to the refusals: two separate files found through the base directory are both
  // accepted.
  EXPECT_EQ(TeloRunList::parse("run.root\nother.root\n", "runs.txt", dir).runs().size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST(TeloRunList, RefusedListsLeaveNoDescriptorOpen) {
  const std::string dir = ::testing::TempDir();
  const std::string bad = dir + "telo-bad-run-list.txt";
  std::ofstream(bad) << "file bias\na.root\n";
  // The three paths fail at different stages: the first opens and is refused for its missing bias
  // value, the second does not exist, and the third is a directory.
  for (const std::string& path : {bad, bad + ".missing", dir}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(descriptorsLeftOpen([&] { TeloRunList::readFile(path); }), 0);
  }
  std::remove(bad.c_str());
}
