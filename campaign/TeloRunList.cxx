/*
 * Turns the text of a run list, or the paths given on a command line, into a list of track files
 * with their setting values. Text goes line by line through a field splitter, then each line
 * becomes either the header of setting names or a run whose values are parsed as numbers. Both
 * ways in end with the same duplicate check, which needs the complete list. A list cut down by
 * index skips that check.
 */
#include "TeloRunList.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <sys/stat.h>

#include "TeloException.h"
#include "TeloRootFileSniff.h"
#include "TeloTextFile.h"

namespace {

// The largest run list read: it is read whole.
const std::size_t kMaxListBytes = std::size_t(16) << 20;

[[noreturn]] void refuse(const std::string& listName, std::size_t line, const std::string& what) {
  throw TeloException(listName + " line " + std::to_string(line) + ": " + what);
}

// Counting '\r' as blank lets lists with CRLF line ends work, since getline leaves it at the end
// of the line.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The blank-separated fields of a line, without its comment. A field in
// double quotes may hold blanks and "#"; within it \" stands for a quote
// and \\ for a backslash.
std::vector<std::string> fieldsOf(const std::string& line, const std::string& listName,
                                  std::size_t number) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    if (isBlank(line[i])) {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    std::string field;
    // A quote opens a quoted field only as its first character; in a"b it is an ordinary
    // character.
    if (line[i] == '"') {
      const std::size_t opening = i;
      bool closed = false;
      for (++i; i < line.size() && !closed; ++i) {
        // A backslash before any other character is kept as it stands, so "a\b" stays a\b.
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
          field += line[++i];
        else if (line[i] == '"')
          closed = true;
        else
          field += line[i];
      }
      if (!closed)
        refuse(listName, number,
               "the quoted field " + line.substr(opening) + " has no closing double quote");
      // The loop's last ++i has already stepped past the closing quote, so i is at the character
      // after it.
      if (i < line.size() && !isBlank(line[i]) && line[i] != '#')
        refuse(listName, number,
               "the quoted field \"" + field + "\" is followed by \"" + line.substr(i, 1) +
                   "\" without a blank between");
      if (field.empty()) refuse(listName, number, "a quoted field is empty (\"\")");
    } else {
      while (i < line.size() && !isBlank(line[i]) && line[i] != '#') field += line[i++];
    }
    fields.push_back(field);
  }
  return fields;
}

// strtod reports overflow (1e400) only through errno and never clears it, hence the reset
// beforehand. The end pointer catches trailing text, as in 1.5mm, and isfinite turns away inf and
// nan, which strtod accepts.
bool toNumber(const std::string& text, double& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  value = std::strtod(begin, &end);
  return end != begin && *end == '\0' && errno != ERANGE && std::isfinite(value);
}

}  // namespace

TeloRunList::TeloRunList(std::vector<std::string> settingNames, std::vector<Run> runs)
    : mySettingNames(std::move(settingNames)), myRuns(std::move(runs)) {}

TeloRunList TeloRunList::readFile(const std::string& listFile) {
  std::string text;
  const std::string problem = teloReadTextFile(listFile, kMaxListBytes, text);
  if (!problem.empty())
    throw TeloException("cannot read the run list " + listFile + ": the file " + problem);
  // For lists/a.txt this is "lists"; for a bare a.txt it is empty, and parse then leaves relative
  // names alone.
  const std::string baseDir = std::filesystem::path(listFile).parent_path().string();
  return parse(text, listFile, baseDir);
}

TeloRunList TeloRunList::parse(const std::string& text, const std::string& listName,
                               const std::string& baseDir) {
  std::vector<std::string> names;
  std::vector<Run> runs;
  std::istringstream lines(text);
  std::size_t number = 0;
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    // Blank and comment lines count too, so that messages give the line's place in the file.
    ++number;
    // Left in place, the mark would become part of the first field and hide a "file" header.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    const std::vector<std::string> fields = fieldsOf(line, listName, number);
    if (fields.empty()) continue;
    // Only the first line with fields can be the header; later, "file" is read as a track file's
    // name.
    if (first && fields.front() == "file") {
      first = false;
      std::set<std::string> seen{"file"};
      for (std::size_t i = 1; i < fields.size(); ++i) {
        if (!seen.insert(fields[i]).second)
          refuse(listName, number, "the setting \"" + fields[i] + "\" is named twice");
        names.push_back(fields[i]);
      }
      continue;
    }
    first = false;
    // After the header "file bias angle" a run needs 3 fields; without a header it needs exactly
    // 1.
    if (fields.size() != names.size() + 1)
      refuse(listName, number,
             "expected " + std::to_string(names.size() + 1) + " fields (the track file" +
                 (names.empty() ? std::string() : " and a value of each setting") + "), found " +
                 std::to_string(fields.size()));
    Run run;
    const std::filesystem::path file(fields.front());
    // With baseDir "lists", ../data/a.root becomes data/a.root.
    run.file = file.is_relative() && !baseDir.empty()
                   ? (std::filesystem::path(baseDir) / file).lexically_normal().string()
                   : fields.front();
    for (std::size_t i = 1; i < fields.size(); ++i) {
      double value = 0.0;
      if (!toNumber(fields[i], value))
        refuse(listName, number,
               "the value \"" + fields[i] + "\" of " + names[i - 1] + " is not a finite number");
      run.settings.push_back(value);
    }
    runs.push_back(run);
  }
  TeloRunList list(names, runs);
  list.checkRuns(listName);
  return list;
}

TeloRunList TeloRunList::ofFiles(const std::vector<std::string>& files) {
  std::vector<Run> runs;
  for (const std::string& f : files) runs.push_back(Run{f, {}});
  TeloRunList list({}, runs);
  list.checkRuns("the command line");
  return list;
}

void TeloRunList::checkRuns(const std::string& listName) const {
  if (myRuns.empty()) throw TeloException(listName + " names no track file");
  // A file that exists is known by its device and inode, whatever path,
  // link or hard link names it; one that does not by its normal path.
  std::map<std::pair<dev_t, ino_t>, const Run*> byIdentity;
  std::map<std::string, const Run*> byName;
  for (const Run& run : myRuns) {
    const std::string name = std::filesystem::path(run.file).lexically_normal().string();
    struct stat status {};
    const Run* earlier = nullptr;
    // stat follows symbolic links, so a link and its target get one identity. A failure is no
    // error here: the run is then compared by name alone.
    if (::stat(run.file.c_str(), &status) == 0) {
      const auto placed = byIdentity.emplace(std::make_pair(status.st_dev, status.st_ino), &run);
      if (!placed.second) earlier = placed.first->second;
    }
    // Existing files are entered by name as well. emplace keeps the first entry, so earlier points
    // to the first mention.
    const auto named = byName.emplace(name, &run);
    if (!earlier && !named.second) earlier = named.first->second;
    if (!earlier) continue;
    // a.root and ./a.root share a normal path, so one spelling is enough for the message; a link
    // needs both.
    if (std::filesystem::path(earlier->file).lexically_normal().string() == name)
      throw TeloException(listName + " names the track file " + run.file + " twice");
    throw TeloException(listName + " names the track file " + earlier->file + " twice (again as " +
                        run.file + ")");
  }
}

bool TeloRunList::looksLikeRootFile(const std::string& path) {
  return teloSniffRootFile(path).startsAsRootFile;
}

// An index out of range throws std::out_of_range from at(); a repeated index repeats its run, and
// no indices give an empty list.
TeloRunList TeloRunList::only(const std::vector<std::size_t>& indices) const {
  std::vector<Run> runs;
  for (std::size_t i : indices) runs.push_back(myRuns.at(i));
  return TeloRunList(mySettingNames, runs);
}

const std::vector<std::string>& TeloRunList::settingNames() const { return mySettingNames; }

const std::vector<TeloRunList::Run>& TeloRunList::runs() const { return myRuns; }
