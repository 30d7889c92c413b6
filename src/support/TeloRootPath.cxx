/*
 * Gives ROOT a file name that it reads literally. A name that ROOT would alter is reached through
 * a symbolic link in a fresh temporary folder, while any other name passes through as it is. The
 * destructor removes link and folder, so path() serves only while the object lives.
 */
#include "TeloRootPath.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "TeloException.h"

namespace {

const char* const kStandInName = "file.root";

}  // namespace

bool TeloRootPath::isAlteredByRoot(const std::string& fileName) {
  // A ~ counts only in front: "~/a.root" is altered, "a~b.root" is not.
  return fileName.find_first_of("$#?") != std::string::npos ||
         (!fileName.empty() && fileName.front() == '~');
}

TeloRootPath::TeloRootPath(const std::string& fileName) : myPath(fileName) {
  if (!isAlteredByRoot(fileName)) return;
  std::error_code error;
  // Made absolute because a relative link target would be resolved from the link's folder, not the
  // working directory.
  const std::filesystem::path target = std::filesystem::absolute(fileName, error);
  const auto fail = [&fileName](const std::string& why) {
    throw TeloException("file '" + fileName +
                        "': cannot give ROOT a name it reads as it is: " + why);
  };
  if (error) fail(error.message());
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/telo-name-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) fail(std::strerror(errno));
  myFolder = buffer.data();
  const std::string link = myFolder + "/" + kStandInName;
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    // Kept before rmdir can overwrite errno.
    const std::string why = std::strerror(errno);
    ::rmdir(myFolder.c_str());
    fail(why);
  }
  // The folder's own name must not need a stand-in itself.
  if (isAlteredByRoot(link)) {
    ::unlink(link.c_str());
    ::rmdir(myFolder.c_str());
    fail("the temporary folder " + myFolder + " holds $, # or ?");
  }
  myPath = link;
}

TeloRootPath::~TeloRootPath() {
  if (myFolder.empty()) return;
  ::unlink(myPath.c_str());
  ::rmdir(myFolder.c_str());
}

const std::string& TeloRootPath::path() const { return myPath; }
