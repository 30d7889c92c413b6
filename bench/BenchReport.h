#ifndef TELO_BENCH_REPORT_H
#define TELO_BENCH_REPORT_H

// The result table of the benchmarks and the notes printed under it.

#include <iosfwd>
#include <string>
#include <vector>

struct BenchRow {
  std::string benchCase;
  std::string n;
  std::string ours;
  std::string floor;
  std::string ratio;
  std::string target;
  std::string verdict;
};

class BenchReport {
 public:
  void addRow(BenchRow row);
  void addNote(std::string note);
  // Writes the table (case, N, ours, floor, ratio, target, verdict) and
  // then the notes.
  void print(std::ostream& out) const;
  // True when no row failed its target or went wrong.
  bool allPassed() const;

 private:
  std::vector<BenchRow> myRows;
  std::vector<std::string> myNotes;
};

// Number with a fixed count of decimals.
std::string benchFixed(double value, int decimals);
// Number in scientific notation with two significant digits.
std::string benchScientific(double value);
// Verdict of a measured value against an upper bound.
std::string benchVerdict(double value, double bound);

#endif
