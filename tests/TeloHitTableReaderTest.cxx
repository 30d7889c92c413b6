#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "TeloException.h"
#include "TeloHitTable.h"
#include "TeloHitTableReader.h"
#include "TeloTestSupport.h"

namespace {

const std::vector<unsigned int> kIds{1, 2, 3, 4};

// One hit per crossing, on sensor 1, of these bx in order; the threshold
// tells the hits apart.
TeloHitTable oneHitPerCrossing(const std::vector<unsigned int>& bxs) {
  TeloHitTable table(true, false);
  for (std::size_t i = 0; i < bxs.size(); ++i)
    table.add({bxs[i], 1, 10, 20, static_cast<unsigned int>(i), -1});
  return table;
}

// The hits of every piece, and the pieces' sizes.
std::vector<std::size_t> pieceSizes(TeloHitTableReader& reader, std::vector<TeloHitRecord>& all) {
  std::vector<std::size_t> sizes;
  TeloHitTable piece;
  while (reader.next(piece)) {
    sizes.push_back(piece.size());
    all.insert(all.end(), piece.hits().begin(), piece.hits().end());
  }
  EXPECT_EQ(piece.size(), 0u);
  return sizes;
}

}  // namespace

TEST(TeloHitTableReader, PiecesHoldWholeCrossingsAndEndOnlyWhereNoWindowReachesAcross) {
  const std::vector<unsigned int> gaps{0, 1, 2, 5, 6, 10, 11, 12};
  struct Case {
    std::vector<unsigned int> bxs;
    unsigned int window;
    std::size_t pieceHits;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {gaps, 0, 1, {1, 1, 1, 1, 1, 1, 1, 1}},
      {gaps, 0, 3, {3, 3, 2}},
      {gaps, 1, 1, {3, 2, 3}},   // ends at the gaps 2-5 and 6-10 only
      {gaps, 2, 1, {3, 2, 3}},   // both gaps are wider than 2
      {gaps, 3, 1, {5, 3}},      // 2 and 5 lie within 3
      {gaps, 1, 4, {5, 3}},      // at least 4 hits, then the next gap
      {gaps, 1, 100, {8}},       // the whole table
      {{5, 4, 9}, 1, 1, {2, 1}}  // a bx that steps back lies within the window too
  };
  for (const Case& c : cases) {
    const std::string path = teloTempDir() + "/pieces.csv";
    oneHitPerCrossing(c.bxs).writeFile(path);
    TeloHitTableReader reader(path, kIds, c.window, c.pieceHits);
    std::vector<TeloHitRecord> all;
    EXPECT_EQ(pieceSizes(reader, all), c.sizes) << "window " << c.window << ", " << c.pieceHits;
    ASSERT_EQ(all.size(), c.bxs.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].threshold, i);
    EXPECT_TRUE(reader.hasThreshold());
    EXPECT_FALSE(reader.hasParticle());
  }
}

TEST(TeloHitTableReader, RootAndCsvTablesComeInPiecesOfTheWholeReadsRecords) {
  TeloHitTable table(true, true, true);
  for (unsigned int bx = 0; bx < 3000; ++bx)
    for (unsigned int sensor = 1; sensor <= 4; ++sensor)
      table.add({bx / 2, sensor, static_cast<int>(bx % 168), static_cast<int>(sensor * 7),
                 bx / 2 % 90, static_cast<int>(bx), 100.0 + bx});
  for (const char* name : {"/pieces.root", "/pieces.csv"}) {
    const std::string path = teloTempDir() + name;
    table.writeFile(path);
    const TeloHitTable whole = TeloHitTable::readFile(path, kIds);
    TeloHitTableReader reader(path, kIds, 0, 1000);
    std::vector<TeloHitRecord> all;
    const std::vector<std::size_t> sizes = pieceSizes(reader, all);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 1000, 1000, 1000, 1000,  //
                                               1000, 1000, 1000, 1000, 1000, 1000}))
        << name;
    ASSERT_EQ(all.size(), whole.size()) << name;
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].bx, whole.hits()[i].bx);
      EXPECT_EQ(all[i].particle, whole.hits()[i].particle);
      EXPECT_EQ(all[i].charge, whole.hits()[i].charge);
    }
    EXPECT_TRUE(reader.hasCharge() && reader.hasParticle() && reader.hasThreshold()) << name;
    // A tree says how many hits it holds before it is read; a CSV table does not.
    EXPECT_EQ(reader.tableHits(), std::string(name) == "/pieces.root" ? 12000u : 0u);
  }
}

TEST(TeloHitTableReader, ARecordRefusedInALaterPieceIsRefusedInTheWholeReadsWords) {
  TeloHitTable table(true, false);
  for (unsigned int bx = 0; bx < 20000; ++bx) table.add({bx, 1 + bx % 3, 3, 4, 7, -1});
  table.add({20000, 4, 3, 4, 7, -1});
  for (const char* name : {"/refused.root", "/refused.csv"}) {
    const std::string path = teloTempDir() + name;
    table.writeFile(path);
    // Sensor 4 is not among the ids: the last hits are refused.
    const std::vector<unsigned int> ids{1, 2, 3};
    std::string whole;
    try {
      TeloHitTable::readFile(path, ids);
    } catch (const TeloException& e) {
      whole = e.what();
    }
    EXPECT_NE(whole.find("unknown sensor id 4"), std::string::npos) << whole;
    TeloHitTableReader reader(path, ids, 0, 1);
    TeloHitTable piece;
    ASSERT_TRUE(reader.next(piece)) << name;  // the first crossings are fine
    ASSERT_TRUE(reader.next(piece)) << name;
    std::string inPieces;
    try {
      while (reader.next(piece)) {
      }
    } catch (const TeloException& e) {
      inPieces = e.what();
    }
    EXPECT_EQ(inPieces, whole) << name;
  }
}
