/*
 * Runs one table of paths and size limits through teloReadTextFile and checks the returned
 * problem, empty on success, the content and the time taken. The refusals that do not depend on
 * what a file holds are also expected from teloRegularFileProblem.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "TeloFixture.h"
#include "TeloTextFile.h"

TEST(TeloTextFile, ReadsRegularFilesWithinTheLimitAndRefusesTheRest) {
  const std::string dir = teloTempDir();
  const std::string text = dir + "/text.txt";
  std::ofstream(text, std::ios::binary) << "0123456789";
  const std::string nul = dir + "/nul.txt";
  std::ofstream(nul, std::ios::binary) << std::string("a\nb\n12\0x\n", 9);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::size_t limit;
    std::string problem;
    std::string content;
  };
  const Case cases[] = {
      {text, 10, "", "0123456789"},
      {text, 9, "is larger than 9 bytes, the limit for it", ""},
      {nul, 100, "holds a NUL byte on line 3: it is not a text file", ""},
      {dir, 100, "is a directory, not a file", ""},
      {fifo, 100, "is a FIFO, not a regular file", ""},
      {"/dev/zero", 100, "is a device, not a regular file", ""},
      {dir + "/none", 100, "does not exist", ""},
      {text + "/below", 100, "does not exist", ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that a refusal has to empty it.
    std::string content = "left over";
    // Opening a FIFO without a writer can block, and /dev/zero never ends, hence the time bound.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(teloReadTextFile(c.path, c.limit, content), c.problem) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.path;
    EXPECT_EQ(content, c.content) << c.path;
    if (c.limit == 100 && c.path != nul) {
      EXPECT_EQ(teloRegularFileProblem(c.path), c.problem) << c.path;
    }
  }
}
