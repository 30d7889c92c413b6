/*
 * Turns a list of track files into one result line each and a single exit code. define binds the
 * fields to the command-line options by reference, so parsing fills them before run reads them.
 * run hands the files to checkTrackFiles, whose callback formats each report with lineOf and
 * writes it at once, and the returned reports then decide the exit code.
 */
#include "commands/TeloCheckCommand.h"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "TeloTrackFileCheck.h"
#include "cli/TeloOptionChecks.h"
#include "support/TeloPlainMessage.h"
#include "support/TeloProgressBar.h"

namespace {

// hardware_concurrency may return 0 when the number is unknown, and the lower bound still leaves
// one job.
unsigned int processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// The text on one line: line breaks and tabs become spaces, the ends are
// trimmed.
std::string oneLine(const std::string& text) {
  std::string line;
  // Each break becomes its own space, so "bad\r\nfile\n" ends as "bad", two spaces and "file" once
  // the last space is popped.
  for (char c : text) line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// A file with 500 tracks and sensors 1 and 3 gives "run.root: ok, 500 tracks, sensors 1, 3".
std::string lineOf(const TeloTrackFileReport& r) {
  std::string line = r.fileName + ": ";
  switch (r.verdict) {
    case TeloFileVerdict::kOk: {
      line += "ok, " + std::to_string(r.tracks) + " tracks, sensors";
      for (std::size_t k = 0; k < r.sensorIds.size(); ++k)
        line += (k == 0 ? " " : ", ") + std::to_string(r.sensorIds[k]);
      return line;
    }
    // The reason may span several lines, and oneLine keeps the output at one line per file.
    case TeloFileVerdict::kRefused:
      return line + "refused: " + oneLine(teloPlainMessage(r.reason));
    case TeloFileVerdict::kCrashed:
      return line + "crashed inside ROOT's reader (" + r.reason + ")";
    case TeloFileVerdict::kTimedOut:
      return line + "timed out after " + r.reason;
  }
  // Reached only when the verdict is none of the four values above.
  return line;
}

}  // namespace

TeloCheckCommand::TeloCheckCommand() : myJobs(processors()), myTimeoutSeconds(60.0) {}

std::string TeloCheckCommand::name() const { return "check"; }

std::string TeloCheckCommand::summary() const {
  return "read track files completely, each in a process of its own, and report each";
}

void TeloCheckCommand::define(CLI::App& c) {
  c.description(
      "Reads each track file completely through the library's import, each in a\n"
      "child process of its own, so that a fault inside ROOT's reader cannot stop\n"
      "the check, and prints one line per file: ok with its track count and\n"
      "sensors, refused with the import's reason, crashed inside ROOT's reader\n"
      "(with the signal), or timed out.");
  c.add_option("FILE", myFiles, "track files to check")->required()->type_name("FILE...");
  c.add_option("--jobs", myJobs, "files checked at once, 1-1024")
      ->default_val(processors())
      ->check(teloOptionChecks::wholeNumber(1, 1024u))
      ->type_name("N");
  c.add_option("--timeout", myTimeoutSeconds, "time allowed per file (s), above 0")
      ->default_val(60.0)
      ->check(teloOptionChecks::finite())
      ->check(teloOptionChecks::numberAbove(0.0))
      ->type_name("SECONDS");
  c.footer(
      "Exits with 0 when every file is ok, 1 when some are not, and 2 for a usage\n"
      "error. The default number of jobs is the number of processors.");
}

int TeloCheckCommand::run(std::ostream& out) {
  // Files and their tracks checked, on standard error when it is a terminal
  // and the lines go elsewhere (on one terminal, the lines show the progress).
  std::unique_ptr<TeloProgressBar> progress;
  if (isatty(STDOUT_FILENO) != 1)
    progress = std::make_unique<TeloProgressBar>("checking", myFiles.size());
  std::size_t checked = 0;
  unsigned long long tracks = 0;
  const std::vector<TeloTrackFileReport> reports =
      checkTrackFiles(myFiles, myJobs, myTimeoutSeconds, [&](const TeloTrackFileReport& report) {
        out << lineOf(report) << std::endl;  // shown as soon as known, for long lists
        tracks += report.tracks;
        // The file count serves the bar alone and stays 0 without one, while tracks is summed
        // either way.
        if (progress) progress->update(++checked, tracks);
      });
  if (progress) progress->finish();
  // One file that is not ok is enough for 1, and the checking is over by now, so returning early
  // skips no file.
  for (const TeloTrackFileReport& report : reports)
    if (report.verdict != TeloFileVerdict::kOk) return 1;
  return 0;
}
