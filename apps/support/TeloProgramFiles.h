#ifndef TELO_APPS_PROGRAM_FILES_H
#define TELO_APPS_PROGRAM_FILES_H

#include <filesystem>
#include <string>
#include <vector>

// The files that telo campaign --dask hands to the project's Python and,
// through it, to a cluster's workers: the Python package, the libraries and
// the headers. They are found from where the running program lies, never
// from the environment: beside the build tree's program, the build tree's
// own files; beside an installed program, the files of its install prefix
// (PREFIX/lib, PREFIX/include/Telo, PREFIX/share/telo/python), so that an
// installed copy works on its own and can be moved as a whole.
struct TeloProgramFiles {
  std::filesystem::path pythonDir;     // holds the telo package and its launcher
  std::filesystem::path launcher;      // the script that runs telo.campaign
  std::vector<std::string> libraries;  // libTelo (by its soname) and libTeloCampaign
  std::vector<std::string> headers;    // the campaign kernel's header and the library's

  // The files of the running program (/proc/self/exe); throws
  // std::runtime_error naming the first one that is missing.
  static TeloProgramFiles ofThisProgram();
  // The files of the program at program (an absolute path); throws like
  // ofThisProgram.
  static TeloProgramFiles of(const std::filesystem::path& program);
};

#endif
