/*
 * Pads each cell to its column's width and writes the row straight to the stream.
 */
#include "support/TeloTextTable.h"

#include <ostream>
#include <utility>

TeloTextTable::TeloTextTable(std::vector<std::size_t> widths, Align align, std::string indent)
    : myWidths(std::move(widths)), myAlign(align), myIndent(std::move(indent)) {}

void TeloTextTable::printRow(std::ostream& out, const std::vector<std::string>& cells) const {
  out << myIndent;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t width = i < myWidths.size() ? myWidths[i] : 0;
    // The sizes are unsigned, so they are compared first: a 6-character cell in a column of 4 gets
    // no padding instead of a wrapped difference.
    const std::string padding(width > cells[i].size() ? width - cells[i].size() : 0, ' ');
    out << (myAlign == Align::kLeft ? cells[i] + padding : padding + cells[i]);
  }
  out << "\n";
}
