#include "support/TeloPictures.h"

#include <TCanvas.h>
#include <TFile.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "support/TeloOutputFiles.h"

namespace {

// Writes the drawn canvas, with every primitive of its pads, into
// TELO_TEST_CANVAS_DIR/<fileName>.root when the tests name that folder, so
// that they can check the layout of what was drawn.
void keepCanvasForTests(TCanvas& canvas, const std::string& fileName) {
  const char* const dir = std::getenv("TELO_TEST_CANVAS_DIR");
  if (!dir || !*dir) return;
  const std::string path = (std::filesystem::path(dir) / (fileName + ".root")).string();
  std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "RECREATE"));
  if (!file || file->IsZombie() || file->WriteTObject(&canvas, "canvas") <= 0)
    throw std::runtime_error("cannot write the canvas of " + fileName + " into " + path);
  file->Close();
}

}  // namespace

namespace teloPictures {

std::string save(const std::string& dir, const std::string& fileName,
                 const std::function<void(TCanvas&)>& draw, int width, int height) {
  const std::string path = (std::filesystem::path(dir) / fileName).string();
  TCanvas canvas(("c_" + fileName).c_str(), fileName.c_str(), width, height);
  draw(canvas);
  teloOutputFiles::savePicture(canvas, path);
  keepCanvasForTests(canvas, fileName);
  return path;
}

}  // namespace teloPictures
