// The file beside a target: its watcher hears of it while it may exist, and
// of its end, whether it replaced the target or was abandoned.
#include "TeloReplacingFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "TeloFixture.h"

namespace {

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
    ASSERT_EQ(heard, (std::vector<std::pair<std::string, bool>>{{path, true}}));
    std::ofstream(path) << "new";
    if (c.replaces) {
      ASSERT_FALSE(file.replaceTarget());
    }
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
