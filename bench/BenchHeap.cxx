/*
 * Replaces the global new and delete of the program with versions on malloc and free that keep
 * heap statistics while a BenchHeapScope is alive. The scope object holds no data: its constructor
 * resets the shared atomic counters and its methods read them.
 */
#include "BenchHeap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// The library's export and import allocate on two threads at once.
std::atomic<bool> gCounting{false};
std::atomic<long long> gCurrent{0};
std::atomic<long long> gPeak{0};
std::atomic<long long> gAllocations{0};

constexpr auto kRelaxed = std::memory_order_relaxed;

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would look like a failure, so at least one byte is requested.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  if (gCounting.load(kRelaxed)) {
    // release asks for the usable size again, so both sides count the same bytes without storing a
    // size.
    const auto bytes = static_cast<long long>(malloc_usable_size(p));
    const long long now = gCurrent.fetch_add(bytes, kRelaxed) + bytes;
    gAllocations.fetch_add(1, kRelaxed);
    long long peak = gPeak.load(kRelaxed);
    // A failed exchange reloads peak, so the loop ends once another thread has recorded a higher
    // value.
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, kRelaxed)) {
    }
  }
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  if (gCounting.load(kRelaxed))
    gCurrent.fetch_sub(static_cast<long long>(malloc_usable_size(p)), kRelaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

BenchHeapScope::BenchHeapScope() {
  gCurrent = 0;
  gPeak = 0;
  gAllocations = 0;
  // Switched on last, so that counting starts from zeroed counters.
  gCounting = true;
}

BenchHeapScope::~BenchHeapScope() { gCounting = false; }

long long BenchHeapScope::peakBytes() const { return gPeak.load(); }
long long BenchHeapScope::currentBytes() const { return gCurrent.load(); }
long long BenchHeapScope::allocations() const { return gAllocations.load(); }
