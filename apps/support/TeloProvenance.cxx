/*
 * Gathers what a result needs to tell where it came from and builds it into one JSON block.
 * recordCommandLine() has to run before blockOf(), which reads the arguments through commandLine()
 * and would otherwise record an empty line. inputOf() and descriptionOf() read the files and
 * return the values that blockOf() takes. The argument list is the only state kept between calls.
 */
#include "support/TeloProvenance.h"

#include <TMD5.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#ifndef TELO_VERSION
#error "TELO_VERSION must be defined by the build"
#endif

namespace teloProvenance {

namespace {

std::vector<std::string>& recordedArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

// An argument as a POSIX shell reads it back: as it is when it holds only
// characters no shell treats specially, else in single quotes.
std::string quoted(const std::string& argument) {
  const std::string plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./,:=+@%";
  if (!argument.empty() && argument.find_first_not_of(plain) == std::string::npos) return argument;
  // An empty argument is quoted too, since it would otherwise vanish from the line. A single quote
  // inside closes the quoting, is escaped and opens it again: it's becomes 'it'\''s'.
  std::string text = "'";
  for (char c : argument) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

std::ifstream openForReading(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read \"" + path + "\" to record its checksum");
  return in;
}

}  // namespace

std::string version() { return TELO_VERSION; }

void recordCommandLine(int argc, const char* const* argv) {
  std::vector<std::string>& arguments = recordedArguments();
  // Replaces an earlier record and puts telo in place of argv[0], so that the path the program was
  // started by is not recorded.
  arguments.assign(1, "telo");
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
}

std::string commandLine() {
  std::string line;
  for (const std::string& argument : recordedArguments())
    line += (line.empty() ? "" : " ") + quoted(argument);
  return line;
}

FileChecksum checksumOf(const std::string& path) {
  std::ifstream in = openForReading(path);
  TMD5 md5;
  FileChecksum result;
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    // The last read usually falls short and sets the fail bit, yet its bytes count: a file of
    // 100000 bytes comes as 65536 and then 34464. So gcount(), not the stream's state, decides
    // what is added.
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    md5.Update(reinterpret_cast<const UChar_t*>(buffer), static_cast<UInt_t>(got));
    result.bytes += static_cast<unsigned long long>(got);
  }
  // Reaching the end sets only the eof and fail bits; bad() marks a real read error, which would
  // otherwise pass for a shorter file.
  if (in.bad()) throw std::runtime_error("cannot read \"" + path + "\" to record its checksum");
  md5.Final();
  result.md5 = md5.AsString();
  return result;
}

Input inputOf(const std::string& path, const std::string& shownAs) {
  return {shownAs, checksumOf(path)};
}

Description descriptionOf(const std::string& path, const std::string& shownAs) {
  std::ifstream in = openForReading(path);
  // The text is kept whole, so that blockOf() computes the checksum from the very bytes it
  // records, even if the file changes in between.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read \"" + path + "\" to record its checksum");
  return {shownAs, std::move(text), kGivenDescription};
}

nlohmann::ordered_json blockOf(const Description* description, const std::vector<Input>& inputs) {
  nlohmann::ordered_json described;  // null without a description
  if (description) {
    TMD5 md5;
    md5.Update(reinterpret_cast<const UChar_t*>(description->text.data()),
               static_cast<UInt_t>(description->text.size()));
    md5.Final();
    described = {{"file", description->file},
                 {"source", description->source},
                 {"md5", md5.AsString()},
                 {"bytes", static_cast<unsigned long long>(description->text.size())},
                 {"text", description->text}};
  }
  // Made an array explicitly, so that an empty list of inputs gives [] and not null.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const Input& input : inputs)
    files.push_back(
        {{"file", input.file}, {"md5", input.checksum.md5}, {"bytes", input.checksum.bytes}});
  return {{"program", "telo"},
          {"version", version()},
          {"commandLine", commandLine()},
          {"description", described},
          {"inputs", files}};
}

}  // namespace teloProvenance
