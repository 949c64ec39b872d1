/*
 * Replaces the global operator new and delete with versions over malloc and free. Each allocation
 * compares its size with one process-wide atomic range, which FailingAllocations sets and its
 * destructor resets.
 */
#include "failing_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace common::testpeer {
namespace {

std::atomic<std::size_t> least{1};
std::atomic<std::size_t> most{0};  // below least: nothing fails
std::atomic<std::size_t> failed{0};

}  // namespace

FailingAllocations::FailingAllocations(std::size_t from, std::size_t to) {
  least = from;
  most = to;
}

FailingAllocations::~FailingAllocations() { most = 0; }

std::size_t FailingAllocations::Failed() { return failed; }

}  // namespace common::testpeer

void* operator new(std::size_t size) {
  using namespace common::testpeer;
  if (size >= least.load(std::memory_order_relaxed) &&
      size <= most.load(std::memory_order_relaxed)) {
    failed.fetch_add(1);
    throw std::bad_alloc();
  }
  // malloc may return null for zero bytes, which would look like exhausted memory, so one byte is
  // requested.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
