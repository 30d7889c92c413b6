/*
 * Checks, on real files in temporary directories, how a TeloReplacingFile puts a new file in a
 * target's place. One group of cases sets a umask, fills the file, replaces the target and
 * compares the resulting mode and contents. The other installs a listener and compares the notices
 * it collects with the life of the file, both when it replaces the target and when its object is
 * destroyed without doing so. The umask, the watcher and the list of notices outlive a single
 * test, so each is reset around its use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "TeloFixture.h"
#include "TeloReplacingFile.h"

namespace fs = std::filesystem;

namespace {

// How a writer fills the file beside the target.
enum class Writer {
  kIntoTheFile,  // writes into the file as it was made
  kRecreating,   // removes it and makes it anew with a mode of its own, as ROOT does
};

// The mask drops the file type bits of st_mode, so the result compares directly with octal
// literals such as 0644.
mode_t modeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Replaces target through a TeloReplacingFile of naming filled by writer
// under umask; returns the target's mode afterwards.
mode_t modeAfterReplacing(const std::string& target, TeloReplacingFile::Naming naming,
                          Writer writer, mode_t umaskValue) {
  // The umask belongs to the whole process. It is set before the file is constructed and put back
  // only after the inner block has destroyed it, so creation, replacement and cleanup all run
  // under the case's value.
  const mode_t previous = ::umask(umaskValue);
  std::error_code error;
  {
    TeloReplacingFile file(target, naming, error);
    EXPECT_FALSE(error) << error.message();
    if (writer == Writer::kRecreating) std::remove(file.path().c_str());
    std::ofstream(file.path()) << "new\n";
    // Leaves a mode unrelated to the umask. With umask 002 the target must still come out as 0664,
    // so the writer's 0644 may not simply be carried over by the rename.
    if (writer == Writer::kRecreating) ::chmod(file.path().c_str(), 0644);
    EXPECT_FALSE(file.replaceTarget());
  }
  ::umask(previous);
  return modeOf(target);
}

}  // namespace

TEST(TeloReplacingFile, ANewTargetHonoursTheUmaskAndAReplacedOneKeepsItsMode) {
  const struct {
    TeloReplacingFile::Naming naming;
    Writer writer;
    mode_t umask;
    // Signed, so that -1 can stand apart from every real mode. Without a previous target the
    // expected mode is 0666 less the umask bits: 0666 with 077 gives 0600.
    int existingMode;  // -1: no target before
    mode_t expected;
  } cases[] = {
      {TeloReplacingFile::Naming::kUnique, Writer::kIntoTheFile, 022, -1, 0644},
      {TeloReplacingFile::Naming::kUnique, Writer::kIntoTheFile, 077, -1, 0600},
      {TeloReplacingFile::Naming::kUnique, Writer::kIntoTheFile, 002, -1, 0664},
      {TeloReplacingFile::Naming::kUnique, Writer::kRecreating, 002, -1, 0664},
      {TeloReplacingFile::Naming::kPartial, Writer::kIntoTheFile, 022, -1, 0644},
      {TeloReplacingFile::Naming::kPartial, Writer::kIntoTheFile, 077, -1, 0600},
      {TeloReplacingFile::Naming::kUnique, Writer::kIntoTheFile, 022, 0640, 0640},
      {TeloReplacingFile::Naming::kUnique, Writer::kRecreating, 077, 0664, 0664},
      {TeloReplacingFile::Naming::kPartial, Writer::kIntoTheFile, 022, 0600, 0600},
  };
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/telo-replacing-file-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir(pattern);
  int n = 0;
  for (const auto& c : cases) {
    const std::string target = (dir / ("target" + std::to_string(n++))).string();
    if (c.existingMode >= 0) {
      std::ofstream(target) << "old\n";
      // Set explicitly, because the mode the stream creates the file with depends on the umask the
      // tests were started under.
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.existingMode)), 0);
    }
    EXPECT_EQ(modeAfterReplacing(target, c.naming, c.writer, c.umask), c.expected)
        << "case " << n - 1;
    std::ifstream written(target);
    std::string text;
    std::getline(written, text);
    EXPECT_EQ(text, "new");
  }
  // Each regular file adds 1. The targets have distinct names, so a single leftover temporary file
  // would push the sum above the number of cases.
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(dir)) left += entry.is_regular_file();
  EXPECT_EQ(left, std::size(cases));  // nothing beside the targets
  fs::remove_all(dir);
}

// The file beside a target: its watcher hears of it while it may exist, and
// of its end, whether it replaced the target or was abandoned.
namespace {

// At namespace scope because listen is a plain function with no object to hold the notices; it
// keeps them in order of arrival.
std::vector<std::pair<std::string, bool>> heard;

void listen(const std::string& path, bool pending) { heard.emplace_back(path, pending); }

struct WatchCase {
  const char* name;
  TeloReplacingFile::Naming naming;
  bool replaces;  // the writer finishes and renames it over the target
};

class Watched : public ::testing::TestWithParam<WatchCase> {
 protected:
  void SetUp() override {
    heard.clear();
    TeloReplacingFile::setWatcher(&listen);
  }
  // Without this, later tests in the same process would still report to listen, and Unwatched
  // would find notices.
  void TearDown() override { TeloReplacingFile::setWatcher(nullptr); }
};

TEST_P(Watched, HearsOfTheFileWhileItMayExistAndOfItsEnd) {
  const WatchCase& c = GetParam();
  const std::string target = teloTempDir() + "/target.txt";
  std::string path;
  {
    std::error_code error;
    TeloReplacingFile file(target, c.naming, error);
    ASSERT_FALSE(error);
    path = file.path();
    // The constructor alone must already have announced the file. The extra parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    ASSERT_EQ(heard, (std::vector<std::pair<std::string, bool>>{{path, true}}));
    std::ofstream(path) << "new";
    if (c.replaces) {
      ASSERT_FALSE(file.replaceTarget());
    }
    // A replacement reports the end at once, giving two notices here; an abandoned file still has
    // one, and its second comes from the destructor at the closing brace.
    EXPECT_EQ(heard.size(), c.replaces ? 2u : 1u);
  }
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, bool>>{{path, true}, {path, false}}));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::exists(target), c.replaces);
  std::filesystem::remove_all(std::filesystem::path(target).parent_path());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, Watched,
    ::testing::Values(WatchCase{"UniqueReplaced", TeloReplacingFile::Naming::kUnique, true},
                      WatchCase{"UniqueAbandoned", TeloReplacingFile::Naming::kUnique, false},
                      WatchCase{"PartialReplaced", TeloReplacingFile::Naming::kPartial, true},
                      WatchCase{"PartialAbandoned", TeloReplacingFile::Naming::kPartial, false}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

// The list is cleared first because the Watched tests leave their notices in it. Nothing is
// written to the file, so an empty one must replace the target as well.
TEST(Unwatched, ReplacesWithoutTellingAnyone) {
  heard.clear();
  const std::string target = teloTempDir() + "/target.txt";
  std::error_code error;
  TeloReplacingFile file(target, TeloReplacingFile::Naming::kUnique, error);
  ASSERT_FALSE(error);
  EXPECT_FALSE(file.replaceTarget());
  EXPECT_TRUE(heard.empty());
  std::filesystem::remove_all(std::filesystem::path(target).parent_path());
}

}  // namespace
