/*
 * Counts a run's hits and cluster sizes sensor by sensor and writes them as ROOT histograms and
 * PNG pictures. The constructor books the maps and hands the masks to the cluster finder, fill()
 * walks the hits table one bunch crossing at a time and adds to the counts, and write() turns the
 * counts into size histograms and draws copies, leaving the counts as they are. A sensor's
 * position in mySensors is also its index in the working arrays of fill() and in the size
 * histograms of write().
 */
#include "analysis/TeloHitPictures.h"

#include <TAxis.h>
#include <TCanvas.h>
#include <TFile.h>
#include <TGraph.h>
#include <TStyle.h>

#include <algorithm>
#include <filesystem>

#include "TeloException.h"
#include "TeloHitTable.h"
#include "TeloSensor.h"
#include "TeloTelescope.h"
#include "support/TeloOutputFiles.h"
#include "support/TeloPictures.h"

namespace {

// Length of the per-sensor flag array in fill(), which is indexed by column * kRows + row.
constexpr int kPixels = TeloSensor::kColumns * TeloSensor::kRows;
// Size distributions reach at least this many pixels, so that a run of
// single pixels still shows its neighbours' empty bins.
constexpr int kSmallestSizeRange = 4;
// Size distributions up to this many pixels label every size.
constexpr int kLargestLabelledSize = 20;
// Hit maps with at most this many hits in a pixel show one colour per count.
constexpr int kLargestCountedColours = 20;
// Text size of the cluster pictures' axes, a fraction of the pad's height.
constexpr double kClusterTextSize = 0.045;

const char* const kSizeNames[3] = {"cluster_size_sensor", "cluster_columns_sensor",
                                   "cluster_rows_sensor"};

std::string idText(unsigned int id) { return std::to_string(id); }

std::string hitMapName(unsigned int id) { return "hitmap_sensor" + idText(id); }
std::string clusterPictureName(unsigned int id) { return "cluster_size_sensor" + idText(id); }

// The title of a sensor's hit map, saying how its masked pixels show.
std::string hitMapTitle(unsigned int id, int masked) {
  const std::string marks = masked == 0 ? "no pixel masked"
                            : masked == 1
                                ? "1 masked pixel marked by a red cross"
                                : std::to_string(masked) + " masked pixels marked by red crosses";
  return "Hit map of sensor " + idText(id) + " (" + marks + ");column (pixel);row (pixel)";
}

// Counts one cluster, growing the vector with zeros so that an entry's index stays its size: a
// first cluster of size 3 leaves the entries 0, 0, 0, 1.
void countInto(std::vector<unsigned long long>& bySize, int size) {
  if (static_cast<int>(bySize.size()) <= size) bySize.resize(static_cast<std::size_t>(size) + 1, 0);
  ++bySize[static_cast<std::size_t>(size)];
}

}  // namespace

const char* const TeloHitPictures::kRootFileName = "reconstruction.root";

TeloHitPictures::TeloHitPictures(const TeloTelescope& telescope,
                                 const TeloClusterFinderSettings& clustering)
    : myClusterFinder(clustering) {
  myClusterFinder.mask(telescope);
  for (const TeloSensorDescription& d : telescope.sensors()) {
    Sensor sensor;
    sensor.id = d.id;
    int masked = 0;
    // The mask map comes before the hit map because the hit map's title needs the number of masked
    // pixels; write() later reads the positions of the crosses from this map.
    sensor.masked = std::make_unique<TH2F>(
        ("masked_sensor" + idText(d.id)).c_str(),
        ("Masked pixels of sensor " + idText(d.id) + ";column (pixel);row (pixel)").c_str(),
        TeloSensor::kColumns, 0, TeloSensor::kColumns, TeloSensor::kRows, 0, TeloSensor::kRows);
    // Without a directory the histogram belongs to the unique_ptr alone; a ROOT file open at this
    // moment would otherwise delete it on closing.
    sensor.masked->SetDirectory(nullptr);
    for (int column = 0; column < TeloSensor::kColumns; ++column)
      for (int row = 0; row < TeloSensor::kRows; ++row)
        if (telescope.isMasked(d.id, column, row)) {
          sensor.masked->Fill(column, row);
          ++masked;
        }
    sensor.hitMap = std::make_unique<TH2F>(
        hitMapName(d.id).c_str(), hitMapTitle(d.id, masked).c_str(), TeloSensor::kColumns, 0,
        TeloSensor::kColumns, TeloSensor::kRows, 0, TeloSensor::kRows);
    sensor.hitMap->SetDirectory(nullptr);
    sensor.hitMap->GetZaxis()->SetTitle("hits");
    mySensors.push_back(std::move(sensor));
  }
}

TeloHitPictures::~TeloHitPictures() = default;

// Uses the same name helpers as write(), so that the two lists agree: two sensors give five names,
// the ROOT file and two pictures each. A new output of write() has to be added here too.
std::vector<std::string> TeloHitPictures::outputNames(const std::vector<unsigned int>& sensorIds) {
  std::vector<std::string> names{kRootFileName};
  for (unsigned int id : sensorIds) {
    names.push_back(hitMapName(id) + ".png");
    names.push_back(clusterPictureName(id) + ".png");
  }
  return names;
}

std::vector<std::string> TeloHitPictures::picturePatterns() {
  return {"hitmap_sensor*.png", "cluster_size_sensor*.png"};
}

// Returns a reference into mySensors itself, never a copy, since fill() derives the sensor's slot
// from its address.
TeloHitPictures::Sensor& TeloHitPictures::sensorOf(unsigned int id) {
  for (Sensor& s : mySensors)
    if (s.id == id) return s;
  throw TeloException("the hits table holds sensor " + idText(id) +
                      ", which the telescope description does not describe");
}

// A crossing is a run of neighbouring records with equal bx, so the table must keep the records of
// a crossing together; if they were split into two runs, each run would be clustered by itself.
void TeloHitPictures::fill(const TeloHitTable& hits) {
  const std::vector<TeloHitRecord>& records = hits.hits();
  // Looks up every sensor before anything is counted, so that an unknown one throws while the
  // histograms and counts are still untouched.
  for (const TeloHitRecord& r : records) sensorOf(r.sensorId);
  std::vector<std::vector<TeloClusterPixel>> pixels(mySensors.size());
  // One flag per pixel, set while the pixel is already in the current crossing's list. The arrays
  // are allocated once and must be all zero again when the next crossing starts.
  std::vector<std::vector<unsigned char>> seen(mySensors.size(),
                                               std::vector<unsigned char>(kPixels, 0));
  std::vector<TeloCluster> clusters;
  for (std::size_t first = 0; first < records.size();) {
    std::size_t end = first;
    while (end < records.size() && records[end].bx == records[first].bx) ++end;
    for (std::size_t i = first; i < end; ++i) {
      const TeloHitRecord& r = records[i];
      const std::size_t slot = static_cast<std::size_t>(&sensorOf(r.sensorId) - mySensors.data());
      // Filled before the test for repeats: a pixel recorded twice in a crossing adds two to the
      // hit map but enters the clustering once, with the charge of its first record.
      mySensors[slot].hitMap->Fill(r.column, r.row);
      unsigned char& once =
          seen[slot][static_cast<std::size_t>(r.column * TeloSensor::kRows + r.row)];
      if (once) continue;
      once = 1;
      pixels[slot].push_back(TeloClusterPixel{r.column, r.row, r.charge});
    }
    for (std::size_t slot = 0; slot < mySensors.size(); ++slot) {
      if (pixels[slot].empty()) continue;
      Sensor& sensor = mySensors[slot];
      myClusterFinder.find(sensor.id, records[first].bx, pixels[slot], clusters);
      for (const TeloCluster& c : clusters) {
        countInto(sensor.bySize[0], static_cast<int>(c.size()));
        countInto(sensor.bySize[1], c.columnSize());
        countInto(sensor.bySize[2], c.rowSize());
        ++sensor.clusters;
      }
      // Resets only the flags this crossing set, which costs far less than clearing the whole
      // matrix for each crossing. The pixel list must therefore still hold all its pixels here and
      // is emptied afterwards.
      for (const TeloClusterPixel& p : pixels[slot])
        seen[slot][static_cast<std::size_t>(p.column * TeloSensor::kRows + p.row)] = 0;
      pixels[slot].clear();
    }
    first = end;
  }
}

// Copies the counts into bins centred on whole sizes, so that entry k lands in bin k: with a
// largest size of 6 there are 6 bins from 0.5 to 6.5, and size 3 is bin 3.
std::unique_ptr<TH1D> TeloHitPictures::sizeHistogram(const Sensor& sensor, int kind) const {
  const std::vector<unsigned long long>& bySize = sensor.bySize[kind];
  // The cast comes before the subtraction, so an empty vector gives -1 and then the smallest
  // range, instead of wrapping round as an unsigned number.
  const int largest = std::max(kSmallestSizeRange, static_cast<int>(bySize.size()) - 1);
  const std::string id = idText(sensor.id);
  const char* const titles[3] = {"Cluster size, sensor ", "Cluster width, sensor ",
                                 "Cluster height, sensor "};
  const char* const axes[3] = {";pixels per cluster;clusters", ";columns spanned;clusters",
                               ";rows spanned;clusters"};
  auto h = std::make_unique<TH1D>(
      (kSizeNames[kind] + id).c_str(),
      (titles[kind] + id + " (" + std::to_string(sensor.clusters) + " clusters)" + axes[kind])
          .c_str(),
      largest, 0.5, largest + 0.5);
  h->SetDirectory(nullptr);
  for (std::size_t size = 1; size < bySize.size(); ++size)
    h->SetBinContent(static_cast<int>(size), static_cast<double>(bySize[size]));
  // SetBinContent counts each call as one entry, so the entries are set to the number of clusters
  // afterwards.
  h->SetEntries(static_cast<double>(sensor.clusters));
  // Whole sizes labelled at their bins' centres.
  if (largest <= kLargestLabelledSize)
    for (int size = 1; size <= largest; ++size)
      h->GetXaxis()->SetBinLabel(size, std::to_string(size).c_str());
  return h;
}

std::vector<std::string> TeloHitPictures::write(const std::string& dir) const {
  // Built once and indexed by sensor and kind, so that the ROOT file and the pictures show the
  // same histograms.
  std::vector<std::vector<std::unique_ptr<TH1D>>> sizes;
  for (const Sensor& sensor : mySensors) {
    sizes.emplace_back();
    for (int kind = 0; kind < 3; ++kind) sizes.back().push_back(sizeHistogram(sensor, kind));
  }
  const std::string rootFile = (std::filesystem::path(dir) / kRootFileName).string();
  teloOutputFiles::writeRootWhole(rootFile, [&](TFile& file) {
    // Each write stands to the left of the &&, so the remaining objects are still written after
    // one has failed, and the failure stays recorded in ok.
    bool ok = true;
    for (std::size_t s = 0; s < mySensors.size(); ++s) {
      ok = file.WriteTObject(mySensors[s].hitMap.get()) > 0 && ok;
      ok = file.WriteTObject(mySensors[s].masked.get()) > 0 && ok;
      for (const auto& h : sizes[s]) ok = file.WriteTObject(h.get()) > 0 && ok;
    }
    return ok;
  });
  std::vector<std::string> written{rootFile};
  gStyle->SetPalette(kBird);
  for (std::size_t s = 0; s < mySensors.size(); ++s) {
    const Sensor& sensor = mySensors[s];
    written.push_back(teloPictures::save(
        dir, hitMapName(sensor.id) + ".png",
        [&sensor](TCanvas& c) {
          c.SetRightMargin(0.16);
          // The picture gets a copy, because the range, contours and title offset set below would
          // otherwise change the sensor's own map. With kCanDelete set and no directory, the pad
          // is the copy's only owner.
          auto* map = static_cast<TH2F*>(sensor.hitMap->Clone());
          map->SetDirectory(nullptr);
          map->SetBit(TObject::kCanDelete);
          map->SetStats(false);
          map->GetZaxis()->SetTitleOffset(1.3);
          // Adding a half before the cast rounds to the nearest whole count.
          const int most = static_cast<int>(map->GetMaximum() + 0.5);
          if (most >= 1 && most <= kLargestCountedColours) {
            // Whole counts: one colour per count, 1 to the most.
            map->SetMinimum(0.5);
            // With a most of 3 the range 0.5 to 3.5 falls into 3 contours, each one wide and
            // centred on 1, 2 and 3; an empty pixel lies below the range.
            map->SetMaximum(most + 0.5);
            map->SetContour(most);
            map->GetZaxis()->SetNdivisions(most, false);
          }
          map->Draw("COLZ");
          std::vector<double> columns, rows;
          for (int column = 0; column < TeloSensor::kColumns; ++column)
            for (int row = 0; row < TeloSensor::kRows; ++row)
              if (sensor.masked->GetBinContent(column + 1, row + 1) > 0) {
                // ROOT numbers bins from 1 while columns and rows start at 0, hence the + 1 in the
                // test; the cross goes to the pixel's centre, so column 0 is marked at 0.5.
                columns.push_back(column + 0.5);
                rows.push_back(row + 0.5);
              }
          if (columns.empty()) return;
          auto* marks = new TGraph(static_cast<int>(columns.size()), columns.data(), rows.data());
          marks->SetName(("masked_pixels_sensor" + idText(sensor.id)).c_str());
          marks->SetTitle("masked pixels");
          marks->SetMarkerStyle(5);
          marks->SetMarkerSize(0.6);
          marks->SetMarkerColor(kRed + 1);
          // The pad takes over the graph and deletes it together with the map.
          marks->SetBit(TObject::kCanDelete);
          marks->Draw("P SAME");
        },
        900, 800));
    written.push_back(teloPictures::save(
        dir, clusterPictureName(sensor.id) + ".png",
        [&sizes, s](TCanvas& c) {
          c.Divide(3, 1);
          for (int kind = 0; kind < 3; ++kind) {
            // Makes the pad of this kind current, counted from 1, so that the gPad settings below
            // and the Draw apply to it.
            c.cd(kind + 1);
            gPad->SetLeftMargin(0.17);
            gPad->SetBottomMargin(0.13);
            auto* h = static_cast<TH1D*>(sizes[s][static_cast<std::size_t>(kind)]->Clone());
            h->SetDirectory(nullptr);
            h->SetBit(TObject::kCanDelete);
            h->SetStats(false);
            h->SetMinimum(0);
            // Leaves a tenth of headroom above the highest bin, 220 for a maximum of 200; the
            // lower limit of 1 keeps a valid axis for a sensor without clusters.
            h->SetMaximum(std::max(1.0, 1.1 * h->GetMaximum()));
            for (TAxis* axis : {h->GetXaxis(), h->GetYaxis()}) {
              axis->SetLabelSize(kClusterTextSize);
              axis->SetTitleSize(kClusterTextSize);
            }
            h->GetYaxis()->SetTitleOffset(1.8);
            h->GetXaxis()->SetTitleOffset(1.2);
            // ROOT draws the labels of the sizes at about two thirds of the
            // numbers' size.
            if (h->GetXaxis()->GetLabels()) h->GetXaxis()->SetLabelSize(1.5 * kClusterTextSize);
            h->SetFillColor(kAzure - 9);
            h->SetLineColor(kAzure + 2);
            h->Draw("HIST");
          }
        },
        1500, 560));
  }
  return written;
}
