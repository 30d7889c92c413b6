#ifndef TELO_FILE_DESCRIPTOR_H
#define TELO_FILE_DESCRIPTOR_H

// Inside the library only: a file descriptor that its holder owns and
// closes when it ends, so that no path out of a reader or writer (a
// refusal thrown from a constructor among them) leaves one open.

#include <unistd.h>

#include <utility>

class TeloFileDescriptor {
 public:
  // Holds no descriptor.
  TeloFileDescriptor() = default;
  // Owns fd (a negative fd is none).
  explicit TeloFileDescriptor(int fd) : myFd(fd) {}
  // Closes the descriptor held.
  ~TeloFileDescriptor() { reset(); }
  TeloFileDescriptor(TeloFileDescriptor&& other) noexcept : myFd(other.release()) {}
  TeloFileDescriptor& operator=(TeloFileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  TeloFileDescriptor(const TeloFileDescriptor&) = delete;
  TeloFileDescriptor& operator=(const TeloFileDescriptor&) = delete;

  // The descriptor, or -1 for none.
  int get() const { return myFd; }
  // Whether a descriptor is held.
  explicit operator bool() const { return myFd >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(myFd, -1); }
  // Closes the descriptor held and owns fd instead.
  void reset(int fd = -1) {
    if (myFd >= 0) ::close(myFd);
    myFd = fd;
  }
  // Closes the descriptor held; gives close's result (0 when none was held).
  int close() { return myFd >= 0 ? ::close(release()) : 0; }

 private:
  int myFd = -1;
};

#endif
