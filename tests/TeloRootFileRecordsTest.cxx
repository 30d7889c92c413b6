// The check of the records that ROOT reads when it opens a file, on the
// bytes of a small valid track file: each case puts one value at one place
// of the file and says whether the check must still accept it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TeloFixture.h"
#include "TeloTestSupport.h"
#include "TeloTrackManager.h"
#include "io/TeloRootFileRecords.h"

namespace {

// The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended over the bytes
// already gathered. The bytes 01 02 give 1 << 8 | 2 = 258.
std::int64_t bigEndian(const std::string& b, std::size_t at, std::size_t n) {
  std::int64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Fills from the last byte backwards and overwrites in place, so the file keeps its length and all
// other offsets stay valid. With n = 4, the value 99 becomes 00 00 00 63; bits above n bytes are
// dropped.
void putBigEndian(std::string& b, std::size_t at, std::size_t n, std::int64_t v) {
  for (std::size_t i = 0; i < n; ++i) b[at + n - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Where things are in a file with the small (32-bit) header, as ROOT
// writes it: the header's fields, and the top directory's record at 100.
struct Places {
  static constexpr std::size_t kEnd = 12, kSeekFree = 16, kNbytesFree = 20, kNbytesName = 28,
                               kCompress = 33, kSeekInfo = 37, kNbytesInfo = 41, kTop = 100;
  // The constructor's initialiser list fills the first two; the other two depend on nameBytes and
  // are found in the body by following the directory record.
  std::size_t topKeyBytes, nameBytes, keysList, keysListKeyBytes;
  explicit Places(const std::string& b)
      : topKeyBytes(bigEndian(b, kTop + 14, 2)), nameBytes(bigEndian(b, kNbytesName, 4)) {
    const std::size_t directory = kTop + nameBytes;
    // ROOT adds 1000 to a directory's version when its file offsets take 8 bytes instead of 4.
    const bool wide = bigEndian(b, directory, 2) > 1000;
    const std::size_t seek = wide ? 8 : 4;
    // The version, two dates and two byte counts take 2 + 4 * 4 = 18 bytes, and two offsets come
    // before that of the key list. It is therefore read at 18 + 8 = 26 with narrow offsets and at
    // 18 + 16 = 34 with wide ones.
    keysList = bigEndian(b, directory + 18 + 2 * seek, seek);
    keysListKeyBytes = bigEndian(b, keysList + 14, 2);
  }
};

// Place and value are functions, because some of them are known only once the fixture file has
// been written and its offsets have been read.
struct Case {
  const char* name;
  std::function<std::size_t(const Places&, const std::string&)> at;
  std::size_t width;  // bytes, big-endian
  std::function<std::int64_t(const Places&, const std::string&)> value;
  bool accepted;
};

}  // namespace

TEST(TeloRootFileRecords, OneValueAtOnePlaceIsRefusedOrAccepted) {
  const std::string dir = teloTempDir();
  TeloFixtureTelescope t;
  const auto tracks = t.run();
  TeloTrackManager manager(t.sensors());
  for (const auto& track : tracks) manager.addTrack(track.get());
  const std::string valid = dir + "/valid.root";
  teloCoutOf([&] { manager.exportToRootFile(valid.c_str()); });
  const std::string bytes = bytesOf(valid);
  // ROOT raises the version by 1000000 when the header uses 64-bit offsets. The fixed positions in
  // Places would then point at the wrong fields, so the test stops here.
  ASSERT_EQ(bigEndian(bytes, 4, 4) < 1000000, true) << "the fixture file has the small header";
  auto at = [](std::size_t place) {
    return [place](const Places&, const std::string&) { return place; };
  };
  // Serves as a value itself, where an offset equal to the file's size is the first one outside
  // it, and as a helper for the case that adds 1.
  auto size = [](const Places&, const std::string& b) { return std::int64_t(b.size()); };
  auto value = [](std::int64_t v) { return [v](const Places&, const std::string&) { return v; }; };
  // The accepted rows matter as much as the refused ones: the last one writes the byte already
  // there, so a check that refused everything would fail on it.
  const std::vector<Case> cases = {
      {"magic 'root' spoilt", at(0), 1, value('R'), false},
      {"first record not at 100", at(8), 4, value(99), false},
      {"end past the file", at(Places::kEnd), 4,
       [&](const Places& p, const std::string& b) { return size(p, b) + 1; }, false},
      {"end at the first record", at(Places::kEnd), 4, value(100), false},
      {"free segments outside the file", at(Places::kSeekFree), 4, size, false},
      {"free segments of no length", at(Places::kNbytesFree), 4, value(0), false},
      {"name of no length", at(Places::kNbytesName), 4, value(0), false},
      {"name longer than the file", at(Places::kNbytesName), 4, size, false},
      {"streamer info before the first record", at(Places::kSeekInfo), 4, value(50), false},
      {"streamer info longer than the file", at(Places::kNbytesInfo), 4, size, false},
      {"top directory's key longer than its record", at(Places::kTop + 14), 2,
       [](const Places& p, const std::string&) { return std::int64_t(p.nameBytes + 1); }, false},
      {"one key more than the list holds",
       [](const Places& p, const std::string&) { return p.keysList + p.keysListKeyBytes; }, 4,
       [&](const Places& p, const std::string& b) {
         // The number of keys stands directly after the list's own key header. Raising the count
         // that is there, rather than writing a fixed one, keeps the case right however many
         // objects the export stores.
         return bigEndian(b, p.keysList + p.keysListKeyBytes, 4) + 1;
       },
       false},
      // What the check does not read may hold anything: ROOT, or the
      // import after it, judges those.
      {"compression setting", at(Places::kCompress), 4, value(505), true},
      {"a letter of the file's name",
       [](const Places& p, const std::string&) { return Places::kTop + p.topKeyBytes + 1; }, 1,
       value('Q'), true},
      {"nothing changed", at(0), 1, value('r'), true},
  };
  const std::string path = dir + "/changed.root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the valid bytes, so that each verdict depends on one change and not on
    // those of earlier cases.
    std::string changed = bytes;
    // Taken from the untouched bytes; reading the changed ones could follow a spoilt length to a
    // wrong place.
    const Places places(bytes);
    putBigEndian(changed, c.at(places, bytes), c.width, c.value(places, bytes));
    writeBytes(path, changed);
    EXPECT_EQ(teloTrackFile::rootRecordsAreSound(path), c.accepted);
  }
  // The reverse of moving the end past the file: the header stays as it was, and the file becomes
  // one byte shorter.
  writeBytes(path, bytes.substr(0, bytes.size() - 1));
  EXPECT_FALSE(teloTrackFile::rootRecordsAreSound(path)) << "a truncated file";
  // Paths that cannot be read as a file must give false as well; an exception would fail the test.
  EXPECT_FALSE(teloTrackFile::rootRecordsAreSound(dir + "/missing.root"));
  EXPECT_FALSE(teloTrackFile::rootRecordsAreSound(dir)) << "a directory";
}
