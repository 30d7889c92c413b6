/*
 * Aligns a telescope on the tracks of a file and reports the outcome as a table, a summary,
 * cluster errors and one picture per sensor. ImportedRun loads the tracks and keeps them alive,
 * alignInto runs a TeloAlignment on plain pointers to them, and the printing and drawing helpers
 * take their numbers from that finished alignment. The tracks must therefore live until the last
 * residual is taken. Lengths stay in mm until they enter text or histograms, where they become um;
 * angles are shown in mrad.
 */
#include "analysis/TeloAlignmentReport.h"

#include <TCanvas.h>
#include <TF1.h>
#include <TH1D.h>
#include <TLatex.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "TeloException.h"
#include "TeloSensor.h"
#include "TeloTextFile.h"
#include "TeloTrack.h"
#include "TeloTrackFileStreamReader.h"
#include "TeloTrackManager.h"
#include "analysis/TeloGaussianFit.h"
#include "support/TeloInterruption.h"
#include "support/TeloPictures.h"
#include "support/TeloProgressBar.h"
#include "support/TeloReportNumbers.h"
#include "support/TeloRootQuiet.h"
#include "support/TeloTextTable.h"

namespace {

constexpr double kUm = 1000.0;  // um per mm
constexpr double kMrad = 1000.0;

// The sensors and tracks of a track file, deleted with it.
struct ImportedRun {
  std::vector<std::unique_ptr<TeloSensor>> sensors;
  std::vector<std::unique_ptr<TeloTrack>> tracks;
  std::unique_ptr<TeloTrackFileStreamReader> firstTracks;  // owns their sensors

  // Loads the file in one of two ways: its first maxTracks tracks through a stream reader when it
  // holds more, or else the whole of it through a track manager. A TeloException from either way
  // leaves as a std::runtime_error that names the file.
  ImportedRun(const std::string& trackFile, unsigned long long maxTracks, std::ostream& out) {
    // Looked at without opening it: opening a FIFO would wait for a writer.
    const std::string problem = teloRegularFileProblem(trackFile);
    if (!problem.empty())
      throw std::runtime_error("cannot read the track file " + trackFile + ": it " + problem);
    if (readFirstTracks(trackFile, maxTracks, out)) return;
    TeloTrackManager manager;
    try {
      TeloRootQuiet quiet;
      manager.recreateFromRootFile(trackFile.c_str());
    } catch (const TeloException& e) {
      throw std::runtime_error(trackFile + " is not a readable track file: " + e.what());
    }
    // The struct takes over what the manager made, since the manager ends with this constructor
    // and the tracks are needed long after.
    for (TeloSensor* s : manager.getSensors()) sensors.emplace_back(s);
    for (TeloTrack* t : manager.getTracks()) tracks.emplace_back(t);
  }

  // Reads the first maxTracks tracks of a file that holds more, batch by
  // batch; false, reading nothing, for a file of at most maxTracks.
  bool readFirstTracks(const std::string& trackFile, unsigned long long maxTracks,
                       std::ostream& out) {
    try {
      TeloRootQuiet quiet;
      TeloTrackFileStreamReaderSettings settings;
      settings.path = trackFile;
      settings.batchSize = 10000;
      auto reader = std::make_unique<TeloTrackFileStreamReader>(settings);
      // A file of exactly maxTracks tracks is read whole. Nothing is stored in the struct yet, so
      // the constructor can go on with the manager as if this had not been tried.
      if (reader->entries() <= maxTracks) return false;
      out << "Aligning on the first " << maxTracks << " of the " << reader->entries()
          << " tracks (--max-tracks)\n";
      std::vector<std::unique_ptr<TeloTrack>> batch;
      TeloProgressBar progress("reading tracks", static_cast<std::size_t>(maxTracks));
      // The size is tested before next, so no further batch is read once the limit is reached. The
      // last batch may be used in part: for 25000 tracks in full batches of 10000, the third gives
      // 5000 and its rest is dropped.
      while (tracks.size() < maxTracks && reader->next(batch))
        for (auto& t : batch) {
          if (tracks.size() < maxTracks) tracks.push_back(std::move(t));
          progress.update(tracks.size(), tracks.size());
        }
      progress.finish();
      // Kept because the reader owns the sensors of the tracks just taken; they would be deleted
      // with it at the end of this block.
      firstTracks = std::move(reader);
      return true;
    } catch (const TeloException& e) {
      throw std::runtime_error(trackFile + " is not a readable track file: " + e.what());
    }
  }

  std::vector<TeloTrack*> trackList() const {
    std::vector<TeloTrack*> list;
    for (const auto& t : tracks) list.push_back(t.get());
    return list;
  }
};

// The table's row of a step: its changes and the residuals it started from.
std::vector<std::string> stepRow(const TeloAlignmentStep& s) {
  using teloReportNumbers::fixed;
  // The ten cells follow the order of printTable's heading and of its ten widths, so a new column
  // needs a change in all three. A shiftChange of 0.00123 mm becomes "1.23".
  return {std::to_string(s.iteration),          std::to_string(s.sensorId),
          fixed(s.shiftChange.first * kUm, 2),  fixed(s.shiftChange.second * kUm, 2),
          fixed(s.angleChange * kMrad, 3),      fixed(s.meanResidual.first * kUm, 2),
          fixed(s.rmsResidual.first * kUm, 2),  fixed(s.meanResidual.second * kUm, 2),
          fixed(s.rmsResidual.second * kUm, 2), std::to_string(s.tracks)};
}

void printTable(std::ostream& out, const TeloAlignment& alignment) {
  out << "Alignment of " << alignment.trackCount() << " tracks, fixed sensors";
  for (unsigned int id : alignment.fixedIds()) out << " " << id;
  out << ":\n";
  // Typed out to match the widths below. The dphi heading takes 13 characters in a column of 11
  // and the next one 8 in a column of 10, so from mean x on the headings end where their numbers
  // do.
  out << "  step  sensor   dx (um)   dy (um)  dphi (mrad)  mean x     rms x    mean y     "
         "rms y    tracks\n";
  const TeloTextTable table({6, 8, 10, 10, 11, 10, 10, 10, 10, 10}, TeloTextTable::Align::kRight,
                            "");
  for (const TeloAlignmentStep& s : alignment.steps()) table.printRow(out, stepRow(s));
}

void printResult(std::ostream& out, const TeloTelescope& start, const TeloAlignment& alignment,
                 unsigned int maxIterations) {
  // The steps hold one row per sensor and iteration, so their number is not the count wanted: two
  // sensors over 4 iterations give 8 rows but 4 steps. Without rows it stays 0.
  unsigned int steps = 0;
  for (const TeloAlignmentStep& s : alignment.steps()) steps = std::max(steps, s.iteration);
  teloAlignmentReport::printFoundAgainst(out, start, alignment.geometry(), alignment.alignedIds(),
                                         alignment.converged(), steps, maxIterations);
}

// A histogram of residuals in um, zoomed to about 5 sigma around their
// median (sigma from the median absolute deviation), with a Gaussian fit.
std::unique_ptr<TH1D> residualHistogram(const std::vector<double>& residualsMm,
                                        const std::string& name, const std::string& title) {
  std::vector<double> values;
  for (double r : residualsMm) values.push_back(r * kUm);
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
  std::vector<double> deviations;
  for (double v : sorted) deviations.push_back(std::fabs(v - median));
  std::sort(deviations.begin(), deviations.end());
  const double mad = deviations.empty() ? 0.0 : deviations[deviations.size() / 2];
  // For a Gaussian, 1.4826 times the median absolute deviation is sigma, and far outliers hardly
  // move it. A deviation of 6.745 um gives sigma 10 um and a half width of 50 um, thus 100 bins of
  // 1 um. Below about 2.7 um the floor of 20 um takes over, which also keeps the range from being
  // empty for equal values or none.
  const double halfWidth = std::max(5.0 * 1.4826 * mad, 20.0);
  auto h = std::make_unique<TH1D>(name.c_str(), title.c_str(), 100, median - halfWidth,
                                  median + halfWidth);
  // Detached from ROOT's current directory, so that the unique_ptr is the only owner.
  h->SetDirectory(nullptr);
  for (double v : values) h->Fill(v);
  return h;
}

// Draws h in the bins of the fit, with the fitted Gaussian and its mean and
// sigma written on the picture.
void drawWithFit(const TH1D& h) {
  TH1D* coarse = TeloGaussianFit::rebinnedForFit(h);
  coarse->SetBit(TObject::kCanDelete);
  coarse->SetLineWidth(2);
  coarse->SetStats(false);
  // Room on the left for the axis title, above the histogram for the text.
  gPad->SetLeftMargin(0.14);
  coarse->GetYaxis()->SetTitleOffset(1.4);
  std::ostringstream text;
  // The fit reads the fine bins of h but is drawn over the coarse ones, so it is given the coarse
  // bin width for its height. Fewer than 10 entries are not fitted; the failed fit put in their
  // place leads to the text for too few entries.
  const TeloGaussianFit fit =
      h.GetEntries() >= 10 ? TeloGaussianFit::ofCumulative(h, coarse->GetXaxis()->GetBinWidth(1))
                           : TeloGaussianFit{false, 0, 0, 0};
  // The higher of bars and curve reaches 1 / 1.3, about 77 percent, of the axis, which leaves the
  // top free for the label.
  coarse->SetMaximum(1.3 * std::max(coarse->GetMaximum(), fit.ok ? fit.constant : 0.0));
  coarse->Draw("HIST");
  if (fit.ok) {
    auto* gauss = new TF1(("fit_" + std::string(h.GetName())).c_str(), "gaus",
                          h.GetXaxis()->GetXmin(), h.GetXaxis()->GetXmax());
    gauss->SetParameters(fit.constant, fit.mean, fit.sigma);
    gauss->SetLineColor(kRed);
    gauss->SetBit(TObject::kCanDelete);
    gauss->Draw("SAME");
    // The RMS covers the entries inside the zoomed range only, since ROOT by default leaves under-
    // and overflow out of its statistics.
    text << std::fixed << std::setprecision(1) << "#splitline{RMS " << h.GetStdDev()
         << " #mum}{Gaussian core #mu = " << fit.mean << " #mum, #sigma = " << fit.sigma
         << " #mum}";
  } else {
    text << "too few entries to fit";
  }
  TLatex label;
  label.SetNDC();
  label.SetTextSize(0.04);
  label.DrawLatex(0.17, 0.83, text.str().c_str());
}

// Draws the four residual histograms of one sensor on one canvas. The loops fill the list as
// before x, before y, after x, after y, and Divide(2, 2) numbers its pads row by row, so before
// stands above after and x to the left of y.
std::string drawSensor(const std::string& dir, unsigned int id,
                       const std::vector<TeloPoint>& before, const std::vector<TeloPoint>& after) {
  std::vector<std::unique_ptr<TH1D>> histograms;
  const char* const when[2] = {"before", "after"};
  const std::vector<TeloPoint>* residuals[2] = {&before, &after};
  for (int w = 0; w < 2; ++w)
    for (int d = 0; d < 2; ++d) {
      std::vector<double> values;
      for (const TeloPoint& r : *residuals[w]) values.push_back(d == 0 ? r.first : r.second);
      const std::string axis = d == 0 ? "x" : "y";
      histograms.push_back(residualHistogram(values, "hAlign" + axis + when[w] + std::to_string(id),
                                             "Sensor " + std::to_string(id) + ", " + axis +
                                                 " residual " + when[w] + " alignment;residual " +
                                                 axis + " (#mum);tracks"));
    }
  return teloPictures::save(
      dir, teloAlignmentReport::pictureName(id),
      [&](TCanvas& canvas) {
        canvas.Divide(2, 2);
        for (int i = 0; i < 4; ++i) {
          canvas.cd(i + 1);
          drawWithFit(*histograms[static_cast<std::size_t>(i)]);
        }
      },
      1000, 800);
}

// The errors of the telescope planes' cluster positions measured in the
// aligned geometry, printed; aligned with them as the planes' cluster
// errors (the widths measured in x or y; the others keep theirs) when the
// tracks hold clusters of two pixels or more. A run of single pixels
// changes nothing.
TeloTelescope withMeasuredClusterErrors(std::ostream& out, const TeloAlignment& alignment) {
  const TeloTelescope& aligned = alignment.geometry();
  std::vector<unsigned int> planes;
  for (const TeloSensorDescription& d : aligned.sensors())
    if (d.role == TeloSensorRole::kTelescope) planes.push_back(d.id);
  const TeloClusterErrorMeasurement m = alignment.measureClusterErrors(aligned, planes);
  constexpr std::size_t kWidths = TeloClusterErrorMeasurement::kWidths;
  // Index w stands for clusters of w + 1 pixels, so the search starts at 1 to pass over the single
  // pixels. One wider hit in either direction is enough.
  bool clusters = false;
  for (std::size_t w = 1; w < kWidths; ++w)
    clusters = clusters || m.hits[w].first > 0 || m.hits[w].second > 0;
  if (!clusters) return aligned;
  using teloReportNumbers::fixed;
  out << "Cluster position errors of the telescope planes";
  for (unsigned int id : planes) out << " " << id;
  out << " by width, from their residuals:\n"
         "  width    x (um)    y (um)    hits x    hits y\n";
  const TeloTextTable table({7, 10, 10, 10, 10}, TeloTextTable::Align::kRight, "");
  // The last row gathers its width and the larger ones, hence its plus sign. A width whose error
  // was not measured shows a dash but still its number of hits.
  for (std::size_t w = 0; w < kWidths; ++w)
    table.printRow(out, {w + 1 < kWidths ? std::to_string(w + 1) : std::to_string(w + 1) + "+",
                         m.measured[w].first ? fixed(m.errors[w].first * kUm, 2) : "-",
                         m.measured[w].second ? fixed(m.errors[w].second * kUm, 2) : "-",
                         std::to_string(m.hits[w].first), std::to_string(m.hits[w].second)});
  return TeloAlignment::withClusterErrors(aligned, planes, m);
}

}  // namespace

namespace teloAlignmentReport {

// Reading and aligning come first and the picture folder is made only once the result is printed,
// so bad input ends the call before a picture is written. An alignment that does not converge is
// no error: it is printed, drawn and returned all the same, and only converged and the printed
// line tell.
TeloTelescope alignInto(std::ostream& out, const TeloTelescope& start, const std::string& trackFile,
                        const TeloAlignmentSettings& settings, const std::string& plotDir,
                        std::vector<std::string>& files, unsigned long long maxTracks,
                        bool* converged) {
  // Declared before alignment so that it is destroyed after it, as alignment works on plain
  // pointers to these tracks.
  const ImportedRun run(trackFile, maxTracks, out);
  TeloAlignment alignment(start, run.trackList(), settings);
  alignment.run();
  if (converged) *converged = alignment.converged();
  printTable(out, alignment);
  printResult(out, start, alignment, settings.maxIterations);
  // The measured cluster errors go into the returned telescope only; the pictures below use
  // alignment.geometry(), which is without them.
  const TeloTelescope result = withMeasuredClusterErrors(out, alignment);
  std::error_code error;
  teloInterruption::createDirectories(plotDir, error);
  if (error)
    throw std::runtime_error("cannot create the directory " + plotDir + ": " + error.message());
  for (const TeloSensorDescription& d : start.sensors())
    files.push_back(drawSensor(plotDir, d.id, alignment.residuals(start, d.id, 0.0),
                               alignment.residuals(alignment.geometry(), d.id, 0.0)));
  return result;
}

// Each difference is aligned minus start, the amount to add to the description to reach the
// aligned geometry. Both telescopes must hold every sensor in ids.
void printFoundAgainst(std::ostream& out, const TeloTelescope& start, const TeloTelescope& aligned,
                       const std::vector<unsigned int>& ids, bool converged, unsigned int steps,
                       unsigned int maxIterations) {
  out << (converged ? "Converged after " : "Not converged after ") << steps
      << (steps == 1 ? " step" : " steps");
  if (!converged) out << " (--iterations " << maxIterations << ")";
  out << "; found against the description:\n";
  for (unsigned int id : ids) {
    const TeloSensorDescription& before = start.sensor(id);
    const TeloSensorDescription& after = aligned.sensor(id);
    // Angles are held in degrees: a difference of 0.01 degrees is 0.0001745 rad and prints as
    // 0.175 mrad. Each line ends by setting the stream to its default format, which also replaces
    // a precision the caller had set.
    out << "  sensor " << id << ": shift (" << std::fixed << std::setprecision(2)
        << (after.shift.first - before.shift.first) * kUm << ", "
        << (after.shift.second - before.shift.second) * kUm << ") um, angle "
        << std::setprecision(3) << (after.angleDeg - before.angleDeg) * M_PI / 180.0 * kMrad
        << " mrad" << std::defaultfloat << std::setprecision(6) << "\n";
  }
}

std::string zText(double mm) { return teloReportNumbers::fixed(mm * kUm, 1) + " um"; }

std::string slopeText(double rad) { return teloReportNumbers::fixed(rad * kMrad, 3) + " mrad"; }

std::string pictureName(unsigned int id) {
  return "alignment_sensor" + std::to_string(id) + ".png";
}

// Has to change together with pictureName, whose names it must match.
std::string picturePattern() { return "alignment_sensor*.png"; }

}  // namespace teloAlignmentReport
