#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sys {

// Keeps the free memory the heap holds between bursts of work for the next
// burst, and hands it back to the system once the work has stopped for a
// while.
//
// Trimming after every burst would make the next one fault the same pages in
// again; never trimming would keep free pages resident for good. So the heap
// is trimmed when no work has run for `idle`, or right after a burst whose
// heap grew far past the usual size. All trimming happens on the keeper's own
// thread, so no two trims ever overlap.
class HeapKeeper {
 public:
  struct Options {
    std::chrono::milliseconds idle{std::chrono::minutes(2)};
    // A heap this many times the usual size (and at least `minimumExcess`
    // above it) is trimmed as soon as the burst ends.
    std::size_t growthFactor = 4;
    std::size_t minimumExcess = std::size_t{64} << 20;
  };

  HeapKeeper();
  explicit HeapKeeper(Options options);
  ~HeapKeeper();
  HeapKeeper(const HeapKeeper&) = delete;
  HeapKeeper& operator=(const HeapKeeper&) = delete;

  // Brackets one burst of work; bursts may overlap.
  void Begin();
  void End();

  // Runs `release` right before every trim, on the keeper's thread: what is
  // kept for the next burst elsewhere goes back together with the heap's
  // free memory.
  void OnTrim(std::function<void()> release);

  // How many times the heap has been trimmed so far.
  std::size_t Trims() const;

 private:
  void Run();
  std::size_t HeapBytes() const;

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int running_ = 0;
  bool idleTrimDue_ = false;  // work has ended since the last trim
  bool trimNow_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point lastEnd_{};
  std::size_t usualHeapBytes_ = 0;
  std::size_t trims_ = 0;
  std::vector<std::function<void()>> releases_;
  std::thread thread_;
};

}  // namespace sys
