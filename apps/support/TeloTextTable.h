#ifndef TELO_APPS_TEXT_TABLE_H
#define TELO_APPS_TEXT_TABLE_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

// A table of text in columns of fixed widths, as the program prints its
// tables on the terminal: every row starts with an indent, and every cell
// is padded with spaces to its column's width (a longer cell is written
// whole and moves the rest of its row to the right).
class TeloTextTable {
 public:
  enum class Align { kLeft, kRight };

  // Columns of the given widths (characters), in order, their cells
  // aligned as given; a cell beyond the last column is written unpadded.
  explicit TeloTextTable(std::vector<std::size_t> widths, Align align = Align::kLeft,
                         std::string indent = "  ");

  // Writes the indent, the cells and a line break.
  void printRow(std::ostream& out, const std::vector<std::string>& cells) const;

 private:
  std::vector<std::size_t> myWidths;
  Align myAlign;
  std::string myIndent;
};

#endif
