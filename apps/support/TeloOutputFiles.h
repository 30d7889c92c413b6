#ifndef TELO_APPS_OUTPUT_FILES_H
#define TELO_APPS_OUTPUT_FILES_H

#include <functional>
#include <iosfwd>
#include <string>

class TCanvas;
class TFile;

// How the commands write their output files: each one whole or not at all,
// so that a failed run leaves nothing half-written.
namespace teloOutputFiles {

// Writes path through fill into a partial file beside it, renamed into
// place once complete; throws std::runtime_error naming the file.
void writeWhole(const std::string& path, const std::function<void(std::ostream&)>& fill);
// Writes the ROOT file path through fill, which returns false when an
// object could not be written, into a partial file renamed into place once
// complete; throws std::runtime_error naming the file.
void writeRootWhole(const std::string& path, const std::function<bool(TFile&)>& fill);
// Saves the canvas as the picture path (its type from the ending) into a
// partial file beside it, renamed over an older one once complete; throws
// std::runtime_error naming the file when no picture comes of it.
void savePicture(TCanvas& canvas, const std::string& path);

}  // namespace teloOutputFiles

#endif
