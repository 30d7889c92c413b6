#ifndef TELO_APPS_PICTURES_H
#define TELO_APPS_PICTURES_H

#include <functional>
#include <string>

class TCanvas;

// How the program draws its pictures.
namespace teloPictures {

// Draws a picture of width x height pixels through draw onto a canvas and
// saves it as dir/fileName (its type from the ending) through
// teloOutputFiles::savePicture; returns the path. Throws std::runtime_error
// naming the file when no picture comes of it. When the environment names a
// folder in TELO_TEST_CANVAS_DIR, the drawn canvas is also written there as
// <fileName>.root (object "canvas"), for the tests of the pictures' layout.
std::string save(const std::string& dir, const std::string& fileName,
                 const std::function<void(TCanvas&)>& draw, int width = 900, int height = 700);

}  // namespace teloPictures

#endif
