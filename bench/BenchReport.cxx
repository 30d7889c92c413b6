/*
 * Collects benchmark results as ready-made text and prints them as an aligned table followed by
 * the notes. The column widths are worked out only in print, so rows may be added at any time
 * before it. The functions at the end make the cell texts and the verdicts, and allPassed judges
 * the rows by those verdict words.
 */
#include "BenchReport.h"

#include <algorithm>
#include <array>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace {

// This order must match the header row and the column numbers that print aligns to the left.
std::array<std::string, 7> cells(const BenchRow& r) {
  return {r.benchCase, r.n, r.ours, r.floor, r.ratio, r.target, r.verdict};
}

}  // namespace

void BenchReport::addRow(BenchRow row) { myRows.push_back(std::move(row)); }

void BenchReport::addNote(std::string note) { myNotes.push_back(std::move(note)); }

void BenchReport::print(std::ostream& out) const {
  const BenchRow header{"case", "N", "ours", "floor", "ratio", "target", "verdict"};
  std::array<std::size_t, 7> widths{};
  for (const BenchRow& r : myRows) {
    const auto c = cells(r);
    for (std::size_t i = 0; i < c.size(); ++i) widths[i] = std::max(widths[i], c[i].size());
  }
  const auto h = cells(header);
  for (std::size_t i = 0; i < h.size(); ++i) widths[i] = std::max(widths[i], h[i].size());

  auto printLine = [&](const BenchRow& r) {
    const auto c = cells(r);
    for (std::size_t i = 0; i < c.size(); ++i) {
      // Text columns to the left, numbers to the right.
      const bool left = i == 0 || i == 5 || i == 6;
      out << (left ? std::left : std::right) << std::setw(static_cast<int>(widths[i])) << c[i]
          << (i + 1 < c.size() ? "  " : "\n");
    }
  };
  printLine(header);
  // Two spaces between neighbouring columns: 12 for seven columns, plus the widths.
  std::size_t total = 2 * (widths.size() - 1);
  for (std::size_t w : widths) total += w;
  out << std::string(total, '-') << "\n";
  for (const BenchRow& r : myRows) printLine(r);
  if (!myNotes.empty()) out << "\n";
  for (const std::string& note : myNotes) out << "* " << note << "\n";
}

bool BenchReport::allPassed() const {
  // Only these exact words count as failure; other verdicts pass, and so does a report without
  // rows.
  return std::none_of(myRows.begin(), myRows.end(), [](const BenchRow& r) {
    return r.verdict == "MISS" || r.verdict == "error" || r.verdict == "WRONG";
  });
}

std::string benchFixed(double value, int decimals) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(decimals) << value;
  return s.str();
}

// One decimal: 0.00123 becomes 1.2e-03.
std::string benchScientific(double value) {
  std::ostringstream s;
  s << std::scientific << std::setprecision(1) << value;
  return s.str();
}

// A value equal to the bound passes; NaN compares false and gives MISS.
std::string benchVerdict(double value, double bound) { return value <= bound ? "ok" : "MISS"; }
