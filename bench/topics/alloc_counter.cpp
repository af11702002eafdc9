// Replaces the global operator new and delete with counting wrappers over
// malloc. Kept in its own file so that no caller inlines the pair.
#include "bench/topics/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace zubrik::bench {
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

std::uint64_t Allocations() { return allocations.load(std::memory_order_relaxed); }

}  // namespace zubrik::bench

void* operator new(std::size_t size) {
  zubrik::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
