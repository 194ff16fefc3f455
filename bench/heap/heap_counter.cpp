#include "heap_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Count(int64_t delta) {
  const int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

namespace mv::bench {

int64_t LiveBytes() { return g_live.load(); }
int64_t PeakBytes() { return g_peak.load(); }
void ResetPeak() { g_peak.store(g_live.load()); }

}  // namespace mv::bench

// Each block carries its size in front, so frees can be counted. Every
// form of new and delete that frees through these is replaced here: a
// runtime (a sanitizer's) that supplies the forms not replaced would hand
// this delete a block without the size in front.
namespace {

void* Allocate(std::size_t n) noexcept {
  auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (p == nullptr) return nullptr;
  *p = n;
  Count(static_cast<int64_t>(n));
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* ptr) noexcept {
  if (ptr == nullptr) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - sizeof(std::max_align_t));
  Count(-static_cast<int64_t>(*p));
  std::free(p);
}
void operator delete(void* ptr, std::size_t) noexcept { operator delete(ptr); }
void operator delete(void* ptr, const std::nothrow_t&) noexcept { operator delete(ptr); }
void operator delete[](void* ptr) noexcept { operator delete(ptr); }
void operator delete[](void* ptr, std::size_t) noexcept { operator delete(ptr); }
void operator delete[](void* ptr, const std::nothrow_t&) noexcept { operator delete(ptr); }
