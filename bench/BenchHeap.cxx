#include "BenchHeap.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

bool gCounting = false;
long long gCurrent = 0;
long long gPeak = 0;
long long gAllocations = 0;

void* allocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  if (gCounting) {
    gCurrent += static_cast<long long>(malloc_usable_size(p));
    ++gAllocations;
    if (gCurrent > gPeak) gPeak = gCurrent;
  }
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  if (gCounting) gCurrent -= static_cast<long long>(malloc_usable_size(p));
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
  gCounting = true;
}

BenchHeapScope::~BenchHeapScope() { gCounting = false; }

long long BenchHeapScope::peakBytes() const { return gPeak; }
long long BenchHeapScope::currentBytes() const { return gCurrent; }
long long BenchHeapScope::allocations() const { return gAllocations; }
