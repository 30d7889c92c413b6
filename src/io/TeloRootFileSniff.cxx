#include "TeloRootFileSniff.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Why the file with these first got bytes (of a file of size bytes, ROOT's
// magic among them) cannot be a ROOT file, or an empty text. A ROOT file
// starts with "root", its format version and the offsets of its first and
// its end byte (4 bytes each, 8 for the end from version 1000000 on),
// big-endian.
std::string headerProblem(const unsigned char (&header)[20], std::streamsize got,
                          std::uintmax_t size) {
  if (got < 16) return "truncated or damaged";
  const auto bigEndian = [&](int at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | header[at + i];
    return value;
  };
  const std::uint64_t version = bigEndian(4, 4);
  const std::uint64_t end = version >= 1000000 ? bigEndian(12, 8) : bigEndian(12, 4);
  if (version >= 1000000 && got < 20) return "truncated or damaged";
  if (end > size) return "truncated or damaged";
  return std::string();
}

}  // namespace

TeloRootFileSniff teloSniffRootFile(const std::string& fileName) {
  std::error_code error;
  const fs::file_status status = fs::status(fileName, error);
  if (!fs::exists(status)) return {false, "no such file"};
  if (fs::is_directory(status)) return {false, "a directory, not a file"};
  if (!fs::is_regular_file(status)) return {false, "not a regular file"};
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return {false, std::string("cannot be read (") + std::strerror(errno) + ")"};
  const std::uintmax_t size = fs::file_size(fileName, error);
  if (error || size == 0) return {false, "empty file"};
  unsigned char header[20] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const std::streamsize got = in.gcount();
  if (got < 4 || std::memcmp(header, "root", 4) != 0) return {false, "not a ROOT file"};
  return {true, headerProblem(header, got, size)};
}
