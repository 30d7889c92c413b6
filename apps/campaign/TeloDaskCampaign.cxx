/*
 * Hands a campaign to a Dask cluster through a separate Python process and brings the histograms
 * back as graph results. The constructor checks the scheduler address and looks up the program's
 * files, so a badly formed address fails before any process starts. A run writes the engine's runs
 * and histogram definitions as a JSON plan into a private temporary folder, starts the launcher on
 * it, and reads progress and error lines from a pipe until that closes. Only after the child is
 * reaped with exit status 0 is the ROOT file it wrote opened. The folder holds both plan and
 * result, so it must outlive the reading.
 */
#include "campaign/TeloDaskCampaign.h"

#include <TFile.h>
#include <THnSparse.h>
#include <TKey.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/TeloInterruption.h"
#include "support/TeloProgramFiles.h"
#include "support/TeloRootQuiet.h"

extern char** environ;

namespace {

// A temporary folder of this process's own, removed with everything in it
// (also when the run is interrupted).
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "telo-dask-XXXXXX").string();
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    // mkdtemp replaces the X's in place, hence the writable, null-terminated copy of the pattern.
    if (!mkdtemp(text.data()))
      throw std::runtime_error(std::string("cannot create a temporary folder: ") +
                               std::strerror(errno));
    myPath = text.data();
    myInterrupted.emplace(myPath);
  }
  ~PrivateFolder() {
    // The overload taking an error_code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(myPath, ignored);
    // Dropped only after the removal, so the folder stays registered for as long as it may exist.
    myInterrupted.reset();
  }
  // A copy would remove the same folder a second time, while the other object still uses it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  std::string file(const char* name) const {
    return (std::filesystem::path(myPath) / name).string();
  }

 private:
  std::string myPath;
  std::optional<teloInterruption::Leftover> myInterrupted;
};

// Starts argv[0] (an absolute path: no search) with argv and this
// process's environment, without a shell, closing closeFd in the child,
// with SIGINT and SIGTERM open and at their default (this process sets
// them aside for its interruption thread); returns its pid.
pid_t spawn(const std::vector<std::string>& argv, int closeFd) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call; the cast only meets the
  // char* signature of posix_spawn.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, closeFd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t interruptions;
  sigemptyset(&interruptions);
  sigaddset(&interruptions, SIGINT);
  sigaddset(&interruptions, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &interruptions);
  // Without these two flags the mask and the default signals set above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn returns its error number rather than setting errno, so the message is built from
  // the returned value.
  const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

}  // namespace

TeloDaskCampaign::TeloDaskCampaign(const TeloCampaignEngine& engine, const std::string& address)
    : myEngine(engine), myAddress(address), myFiles() {
  static const std::regex form(
      R"(^(tcp://)?[A-Za-z0-9.\-]+(:[0-9]{1,5})$|^(tcp://)?\[[0-9A-Fa-f:.]+\]:[0-9]{1,5}$)");
  if (!std::regex_match(address, form))
    throw std::invalid_argument("option --dask: \"" + address +
                                "\" is not a scheduler address (tcp://HOST:PORT or HOST:PORT)");
  myFiles = TeloProgramFiles::ofThisProgram();
}

std::string TeloDaskCampaign::planJson() const {
  using json = nlohmann::json;
  json runs = json::array();
  const auto& tracks = myEngine.tracks();
  const std::vector<std::string> files = myEngine.files();
  for (std::size_t i = 0; i < files.size(); ++i)
    runs.push_back({{"file", files[i]}, {"tracks", tracks[i]}});
  const TeloCampaignGraph& graph = myEngine.graph();
  json histograms = json::array();
  for (const auto& h : graph.histograms()) {
    histograms.push_back({{"name", h.name},
                          {"title", h.title},
                          {"selection", h.selection},
                          {"columns", h.columns},
                          {"bins", h.bins},
                          {"low", h.low},
                          {"high", h.high},
                          {"sparse", h.sparse}});
    // back() is the entry pushed just above; the key appears only in the plans of telescope
    // campaigns.
    if (graph.isTelescope()) histograms.back()["sensor"] = h.sensor;
  }
  json plan = {{"version", 1},
               {"description", myEngine.description()},
               {"runs", runs},
               {"libraries", myFiles.libraries},
               {"headers", myFiles.headers},
               {"histograms", histograms}};
  // A campaign of telescope track files: each sensor under test's columns
  // carry its suffix.
  if (graph.isTelescope()) {
    // Suffixes stand in the order of underTestIds(), so position d in the array belongs to sensor
    // d of the graph.
    json suffixes = json::array();
    for (std::size_t d = 0; d < graph.underTestIds().size(); ++d)
      suffixes.push_back(graph.suffixOf(d));
    plan["layout"] = graph.treeName();
    plan["suffixes"] = suffixes;
  }
  return plan.dump(1);
}

TeloCampaignGraph::Results TeloDaskCampaign::run(
    const TeloCampaignEngine::ProgressCallback& progress) const {
  PrivateFolder folder;
  const std::string planFile = folder.file("plan.json");
  const std::string resultFile = folder.file("histograms.root");
  {
    // The inner scope closes the stream, so the plan is flushed to the file before the Python side
    // starts and reads it.
    std::ofstream plan(planFile);
    plan << planJson();
    if (!plan) throw std::runtime_error("cannot write the campaign's plan " + planFile);
  }
  int pipeFds[2];
  if (pipe(pipeFds) != 0)
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  const pid_t pid = [&]() {
    try {
      // The child inherits the write end of the pipe and learns its number from --progress-fd; the
      // read end is the one spawn() closes in it.
      return spawn({TELO_PYTHON, myFiles.launcher.string(), "--plan", planFile, "--address",
                    myAddress, "--out", resultFile, "--progress-fd", std::to_string(pipeFds[1]),
                    "--parent-pid", std::to_string(getpid())},
                   pipeFds[0]);
    } catch (...) {
      // No child exists when spawn() throws, so both ends are still this process's to close.
      close(pipeFds[0]);
      close(pipeFds[1]);
      throw;
    }
  }();
  // While this process held a write end open, the reading loop below would never see end of file,
  // even after the child had gone.
  close(pipeFds[1]);
  // Interrupted, the Python side gets SIGTERM and a few seconds to close its
  // connection to the cluster; it also ends (removing the plan) when this
  // process is killed.
  std::optional<teloInterruption::ChildGuard> pythonSide;
  pythonSide.emplace(pid, SIGTERM, 5.0);
  teloInterruption::testPoint("dask-started");
  std::string lastError;
  unsigned long long tracks = 0;
  for (unsigned long long t : myEngine.tracks()) tracks += t;
  {
    // The stream takes over the descriptor, so fclose below also closes the read end.
    FILE* channel = fdopen(pipeFds[0], "r");
    char line[4096];
    while (channel && std::fgets(line, sizeof line, channel)) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      std::istringstream words(text);
      std::string kind;
      words >> kind;
      if (kind == "progress") {
        // Starts with nothing done and the campaign's totals; the line fills in the rest, so
        // "progress 3 1200" reports 3 runs and 1200 tracks done.
        TeloCampaignEngine::Progress p{0, myEngine.tracks().size(), 0, tracks};
        words >> p.runsDone >> p.tracksDone;
        if (progress) progress(p);
      } else if (kind == "error") {
        // Six characters are the word and its space: "error no workers" leaves "no workers". A
        // later error line replaces an earlier one.
        lastError = text.substr(6);
      }
    }
    if (channel) std::fclose(channel);
  }
  int status = 0;
  // A signal handled during the wait makes waitpid fail with EINTR while the child is still
  // unreaped, so it is called again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pythonSide.reset();  // reaped: its pid may be another's from now on
  // The exit status means something only for a normal exit, so that is tested first. An error line
  // sent by the child takes precedence over the general texts below.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (lastError.empty())
      lastError = WIFSIGNALED(status)
                      ? "the Python side was killed by signal " + std::to_string(WTERMSIG(status))
                      : "the Python side failed";
    throw std::runtime_error("the campaign on the Dask cluster at " + myAddress +
                             " failed: " + lastError);
  }
  TeloCampaignGraph::Results results;
  TeloRootQuiet quiet;
  std::unique_ptr<TFile> in(TFile::Open(resultFile.c_str(), "READ"));
  if (!in || in->IsZombie()) throw std::runtime_error("the Dask campaign wrote no histograms");
  // Results follow the order of the graph's histograms, whatever order the file holds them in; one
  // missing histogram fails the whole run.
  for (const auto& h : myEngine.graph().histograms()) {
    TObject* object = in->Get(h.name.c_str());
    if (!object) throw std::runtime_error("the Dask campaign did not fill " + h.name);
    // A TH1 read from a file belongs to it and would be deleted when the file closes at the end of
    // this method, so it is detached first. A sparse histogram is no TH1 and skips this step.
    if (auto* hist = dynamic_cast<TH1*>(object)) hist->SetDirectory(nullptr);
    results.emplace_back(object);
  }
  return results;
}
