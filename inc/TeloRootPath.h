#ifndef TELO_ROOT_PATH_H
#define TELO_ROOT_PATH_H

#include <string>

// A name under which ROOT opens a file as it is named. ROOT expands "$VAR",
// "$(VAR)" and a leading "~" in the names it is given and takes "#" and "?"
// as the start of a URL's anchor and options; for a name holding any of
// them, a symbolic link to the file in a private temporary folder stands
// in while this object lives (the file itself need not exist yet). Other
// names are given to ROOT as they are. Only for reading: ROOT replaces a
// file it recreates, link and all.
class TeloRootPath {
 public:
  // Throws TeloException, naming the file, when no stand-in can be made.
  explicit TeloRootPath(const std::string& fileName);
  ~TeloRootPath();
  TeloRootPath(const TeloRootPath&) = delete;
  TeloRootPath& operator=(const TeloRootPath&) = delete;

  // Why a file whose name ROOT alters is not written, in plain words.
  static constexpr const char* kNameRootAlters =
      "cannot be written under a name holding $, # or ? or starting with ~, which ROOT "
      "reads as a variable, a home folder or part of a URL";

  // True when ROOT would read fileName as another name.
  static bool isAlteredByRoot(const std::string& fileName);
  // The name to give ROOT.
  const std::string& path() const;

 private:
  std::string myPath;
  std::string myFolder;  // of the stand-in; empty when there is none
};

#endif
