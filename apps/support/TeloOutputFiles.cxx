#include "support/TeloOutputFiles.h"

#include <TCanvas.h>
#include <TFile.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/TeloRootQuiet.h"

namespace teloOutputFiles {

void writeWhole(const std::string& path, const std::function<void(std::ostream&)>& fill) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary);
    if (out) fill(out);
    out.close();
    if (!out) {
      std::remove(partial.c_str());
      throw std::runtime_error("cannot write " + path);
    }
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

void writeRootWhole(const std::string& path, const std::function<bool(TFile&)>& fill) {
  const std::string partial = path + ".partial";
  bool ok = false;
  {
    TeloRootQuiet quiet;
    std::unique_ptr<TFile> file(TFile::Open(partial.c_str(), "RECREATE"));
    if (file && !file->IsZombie()) {
      ok = fill(*file);
      file->Close();
    }
  }
  if (!ok || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

void savePicture(TCanvas& canvas, const std::string& path) {
  std::remove(path.c_str());
  {
    TeloRootQuiet quiet;
    canvas.SaveAs(path.c_str());
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) == 0)
    throw std::runtime_error("cannot write the picture " + path);
}

}  // namespace teloOutputFiles
