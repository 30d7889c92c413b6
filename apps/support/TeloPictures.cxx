#include "support/TeloPictures.h"

#include <TCanvas.h>

#include <filesystem>

#include "support/TeloOutputFiles.h"

namespace teloPictures {

std::string save(const std::string& dir, const std::string& fileName,
                 const std::function<void(TCanvas&)>& draw, int width, int height) {
  const std::string path = (std::filesystem::path(dir) / fileName).string();
  TCanvas canvas(("c_" + fileName).c_str(), fileName.c_str(), width, height);
  draw(canvas);
  teloOutputFiles::savePicture(canvas, path);
  return path;
}

}  // namespace teloPictures
