/*
 * Sends the replaced forms of operator new through allocate, which returns null when fails_now
 * picks that allocation; the throwing forms turn this into std::bad_alloc. Blocks come from
 * malloc, so the delete forms use free.
 */
#include "support/failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_count{0};
std::atomic<long> g_fail_at{0};

// True when this allocation is the one to fail.
bool fails_now() {
  if (!g_counting.load(std::memory_order_relaxed)) return false;
  // fetch_add returns the old count, so numbering starts at 1 and a g_fail_at of 0 matches
  // nothing.
  const long number = g_count.fetch_add(1) + 1;
  return number == g_fail_at.load();
}

void* allocate(std::size_t size) {
  if (fails_now()) return nullptr;
  // malloc(0) may return null, which would look like a failure.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace qov_test {

void fail_allocation(long nth) {
  g_fail_at.store(nth);
  g_count.store(0);
  // Counting starts last, after the target and the count are set.
  g_counting.store(true);
}

long stop_failing_allocations() {
  g_counting.store(false);
  return g_count.load();
}

}  // namespace qov_test

void* operator new(std::size_t size) {
  void* block = allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* operator new[](std::size_t size) {
  return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}

void operator delete(void* block) noexcept {
  std::free(block);
}

void operator delete[](void* block) noexcept {
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
