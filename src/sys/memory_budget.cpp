/*
 * Takes room from a shared atomic counter in steps, lets a claim spend it as it grows, and gives
 * it back on release. A claim without a budget only counts. Moving a claim zeroes its source, so
 * the same room is not given back twice.
 */
#include "sys/memory_budget.hpp"

#include <algorithm>
#include <utility>

namespace sys {

bool MemoryBudget::Take(std::size_t bytes, std::size_t holderAfter) noexcept {
  const std::size_t limit = Limit();
  // Larger holders stop at seven eighths: of a limit of 800 they can fill 700.
  const std::size_t cap = holderAfter <= kSmallHolderBytes ? limit : limit - limit / 8;
  std::size_t now = inUse_.load(std::memory_order_relaxed);
  do {
    // Testing bytes first keeps cap - bytes from wrapping; a failed exchange reloads now for
    // another test.
    if (bytes > cap || now > cap - bytes) return false;
  } while (!inUse_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

MemoryClaim::MemoryClaim(MemoryClaim&& other) noexcept
    : budget_(other.budget_),
      used_(std::exchange(other.used_, 0)),
      taken_(std::exchange(other.taken_, 0)) {}

MemoryClaim& MemoryClaim::operator=(MemoryClaim&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    used_ = std::exchange(other.used_, 0);
    taken_ = std::exchange(other.taken_, 0);
  }
  return *this;
}

bool MemoryClaim::GrowBeyondSpare(std::size_t bytes) noexcept {
  if (budget_ == nullptr) {
    used_ += bytes;
    taken_ = used_;
    return true;
  }
  // Wraps if bytes is below the spare. With 12 taken, 10 used and 5 asked, 3 are needed.
  const std::size_t needed = bytes - (taken_ - used_);
  // A step beyond what is needed when it fits, else exactly what is needed.
  const std::size_t step = std::max(needed, kClaimStep);
  if (budget_->Take(step, taken_ + step)) {
    taken_ += step;
  } else if (step == needed || !budget_->Take(needed, taken_ + needed)) {
    // A refusal leaves both counts unchanged.
    return false;
  } else {
    taken_ += needed;
  }
  used_ += bytes;
  return true;
}

void MemoryClaim::Absorb(MemoryClaim& other) noexcept {
  if (other.budget_ != budget_) {
    // Room of another budget is not carried over: it goes back there.
    other.Release();
    return;
  }
  used_ += std::exchange(other.used_, 0);
  taken_ += std::exchange(other.taken_, 0);
}

void MemoryClaim::Release() noexcept {
  if (budget_ != nullptr && taken_ > 0) budget_->Give(taken_);
  used_ = 0;
  taken_ = 0;
}

}  // namespace sys
