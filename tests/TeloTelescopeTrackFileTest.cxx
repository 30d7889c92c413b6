// The track file of a telescope of any size: a six-plane telescope of fine
// pitch with two sensors under test (one tilted), written by
// TeloTelescopeTrackWriter and read back by its reader, by ROOT's own
// readers and by the check of track files; and the refusals of both.

#include <TFile.h>
#include <TLeaf.h>
#include <TMath.h>
#include <TObjString.h>
#include <TTree.h>
#include <TTreeReader.h>
#include <TTreeReaderArray.h>
#include <TTreeReaderValue.h>
#include <gtest/gtest.h>
#include <ROOT/RDataFrame.hxx>
#include <ROOT/RVec.hxx>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "TeloException.h"
#include "TeloFixture.h"
#include "TeloTelescopeRun.h"
#include "TeloTelescopeTrackReader.h"
#include "TeloTelescopeTrackWriter.h"
#include "TeloTestSupport.h"
#include "TeloTrackFileCheck.h"
#include "io/TeloStoredDescription.h"
#include "io/TeloTelescopeTrackLayout.h"

namespace {

// Checks that telescope tracks survive being written to a ROOT file and read back, and that bad
// settings, tracks and files are refused with exact messages. Tracks made by the fixture's run go
// through the writer, whose own computed values serve as the expectation for what the reader
// returns; a separate test holds those values against closed-form geometry. The fixture gives the
// tests a temporary directory, one file path and a run. Damaged files are built branch by branch
// from the layout table, bypassing the writer. A writer must be committed before its file is read.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every value of two tracks, compared bit for bit.
void expectSameTrack(const TeloTelescopeTrack& a, const TeloTelescopeTrack& b) {
  EXPECT_EQ(a.bx, b.bx);
  EXPECT_EQ(a.threshold, b.threshold);
  EXPECT_EQ(a.ndof, b.ndof);
  // The doubles are compared through pointers to members so that one loop covers them. Comparing
  // bits is stricter than ==: a NaN matches the same NaN, and -0.0 does not match 0.0. A new
  // double field of the track must be added here, or a loss of it in the file goes unseen.
  for (auto member :
       {&TeloTelescopeTrack::x0, &TeloTelescopeTrack::slopeX, &TeloTelescopeTrack::y0,
        &TeloTelescopeTrack::slopeY, &TeloTelescopeTrack::chi2X, &TeloTelescopeTrack::chi2Y,
        &TeloTelescopeTrack::probX, &TeloTelescopeTrack::probY, &TeloTelescopeTrack::errorX,
        &TeloTelescopeTrack::errorY})
    EXPECT_TRUE(sameBits(a.*member, b.*member)) << a.*member << " vs " << b.*member;
  // The size check is an ASSERT because the loop below indexes both lists with one k. It leaves
  // only this helper on failure; the calling test goes on with its next track.
  ASSERT_EQ(a.hits.size(), b.hits.size());
  for (std::size_t k = 0; k < a.hits.size(); ++k) {
    const TeloTelescopeHit &p = a.hits[k], &q = b.hits[k];
    EXPECT_EQ(p.sensor, q.sensor);
    EXPECT_EQ(p.column, q.column);
    EXPECT_EQ(p.row, q.row);
    EXPECT_TRUE(sameBits(p.x, q.x) && sameBits(p.y, q.y));
    EXPECT_EQ(p.size, q.size);
    EXPECT_EQ(p.columns, q.columns);
    EXPECT_EQ(p.rows, q.rows);
  }
  // There is one list item per sensor under test, hit or not, so a missing hit shows in the flag
  // and not in the size.
  ASSERT_EQ(a.duts.size(), b.duts.size());
  for (std::size_t k = 0; k < a.duts.size(); ++k) {
    const TeloTelescopeDut &p = a.duts[k], &q = b.duts[k];
    EXPECT_EQ(p.sensor, q.sensor);
    EXPECT_TRUE(sameBits(p.predictedX, q.predictedX) && sameBits(p.predictedY, q.predictedY));
    EXPECT_TRUE(sameBits(p.residualX, q.residualX) && sameBits(p.residualY, q.residualY));
    EXPECT_EQ(p.hit, q.hit);
  }
}

// Gives settings the writer accepts, so a test can change one field and know that its refusal
// comes from that change. The sensors are plain pointers into the run, so the run has to outlive a
// writer made from them.
TeloTelescopeTrackWriterSettings settingsFor(const TeloTelescopeRun& run, const std::string& path) {
  TeloTelescopeTrackWriterSettings settings;
  settings.path = path;
  settings.sensors = run.sensors();
  settings.underTestIds = TeloTelescopeRun::underTestIds();
  settings.description = telescopeRunDescription();
  return settings;
}

// Writes the tracks into path and gives the entries the writer computed.
std::vector<TeloTelescopeTrack> writeRun(const TeloTelescopeRun& run, const std::string& path,
                                         const std::vector<std::unique_ptr<TeloTrack>>& tracks,
                                         unsigned int threads = 1) {
  TeloTelescopeTrackWriterSettings settings = settingsFor(run, path);
  settings.threads = threads;
  TeloTelescopeTrackWriter writer(settings);
  std::vector<TeloTelescopeTrack> expected;
  // The expectation comes from the same writer that fills the file. A comparison with it therefore
  // proves storage and reading, not the arithmetic, which the test by hand covers.
  for (const auto& t : tracks) expected.push_back(writer.valuesOf(*t));
  // The first track alone, the others as one batch.
  writer.write(*tracks.front());
  // Splitting the tracks exercises both forms of write and shows that a single track followed by a
  // batch keeps its place in the order. The list must not be empty, since front() and begin() + 1
  // need a first element; with one track the batch is simply empty.
  const std::vector<const TeloTrack*> all = constPointersOf(tracks);
  writer.write(std::vector<const TeloTrack*>(all.begin() + 1, all.end()));
  // The count is checked before commit, so it covers tracks accepted so far, not tracks already in
  // the finished file.
  EXPECT_EQ(writer.written(), tracks.size());
  writer.commit();
  return expected;
}

// Reads the whole file by calling next until it returns false, appending each batch. Errors thrown
// by the reader pass through to the caller, which the tests of damaged files rely on.
std::vector<TeloTelescopeTrack> readAll(const std::string& path, std::size_t batchSize = 1024,
                                        unsigned int threads = 1) {
  TeloTelescopeTrackReaderSettings settings;
  settings.path = path;
  settings.batchSize = batchSize;
  settings.threads = threads;
  TeloTelescopeTrackReader reader(settings);
  std::vector<TeloTelescopeTrack> all, batch;
  while (reader.next(batch)) {
    EXPECT_LE(batch.size(), batchSize);
    all.insert(all.end(), batch.begin(), batch.end());
  }
  // This equality holds only because no range of entries is set here: entries() counts the whole
  // file even when the reader is limited to a part of it.
  EXPECT_EQ(all.size(), reader.entries());
  return all;
}

// GoogleTest builds a new fixture object for each test, so the directory and the run are fresh. A
// test may tilt a plane of myRun without any other test noticing.
class TeloTelescopeTrackFile : public ::testing::Test {
 protected:
  void SetUp() override {
    myDir = teloTempDir();
    myPath = myDir + "/tracks.root";
  }
  // Removes the whole directory, so whatever a refused or failed write might leave behind does not
  // reach a later test.
  void TearDown() override { std::filesystem::remove_all(myDir); }

  std::string myDir, myPath;
  TeloTelescopeRun myRun;
};

// ---------------------------------------------------------------- round trip

TEST_F(TeloTelescopeTrackFile, ARunOfSeveralClustersReadsBackBitForBitWithItsDescription) {
  const auto tracks = myRun.tracks(25000);  // three clusters of 10^4 entries
  const std::vector<TeloTelescopeTrack> expected = writeRun(myRun, myPath, tracks);
  // The same file is read with both thread settings, and both must give the entries in the same
  // order as they were written.
  for (unsigned int threads : {1u, 0u}) {
    // A batch of 999 does not divide a cluster of 10000, so batches straddle cluster borders: the
    // eleventh covers entries 9990 to 10988. The last, the twenty-sixth, holds only 25 entries,
    // which tests the short batch at the end.
    const std::vector<TeloTelescopeTrack> read = readAll(myPath, 999, threads);
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) expectSameTrack(read[i], expected[i]);
  }
  TeloTelescopeTrackReaderSettings settings;
  settings.path = myPath;
  EXPECT_EQ(TeloTelescopeTrackReader(settings).description(), telescopeRunDescription());
  // The tree belongs to the file and goes away with it, so it is used only while the file is in
  // scope. The cast gives null for a missing key or another class, which the ASSERT catches before
  // the tree is used.
  TFile file(myPath.c_str());
  TTree* tree = dynamic_cast<TTree*>(file.Get("teloTelescopeTracks"));
  ASSERT_TRUE(tree);
  EXPECT_STREQ(tree->GetTitle(), "Telo Telescope Tracks");
  // A positive auto-flush value counts entries, a negative one bytes. Counting entries makes the
  // cluster borders independent of how well the data compress.
  EXPECT_EQ(tree->GetAutoFlush(), 10000);
  // Next() returns the first entry of each cluster, here 0, 10000 and 20000. It then returns the
  // entry count, 25000, which ends the loop with three clusters counted.
  auto clusters = tree->GetClusterIterator(0);
  int clusterCount = 0;
  while (clusters.Next() < tree->GetEntries()) ++clusterCount;
  EXPECT_EQ(clusterCount, 3);
}

TEST_F(TeloTelescopeTrackFile, AFileWrittenOnSeveralThreadsHoldsTheSameEntries) {
  const auto tracks = myRun.tracks(300);
  // The last argument is the writer's thread setting, 0 here against 1 by default. The comparison
  // by index below also demands that sharing the work out does not change the order of the
  // entries.
  const std::vector<TeloTelescopeTrack> expected = writeRun(myRun, myPath, tracks, 0);
  const std::vector<TeloTelescopeTrack> read = readAll(myPath);
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < read.size(); ++i) expectSameTrack(read[i], expected[i]);
}

// A reader of a range of entries gives those entries, in batches that end
// at the range's end, clipped to the file's.
TEST_F(TeloTelescopeTrackFile, AReaderOfARangeGivesThoseEntriesOnly) {
  const auto tracks = myRun.tracks(300);
  const std::vector<TeloTelescopeTrack> expected = writeRun(myRun, myPath, tracks);
  // The first pair is what the reader is asked for, the second the half-open range of entries it
  // must deliver after clipping.
  struct Case {
    unsigned long long first, end;
    std::size_t from, to;
  };
  // The edge cases: 250 to 5000 is cut to the 50 entries up to 300; 300 to 400 starts at the
  // file's end and gives nothing; 20 to 5 ends before it starts and gives nothing either, with the
  // position left at 20.
  const Case cases[] = {{0, 300, 0, 300},     {7, 10, 7, 10},       {250, 5000, 250, 300},
                        {299, 300, 299, 300}, {300, 400, 300, 300}, {20, 5, 20, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " to " + std::to_string(c.end));
    TeloTelescopeTrackReaderSettings settings;
    settings.path = myPath;
    // Small enough that the full range needs several batches, four of 64 and one of 44, while the
    // range 7 to 10 ends inside its first.
    settings.batchSize = 64;
    settings.firstEntry = c.first;
    settings.endEntry = c.end;
    TeloTelescopeTrackReader reader(settings);
    EXPECT_EQ(reader.entries(), 300u);
    // The position is checked before the first call of next, so the clipping must be done when the
    // reader is constructed.
    EXPECT_EQ(reader.nextEntry(), c.from);
    std::vector<TeloTelescopeTrack> all, batch;
    while (reader.next(batch)) all.insert(all.end(), batch.begin(), batch.end());
    // For the empty ranges this expects zero tracks, which means the very first next has to return
    // false.
    ASSERT_EQ(all.size(), c.to - c.from);
    for (std::size_t i = 0; i < all.size(); ++i) expectSameTrack(all[i], expected[c.from + i]);
  }
}

TEST_F(TeloTelescopeTrackFile, WithoutADescriptionTheFileHoldsNoneAndAnySensorIsRead) {
  const auto tracks = myRun.tracks(4);
  TeloTelescopeTrackWriterSettings settings = settingsFor(myRun, myPath);
  // An empty description makes the writer leave the description's key out, rather than store an
  // empty text.
  settings.description.clear();
  settings.treeName = "otherTracks";
  // A vector of TeloTrack* does not convert to a vector of const TeloTrack*, so this covers
  // writing a batch of changeable tracks, which callers could not otherwise pass without copying
  // the pointers.
  std::vector<TeloTrack*> changeable;
  for (const auto& t : tracks) changeable.push_back(t.get());
  TeloTelescopeTrackWriter writer(settings);
  writer.write(changeable);
  writer.commit();
  {
    TFile file(myPath.c_str());
    // The tree is the one key of the file, which shows that no description was stored under any
    // name.
    EXPECT_EQ(file.GetListOfKeys()->GetEntries(), 1);
    EXPECT_TRUE(file.FindKey("otherTracks"));
  }
  TeloTelescopeTrackReaderSettings read;
  read.path = myPath;
  read.treeName = "otherTracks";
  // The reader has to be told the other tree name as well; the file does not announce it.
  TeloTelescopeTrackReader reader(read);
  EXPECT_EQ(reader.description(), "");
  std::vector<TeloTelescopeTrack> batch;
  ASSERT_TRUE(reader.next(batch));
  ASSERT_EQ(batch.size(), 4u);
  // The writer's valuesOf is called here after commit: computing a track's values does not depend
  // on a file still being open.
  for (std::size_t i = 0; i < batch.size(); ++i)
    expectSameTrack(batch[i], writer.valuesOf(*tracks[i]));
  // At the end next returns false and also empties the batch, so a caller that ignores the result
  // does not process the last batch twice.
  EXPECT_FALSE(reader.next(batch));
  EXPECT_TRUE(batch.empty());
}

// ---------------------------------------------------- values against the hand

// The least-squares line v = p0 + p1 z through the points, in closed form.
std::pair<double, double> handLine(const std::vector<double>& z, const std::vector<double>& v) {
  // Centring on the means first keeps the sums small and the rounding low. Example: z = {0, 10}
  // and v = {1, 3} give means 5 and 2, szz = 50 and szv = 10, so p1 = 0.2 and p0 = 2 - 0.2 * 5 =
  // 1.
  double mz = 0, mv = 0;
  for (std::size_t i = 0; i < z.size(); ++i) mz += z[i] / z.size(), mv += v[i] / z.size();
  double szz = 0, szv = 0;
  for (std::size_t i = 0; i < z.size(); ++i)
    szz += (z[i] - mz) * (z[i] - mz), szv += (z[i] - mz) * (v[i] - mv);
  // The points need at least two different z. With all at one z, szz is zero and the slope
  // undefined, which is the case the writer refuses.
  const double p1 = szv / szz;
  return {mv - p1 * mz, p1};
}

TEST_F(TeloTelescopeTrackFile, LinePredictionsAndResidualsAreThoseComputedByHand) {
  const auto tracks = myRun.tracks(40);
  writeRun(myRun, myPath, tracks);
  const std::vector<TeloTelescopeTrack> read = readAll(myPath);
  ASSERT_EQ(read.size(), 40u);
  for (std::size_t i = 0; i < read.size(); ++i) {
    const TeloTelescopeTrack& t = read[i];
    SCOPED_TRACE("track " + std::to_string(i));
    EXPECT_EQ(t.bx, i);
    EXPECT_EQ(t.threshold, 100 + i % 7);
    // Tracks 4, 9, 14 and so on have no hit on one sensor under test, so they carry seven hits
    // instead of eight and exercise a prediction without a measurement.
    ASSERT_EQ(t.hits.size(), i % 5 == 4 ? 7u : 8u);
    // Each hit's local point: the cluster's position on every third track,
    // the seed pixel's centre otherwise.
    std::vector<double> z, x, y;
    for (std::size_t k = 0; k < t.hits.size(); ++k) {
      const TeloTelescopeHit& h = t.hits[k];
      TeloSensor* s = myRun.sensor(h.sensor);
      // Strictly rising sensor ids mean that the hits are sorted and that a sensor appears at most
      // once in a track, so looking up a hit by its sensor is unambiguous.
      if (k > 0) {
        EXPECT_LT(t.hits[k - 1].sensor, h.sensor);
      }
      // The centre of the seed pixel is worked out for each hit, but only the tracks without
      // clusters must match it; a two-pixel cluster may lie off its seed's centre.
      TeloPoint centre;
      s->convertHitToLocal({h.column, h.row}, centre);
      if (i % 3 == 0) {
        EXPECT_EQ(h.size, 2u);
        EXPECT_EQ(h.columns, 2u);
        EXPECT_EQ(h.rows, 1u);
      } else {
        // Exact equality is intended: without a cluster the stored point has to be the very double
        // that convertHitToLocal gives, not one recomputed another way.
        EXPECT_EQ(h.x, centre.first);
        EXPECT_EQ(h.y, centre.second);
        // One pixel over one column and one row: 1 + 1 + 1.
        EXPECT_EQ(h.size + h.columns + h.rows, 3u);
      }
      if (h.sensor >= 7) continue;  // sensors under test stay out of the line
      // Untilted planes: turned by phi, shifted; at their z.
      const double phi = s->phi();
      const std::pair<double, double> shift = s->getAlignment();
      z.push_back(s->zPosition());
      // The point is turned before it is shifted; swapping the two would turn the shift as well.
      // With phi at 90 degrees the local point (1, 0) goes to (0, -1) plus the shift. This short
      // form holds only for planes without tilt, where z stays the plane's own.
      x.push_back(h.x * std::cos(phi) + h.y * std::sin(phi) + shift.first);
      y.push_back(-h.x * std::sin(phi) + h.y * std::cos(phi) + shift.second);
    }
    // All six planes are hit on each track, so the line has six points whatever happens on the
    // sensors under test.
    ASSERT_EQ(z.size(), 6u);
    const auto lx = handLine(z, x), ly = handLine(z, y);
    // The tolerances allow for rounding only, as the writer may sum in another order than
    // handLine. The slope's is tighter because the slope is a difference in position divided by a
    // distance in z.
    EXPECT_NEAR(t.x0, lx.first, 1e-12);
    EXPECT_NEAR(t.slopeX, lx.second, 1e-14);
    EXPECT_NEAR(t.y0, ly.first, 1e-12);
    EXPECT_NEAR(t.slopeY, ly.second, 1e-14);
    double chi2X = 0, chi2Y = 0;
    for (std::size_t k = 0; k < z.size(); ++k) {
      // Each term is the distance from the line over the track error, squared, with separate
      // errors for x and y. A hit 0.012 off in x adds (0.012 / 0.006)^2 = 4.
      chi2X += std::pow((x[k] - lx.first - lx.second * z[k]) / 0.006, 2);
      chi2Y += std::pow((y[k] - ly.first - ly.second * z[k]) / 0.0065, 2);
    }
    // The tolerance is relative for a large chi-square and does not shrink below 1e-9 for one near
    // zero, where a purely relative bound would fail on rounding.
    EXPECT_NEAR(t.chi2X, chi2X, 1e-9 * (1 + chi2X));
    EXPECT_NEAR(t.chi2Y, chi2Y, 1e-9 * (1 + chi2Y));
    // Six points less the two parameters of a line leave four degrees of freedom, counted for x
    // and y separately and not added up.
    EXPECT_EQ(t.ndof, 4u);
    // The probability is computed from the chi-square as read from the file, so exact equality
    // also shows that the two stored values belong together.
    EXPECT_EQ(t.probX, TMath::Prob(t.chi2X, 4));
    EXPECT_EQ(t.probY, TMath::Prob(t.chi2Y, 4));
    EXPECT_EQ(t.errorX, 0.006);
    EXPECT_EQ(t.errorY, 0.0065);

    // Both sensors under test are listed on each track, also when one of them has no hit, because
    // the prediction exists without it.
    ASSERT_EQ(t.duts.size(), 2u);
    // Sensor 7, untilted at z 60: the line's point there, in its frame (no
    // turn, no shift).
    const TeloTelescopeDut& d7 = t.duts[0];
    EXPECT_EQ(d7.sensor, 7u);
    EXPECT_NEAR(d7.predictedX, t.x0 + t.slopeX * 60, 1e-12);
    EXPECT_NEAR(d7.predictedY, t.y0 + t.slopeY * 60, 1e-12);
    // Sensor 8 at z 80, shifted by (0.02, -0.01), turned by 30 degrees about
    // y: its plane has the normal n = (sin t, 0, cos t) through p = (0.02,
    // -0.01, 80); the line (x0 + sx z, y0 + sy z, z) meets it where
    // n.(line - p) = 0, and the local axes are u = (cos t, 0, -sin t) and
    // v = (0, 1, 0).
    const double tilt = TeloTelescopeRun::kTiltY, st = std::sin(tilt), ct = std::cos(tilt);
    // Solving the plane equation for z gives this quotient; the denominator would vanish only for
    // a line parallel to the plane. With both slopes zero and x0 = 1.02, the line is 1 mm beyond
    // the shift in x and meets the plane at 80 - tan 30 = 79.4226.
    const double zc = (st * (0.02 - t.x0) + ct * 80) / (st * t.slopeX + ct);
    // The vector from the sensor's origin to the meeting point; adding 0.01 in y takes away the
    // shift of -0.01.
    const double qx = t.x0 + t.slopeX * zc - 0.02, qy = t.y0 + t.slopeY * zc + 0.01, qz = zc - 80;
    const TeloTelescopeDut& d8 = t.duts[1];
    EXPECT_EQ(d8.sensor, 8u);
    // Projection onto u. Continuing the example, qx = 1 and qz = -0.5774 give 0.8660 + 0.2887 =
    // 1.1547, which is 1 / cos 30: distances along a tilted sensor are longer than their shadow in
    // x.
    EXPECT_NEAR(d8.predictedX, ct * qx - st * qz, 1e-12);
    EXPECT_NEAR(d8.predictedY, qy, 1e-12);
    // The stored hit flag must agree with the list of hits. A residual is prediction minus
    // measurement, and is exactly 0 when there is no hit, so readers have to look at the flag
    // before they use a residual.
    for (const TeloTelescopeDut* d : {&d7, &d8}) {
      const TeloTelescopeHit* hit = nullptr;
      for (const TeloTelescopeHit& h : t.hits)
        if (h.sensor == d->sensor) hit = &h;
      EXPECT_EQ(d->hit, hit != nullptr);
      EXPECT_EQ(d->residualX, hit ? d->predictedX - hit->x : 0.0);
      EXPECT_EQ(d->residualY, hit ? d->predictedY - hit->y : 0.0);
    }
  }
}

TEST_F(TeloTelescopeTrackFile, ATiltedTelescopePlaneFitsAtTheZOfItsHitsPoint) {
  // Plane 3 tilted by 20 degrees about x: its hits lie off z 40, and the
  // line goes through each hit's point in space.
  myRun.sensor(3)->setTilt({20.0 * TeloTelescopeRun::kPi / 180.0, 0.0});
  // The tilt is set before the tracks are made and before the writer is given the sensors, so all
  // steps see the same geometry.
  const auto tracks = myRun.tracks(5);
  TeloTelescopeTrackWriter writer(settingsFor(myRun, myPath));
  for (const auto& track : tracks) {
    const TeloTelescopeTrack t = writer.valuesOf(*track);
    std::vector<double> z, x;
    for (const TeloTelescopeHit& h : t.hits) {
      if (h.sensor >= 7) continue;
      // The reference takes each hit's point from the sensor's full local-to-global
      // transformation, which includes the tilt; the shorter formula of the test by hand would not
      // do here.
      const TeloPoint3 p = myRun.sensor(h.sensor)->localToGlobal({h.x, h.y});
      z.push_back(p.z);
      x.push_back(p.x);
    }
    // Index 2 is plane 3, as the hits are sorted and all six planes are hit. Without this check
    // the test could pass with a hit on the tilt axis, where fitting at the nominal z gives the
    // same line.
    EXPECT_NE(z[2], 40.0);
    const auto lx = handLine(z, x);
    EXPECT_NEAR(t.x0, lx.first, 1e-12);
    EXPECT_NEAR(t.slopeX, lx.second, 1e-14);
  }
}

// ------------------------------------------------------- ROOT's own readers

TEST_F(TeloTelescopeTrackFile, EveryBranchReadsAlikeInRDataFrameTTreeReaderAndDraw) {
  const auto tracks = myRun.tracks(60);
  writeRun(myRun, myPath, tracks);
  // The project's own reader supplies the reference. Other tests compare it with the writer, so
  // agreement here ties ROOT's readers to the written values too.
  const std::vector<TeloTelescopeTrack> read = readAll(myPath);

  // The branches, as this test knows them.
  const std::vector<std::pair<std::string, std::string>> branches = {
      {"bx", "bx/i"},
      {"threshold", "threshold/i"},
      {"x0", "x0/D"},
      {"slopeX", "slopeX/D"},
      {"y0", "y0/D"},
      {"slopeY", "slopeY/D"},
      {"chi2X", "chi2X/D"},
      {"chi2Y", "chi2Y/D"},
      {"ndof", "ndof/i"},
      {"probX", "probX/D"},
      {"probY", "probY/D"},
      {"errorX", "errorX/D"},
      {"errorY", "errorY/D"},
      {"nHits", "nHits/i"},
      {"hitSensor", "hitSensor[nHits]/i"},
      {"hitColumn", "hitColumn[nHits]/I"},
      {"hitRow", "hitRow[nHits]/I"},
      {"hitX", "hitX[nHits]/D"},
      {"hitY", "hitY[nHits]/D"},
      {"hitSize", "hitSize[nHits]/i"},
      {"hitColumns", "hitColumns[nHits]/i"},
      {"hitRows", "hitRows[nHits]/i"},
      {"nDuts", "nDuts/i"},
      {"dutSensor", "dutSensor[nDuts]/i"},
      {"dutPredictedX", "dutPredictedX[nDuts]/D"},
      {"dutPredictedY", "dutPredictedY[nDuts]/D"},
      {"dutResidualX", "dutResidualX[nDuts]/D"},
      {"dutResidualY", "dutResidualY[nDuts]/D"},
      {"dutHit", "dutHit[nDuts]/O"}};
  {
    TFile file(myPath.c_str());
    TTree* tree = dynamic_cast<TTree*>(file.Get("teloTelescopeTracks"));
    ASSERT_TRUE(tree);
    // Comparing the count makes an additional branch fail as well as a missing one, and keeps the
    // lookup by index below within bounds.
    ASSERT_EQ(tree->GetListOfBranches()->GetEntries(), static_cast<int>(branches.size()));
    for (std::size_t b = 0; b < branches.size(); ++b) {
      TBranch* branch = static_cast<TBranch*>(tree->GetListOfBranches()->At(b));
      EXPECT_EQ(branch->GetName(), branches[b].first);
      EXPECT_EQ(branch->GetTitle(), branches[b].second);
    }
    // TTree::Draw of each scalar and each array gives the values in order.
    tree->SetEstimate(100000);  // room for every drawn value
    // Draw flattens arrays entry by entry, so the expected values are gathered in the same order:
    // all hits of track 0, then those of track 1.
    std::vector<double> x0, hitX, dutPredictedY;
    for (const auto& t : read) {
      x0.push_back(t.x0);
      for (const auto& h : t.hits) hitX.push_back(h.x);
      for (const auto& d : t.duts) dutPredictedY.push_back(d.predictedY);
    }
    for (const auto& drawn : {std::make_pair("x0", &x0), std::make_pair("hitX", &hitX),
                              std::make_pair("dutPredictedY", &dutPredictedY)}) {
      // The option goff fills the value buffer without drawing. The result counts values and not
      // entries: for 60 tracks, 12 of them with seven hits, hitX gives 60 * 8 - 12 = 468.
      const Long64_t n = tree->Draw(drawn.first, "", "goff");
      ASSERT_EQ(n, static_cast<Long64_t>(drawn.second->size())) << drawn.first;
      for (Long64_t k = 0; k < n; ++k)
        EXPECT_EQ(tree->GetV1()[k], (*drawn.second)[k]) << drawn.first << " " << k;
    }
  }

  // TTreeReader: every branch.
  {
    TFile file(myPath.c_str());
    TTreeReader reader("teloTelescopeTracks", &file);
    // TTreeReader checks the template type against the branch, so these declarations test the
    // types too. They must all exist before the first Next, which connects them to the tree.
    TTreeReaderValue<UInt_t> bx(reader, "bx"), threshold(reader, "threshold"), ndof(reader, "ndof"),
        nHits(reader, "nHits"), nDuts(reader, "nDuts");
    TTreeReaderValue<Double_t> x0(reader, "x0"), slopeX(reader, "slopeX"), y0(reader, "y0"),
        slopeY(reader, "slopeY"), chi2X(reader, "chi2X"), chi2Y(reader, "chi2Y"),
        probX(reader, "probX"), probY(reader, "probY"), errorX(reader, "errorX"),
        errorY(reader, "errorY");
    TTreeReaderArray<UInt_t> hitSensor(reader, "hitSensor"), hitSize(reader, "hitSize"),
        hitColumns(reader, "hitColumns"), hitRows(reader, "hitRows"),
        dutSensor(reader, "dutSensor");
    TTreeReaderArray<Int_t> hitColumn(reader, "hitColumn"), hitRow(reader, "hitRow");
    TTreeReaderArray<Double_t> hitX(reader, "hitX"), hitY(reader, "hitY"),
        dutPredictedX(reader, "dutPredictedX"), dutPredictedY(reader, "dutPredictedY"),
        dutResidualX(reader, "dutResidualX"), dutResidualY(reader, "dutResidualY");
    TTreeReaderArray<Bool_t> dutHit(reader, "dutHit");
    std::size_t i = 0;
    while (reader.Next()) {
      // Stops before read[i] is indexed beyond its end, should ROOT see more entries than the
      // project's reader.
      ASSERT_LT(i, read.size());
      TeloTelescopeTrack t;
      t.bx = *bx;
      t.threshold = *threshold;
      t.ndof = *ndof;
      t.x0 = *x0;
      t.slopeX = *slopeX;
      t.y0 = *y0;
      t.slopeY = *slopeY;
      t.chi2X = *chi2X;
      t.chi2Y = *chi2Y;
      t.probX = *probX;
      t.probY = *probY;
      t.errorX = *errorX;
      t.errorY = *errorY;
      // The array's length as ROOT derives it must equal the counter stored in the same entry,
      // since the loop below uses the counter to index the array.
      ASSERT_EQ(hitX.GetSize(), *nHits);
      // The values are given in the order in which the hit declares its fields. Several are
      // integers next to each other, so a swap would compile and show only in the comparison.
      for (std::size_t k = 0; k < *nHits; ++k)
        t.hits.push_back({hitSensor[k], hitColumn[k], hitRow[k], hitX[k], hitY[k], hitSize[k],
                          hitColumns[k], hitRows[k]});
      ASSERT_EQ(dutHit.GetSize(), *nDuts);
      for (std::size_t k = 0; k < *nDuts; ++k)
        t.duts.push_back({dutSensor[k], dutPredictedX[k], dutPredictedY[k], dutResidualX[k],
                          dutResidualY[k], dutHit[k]});
      expectSameTrack(t, read[i++]);
    }
    // Next also returns false on a read error; this status tells the regular end of the tree from
    // a loop cut short.
    EXPECT_EQ(reader.GetEntryStatus(), TTreeReader::kEntryBeyondEnd);
    EXPECT_EQ(i, read.size());
  }

  // RDataFrame: every branch, scalars as their types and arrays as RVecs.
  ROOT::RDataFrame frame("teloTelescopeTracks", myPath);
  using ROOT::RVec;
  // Take only books a result and reads nothing yet. All columns are booked before the first one is
  // used, so the file is gone through once for all of them.
  auto takeU = [&](const char* n) { return frame.Take<UInt_t>(n); };
  auto takeD = [&](const char* n) { return frame.Take<Double_t>(n); };
  auto takeVU = [&](const char* n) { return frame.Take<RVec<UInt_t>>(n); };
  auto takeVI = [&](const char* n) { return frame.Take<RVec<Int_t>>(n); };
  auto takeVD = [&](const char* n) { return frame.Take<RVec<Double_t>>(n); };
  auto bx = takeU("bx"), threshold = takeU("threshold"), ndof = takeU("ndof"),
       nHits = takeU("nHits"), nDuts = takeU("nDuts");
  auto x0 = takeD("x0"), slopeX = takeD("slopeX"), y0 = takeD("y0"), slopeY = takeD("slopeY"),
       chi2X = takeD("chi2X"), chi2Y = takeD("chi2Y"), probX = takeD("probX"),
       probY = takeD("probY"), errorX = takeD("errorX"), errorY = takeD("errorY");
  auto hitSensor = takeVU("hitSensor"), hitSize = takeVU("hitSize"),
       hitColumns = takeVU("hitColumns"), hitRows = takeVU("hitRows"),
       dutSensor = takeVU("dutSensor");
  auto hitColumn = takeVI("hitColumn"), hitRow = takeVI("hitRow");
  auto hitX = takeVD("hitX"), hitY = takeVD("hitY"), dutPredictedX = takeVD("dutPredictedX"),
       dutPredictedY = takeVD("dutPredictedY"), dutResidualX = takeVD("dutResidualX"),
       dutResidualY = takeVD("dutResidualY");
  auto dutHit = frame.Take<RVec<Bool_t>>("dutHit");
  // The first access to a result runs the event loop and fills all the booked columns. The
  // comparison by index needs them in tree order, which Take does not promise under ROOT's
  // implicit multi-threading, so that must stay off here.
  ASSERT_EQ(bx->size(), read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    TeloTelescopeTrack t;
    t.bx = (*bx)[i];
    t.threshold = (*threshold)[i];
    t.ndof = (*ndof)[i];
    t.x0 = (*x0)[i];
    t.slopeX = (*slopeX)[i];
    t.y0 = (*y0)[i];
    t.slopeY = (*slopeY)[i];
    t.chi2X = (*chi2X)[i];
    t.chi2Y = (*chi2Y)[i];
    t.probX = (*probX)[i];
    t.probY = (*probY)[i];
    t.errorX = (*errorX)[i];
    t.errorY = (*errorY)[i];
    // Each entry of an array column is a vector of its own, whose size has to match the counter
    // before it is indexed.
    ASSERT_EQ((*hitX)[i].size(), (*nHits)[i]);
    for (std::size_t k = 0; k < (*nHits)[i]; ++k)
      t.hits.push_back({(*hitSensor)[i][k], (*hitColumn)[i][k], (*hitRow)[i][k], (*hitX)[i][k],
                        (*hitY)[i][k], (*hitSize)[i][k], (*hitColumns)[i][k], (*hitRows)[i][k]});
    ASSERT_EQ((*dutHit)[i].size(), (*nDuts)[i]);
    for (std::size_t k = 0; k < (*nDuts)[i]; ++k)
      t.duts.push_back({(*dutSensor)[i][k], (*dutPredictedX)[i][k], (*dutPredictedY)[i][k],
                        (*dutResidualX)[i][k], (*dutResidualY)[i][k],
                        static_cast<bool>((*dutHit)[i][k])});
    expectSameTrack(t, read[i]);
  }
}

// ---------------------------------------------------------------- refusals

TEST_F(TeloTelescopeTrackFile, SettingsThatCannotMakeAFileAreRefusedBeforeAnyFile) {
  // A different object with the id of plane 3: the writer has to compare ids, since comparing
  // pointers would not find this duplicate.
  TeloSensor twin(3, 55.0, 0.0);
  const std::vector<TeloSensor*> all = myRun.sensors();
  // Each change spoils settings that are otherwise valid. Naming 1 to 5, 7 and 8 as under test
  // leaves only plane 6 for the line. The 65 entries are all the same sensor, yet the message is
  // about their number, so that check must come before the one for repeated ids.
  struct Case {
    std::function<void(TeloTelescopeTrackWriterSettings&)> change;
    std::string error;
  } cases[] = {
      {[](auto& s) { s.path.clear(); },
       "TeloTelescopeTrackWriter: no file name given; nothing written."},
      {[](auto& s) { s.treeName.clear(); },
       "TeloTelescopeTrackWriter: no tree name given; nothing written."},
      {[](auto& s) { s.treeName = "teloTelescope"; },
       "TeloTelescopeTrackWriter: the tree name \"teloTelescope\" is the key of the stored "
       "description; nothing written."},
      {[](auto& s) { s.sensors[4] = nullptr; },
       "TeloTelescopeTrackWriter: sensor 4 of the list is a null pointer; nothing written."},
      {[&](auto& s) { s.sensors.push_back(&twin); },
       "TeloTelescopeTrackWriter: the sensor id 3 is given twice; nothing written."},
      {[](auto& s) {
         // The ids are checked against the run, which has sensors 1 to 8: 7 passes, and the
         // message names 9 as the one that does not belong.
         s.underTestIds = {7, 9};
       },
       "TeloTelescopeTrackWriter: the sensor under test 9 is not one of the run's sensors; nothing "
       "written."},
      {[](auto& s) {
         s.underTestIds = {8, 8};
       },
       "TeloTelescopeTrackWriter: the sensor under test 8 is named twice; nothing written."},
      {[](auto& s) { s.underTestIds = {1, 2, 3, 4, 5, 7, 8}; },
       "TeloTelescopeTrackWriter: 1 telescope planes given (sensors not under test); a line needs "
       "two; nothing written."},
      {[](auto& s) { s.sensors = std::vector<TeloSensor*>(65, s.sensors[0]); },
       "TeloTelescopeTrackWriter: 65 sensors given; a file holds at most 64; nothing written."},
  };
  for (const Case& c : cases) {
    TeloTelescopeTrackWriterSettings settings = settingsFor(myRun, myPath);
    c.change(settings);
    // Construction alone has to throw. No track is written, so a refusal put off until the first
    // write would fail the test.
    EXPECT_EQ(errorOf([&] { TeloTelescopeTrackWriter writer(settings); }), c.error);
  }
  // Checked once after all cases: none of the refused constructors may leave a file behind, not
  // even a temporary one.
  EXPECT_TRUE(std::filesystem::is_empty(myDir));
}

TEST_F(TeloTelescopeTrackFile, ARefusedTrackLeavesTheOldFileAsItWas) {
  // Plain text instead of a ROOT file: any touch of the path before a successful commit would show
  // up in the byte comparison below.
  writeBytes(myPath, "an older file");
  TeloSensor stranger(42, 50.0, 0.0);
  TeloSensor& plane1 = *myRun.sensor(1);
  // Three good tracks go in first, so the refused one has number 3 in the messages. Tracks are
  // numbered from zero over all calls of write, not within one batch.
  const auto good = myRun.tracks(3);
  // A track at bx 17 with hits on these sensors, each on pixel (100, 100).
  auto trackOn = [&](std::vector<TeloSensor*> sensors) {
    TeloHitMap hits;
    for (TeloSensor* s : sensors) hits[s] = TeloPixelHit(100, 100);
    return std::make_unique<TeloTrack>(17, hits, nullptr, 0);
  };
  // Planes 1 and 2 would suffice for a line, so the sensor from outside the run is the only reason
  // left to refuse this track.
  const auto offRun = trackOn({&plane1, myRun.sensor(2), &stranger});
  // The hit on sensor 7 does not count towards the two planes a line needs, because a sensor under
  // test stays out of the fit.
  const auto onePlane = trackOn({&plane1, myRun.sensor(7)});
  const auto noPlane = trackOn({myRun.sensor(7), myRun.sensor(8)});
  const auto blankError = trackOn({&plane1, myRun.sensor(2)});
  // Only the x error is zero; one of the two is enough for the refusal, since each chi-square
  // divides by its own error.
  blankError->setTrackError({0.0, 0.1});
  struct Case {
    const TeloTrack* track;
    std::string error;
  } cases[] = {
      {nullptr, "TeloTelescopeTrackWriter: track 3 is a null pointer; nothing written."},
      {offRun.get(),
       "TeloTelescopeTrackWriter: track 3 (bx 17) hits sensor 42, which is not one of the run's "
       "sensors; nothing written."},
      {onePlane.get(),
       "TeloTelescopeTrackWriter: track 3 (bx 17) has hits on 1 telescope plane; its line needs "
       "two; nothing written."},
      {noPlane.get(),
       "TeloTelescopeTrackWriter: track 3 (bx 17) has hits on 0 telescope planes; its line needs "
       "two; nothing written."},
      {blankError.get(),
       "TeloTelescopeTrackWriter: track 3 (bx 17) has the track error (0, 0.1) mm; the chi-square "
       "needs errors above zero; nothing written."},
  };
  // Each case needs a new writer, because a refusal ends the one it happens to, as the commit
  // below shows.
  for (const Case& c : cases) {
    TeloTelescopeTrackWriter writer(settingsFor(myRun, myPath));
    writer.write(constPointersOf(good));
    EXPECT_EQ(errorOf([&] { writer.write(std::vector<const TeloTrack*>{c.track}); }), c.error);
    // The three good tracks are given up together with the bad one: a file is made complete or not
    // at all.
    EXPECT_EQ(writer.written(), 0u);
    EXPECT_EQ(errorOf([&] { writer.commit(); }),
              "TeloTelescopeTrackWriter: the track file was committed or refused already; nothing "
              "written.");
    EXPECT_EQ(bytesOf(myPath), "an older file");
    // The older file is the only thing in the directory while the refused writer still exists, so
    // temporary output is removed at the refusal and not left to the destructor.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(myDir), {}), 1);
  }
  // Planes at one z define no line.
  TeloSensor a(1, 10.0, 0.0), b(2, 10.0, 0.0), dut(3, 20.0, 0.0);
  TeloTelescopeTrackWriterSettings settings;
  settings.path = myPath;
  settings.sensors = {&a, &b, &dut};
  settings.underTestIds = {3};
  TeloTelescopeTrackWriter writer(settings);
  // Two different planes are hit, so the track passes the count of planes and fails only because
  // both stand at z 10, where the slope would be a division by zero.
  const TeloTrack flat(5, TeloHitMap{{&a, {10, 10}}, {&b, {11, 10}}}, nullptr, 0);
  EXPECT_EQ(errorOf([&] { writer.write(flat); }),
            "TeloTelescopeTrackWriter: track 0 (bx 5) has its telescope-plane hits all at one z, "
            "which defines no line; nothing written.");
  // valuesOf still works on a writer that has refused a track. Its message gives no track number
  // and does not say that nothing was written, since it writes nothing in any case.
  EXPECT_EQ(errorOf([&] { (void)writer.valuesOf(flat); }),
            "TeloTelescopeTrackWriter: the track (bx 5) has its telescope-plane hits all at one z, "
            "which defines no line.");
  EXPECT_EQ(bytesOf(myPath), "an older file");
}

TEST_F(TeloTelescopeTrackFile, ARecordReusedOverTracksHoldsEachTracksValuesAlone) {
  // Every fifth track misses sensor 8, so the record's lists shrink and grow.
  const auto tracks = myRun.tracks(12);
  // The writer is const: computing values changes nothing in it and needs no commit. No file is
  // committed in this test.
  const TeloTelescopeTrackWriter writer(settingsFor(myRun, myPath));
  TeloTelescopeTrack reused;
  for (const auto& t : tracks) {
    SCOPED_TRACE(t->timeStamp());
    // This form fills a record the caller keeps. Track 4 has seven hits after track 3 had eight,
    // so an eighth hit left over from before would show as a difference in size.
    writer.valuesOf(*t, reused);
    expectSameTrack(reused, writer.valuesOf(*t));
  }
  TeloSensor stranger(42, 50.0, 0.0);
  // The hits on sensors 1 and 2 are valid, so the stranger is the only fault and the record might
  // be partly filled when it is found.
  TeloHitMap hits{{myRun.sensor(1), {10, 10}}, {myRun.sensor(2), {10, 10}}, {&stranger, {1, 1}}};
  const TeloTrack offRun(17, hits, nullptr, 0);
  EXPECT_EQ(errorOf([&] { writer.valuesOf(offRun, reused); }),
            "TeloTelescopeTrackWriter: the track (bx 17) hits sensor 42, which is not one of the "
            "run's sensors.");
  // After a failure the record equals a new one. A caller that catches the error finds neither the
  // previous track's values nor half of the refused track's.
  expectSameTrack(reused, TeloTelescopeTrack());
}

// An entry of the layout with room beyond its arrays, for counters above
// their bounds.
struct RoomyEntry {
  // The entry must come first and the room right behind it. With a counter one above its bound,
  // ROOT copies one element too many from each array when filling; for an array at the entry's end
  // that element then still lies within this object.
  teloTelescopeTracks::Entry entry;
  char room[256];
};

// Makes in tree the branch of layout for entry, or another in its place
// (true) or none (true, making none).
using BranchChange = std::function<bool(TTree&, teloTelescopeTracks::Entry&, const std::string&)>;

// Writes a file of the layout's branches with one entry of two hits and one
// sensor under test, changed by changeEntry, the branches by changeBranch,
// and the description (none when empty).
void writeDamaged(const std::string& path,
                  const std::function<void(teloTelescopeTracks::Entry&)>& changeEntry,
                  const BranchChange& changeBranch,
                  const std::string& description = telescopeRunDescription()) {
  using namespace teloTelescopeTracks;
  TFile file(path.c_str(), "recreate");
  // make_unique value-initialises the object, so the fields not set below do not hold random
  // values that could trip another check.
  auto roomy = std::make_unique<RoomyEntry>();
  Entry& entry = roomy->entry;
  entry.errorX = entry.errorY = 0.01;
  entry.nHits = 2;
  // Sensors 1, 2 and 7 are among those the default description names, so the unchanged entry
  // passes the reader's check of ids.
  entry.hitSensor[0] = 1;
  entry.hitSensor[1] = 2;
  entry.nDuts = 1;
  entry.dutSensor[0] = 7;
  // A cluster of one pixel over one column and one row is the smallest consistent one; a zero here
  // would be refused.
  for (unsigned int k = 0; k < 2; ++k)
    entry.hitSize[k] = entry.hitColumns[k] = entry.hitRows[k] = 1;
  // The change comes after the defaults so that it wins, and before Fill, which copies the entry's
  // memory into the tree.
  changeEntry(entry);
  // The tree attaches itself to the open file, which owns it and deletes it on closing, so there
  // is no delete here.
  TTree* tree = new TTree("teloTelescopeTracks", "Telo Telescope Tracks");
  for (const BranchLayout& layout : kBranches) {
    // True means that the change has dealt with this branch, by putting another in its place or by
    // leaving it out.
    if (changeBranch(*tree, entry, layout.name)) continue;
    // The order of kBranches matters: a leaf list such as hitX[nHits]/D needs its counter's branch
    // to exist already.
    tree->Branch(layout.name, addressIn(entry, layout), layout.leafList);
  }
  tree->Fill();
  if (!description.empty()) {
    TObjString text(description.c_str());
    // The text is written to the file at once under its own key, so the local object may go out of
    // scope before the file is closed.
    file.WriteTObject(&text, teloStoredDescription::kObjectName);
  }
  file.Write();
}

TEST_F(TeloTelescopeTrackFile, DamagedFilesAreRefusedWithTheirProblem) {
  using Entry = teloTelescopeTracks::Entry;
  const auto keep = [](Entry&) {};
  const BranchChange keepTree = [](TTree&, Entry&, const std::string&) { return false; };
  // The branch keeps this address and reads it at Fill, long after the lambda that made the branch
  // has returned. A local variable of the lambda would be gone by then.
  static Float_t single = 0;
  const std::string where = "TeloTelescopeTrackReader: track file '" + myPath + "'";
  double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty error means that the file must be accepted. The first case changes nothing and is
  // accepted, which shows that the refusals after it come from their one change. An unknown sensor
  // 9 is refused with a description and accepted without one, as there is then nothing to check
  // ids against.
  struct Case {
    std::function<void(Entry&)> entry;
    BranchChange tree;
    std::string description;
    std::string error;
  } cases[] = {
      {keep, keepTree, telescopeRunDescription(), ""},
      {keep, [](TTree&, Entry&, const std::string& name) { return name == "probY"; },
       telescopeRunDescription(), where + ": the branch \"probY\" is missing; nothing read."},
      {keep,
       [](TTree& t, Entry&, const std::string& name) {
         // The replacement has the right name but holds a float, so a check by name alone would
         // miss it.
         if (name == "x0") t.Branch("x0", &single, "x0/F");
         return name == "x0";
       },
       telescopeRunDescription(),
       where + ": the branch \"x0\" holds Float_t, not Double_t; nothing read."},
      {keep,
       [](TTree& t, Entry& e, const std::string& name) {
         // Here the type is right and the counter wrong. With two hits and one sensor under test,
         // the array would hold two flags where one is expected.
         if (name == "dutHit") t.Branch("dutHit", e.dutHit, "dutHit[nHits]/O");
         return name == "dutHit";
       },
       telescopeRunDescription(),
       where + ": the branch \"dutHit\" is counted by \"nHits\", not by \"nDuts\"; nothing read."},
      {[](Entry& e) { e.nHits = 65; }, keepTree, telescopeRunDescription(),
       where + ", entry 0: nHits is 65, more than 64; nothing read."},
      {[](Entry& e) { e.nDuts = 17; }, keepTree, telescopeRunDescription(),
       where + ", entry 0: nDuts is 17, more than 16; nothing read."},
      {[&](Entry& e) { e.slopeY = nan; }, keepTree, telescopeRunDescription(),
       where + ", entry 0: the line's values are not all finite; nothing read."},
      {[&](Entry& e) { e.hitY[1] = nan; }, keepTree, telescopeRunDescription(),
       where + ", entry 0: the hits' points are not all finite; nothing read."},
      {[&](Entry& e) { e.dutResidualX[0] = -std::numeric_limits<double>::infinity(); }, keepTree,
       telescopeRunDescription(),
       where + ", entry 0: the predictions at the sensors under test are not all finite; nothing "
               "read."},
      {[](Entry& e) { e.hitSensor[1] = 9; }, keepTree, telescopeRunDescription(),
       where + ", entry 0: hit 1 is on sensor 9, which the stored description does not name; "
               "nothing read."},
      {[](Entry& e) { e.dutSensor[0] = 11; }, keepTree, telescopeRunDescription(),
       where + ", entry 0: sensor under test 0 is on sensor 11, which the stored description does "
               "not name; nothing read."},
      {[](Entry& e) { e.hitSensor[1] = 9; }, keepTree, "", ""},  // no description, any id
      {[](Entry& e) { e.hitColumns[0] = 0; }, keepTree, telescopeRunDescription(),
       where +
           ", entry 0: hit 0 has a cluster of 1 pixels over 0 columns and 1 rows; nothing read."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The file is recreated for each case, so no damage carries over to the next.
    writeDamaged(myPath, c.entry, c.tree, c.description);
    const std::string error = teloErrorOf([&] { readAll(myPath); });
    // teloErrorOf gives this fixed text when nothing was thrown, which is how the accepted cases
    // are recognised.
    EXPECT_EQ(error, c.error.empty() ? "no TeloException" : c.error);
  }
  // A description that is not a text, or no telescope.
  {
    // This updates the file of the last case, whose hit 0 still has the bad cluster. The message
    // expected is about the description, so the reader must check that before it looks at entries.
    TFile file(myPath.c_str(), "update");
    TNamed named("teloTelescope", "not a text");
    // The option overwrite replaces the existing key; without it the old text would stay in the
    // file as an earlier cycle.
    file.WriteTObject(&named, "teloTelescope", "overwrite");
  }
  EXPECT_EQ(
      teloErrorOf([&] { readAll(myPath); }),
      where + ": the stored description \"teloTelescope\" is a TNamed, not a text; nothing read.");
  writeDamaged(myPath, keep, keepTree, "[[sensor]]\nid = 1\n");
  // Only the beginning is compared, because the text inside the parentheses is the reason for the
  // unreadable description and not the reader's own wording.
  EXPECT_TRUE(contains(teloErrorOf([&] { readAll(myPath); }),
                       where + ": the stored description cannot be read ("));
  // No such file, no such tree, a batch of nothing.
  EXPECT_EQ(teloErrorOf([&] { readAll(myDir + "/none.root"); }),
            "TeloTelescopeTrackReader: track file '" + myDir +
                "/none.root': the file cannot be opened as a ROOT file; nothing read.");
  // The file still holds the unreadable description, yet the two refusals below are about the tree
  // and the batch size, so both are checked before the description. Both also come from the
  // constructor, before any call of next.
  TeloTelescopeTrackReaderSettings settings;
  settings.path = myPath;
  settings.treeName = "teloTracks";
  EXPECT_EQ(teloErrorOf([&] { TeloTelescopeTrackReader reader(settings); }),
            where + ": there is no tree \"teloTracks\"; nothing read.");
  settings.treeName = "teloTelescopeTracks";
  settings.batchSize = 0;
  EXPECT_EQ(teloErrorOf([&] { TeloTelescopeTrackReader reader(settings); }),
            where + ": a batch of 0 tracks was asked for; nothing read.");
}

// ------------------------------------------------------------------ the check

TEST_F(TeloTelescopeTrackFile, TheCheckOfTrackFilesReadsEitherLayout) {
  writeRun(myRun, myPath, myRun.tracks(50));
  const TeloTrackFileReport good = checkTrackFile(myPath, 30);
  EXPECT_EQ(good.verdict, TeloFileVerdict::kOk) << good.reason;
  // All 50 tracks are counted, although the second argument is 30.
  EXPECT_EQ(good.tracks, 50u);
  // The ids come in rising order and include the sensors under test, 7 and 8, not only the planes
  // of the line.
  EXPECT_EQ(good.sensorIds, (std::vector<unsigned int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(good.reason, "");

  writeDamaged(
      myPath, [](teloTelescopeTracks::Entry& e) { e.hitSensor[0] = 12; },
      [](TTree&, teloTelescopeTracks::Entry&, const std::string&) { return false; });
  // The check does not throw: the reader's refusal becomes the verdict, and its message is passed
  // on unchanged as the reason.
  const TeloTrackFileReport bad = checkTrackFile(myPath, 30);
  EXPECT_EQ(bad.verdict, TeloFileVerdict::kRefused);
  EXPECT_EQ(bad.reason, "TeloTelescopeTrackReader: track file '" + myPath +
                            "', entry 0: hit 0 is on sensor 12, which the stored description does "
                            "not name; nothing read.");
  // A file of neither tree keeps the four-slot import's word.
  { TFile empty(myPath.c_str(), "recreate"); }
  // With neither tree present the file is treated as one of the other layout, so the reason names
  // the tree teloTracks and not teloTelescopeTracks.
  const TeloTrackFileReport neither = checkTrackFile(myPath, 30);
  EXPECT_EQ(neither.verdict, TeloFileVerdict::kRefused);
  EXPECT_EQ(neither.reason, "void TeloTrackManager::recreateFromRootFile(char*): track file '" +
                                myPath + "': there is no tree \"teloTracks\"; nothing imported.");
}

}  // namespace
