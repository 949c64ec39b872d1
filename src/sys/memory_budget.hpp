#pragma once

#include <atomic>
#include <cstddef>

namespace sys {

// A holder that has taken no more than this counts as small: it may use the
// whole budget, the part large holders may not fill included.
inline constexpr std::size_t kSmallHolderBytes = std::size_t{1} << 20;

// Memory that holders all over the process draw on together. A holder takes
// room before it allocates and gives it back when it frees, so what the
// holders hold at once never passes the limit. Large holders may fill all but
// the last eighth: that part is kept for holders that stay small, so that
// holders which grow without end cannot starve those which need a little.
// Safe for concurrent use.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) noexcept : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t Limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  // Holders that took room before keep it; what they give back is counted
  // against the new limit.
  void SetLimit(std::size_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }
  std::size_t InUse() const noexcept { return inUse_.load(std::memory_order_relaxed); }

  // Takes `bytes` for a holder that then holds `holderAfter` in all; false,
  // with nothing taken, when they do not fit.
  bool Take(std::size_t bytes, std::size_t holderAfter) noexcept;
  void Give(std::size_t bytes) noexcept { inUse_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> inUse_ = 0;
};

// One holder's room in a budget: it grows as the holder's memory does and
// is given back in full when the claim ends or is released. Room is taken in
// steps of up to kClaimStep beyond what is asked for, so that a holder that
// grows by small amounts touches the shared count rarely; the spare part
// counts as taken. A claim without a budget grants everything.
class MemoryClaim {
 public:
  static constexpr std::size_t kClaimStep = std::size_t{256} << 10;

  MemoryClaim() noexcept = default;
  explicit MemoryClaim(MemoryBudget* budget) noexcept : budget_(budget) {}
  ~MemoryClaim() { Release(); }
  MemoryClaim(MemoryClaim&& other) noexcept;
  MemoryClaim& operator=(MemoryClaim&& other) noexcept;
  MemoryClaim(const MemoryClaim&) = delete;
  MemoryClaim& operator=(const MemoryClaim&) = delete;

  // Counts `bytes` more; false, with nothing counted, when the budget has no
  // room for them.
  bool Grow(std::size_t bytes) noexcept {
    // Most growth fits in the spare part of the last step.
    if (bytes <= taken_ - used_) {
      used_ += bytes;
      return true;
    }
    return GrowBeyondSpare(bytes);
  }
  // Takes over what `other` holds, which ends empty; a claim of another
  // budget is released instead.
  void Absorb(MemoryClaim& other) noexcept;
  // Gives everything back; the claim can grow again afterwards.
  void Release() noexcept;

  std::size_t Bytes() const noexcept { return used_; }
  MemoryBudget* Budget() const noexcept { return budget_; }

 private:
  bool GrowBeyondSpare(std::size_t bytes) noexcept;

  MemoryBudget* budget_ = nullptr;
  std::size_t used_ = 0;   // counted by Grow
  std::size_t taken_ = 0;  // taken from the budget, used_ and the spare step
};

}  // namespace sys
