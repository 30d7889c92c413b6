#ifndef TELO_BENCH_HEAP_H
#define TELO_BENCH_HEAP_H

// Heap use of a stretch of code, as seen by the global operator new and
// delete of this program (which every library linked into it calls).
// Counting is off outside a scope, so timed code pays only one branch per
// allocation. Scopes do not nest.
class BenchHeapScope {
 public:
  BenchHeapScope();
  ~BenchHeapScope();

  BenchHeapScope(const BenchHeapScope&) = delete;
  BenchHeapScope& operator=(const BenchHeapScope&) = delete;

  // Highest heap growth since the scope began, bytes.
  long long peakBytes() const;
  // Heap growth now, bytes (negative when older blocks were freed).
  long long currentBytes() const;
  // Number of allocations since the scope began.
  long long allocations() const;
};

#endif
