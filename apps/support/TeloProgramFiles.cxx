/*
 * Finds the files that telo campaign --dask needs, starting from the program's own path.
 * ofThisProgram() resolves the running program and hands its path to of(), which picks the build
 * tree's files or the installed ones by the folder the program lies in. The libraries, the Python
 * scripts, the kernel's header and the header folder go through existing(), so that a missing one
 * ends in an exception instead of an incomplete result.
 */
#include "support/TeloProgramFiles.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// The launcher of the Python side, in the folder that holds the package.
constexpr const char* kLauncher = "run-telo-campaign.py";

// A folder of the install prefix as the build recorded it: relative to the
// program's folder, or absolute.
fs::path installed(const fs::path& programDir, const char* recorded) {
  // For a program in /opt/telo/bin a recorded ../lib becomes /opt/telo/lib; an absolute path is
  // only normalized.
  const fs::path path(recorded);
  return (path.is_absolute() ? path : programDir / path).lexically_normal();
}

bool sameFolder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  // A folder that does not exist gives false, so where the recorded build folder is gone the
  // installed files are used.
  return fs::equivalent(a, b, error);
}

// Returns its own argument, so the result for a temporary path must be copied within the same
// expression.
const fs::path& existing(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error))
    throw std::runtime_error("option --dask: the program's file " + path.string() +
                             " is missing (is this copy of telo installed whole?)");
  return path;
}

// The kernel's header first, then the library's public headers of folder.
std::vector<std::string> headersOf(const fs::path& kernelHeader, const fs::path& folder) {
  std::vector<std::string> headers{existing(kernelHeader).string()};
  // The kernel's header is skipped in the walk by its name, because an installed copy lies in this
  // same folder and would be listed twice.
  std::vector<std::string> others;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(existing(folder), error))
    if (entry.path().extension() == ".h" && entry.path().filename() != kernelHeader.filename())
      others.push_back(entry.path().string());
  // A directory walk has no fixed order; sorting gives the same list for the same files.
  std::sort(others.begin(), others.end());
  headers.insert(headers.end(), others.begin(), others.end());
  return headers;
}

}  // namespace

TeloProgramFiles TeloProgramFiles::ofThisProgram() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error)
    throw std::runtime_error("option --dask: cannot tell where this program lies: " +
                             error.message());
  return of(program);
}

TeloProgramFiles TeloProgramFiles::of(const fs::path& program) {
  const fs::path programDir = program.parent_path();
  TeloProgramFiles files;
  fs::path kernelHeader, headerDir;
  if (sameFolder(programDir, TELO_BUILD_PROGRAM_DIR)) {
    files.pythonDir = TELO_BUILD_PYTHON_DIR;
    files.libraries = {TELO_BUILD_LIBRARY_FILE, TELO_BUILD_CAMPAIGN_LIBRARY_FILE};
    kernelHeader = TELO_BUILD_KERNEL_HEADER;
    headerDir = TELO_BUILD_HEADER_DIR;
  } else {
    const fs::path libDir = installed(programDir, TELO_INSTALLED_LIBDIR);
    headerDir = installed(programDir, TELO_INSTALLED_INCLUDEDIR);
    files.pythonDir = installed(programDir, TELO_INSTALLED_PYTHONDIR);
    files.libraries = {(libDir / TELO_LIBRARY_NAME).string(),
                       (libDir / TELO_CAMPAIGN_LIBRARY_NAME).string()};
    kernelHeader = headerDir / TELO_KERNEL_HEADER_NAME;
  }
  for (const std::string& library : files.libraries) existing(library);
  files.launcher = existing(files.pythonDir / kLauncher);
  existing(files.pythonDir / "telo" / "campaign.py");
  files.headers = headersOf(kernelHeader, headerDir);
  return files;
}
