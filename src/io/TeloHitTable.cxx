#include "TeloHitTable.h"
#include "TeloHitTableWriter.h"

#include <TBranch.h>
#include <TClass.h>
#include <TError.h>
#include <TFile.h>
#include <TKey.h>
#include <TLeaf.h>
#include <TMemFile.h>
#include <TPluginManager.h>
#include <TROOT.h>
#include <TTree.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "TeloException.h"
#include "TeloHitTableReader.h"
#include "TeloRootPath.h"
#include "TeloSensor.h"
#include "TeloTextFile.h"
#include "ToString.h"
#include "geometry/TeloPixelMatrix.h"
#include "io/TeloChildReading.h"
#include "io/TeloRootFileRecords.h"
#include "support/TeloTemporaryFile.h"

// Records of a table on disk, checked, a batch at a time, and its columns.
class TeloHitTableReader::Source {
 public:
  virtual ~Source() = default;
  // Appends the next records to batch; false at the end of the table.
  // Throws TeloException for a record that is refused.
  virtual bool next(std::vector<TeloHitRecord>& batch) = 0;

  bool hasThreshold = false;
  bool hasParticle = false;
  bool hasCharge = false;
  unsigned long long tableHits = 0;  // when known before the reading
};

namespace {

using teloFiles::TemporaryFile;

const char* const kTreeName = "teloHits";
const char* const kTreeTitle = "Telo pixel hits";
const char* const kReadOperation = "TeloHitTable::readFile";
const char* const kWriteOperation = "TeloHitTable::writeFile";

// The largest CSV hits table read: it is read whole, and a binary ROOT file
// holds a large run better.
const std::size_t kMaxCsvBytes = std::size_t(1) << 30;

// The columns of the table, in the order they are written; all but the
// charge hold whole numbers.
enum Column { kBx, kSensor, kColumn, kRow, kThreshold, kParticle, kCharge, kColumnCount };
const char* const kColumnNames[kColumnCount] = {"bx",        "sensor",   "column", "row",
                                                "threshold", "particle", "charge"};

// The values of one record: whole numbers by column, the charge apart.
struct RecordValues {
  long long integers[kColumnCount] = {0, 0, 0, 0, 0, -1, 0};
  double charge = 0.0;
};

bool isCsvName(const std::string& fileName) {
  const std::string ending = ".csv";
  if (fileName.size() < ending.size()) return false;
  std::string tail = fileName.substr(fileName.size() - ending.size());
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return tail == ending;
}

// Silences ROOT's messages while it lives: what goes wrong reaches the
// caller as the exception's one message.
class QuietRoot {
 public:
  QuietRoot() : myPrevious(gErrorIgnoreLevel) { gErrorIgnoreLevel = kFatal; }
  ~QuietRoot() { gErrorIgnoreLevel = myPrevious; }
  QuietRoot(const QuietRoot&) = delete;
  QuietRoot& operator=(const QuietRoot&) = delete;

 private:
  int myPrevious;
};

// ---------------------------------------------------------------------------
// Checking the records

// The sensors a table may name, with their matrices.
using KnownSensors = std::vector<TeloHitTableSensor>;

// Sensors of the built-in matrix with these ids.
KnownSensors builtInSensors(const std::vector<unsigned int>& ids) {
  KnownSensors sensors;
  for (unsigned int id : ids) sensors.push_back({id, TeloSensor::kColumns, TeloSensor::kRows});
  return sensors;
}

KnownSensors sorted(KnownSensors sensors) {
  std::sort(sensors.begin(), sensors.end(),
            [](const TeloHitTableSensor& a, const TeloHitTableSensor& b) { return a.id < b.id; });
  return sensors;
}

// The sensor of id among sensors sorted by id, or null.
const TeloHitTableSensor* find(const KnownSensors& sensors, unsigned int id) {
  const auto at = std::lower_bound(
      sensors.begin(), sensors.end(), id,
      [](const TeloHitTableSensor& s, unsigned int wanted) { return s.id < wanted; });
  return at != sensors.end() && at->id == id ? &*at : nullptr;
}

// Checks the values of one record after another, refusing a record with a
// value out of its range and naming the file and the record's place in it:
// the line of a CSV file (from 1, as an editor counts), the entry of a tree
// (from 0, as ROOT counts). The records that pass go into a batch.
class RecordChecker {
 public:
  RecordChecker(const std::string& fileName, const char* placeName, const KnownSensors& sensors,
                bool hasThreshold)
      : myFileName(fileName),
        myPlaceName(placeName),
        mySensors(sorted(sensors)),
        myHasThreshold(hasThreshold) {}

  // The record at this line or entry into batch; columns not in the file
  // are 0 (particle -1).
  void add(unsigned long long row, const RecordValues& record, std::vector<TeloHitRecord>& batch) {
    const long long(&values)[kColumnCount] = record.integers;
    TeloHitRecord hit;
    hit.bx = static_cast<unsigned int>(checked(row, values[kBx], kBx, 0, UINT_MAX));
    hit.sensorId = static_cast<unsigned int>(checked(row, values[kSensor], kSensor, 0, UINT_MAX));
    const TeloHitTableSensor* sensor = find(mySensors, hit.sensorId);
    if (!sensor)
      refuse(row, "unknown sensor id " + toString(hit.sensorId) + " (the geometry describes " +
                      sensorList() + ")");
    hit.column = static_cast<int>(checked(row, values[kColumn], kColumn, 0, sensor->columns - 1));
    hit.row = static_cast<int>(checked(row, values[kRow], kRow, 0, sensor->rows - 1));
    hit.threshold =
        static_cast<unsigned int>(checked(row, values[kThreshold], kThreshold, 0, UINT_MAX));
    hit.particle = static_cast<int>(checked(row, values[kParticle], kParticle, -1, INT_MAX));
    if (!std::isfinite(record.charge))
      refuse(row, "charge " + toString(record.charge) + " is not a finite number");
    if (record.charge < 0.0) refuse(row, "charge " + toString(record.charge) + " is negative");
    hit.charge = record.charge;
    checkThreshold(row, hit);
    myLast = hit;
    myHasLast = true;
    batch.push_back(hit);
  }

  [[noreturn]] void refuse(unsigned long long row, const std::string& problem) const {
    throw TeloException(std::string(kReadOperation) + ": hits file '" + myFileName + "', " +
                        myPlaceName + " " + toString(row) + ": " + problem + "; nothing read.");
  }

 private:
  long long checked(unsigned long long row, long long value, Column c, long long low,
                    long long high) const {
    if (value < low || value > high) {
      const bool pixel = c == kColumn || c == kRow;
      const bool builtIn = high == TeloSensor::kColumns - 1;
      refuse(row, std::string(kColumnNames[c]) + " " + toString(value) +
                      (pixel && builtIn ? " is outside the pixel matrix 0-167"
                       : pixel          ? std::string(" is outside its sensor's pixel matrix (") +
                                     kColumnNames[c] + "s 0-" + toString(high) + ")"
                               : " is outside " + toString(low) + "-" + toString(high)));
    }
    return value;
  }

  // Every hit of a bunch crossing carries the threshold of that crossing.
  void checkThreshold(unsigned long long row, const TeloHitRecord& hit) const {
    if (!myHasThreshold || !myHasLast || myLast.bx != hit.bx) return;
    if (myLast.threshold != hit.threshold)
      refuse(row, "threshold " + toString(hit.threshold) + " differs from threshold " +
                      toString(myLast.threshold) + " of the hits before it in bunch crossing " +
                      toString(hit.bx));
  }

  std::string sensorList() const {
    std::string list;
    for (const TeloHitTableSensor& s : mySensors)
      list += (list.empty() ? "" : ", ") + toString(s.id);
    return list.empty() ? "no sensors" : "sensors " + list;
  }

  std::string myFileName;
  const char* myPlaceName;
  KnownSensors mySensors;  // by id
  bool myHasThreshold;
  bool myHasLast = false;
  TeloHitRecord myLast{};
};

// Records handed over at once by a source.
constexpr std::size_t kBatchRecords = 4096;

// ---------------------------------------------------------------------------
// CSV

// Splits a line at commas, trimming spaces and tabs around each field.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) {
    const auto first = field.find_first_not_of(" \t\r");
    const auto last = field.find_last_not_of(" \t\r");
    fields.push_back(first == std::string::npos ? "" : field.substr(first, last - first + 1));
  }
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

// A whole number in decimal, or false.
bool parseInteger(const std::string& text, long long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

// A number of any form strtod reads (the charge), or false.
bool parseNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end && *end == '\0';
}

// A CSV table: read whole as text and checked, its records parsed a batch
// at a time.
class CsvSource : public TeloHitTableReader::Source {
 public:
  CsvSource(const std::string& fileName, const KnownSensors& sensors) {
    const std::string problem = teloReadTextFile(fileName, kMaxCsvBytes, myContent);
    if (!problem.empty())
      throw TeloException(std::string(kReadOperation) + ": hits file '" + fileName + "' " +
                          problem + "; nothing read.");
    // A byte-order mark, as spreadsheets write before UTF-8 text, is no part
    // of the first column's name.
    myStart = myContent.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const auto header = [&](const std::string& problem) {
      return TeloException(std::string(kReadOperation) + ": hits file '" + fileName +
                           "', header line: " + problem + "; nothing read.");
    };
    if (myContent.find_first_not_of(" \t\r\n", myStart) == std::string::npos)
      throw header("the file is empty");
    myNames = fieldsOf(nextLine());
    for (int c = 0; c < kColumnCount; ++c) {
      const auto at = std::find(myNames.begin(), myNames.end(), kColumnNames[c]);
      myPosition[c] = at == myNames.end() ? -1 : static_cast<int>(at - myNames.begin());
      if (at != myNames.end() && std::find(at + 1, myNames.end(), kColumnNames[c]) != myNames.end())
        throw header(std::string("the column \"") + kColumnNames[c] + "\" appears twice");
    }
    for (int c = kBx; c <= kRow; ++c)
      if (myPosition[c] < 0)
        throw header(std::string("the column \"") + kColumnNames[c] + "\" is missing");
    hasThreshold = myPosition[kThreshold] >= 0;
    hasParticle = myPosition[kParticle] >= 0;
    hasCharge = myPosition[kCharge] >= 0;
    myChecker = std::make_unique<RecordChecker>(fileName, "line", sensors, hasThreshold);
  }

  bool next(std::vector<TeloHitRecord>& batch) override {
    const std::size_t before = batch.size();
    while (myStart < myContent.size() && batch.size() - before < kBatchRecords) {
      const std::string line = nextLine();
      ++myLineNumber;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank line
      const std::vector<std::string> fields = fieldsOf(line);
      if (fields.size() != myNames.size())
        myChecker->refuse(
            myLineNumber,
            toString(fields.size()) + " fields where the header names " + toString(myNames.size()));
      RecordValues values;
      for (int c = 0; c < kColumnCount; ++c) {
        if (myPosition[c] < 0) continue;
        const std::string& text = fields[myPosition[c]];
        if (c == kCharge) {
          if (!parseNumber(text, values.charge))
            myChecker->refuse(myLineNumber, "charge '" + text + "' is not a number");
        } else if (!parseInteger(text, values.integers[c])) {
          myChecker->refuse(myLineNumber,
                            std::string(kColumnNames[c]) + " '" + text + "' is not an integer");
        }
      }
      myChecker->add(myLineNumber, values, batch);
    }
    if (myStart >= myContent.size()) std::string().swap(myContent);
    return batch.size() > before || myStart < myContent.size();
  }

 private:
  // The line from myStart, without its line break (the last may have none).
  std::string nextLine() {
    const std::size_t end = std::min(myContent.find('\n', myStart), myContent.size());
    std::string line = myContent.substr(myStart, end - myStart);
    myStart = end + 1;
    return line;
  }

  std::string myContent;
  std::size_t myStart = 0;
  std::vector<std::string> myNames;
  int myPosition[kColumnCount];
  std::unique_ptr<RecordChecker> myChecker;
  unsigned long long myLineNumber = 1;  // the header's
};

// ---------------------------------------------------------------------------
// ROOT

bool isIntegerLeaf(const std::string& type) {
  static const char* const kIntegers[] = {"Char_t", "UChar_t", "Short_t", "UShort_t", "Int_t",
                                          "UInt_t", "Long_t",  "ULong_t", "Long64_t", "ULong64_t"};
  for (const char* t : kIntegers)
    if (type == t) return true;
  return false;
}

bool isFloatingLeaf(const std::string& type) {
  return type == "Float_t" || type == "Double_t" || type == "Float16_t" || type == "Double32_t";
}

// The one leaf of a column's branch (an integer one; the charge's may also
// be a floating one), or null when the tree has no such branch; throws for a
// branch of any other kind.
template <typename Refuse>
TLeaf* columnLeaf(TTree& tree, Column c, const Refuse& refuseFile) {
  TBranch* branch = tree.GetBranch(kColumnNames[c]);
  if (!branch) return nullptr;
  const auto wrong = [&](const std::string& problem) {
    throw refuseFile(std::string("has a branch \"") + kColumnNames[c] + "\" that " + problem +
                     (c == kCharge ? ", not one number per hit" : ", not one integer per hit"));
  };
  if (branch->GetListOfLeaves()->GetEntries() != 1) wrong("has several leaves");
  TLeaf* leaf = dynamic_cast<TLeaf*>(branch->GetListOfLeaves()->At(0));
  if (!leaf) wrong("has no leaf");
  if (!isIntegerLeaf(leaf->GetTypeName()) && !(c == kCharge && isFloatingLeaf(leaf->GetTypeName())))
    wrong(std::string("holds ") + leaf->GetTypeName() + " values");
  if (leaf->GetLeafCount() || leaf->GetLenStatic() != 1) wrong("holds arrays");
  return leaf;
}

long long integerOf(TLeaf& leaf) {
  const std::string type = leaf.GetTypeName();
  if (type == "Long64_t" || type == "Long_t") return leaf.GetValueLong64();
  if (type == "ULong64_t" || type == "ULong_t") {
    const ULong64_t* value = static_cast<const ULong64_t*>(leaf.GetValuePointer());
    return *value > static_cast<ULong64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(*value);
  }
  return static_cast<long long>(leaf.GetValue());
}

// The refusal of a hits file as a whole.
TeloException hitsFileRefusal(const std::string& fileName, const std::string& problem) {
  return TeloException(std::string(kReadOperation) + ": hits file '" + fileName + "' " + problem +
                       "; nothing read.");
}

// A hits file must be a regular file: a FIFO would hold the reading forever.
void requireRegularHitsFile(const std::string& fileName) {
  struct stat status;
  if (stat(fileName.c_str(), &status) != 0)
    throw hitsFileRefusal(fileName, "cannot be opened: " + std::string(std::strerror(errno)));
  if (!S_ISREG(status.st_mode)) throw hitsFileRefusal(fileName, teloRegularFileProblem(fileName));
}

// Reads a ROOT hits table, telling columns which columns it has and then
// records the checked records, a batch at a time.
void readRoot(const std::string& fileName, const KnownSensors& sensors,
              const std::function<void(bool, bool, bool, unsigned long long)>& columns,
              const std::function<void(std::vector<TeloHitRecord>&)>& records) {
  const auto refuseFile = [&](const std::string& problem) {
    return hitsFileRefusal(fileName, problem);
  };
  requireRegularHitsFile(fileName);
  QuietRoot quiet;
  const TeloRootPath rootName(fileName);  // "$" and the like kept as they are
  std::unique_ptr<TFile> file;
  try {
    file.reset(TFile::Open(rootName.path().c_str(), "READ"));
  } catch (...) {
    throw refuseFile("is not a readable ROOT file (damaged, truncated or of another kind)");
  }
  if (!file || file->IsZombie())
    throw refuseFile("is not a readable ROOT file (damaged, truncated or of another kind)");
  if (file->TestBit(TFile::kRecovered))
    throw refuseFile("is damaged (it was not closed properly or is truncated)");
  // Only an object that is a tree is read: Get of a class that is no TObject
  // (an RNTuple, say) gives a pointer that cannot be cast.
  TKey* key = file->GetKey(kTreeName);
  if (!key) throw refuseFile("holds no tree \"teloHits\"");
  TClass* keyClass = TClass::GetClass(key->GetClassName());
  if (!keyClass || !keyClass->InheritsFrom(TTree::Class()))
    throw refuseFile(std::string("holds \"teloHits\" as a ") + key->GetClassName() +
                     ", not as a tree (TTree)");
  TTree* tree = dynamic_cast<TTree*>(key->ReadObj());
  if (!tree) throw refuseFile("holds a \"teloHits\" tree that cannot be read");

  TLeaf* leaves[kColumnCount];
  for (int c = 0; c < kColumnCount; ++c) {
    leaves[c] = columnLeaf(*tree, static_cast<Column>(c), refuseFile);
    if (!leaves[c] && c <= kRow)
      throw refuseFile(std::string("has no branch \"") + kColumnNames[c] +
                       "\" in its tree \"teloHits\"");
  }
  RecordChecker checker(fileName, "entry", sensors, leaves[kThreshold] != nullptr);
  const Long64_t entries = tree->GetEntries();
  columns(leaves[kThreshold] != nullptr, leaves[kParticle] != nullptr, leaves[kCharge] != nullptr,
          static_cast<unsigned long long>(entries));
  std::vector<TeloHitRecord> batch;
  for (Long64_t i = 0; i < entries; ++i) {
    const unsigned long long row = static_cast<unsigned long long>(i);
    RecordValues values;
    for (int c = 0; c < kColumnCount; ++c) {
      if (!leaves[c]) continue;
      if (leaves[c]->GetBranch()->GetEntry(i) <= 0)
        checker.refuse(row, std::string("the branch \"") + kColumnNames[c] +
                                "\" cannot be read (the file is damaged or truncated)");
      if (c == kCharge)
        values.charge = leaves[c]->GetValue();
      else
        values.integers[c] = integerOf(*leaves[c]);
    }
    checker.add(row, values, batch);
    if (batch.size() == kBatchRecords) {
      records(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) records(batch);
}

// ---------------------------------------------------------------------------
// ROOT, at arm's length

// What the child that reads a ROOT hits table answers: a sequence of
// frames of fixed-width values and bytes. First the table's columns or a
// refusal (its message); after the columns, batches of records, and then
// the end or a refusal of a later record.
enum class AnswerKind : std::uint8_t { kRefusal = 1, kTable = 2, kRecords = 3, kEnd = 4 };
struct AnswerHead {
  AnswerKind kind;
  std::uint8_t hasThreshold, hasParticle, hasCharge;
  std::uint64_t count;  // of records (of the whole table with kTable), or of the refusal's bytes
};

void answerWith(int fd, const std::string& fileName, const KnownSensors& sensors) {
  AnswerHead head{AnswerKind::kRefusal, 0, 0, 0, 0};
  std::string refusal;
  bool open = true;  // the caller still reads
  try {
    readRoot(
        fileName, sensors,
        [&](bool threshold, bool particle, bool charge, unsigned long long entries) {
          const AnswerHead columns{AnswerKind::kTable, threshold, particle, charge, entries};
          open = teloChildReading::writeAll(fd, &columns, sizeof columns);
        },
        [&](std::vector<TeloHitRecord>& batch) {
          const AnswerHead records{AnswerKind::kRecords, 0, 0, 0, batch.size()};
          open = open && teloChildReading::writeAll(fd, &records, sizeof records) &&
                 teloChildReading::writeAll(fd, batch.data(), batch.size() * sizeof(TeloHitRecord));
          if (!open) throw TeloException("the caller stopped reading");
        });
    const AnswerHead end{AnswerKind::kEnd, 0, 0, 0, 0};
    if (open) teloChildReading::writeAll(fd, &end, sizeof end);
    return;
  } catch (const TeloException& e) {
    refusal = e.what();
  }
  if (!open) return;
  head.count = refusal.size();
  if (teloChildReading::writeAll(fd, &head, sizeof head))
    teloChildReading::writeAll(fd, refusal.data(), refusal.size());
}

// Sets up the caller's ROOT for reading hits tables, once: writes a small
// table in memory and reads it back, so that the classes of a tree are set
// up here (from ROOT's own dictionaries), and with them the list of the
// handlers of files, instead of in every child, where they would take some
// 0.3 s.
void setUpRootOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    QuietRoot quiet;
    TDirectory::TContext callersDirectory;
    TMemFile out("telo-hits-set-up.root", "RECREATE", "", 1);
    TTree* tree = new TTree(kTreeName, kTreeTitle, 99, &out);  // belongs to out
    UInt_t bx = 0;
    tree->Branch("bx", &bx, "bx/i");
    tree->Fill();
    out.Write();
    std::vector<char> bytes(static_cast<std::size_t>(out.GetSize()));
    out.CopyTo(bytes.data(), static_cast<Long64_t>(bytes.size()));
    out.Close();
    TMemFile in("telo-hits-set-up-read.root", bytes.data(), static_cast<Long64_t>(bytes.size()));
    if (TTree* back = dynamic_cast<TTree*>(in.Get(kTreeName))) back->GetEntry(0);
    in.Close();
    // TFile::Open asks the handlers of other kinds of file first.
    gROOT->GetPluginManager()->FindHandler("TFile", "hits.root");
  });
}

// A ROOT hits table read in a child process, after the check of the
// records that ROOT reads on opening it: ROOT keeps the class descriptions
// of every file it reads and writes them into the next file it writes, so
// a damaged one read here would pass on into the track file. Nothing of
// the file reaches this process's ROOT; the child's records are taken in
// as records of this process's own, a batch at a time, the child waiting
// on the full pipe in between.
class RootSource : public TeloHitTableReader::Source {
 public:
  RootSource(const std::string& fileName, const KnownSensors& sensors)
      : myFileName(fileName), myKnown(sorted(sensors)) {
    requireRegularHitsFile(fileName);
    if (!teloTrackFile::rootRecordsAreSound(fileName))
      throw hitsFileRefusal(fileName,
                            "is not a readable ROOT file (damaged, truncated or of another kind)");
    setUpRootOnce();
    myChild = std::make_unique<teloChildReading::Child>(
        [fileName, sensors](int fd) { answerWith(fd, fileName, sensors); },
        std::string(kReadOperation) + ": hits file '" + fileName + "'");
    AnswerHead head{};
    if (!teloChildReading::readAll(myChild->answerFd(), &head, sizeof head)) endBadly();
    if (head.kind == AnswerKind::kRefusal) refused(head);
    if (head.kind != AnswerKind::kTable) endBadly();
    hasThreshold = head.hasThreshold != 0;
    hasParticle = head.hasParticle != 0;
    hasCharge = head.hasCharge != 0;
    tableHits = head.count;
  }

  bool next(std::vector<TeloHitRecord>& batch) override {
    if (!myChild) return false;
    AnswerHead head{};
    const int fd = myChild->answerFd();
    if (!teloChildReading::readAll(fd, &head, sizeof head)) endBadly();
    if (head.kind == AnswerKind::kRefusal) refused(head);
    if (head.kind == AnswerKind::kEnd) {
      endWell();
      return false;
    }
    if (head.kind != AnswerKind::kRecords || head.count == 0 || head.count > kBatchRecords)
      endBadly();
    const std::size_t before = batch.size();
    batch.resize(before + static_cast<std::size_t>(head.count));
    if (!teloChildReading::readAll(fd, batch.data() + before, head.count * sizeof(TeloHitRecord)))
      endBadly();
    for (std::size_t i = before; i < batch.size(); ++i) {
      const TeloHitRecord& h = batch[i];
      const TeloHitTableSensor* sensor = find(myKnown, h.sensorId);
      if (!sensor || h.column < 0 || h.column >= sensor->columns || h.row < 0 ||
          h.row >= sensor->rows || !std::isfinite(h.charge) || h.charge < 0.0)
        endBadly();
    }
    return true;
  }

 private:
  // The child's refusal, once it has ended.
  [[noreturn]] void refused(const AnswerHead& head) {
    std::string refusal;
    bool whole = head.count > 0 && head.count <= 65536;
    if (whole) {
      refusal.resize(static_cast<std::size_t>(head.count));
      whole = teloChildReading::readAll(myChild->answerFd(), &refusal[0], refusal.size());
    }
    if (!whole) endBadly();
    endWell();
    throw TeloException(refusal);
  }

  // Waits for a child that answered in full; refuses the file when it did
  // not end well after all.
  void endWell() {
    const teloChildReading::ChildEnd end = myChild->finish();
    myChild.reset();
    if (end.bySignal) crashed(end);
    if (end.code != 0)
      throw hitsFileRefusal(myFileName,
                            "cannot be read safely: ROOT's reader ended without a whole answer");
  }

  [[noreturn]] void endBadly() {
    const teloChildReading::ChildEnd end = myChild->finish();
    myChild.reset();
    if (end.bySignal) crashed(end);
    throw hitsFileRefusal(myFileName,
                          "cannot be read safely: ROOT's reader ended without a whole answer");
  }

  [[noreturn]] void crashed(const teloChildReading::ChildEnd& end) const {
    throw hitsFileRefusal(myFileName, "cannot be read safely: ROOT's reader crashed on it (" +
                                          teloChildReading::signalName(end.code) +
                                          "), so it is damaged");
  }

  std::string myFileName;
  KnownSensors myKnown;  // by id
  std::unique_ptr<teloChildReading::Child> myChild;
};

// ---------------------------------------------------------------------------
// Writing

// The shortest text that reads back as the same double.
std::string shortestText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

// The open file of a hits table being written: a CSV text or a ROOT tree
// in a temporary file beside the target, one hit at a time.
class TeloHitTableWriter::File {
 public:
  File(const TeloHitTableWriterSettings& settings, const std::string& subject)
      : mySettings(settings), myTemporary(settings.path, subject) {
    if (isCsvName(settings.path)) {
      myCsv.open(myTemporary.path(), std::ios::binary | std::ios::trunc);
      myCsv << "bx,sensor,column,row";
      if (settings.hasThreshold) myCsv << ",threshold";
      if (settings.hasParticle) myCsv << ",particle";
      if (settings.hasCharge) myCsv << ",charge";
      myCsv << "\n";
      if (!myCsv) myTemporary.fail("could not be written");
      return;
    }
    QuietRoot quiet;
    TDirectory::TContext keepDirectory;
    // ROOT replaces a file it recreates, so a stand-in name cannot lead it
    // to the file: such a name is refused.
    if (TeloRootPath::isAlteredByRoot(myTemporary.path()))
      myTemporary.fail(TeloRootPath::kNameRootAlters);
    myRoot.reset(TFile::Open(myTemporary.path().c_str(), "RECREATE", "", 1));
    if (!myRoot || myRoot->IsZombie()) myTemporary.fail("cannot be created");
    myTree = new TTree(kTreeName, kTreeTitle);  // belongs to the file
    myTree->Branch("bx", &myHit.bx, "bx/i");
    myTree->Branch("sensor", &myHit.sensorId, "sensor/i");
    myTree->Branch("column", &myHit.column, "column/I");
    myTree->Branch("row", &myHit.row, "row/I");
    if (settings.hasThreshold) myTree->Branch("threshold", &myHit.threshold, "threshold/i");
    if (settings.hasParticle) myTree->Branch("particle", &myHit.particle, "particle/I");
    if (settings.hasCharge) myTree->Branch("charge", &myHit.charge, "charge/D");
  }

  void write(const TeloHitRecord& h) {
    if (!myRoot) {
      myCsv << h.bx << ',' << h.sensorId << ',' << h.column << ',' << h.row;
      if (mySettings.hasThreshold) myCsv << ',' << h.threshold;
      if (mySettings.hasParticle) myCsv << ',' << h.particle;
      if (mySettings.hasCharge) myCsv << ',' << shortestText(h.charge);
      myCsv << '\n';
      return;
    }
    QuietRoot quiet;
    myHit = h;
    if (myTree->Fill() < 0) myTemporary.fail("could not be written");
  }

  void commit() {
    if (!myRoot) {
      myCsv.close();
      if (!myCsv) myTemporary.fail("could not be written");
    } else {
      QuietRoot quiet;
      TDirectory::TContext keepDirectory;
      if (myRoot->Write() < 0 || myRoot->TestBit(TFile::kWriteError))
        myTemporary.fail("could not be written");
      myRoot->Close();
      myRoot.reset();
    }
    myTemporary.replaceTarget();
  }

 private:
  TeloHitTableWriterSettings mySettings;
  TemporaryFile myTemporary;
  std::ofstream myCsv;
  std::unique_ptr<TFile> myRoot;
  TTree* myTree = nullptr;  // of myRoot
  TeloHitRecord myHit{};
};

TeloHitTableWriter::TeloHitTableWriter(TeloHitTableWriterSettings settings)
    : myFile(std::make_unique<File>(settings, "TeloHitTableWriter: hits file")) {}

TeloHitTableWriter::~TeloHitTableWriter() = default;

void TeloHitTableWriter::write(const TeloHitRecord& hit) {
  if (!myFile) throw TeloException("TeloHitTableWriter: the hits file was committed or refused");
  if (hit.column < 0 || hit.row < 0 || !std::isfinite(hit.charge) || hit.charge < 0.0) {
    myFile.reset();
    throw TeloException("TeloHitTableWriter: hit " + toString(myWritten) + " of sensor id " +
                        toString(hit.sensorId) + " has pixel (" + toString(hit.column) + ", " +
                        toString(hit.row) + ") and charge " + toString(hit.charge) +
                        "; nothing was written");
  }
  try {
    myFile->write(hit);
  } catch (...) {
    myFile.reset();
    throw;
  }
  ++myWritten;
}

void TeloHitTableWriter::commit() {
  if (!myFile) throw TeloException("TeloHitTableWriter: the hits file was committed or refused");
  const std::unique_ptr<File> file = std::move(myFile);
  file->commit();
}

unsigned long long TeloHitTableWriter::written() const { return myWritten; }

TeloHitTable::TeloHitTable(bool hasThreshold, bool hasParticle)
    : TeloHitTable(hasThreshold, hasParticle, false) {}

TeloHitTable::TeloHitTable(bool hasThreshold, bool hasParticle, bool hasCharge)
    : myHasThreshold(hasThreshold), myHasParticle(hasParticle), myHasCharge(hasCharge) {}

TeloHitTable::~TeloHitTable() = default;

TeloHitTable TeloHitTable::readFile(const std::string& fileName,
                                    const std::vector<unsigned int>& sensorIds) {
  return readFile(fileName, builtInSensors(sensorIds));
}

TeloHitTable TeloHitTable::readFile(const std::string& fileName,
                                    const std::vector<TeloHitTableSensor>& sensors) {
  TeloHitTableReader reader(fileName, sensors, 0, static_cast<std::size_t>(-1));
  TeloHitTable table;
  reader.next(table);
  return table;
}

void TeloHitTable::writeFile(const std::string& fileName) const {
  TeloHitTableWriter::File file({fileName, myHasThreshold, myHasParticle, myHasCharge},
                                std::string(kWriteOperation) + ": hits file");
  for (const TeloHitRecord& hit : myHits) file.write(hit);
  file.commit();
}

void TeloHitTable::add(const TeloHitRecord& hit) {
  if (!teloPixelMatrix::isPixelInRange(TeloPixelHit(hit.column, hit.row)))
    throw TeloException("TeloHitTable::add: pixel (" + toString(hit.column) + ", " +
                        toString(hit.row) + ") of sensor id " + toString(hit.sensorId) +
                        teloPixelMatrix::outsideMatrixText());
  if (!std::isfinite(hit.charge) || hit.charge < 0.0)
    throw TeloException("TeloHitTable::add: charge " + toString(hit.charge) + " of sensor id " +
                        toString(hit.sensorId) + " is not a finite number of at least 0");
  myHits.push_back(hit);
}

void TeloHitTable::add(const TeloHitRecord& hit, const TeloSensorType& type) {
  const TeloPixelHit pixel(hit.column, hit.row);
  if (!teloPixelMatrix::isPixelInRange(pixel, type.layout()))
    throw TeloException("TeloHitTable::add: pixel " + toString(pixel) + " of sensor id " +
                        toString(hit.sensorId) + teloPixelMatrix::outsideMatrixText(type.layout()));
  if (!std::isfinite(hit.charge) || hit.charge < 0.0)
    throw TeloException("TeloHitTable::add: charge " + toString(hit.charge) + " of sensor id " +
                        toString(hit.sensorId) + " is not a finite number of at least 0");
  myHits.push_back(hit);
}

const std::vector<TeloHitRecord>& TeloHitTable::hits() const { return myHits; }

std::size_t TeloHitTable::size() const { return myHits.size(); }

bool TeloHitTable::hasThreshold() const { return myHasThreshold; }

bool TeloHitTable::hasParticle() const { return myHasParticle; }

bool TeloHitTable::hasCharge() const { return myHasCharge; }

// ---------------------------------------------------------------------------
// Reading piece by piece

TeloHitTableReader::TeloHitTableReader(const std::string& fileName,
                                       const std::vector<unsigned int>& sensorIds,
                                       unsigned int crossingWindow, std::size_t pieceHits)
    : TeloHitTableReader(fileName, builtInSensors(sensorIds), crossingWindow, pieceHits) {}

TeloHitTableReader::TeloHitTableReader(const std::string& fileName,
                                       const std::vector<TeloHitTableSensor>& sensors,
                                       unsigned int crossingWindow, std::size_t pieceHits)
    : myWindow(crossingWindow), myPieceHits(std::max<std::size_t>(pieceHits, 1)) {
  if (isCsvName(fileName))
    mySource = std::make_unique<CsvSource>(fileName, sensors);
  else
    mySource = std::make_unique<RootSource>(fileName, sensors);
}

TeloHitTableReader::~TeloHitTableReader() = default;

unsigned long long TeloHitTableReader::tableHits() const { return mySource->tableHits; }

bool TeloHitTableReader::hasThreshold() const { return mySource->hasThreshold; }

bool TeloHitTableReader::hasParticle() const { return mySource->hasParticle; }

bool TeloHitTableReader::hasCharge() const { return mySource->hasCharge; }

int TeloHitTableReader::mayEndBefore(std::size_t k) const {
  const auto bxOf = [this](std::size_t crossing) { return myPending[myStarts[crossing]].bx; };
  const std::size_t from = k > myWindow ? k - myWindow : 0;
  for (std::size_t c = from; c < k; ++c)
    for (std::size_t d = k; d <= c + myWindow; ++d) {
      if (d >= myStarts.size()) {  // no crossing after the last one read
        if (!myRead) return -1;
        break;
      }
      const unsigned int a = bxOf(c);
      const unsigned int b = bxOf(d);
      if ((a > b ? a - b : b - a) <= myWindow) return 0;
    }
  return 1;
}

void TeloHitTableReader::handOut(std::size_t end, TeloHitTable& piece) {
  piece = TeloHitTable(hasThreshold(), hasParticle(), hasCharge());
  if (end == myPending.size()) {
    piece.myHits.swap(myPending);
    myPending.clear();
    myStarts.clear();
  } else {
    piece.myHits.assign(myPending.begin(), myPending.begin() + static_cast<std::ptrdiff_t>(end));
    myPending.erase(myPending.begin(), myPending.begin() + static_cast<std::ptrdiff_t>(end));
    const auto first = std::lower_bound(myStarts.begin(), myStarts.end(), end);
    myStarts.erase(myStarts.begin(), first);
    for (std::size_t& start : myStarts) start -= end;
  }
  myNextEnd = 1;
}

bool TeloHitTableReader::next(TeloHitTable& piece) {
  std::vector<TeloHitRecord> batch;
  for (;;) {
    for (; myNextEnd < myStarts.size(); ++myNextEnd) {
      if (myStarts[myNextEnd] < myPieceHits) continue;
      const int verdict = mayEndBefore(myNextEnd);
      if (verdict < 0) break;
      if (verdict > 0) {
        handOut(myStarts[myNextEnd], piece);
        return true;
      }
    }
    if (myRead) {
      const bool any = !myPending.empty();
      handOut(myPending.size(), piece);
      return any;
    }
    batch.clear();
    if (!mySource->next(batch)) {
      myRead = true;
      continue;
    }
    for (const TeloHitRecord& h : batch) {
      if (myPending.empty() || h.bx != myPending.back().bx) myStarts.push_back(myPending.size());
      myPending.push_back(h);
    }
  }
}
