#ifndef TELO_CAMPAIGN_RUN_LIST_H
#define TELO_CAMPAIGN_RUN_LIST_H

#include <string>
#include <vector>

// The runs of a campaign: one track file each, with the values of the run
// settings (bias, angle, ...) that the summary groups by. A list file has
// one run per line: the track file, then one number per setting. An
// optional first line "file NAME1 NAME2 ..." names the settings; without it
// the lines hold only the file. Fields are separated by blanks or tabs,
// "#" starts a comment, blank lines are skipped, and relative file names
// are taken from the list's own directory. A field in double quotes may
// hold blanks and "#" ("my run.root"; \" is a quote and \\ a backslash
// inside). A list is a regular text file of at most 16 MiB without NUL
// bytes; a UTF-8 byte-order mark before it is skipped. Every failure throws
// TeloException naming the list, the line and the field.
class TeloRunList {
 public:
  struct Run {
    std::string file;
    std::vector<double> settings;  // in the order of settingNames()
  };

  // Reads the list file; throws when it cannot be read (it does not exist,
  // is no regular file, is too large or holds a NUL byte), names no run, has
  // a line with the wrong number of fields, a value that is not a finite
  // number, a setting named twice or a file listed twice (by any spelling:
  // a relative or absolute path, a symbolic or hard link to one file).
  static TeloRunList readFile(const std::string& listFile);
  // Parses text as if read from a list file named listName whose relative
  // file names are taken from baseDir ("" leaves them as they are).
  static TeloRunList parse(const std::string& text, const std::string& listName,
                           const std::string& baseDir);
  // The runs of track files named on the command line, without settings;
  // throws for an empty list or a file named twice (by any spelling).
  static TeloRunList ofFiles(const std::vector<std::string>& files);
  // True when the file starts like a ROOT file, so that a command argument
  // is a track file rather than a list.
  static bool looksLikeRootFile(const std::string& path);

  // The same list with only the runs at these indices, in this order.
  TeloRunList only(const std::vector<std::size_t>& indices) const;

  const std::vector<std::string>& settingNames() const;
  const std::vector<Run>& runs() const;

 private:
  TeloRunList(std::vector<std::string> settingNames, std::vector<Run> runs);
  // Throws when the same file (by device and inode when it exists, else by
  // its normal path) appears twice, naming both spellings, or there is no
  // run.
  void checkRuns(const std::string& listName) const;

  std::vector<std::string> mySettingNames;
  std::vector<Run> myRuns;
};

#endif
