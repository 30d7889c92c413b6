/*
 * Reads a whole text file into memory, or says in words why it cannot; an empty result means
 * success. Both functions accept regular files only and follow symbolic links. The reader checks
 * the kind and size on the open descriptor, reads up to the limit, then looks for NUL bytes before
 * handing the text over.
 */
#include "TeloTextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::string kindProblem(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory, not a file";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

// Closes the descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : myFd(fd) {}
  ~Descriptor() {
    if (myFd >= 0) ::close(myFd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return myFd; }

 private:
  int myFd;
};

}  // namespace

std::string teloRegularFileProblem(const std::string& fileName) {
  struct stat status;
  if (::stat(fileName.c_str(), &status) != 0) {
    // ENOTDIR arises when a parent in the path is itself a file, as in "a.txt/b".
    if (errno == ENOENT || errno == ENOTDIR) return "does not exist";
    return "cannot be opened (" + std::string(std::strerror(errno)) + ")";
  }
  return S_ISREG(status.st_mode) ? "" : kindProblem(status.st_mode);
}

std::string teloReadTextFile(const std::string& fileName, std::size_t maxBytes, std::string& text) {
  text.clear();
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  const Descriptor fd(::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // Saved because the stat below may overwrite errno, and the message must report why the open
    // failed.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return "does not exist";
    struct stat status;
    // Some kinds, such as sockets, fail to open at all; naming the kind tells more than the
    // system's error.
    if (::stat(fileName.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
      return kindProblem(status.st_mode);
    return "cannot be opened (" + std::string(std::strerror(error)) + ")";
  }
  struct stat status;
  // Asks the descriptor, not the name, so the answer concerns the very file being read even if the
  // name now leads elsewhere.
  if (::fstat(fd.get(), &status) != 0)
    return "cannot be read (" + std::string(std::strerror(errno)) + ")";
  if (!S_ISREG(status.st_mode)) return kindProblem(status.st_mode);
  const auto tooLarge = [maxBytes] {
    return "is larger than " + std::to_string(maxBytes) + " bytes, the limit for it";
  };
  if (static_cast<unsigned long long>(status.st_size) > maxBytes) return tooLarge();
  // A regular file may still grow while it is read: read to its end, never
  // past the limit.
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return "cannot be read (" + std::string(std::strerror(errno)) + ")";
    if (n == 0) break;
    // A file of exactly maxBytes passes: with a limit of 100 and 90 bytes held, 10 more are
    // accepted and 11 refused.
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge();
    content.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t nul = content.find('\0');
  if (nul != std::string::npos) {
    const auto line = 1 + std::count(content.begin(), content.begin() + nul, '\n');
    return "holds a NUL byte on line " + std::to_string(line) + ": it is not a text file";
  }
  // The caller's text is filled only here, so every failure leaves it empty.
  text.swap(content);
  return "";
}
