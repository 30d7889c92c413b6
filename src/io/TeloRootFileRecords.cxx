#include "io/TeloRootFileRecords.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "TeloRootFileSniff.h"

namespace teloTrackFile {

namespace {

// The records that ROOT reads when it opens a file, and the lengths it
// trusts: the fixed header at the start (the magic "root", the format
// version, the end of the file and where the streamer-info and
// free-segment records lie, with their lengths), the top directory's record
// (where its list of keys lies) and the key at the head of each record.
// ROOT sizes its buffers by the header's lengths but reads the records by
// the lengths inside them, so a file on which the two disagree, or whose
// records reach past its end, can make ROOT read or allocate wildly before
// any of our code sees a tree. Such a file is refused before ROOT opens it.
class RootFileLayout {
 public:
  RootFileLayout(const std::string& fileName, off_t fileSize)
      : myFile(std::fopen(fileName.c_str(), "rb")), mySize(fileSize) {}
  ~RootFileLayout() {
    if (myFile) std::fclose(myFile);
  }
  RootFileLayout(const RootFileLayout&) = delete;
  RootFileLayout& operator=(const RootFileLayout&) = delete;

  bool isSane() {
    if (!myFile) return false;
    const Bytes header = bytesAt(0, kRootBegin);
    if (header.size() < kRootBegin) return false;  // the magic was sniffed before
    // From this version on, the header's seek fields are 64 bits wide.
    constexpr std::int32_t kLargeFileVersion = 1000000;
    const bool large = int32At(header, 4) >= kLargeFileVersion;
    const std::size_t seekBytes = large ? 8 : 4;
    const std::size_t afterEnd = 12 + seekBytes;  // the free segments' seek, then four lengths
    const std::size_t afterCompress = afterEnd + seekBytes + 3 * 4 + 1 + 4;
    myEnd = seekAt(header, 12, large);
    const Record freeSegments{seekAt(header, afterEnd, large),
                              int32At(header, afterEnd + seekBytes)};
    const std::int32_t nameBytes = int32At(header, afterEnd + seekBytes + 8);
    const Record streamerInfo{seekAt(header, afterCompress, large),
                              int32At(header, afterCompress + seekBytes)};
    if (int32At(header, 8) != kRootBegin || myEnd <= kRootBegin || myEnd > mySize) return false;
    Record keys{};
    return hasTopDirectory(nameBytes, keys) && hasKeyAt(streamerInfo) &&
           hasFreeSegments(freeSegments) && hasKeysList(keys);
  }

 private:
  using Bytes = std::vector<unsigned char>;
  struct Record {
    std::int64_t seek;
    std::int32_t bytes;
  };
  static constexpr std::int32_t kRootBegin = 100;        // ROOT writes the first record here
  static constexpr std::int16_t kWideKeyVersion = 1000;  // from here on a key's seeks are 64-bit
  static constexpr std::size_t kKeyFixedBytes = 18;      // a key's fields before its seeks

  // The n bytes at `at`, or fewer where the file ends.
  Bytes bytesAt(std::int64_t at, std::size_t n) const {
    Bytes bytes(n);
    if (at < 0 || fseeko(myFile, static_cast<off_t>(at), SEEK_SET) != 0) return Bytes();
    bytes.resize(std::fread(bytes.data(), 1, n, myFile));
    return bytes;
  }

  static std::uint64_t unsignedAt(const Bytes& b, std::size_t at, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value << 8 | b[at + i];
    return value;
  }
  static std::int16_t int16At(const Bytes& b, std::size_t at) {
    return static_cast<std::int16_t>(unsignedAt(b, at, 2));
  }
  static std::int32_t int32At(const Bytes& b, std::size_t at) {
    return static_cast<std::int32_t>(unsignedAt(b, at, 4));
  }
  static std::int64_t seekAt(const Bytes& b, std::size_t at, bool wide) {
    return wide ? static_cast<std::int64_t>(unsignedAt(b, at, 8)) : int32At(b, at);
  }
  // Whether the key at `at` stores 64-bit seeks, and the length of its fixed
  // fields with them.
  static bool isWideKey(const Bytes& b, std::size_t at) {
    return int16At(b, at + 4) > kWideKeyVersion;
  }
  static std::size_t keyFixedLength(bool wide) { return kKeyFixedBytes + (wide ? 16 : 8); }

  bool insideFile(const Record& r) const {
    return r.seek >= kRootBegin && r.bytes > 0 && r.bytes <= myEnd - r.seek;
  }

  // The key of a record: the record's length and place stored in it agree
  // with those the file gives, and its data start inside the record. Gives
  // the key's length, or 0 when the key does not fit.
  std::int16_t keyLengthAt(const Record& r, std::int32_t* objectBytes = nullptr) const {
    if (!insideFile(r)) return 0;
    const Bytes key = bytesAt(r.seek, kKeyFixedBytes + 16);
    if (key.size() < keyFixedLength(false)) return 0;
    const bool wide = isWideKey(key, 0);
    if (key.size() < keyFixedLength(wide)) return 0;
    const std::int16_t keyBytes = int16At(key, 14);
    if (int32At(key, 0) != r.bytes || seekAt(key, kKeyFixedBytes, wide) != r.seek ||
        keyBytes < static_cast<std::int16_t>(keyFixedLength(wide)) || keyBytes > r.bytes)
      return 0;
    if (objectBytes) *objectBytes = int32At(key, 6);
    return keyBytes;
  }
  bool hasKeyAt(const Record& r) const { return keyLengthAt(r) > 0; }

  // The data of a record that ROOT never compresses (the free segments and
  // the lists of keys), or nothing when its key does not describe them.
  Bytes uncompressedData(const Record& r) const {
    std::int32_t objectBytes = 0;
    const std::int16_t keyBytes = keyLengthAt(r, &objectBytes);
    if (keyBytes == 0 || objectBytes != r.bytes - keyBytes) return Bytes();
    Bytes data = bytesAt(r.seek, static_cast<std::size_t>(r.bytes));
    if (data.size() != static_cast<std::size_t>(r.bytes)) return Bytes();
    data.erase(data.begin(), data.begin() + keyBytes);
    return data;
  }

  // The top directory's record, which starts the file: its key, the name
  // and title of the file, and the directory's own data, which say where
  // the directory's list of keys is.
  bool hasTopDirectory(std::int32_t nameBytes, Record& keys) const {
    constexpr std::size_t kDataBytes = 42;  // the directory's data up to its last 64-bit seek
    if (nameBytes <= 0 || nameBytes > myEnd - kRootBegin - static_cast<std::int64_t>(kDataBytes))
      return false;
    const std::size_t named = static_cast<std::size_t>(nameBytes);
    const Bytes head = bytesAt(kRootBegin, named + kDataBytes);
    if (head.size() < named + kDataBytes) return false;
    std::size_t keyBytes = 0;
    if (!holdsKey(head, 0, named, keyBytes)) return false;
    std::size_t at = keyBytes;  // the file's name and title follow
    if (!skipString(head, at, named) || !skipString(head, at, named) || at != named) return false;
    const bool wide = int16At(head, named) > kWideKeyVersion;
    const std::size_t seekBytes = wide ? 8 : 4;
    keys = Record{seekAt(head, named + 18 + 2 * seekBytes, wide), int32At(head, named + 10)};
    const Record top{kRootBegin, int32At(head, 0)};
    return keyLengthAt(top) > 0 && seekAt(head, named + 18, wide) == kRootBegin &&
           int32At(head, named + 14) == nameBytes &&
           top.bytes >= nameBytes + 18 + 3 * static_cast<std::int32_t>(seekBytes);
  }

  // The free segments: ROOT reads them until one ends past the end of the
  // file, so one must, inside the record.
  bool hasFreeSegments(const Record& r) const {
    const Bytes data = uncompressedData(r);
    for (std::size_t at = 0; at + 2 <= data.size();) {
      const bool wide = int16At(data, at) > kWideKeyVersion;
      const std::size_t bytes = wide ? 8 : 4;
      if (at + 2 + 2 * bytes > data.size()) return false;
      if (seekAt(data, at + 2 + bytes, wide) > myEnd) return true;
      at += 2 + 2 * bytes;
    }
    return false;
  }

  // A length-prefixed string in a key: one byte, or 255 and four bytes.
  static bool skipString(const Bytes& data, std::size_t& at, std::size_t end) {
    if (at >= end) return false;
    std::size_t length = data[at++];
    if (length == 255) {
      if (at + 4 > end) return false;
      length = static_cast<std::uint32_t>(int32At(data, at));
      at += 4;
    }
    if (length > end - at) return false;
    at += length;
    return true;
  }

  // A key's header at `at` in data, as ROOT reads it: its fixed fields,
  // then its class name, name and title, which end exactly where the
  // length it gives ends, not past `end`. Gives that length.
  static bool holdsKey(const Bytes& data, std::size_t at, std::size_t end, std::size_t& keyBytes) {
    if (end > data.size() || end < at || end - at < keyFixedLength(false)) return false;
    const std::size_t fixed = keyFixedLength(isWideKey(data, at));
    const std::int16_t length = int16At(data, at + 14);
    if (length < static_cast<std::int16_t>(fixed) || static_cast<std::size_t>(length) > end - at)
      return false;
    keyBytes = static_cast<std::size_t>(length);
    std::size_t strings = at + fixed;
    for (int s = 0; s < 3; ++s)  // class name, name, title
      if (!skipString(data, strings, at + keyBytes)) return false;
    return strings == at + keyBytes;
  }

  // The list of keys: ROOT reads as many keys as its count says, each a copy
  // of the key at the head of a record, inside the list, and each pointing
  // at a record inside the file. What follows the last key is not read:
  // ROOT's list ends there, others (uproot's) leave room to grow.
  bool hasKeysList(const Record& r) const {
    const Bytes data = uncompressedData(r);
    if (data.size() < 4) return false;
    const std::int32_t count = int32At(data, 0);
    std::size_t at = 4;
    for (std::int32_t k = 0; count >= 0 && k < count; ++k) {
      std::size_t keyBytes = 0;
      if (!holdsKey(data, at, data.size(), keyBytes)) return false;
      const bool wide = isWideKey(data, at);
      if (!insideFile(Record{seekAt(data, at + kKeyFixedBytes, wide), int32At(data, at)}))
        return false;
      at += keyBytes;
    }
    return count >= 0 && at <= data.size();
  }

  FILE* myFile;
  off_t mySize;
  std::int64_t myEnd = 0;
};

}  // namespace

bool rootRecordsAreSound(const std::string& fileName) {
  struct stat status;
  return stat(fileName.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         teloSniffRootFile(fileName).startsAsRootFile &&
         RootFileLayout(fileName, status.st_size).isSane();
}

}  // namespace teloTrackFile
