// Splits a hits table into consecutive ranges of whole bunch crossings, each
// written as a hits table of its own with the same columns, so that a run can
// be reconstructed and analysed in pieces and the pieces' counts summed:
//
//   teloSplitHits HITS CROSSINGS OUT_PREFIX [SENSOR_ID...]
//
// Piece k (from 0) holds the table's crossings k * CROSSINGS up to
// (k + 1) * CROSSINGS - 1, counted as the table counts them (a run of
// consecutive records with the same bx is one crossing; a crossing without
// hits is not in the table), and is written to OUT_PREFIX-k.root. The
// table is read by the library's piece reader, with its checks, and written
// by its hits table writer. The sensors default to 1 2 3 4 (the default
// telescope). Prints one line per piece: its file, crossings and hits.
// Exit code 2 with one line on stderr for a bad command line or table.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "TeloHitTable.h"
#include "TeloHitTableReader.h"
#include "TeloHitTableWriter.h"

namespace {

unsigned long long wholeNumber(const std::string& text, const char* what) {
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || text[0] == '-' || value == 0)
    throw std::invalid_argument(std::string(what) + " must be a whole number above 0, not " + text);
  return value;
}

struct Piece {
  std::unique_ptr<TeloHitTableWriter> writer;
  std::string file;
  unsigned long long crossings = 0;
};

void finish(Piece& piece) {
  if (!piece.writer) return;
  piece.writer->commit();
  std::cout << piece.file << " " << piece.crossings << " crossings " << piece.writer->written()
            << " hits\n";
  piece.writer.reset();
}

int split(int argc, char** argv) {
  if (argc < 4)
    throw std::invalid_argument("usage: teloSplitHits HITS CROSSINGS OUT_PREFIX [SENSOR_ID...]");
  const std::string hitsFile = argv[1];
  const unsigned long long perPiece = wholeNumber(argv[2], "CROSSINGS");
  const std::string prefix = argv[3];
  std::vector<unsigned int> sensors;
  for (int i = 4; i < argc; ++i)
    sensors.push_back(static_cast<unsigned int>(wholeNumber(argv[i], "a sensor id")));
  if (sensors.empty()) sensors = {1, 2, 3, 4};

  TeloHitTableReader reader(hitsFile, sensors);
  TeloHitTable part;
  Piece piece;
  unsigned long long pieces = 0;
  while (reader.next(part)) {
    const std::vector<TeloHitRecord>& hits = part.hits();
    // Each part of the reader starts a crossing.
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const bool starts = i == 0 || hits[i].bx != hits[i - 1].bx;
      if (starts && (!piece.writer || piece.crossings == perPiece)) {
        finish(piece);
        piece.file = prefix + "-" + std::to_string(pieces++) + ".root";
        piece.writer = std::make_unique<TeloHitTableWriter>(TeloHitTableWriterSettings{
            piece.file, reader.hasThreshold(), reader.hasParticle(), reader.hasCharge()});
        piece.crossings = 0;
      }
      if (starts) ++piece.crossings;
      piece.writer->write(hits[i]);
    }
  }
  finish(piece);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return split(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "teloSplitHits: " << e.what() << "\n";
    return 2;
  }
}
