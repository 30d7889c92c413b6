/*
 * Simulates straight tracks through eight sensors, and passes telescope entries to and from a
 * plain ROOT tree. Writer and reader each bind the branches listed in kBranches to a single Entry
 * through addressIn, so that one record is the buffer for the whole loop. Taking names, leaf lists
 * and addresses from that shared table keeps the two passes on the same layout.
 */
#include "BenchTelescopeIo.h"

#include <TFile.h>
#include <TTree.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "TeloSensorType.h"
#include "io/TeloTelescopeTrackLayout.h"

using namespace teloTelescopeTracks;

BenchTelescopeRun::BenchTelescopeRun(std::size_t n) {
  TeloSensorTypeDescription fine;
  fine.name = "fine";
  fine.columns = 1024;
  fine.rows = 512;
  fine.pitchMm = {0.02, 0.02};
  fine.thicknessMm = 0.05;
  const TeloSensorType type(fine);
  const double planeZ[] = {0, 20, 40, 100, 120, 140};
  // Ids run from 1 in z order; i % 3 == 1 holds for i = 1 and 4, so planes 2 and 5 are turned by
  // 90 degrees.
  for (unsigned int i = 0; i < 6; ++i)
    myOwned.push_back(std::make_unique<TeloSensor>(
        i + 1, planeZ[i], std::make_pair(0.01 * i, -0.005 * i), i % 3 == 1 ? M_PI / 2 : 0.0, type));
  myOwned.push_back(std::make_unique<TeloSensor>(7, 60.0, 0.0));
  myOwned.push_back(std::make_unique<TeloSensor>(8, 80.0, 0.0));
  myOwned.back()->setTilt({0.0, M_PI / 6});
  for (const auto& s : myOwned) mySensors.push_back(s.get());

  std::mt19937 random(4242);
  std::uniform_real_distribution<double> place(-1.5, 1.5), slope(-0.004, 0.004);
  // Counts accepted tracks, so a rejected candidate is drawn again and exactly n remain.
  while (myTracks.size() < n) {
    const double a = place(random), b = slope(random), c = place(random), d = slope(random);
    TeloHitMap hits;
    std::vector<std::pair<TeloSensor*, TeloPoint>> clusters;
    // Taken from the index the track will get (0, 3, 6, ...), so a rejected draw does not shift
    // the pattern.
    const bool clustered = myTracks.size() % 3 == 0;
    for (TeloSensor* s : mySensors) {
      const TeloPoint3 crossing = s->crossing(a, b, c, d);
      TeloPixelHit pixel;
      TeloPoint offset;
      // Leaving early keeps hits shorter than mySensors, which makes the size check below drop the
      // candidate.
      if (!s->findPixel(TeloPoint(crossing.x, crossing.y), pixel, offset)) break;
      hits[s] = pixel;
      if (clustered) {
        const TeloPoint3 local = s->globalToLocal(crossing);
        clusters.emplace_back(s, TeloPoint(local.x, local.y));
      }
    }
    if (hits.size() != mySensors.size()) continue;
    auto track = std::make_unique<TeloTrack>(static_cast<unsigned int>(myTracks.size()),
                                             std::move(hits), mySensors[6], 100);
    for (const auto& cluster : clusters) {
      track->setLocalPosition(cluster.first, cluster.second);
      track->setClusterShape(cluster.first, TeloClusterShape{2, 2, 1});
    }
    track->setTrackError({0.006, 0.006});
    myTracks.push_back(std::move(track));
  }
}

std::vector<const TeloTrack*> BenchTelescopeRun::tracks() const {
  std::vector<const TeloTrack*> raw;
  for (const auto& t : myTracks) raw.push_back(t.get());
  return raw;
}

void writeBareTelescopeFile(const std::string& path,
                            const std::vector<TeloTelescopeTrack>& entries) {
  TFile file(path.c_str(), "recreate", "", kCompressionLevel);
  if (file.IsZombie()) throw std::runtime_error("cannot create " + path);
  Entry e{};
  // The file owns the tree and deletes it on Close, so there is no delete here.
  TTree* tree = new TTree(kTreeName, kTreeTitle, kSplitLevel, &file);
  tree->SetAutoFlush(kClusterEntries);
  for (const BranchLayout& layout : kBranches)
    tree->Branch(layout.name, addressIn(e, layout), layout.leafList, kBasketSize);
  for (const TeloTelescopeTrack& v : entries) {
    // Fill reads whatever e holds at that moment, so e must be refreshed first.
    fillEntry(v, e);
    tree->Fill();
  }
  file.Write();
  file.Close();
}

double readBareTelescopeFile(const std::string& path) {
  TFile file(path.c_str());
  // A missing key and an object of another class both give null here, and so end in the same
  // exception.
  TTree* tree = file.IsZombie() ? nullptr : dynamic_cast<TTree*>(file.Get(kTreeName));
  if (!tree) throw std::runtime_error("no tree in " + path);
  Entry e{};
  for (const BranchLayout& layout : kBranches)
    tree->SetBranchAddress(layout.name, addressIn(e, layout));
  double sum = 0;
  const Long64_t entries = tree->GetEntries();
  for (Long64_t i = 0; i < entries; ++i) {
    tree->GetEntry(i);
    sum += e.x0 + e.nHits + e.nDuts + e.hitX[0] + e.dutPredictedX[0];
  }
  return sum;
}
