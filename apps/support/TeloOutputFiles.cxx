/*
 * Writes output files so that a reader of the target path never meets a half-written one: the
 * content goes to a partial file beside the target, which is renamed over it once complete. Text,
 * ROOT files and pictures each have their own function, and failures end in std::runtime_error
 * naming the requested path.
 */
#include "support/TeloOutputFiles.h"

#include <TCanvas.h>
#include <TFile.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "TeloReplacingFile.h"
#include "TeloRootPath.h"
#include "support/TeloInterruption.h"
#include "support/TeloRootQuiet.h"

namespace teloOutputFiles {

void writeWhole(const std::string& path, const std::function<void(std::ostream&)>& fill) {
  std::error_code error;
  TeloReplacingFile partial(path, TeloReplacingFile::Naming::kPartial, error);
  {
    std::ofstream out(partial.path(), std::ios::binary);
    if (out) fill(out);
    // Closing flushes the buffer, so a full disk shows in the stream state tested next; a failed
    // open skips fill and throws there too.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  teloInterruption::testPoint("output-written");
  if (partial.replaceTarget()) throw std::runtime_error("cannot write " + path);
}

void writeRootWhole(const std::string& path, const std::function<bool(TFile&)>& fill) {
  std::error_code error;
  TeloReplacingFile partial(path, TeloReplacingFile::Naming::kPartial, error);
  bool ok = false;
  {
    TeloRootQuiet quiet;
    if (TeloRootPath::isAlteredByRoot(partial.path()))
      throw std::runtime_error("cannot write " + path + ": " + TeloRootPath::kNameRootAlters);
    std::unique_ptr<TFile> file(TFile::Open(partial.path().c_str(), "RECREATE"));
    if (file && !file->IsZombie()) {
      ok = fill(*file);
      file->Close();
    }
  }
  if (ok) teloInterruption::testPoint("output-written");
  // When the open failed or fill returned false, replaceTarget is not called and the old target
  // stays.
  if (!ok || partial.replaceTarget()) throw std::runtime_error("cannot write " + path);
}

void savePicture(TCanvas& canvas, const std::string& path) {
  if (TeloRootPath::isAlteredByRoot(path))
    throw std::runtime_error("cannot write the picture " + path + ": " +
                             TeloRootPath::kNameRootAlters);
  // ROOT takes the picture's type from the name's ending, which the partial
  // file keeps: "residuals.png.partial.png".
  const std::string partial = path + ".partial" + std::filesystem::path(path).extension().string();
  const teloInterruption::Leftover partialOnInterruption(partial);
  // A partial file left by an earlier run would otherwise pass the size check below even if SaveAs
  // wrote nothing.
  std::remove(partial.c_str());
  {
    TeloRootQuiet quiet;
    canvas.SaveAs(partial.c_str());
  }
  std::error_code error;
  // SaveAs returns no status, so a non-empty regular file counts as success.
  const bool written = std::filesystem::is_regular_file(partial, error) &&
                       std::filesystem::file_size(partial, error) > 0;
  if (written) teloInterruption::testPoint("picture-written");
  if (!written || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    throw std::runtime_error("cannot write the picture " + path);
  }
}

}  // namespace teloOutputFiles
