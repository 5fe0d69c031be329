#include "base/testing/alloc_count.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace orvik::testing {

thread_local bool countThisThread = false;
thread_local long thisThreadAllocations = 0;
std::atomic<bool> countAllThreads{false};
std::atomic<long> allThreadsAllocations{0};

}  // namespace orvik::testing

namespace {

void count() {
  using namespace orvik::testing;
  if (countThisThread) ++thisThreadAllocations;
  if (countAllThreads.load(std::memory_order_relaxed)) allThreadsAllocations.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(size_t n) {
  count();
  return std::malloc(n ? n : 1);
}

void* allocateAligned(size_t n, std::align_val_t al) {
  count();
  const size_t a = static_cast<size_t>(al);
#ifdef _WIN32
  return _aligned_malloc(n ? n : 1, a);
#else
  return std::aligned_alloc(a, (std::max<size_t>(n, 1) + a - 1) / a * a);
#endif
}

void freeAligned(void* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(size_t n, std::align_val_t a) {
  if (void* p = allocateAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { freeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { freeAligned(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { freeAligned(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { freeAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { freeAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { freeAligned(p); }
