// Preloaded into a process under test (LD_PRELOAD), this makes C++
// allocations fail for a while on request, to show that running out of
// memory fails only what ran out.
//
// FAILING_NEW_PERMILLE (default 50) allocations in a thousand fail with
// std::bad_alloc from the moment the process receives the real-time signal
// SIGRTMIN + FAILING_NEW_SIGNAL_OFFSET (default 5) until the signal after it
// (offset + 1) ends the period, or at the latest FAILING_NEW_MS (default 3000)
// milliseconds later; the next signal starts another period. When
// FAILING_NEW_ACK names a FIFO that a test reads, each of the two signals
// writes one byte to it once it took effect, so the test knows when
// allocations start and stop failing.
// Only allocations of at least FAILING_NEW_MIN_BYTES (default 0) fail.
// Nothing here allocates, takes a lock or keeps per-thread state, so the
// library can sit below everything the process does. A crash writes its
// stack's addresses and the process's mappings to standard error, so a test
// can say where it happened.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<std::int64_t> failUntilNs{0};
std::atomic<std::uint64_t> counter{0};
std::uint64_t permille = 50;
std::size_t minBytes = 0;
std::int64_t periodNs = std::int64_t{3000} * 1'000'000;
char ackPath[4096] = "";

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Only async-signal-safe calls: the handlers run wherever the signal lands.
void Acknowledge() {
  if (ackPath[0] == '\0') return;
  const int fd = open(ackPath, O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  if (write(fd, "!", 1) < 0) {
    // The test sees no byte and says so.
  }
  close(fd);
}

void StartFailing(int) {
  failUntilNs.store(NowNs() + periodNs, std::memory_order_relaxed);
  Acknowledge();
}

void StopFailing(int) {
  failUntilNs.store(0, std::memory_order_relaxed);
  Acknowledge();
}

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 10);
}

void WriteCrash(int signal) {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  backtrace_symbols_fd(frames, depth, 2);
  const int maps = open("/proc/self/maps", O_RDONLY);
  char buffer[4096];
  for (ssize_t n; maps >= 0 && (n = read(maps, buffer, sizeof buffer)) > 0;) {
    if (write(2, buffer, static_cast<std::size_t>(n)) < 0) break;
  }
  ::signal(signal, SIG_DFL);
  raise(signal);
}

__attribute__((constructor)) void Install() {
  struct sigaction crash {};
  crash.sa_handler = &WriteCrash;
  sigemptyset(&crash.sa_mask);
  crash.sa_flags = SA_ONSTACK;
  sigaction(SIGSEGV, &crash, nullptr);
  permille = static_cast<std::uint64_t>(EnvNumber("FAILING_NEW_PERMILLE", 50));
  periodNs = EnvNumber("FAILING_NEW_MS", 3000) * 1'000'000;
  minBytes = static_cast<std::size_t>(EnvNumber("FAILING_NEW_MIN_BYTES", 0));
  if (const char* ack = std::getenv("FAILING_NEW_ACK"); ack != nullptr) {
    const std::size_t length = std::min(std::strlen(ack), sizeof ackPath - 1);
    std::memcpy(ackPath, ack, length);
    ackPath[length] = '\0';
  }
  const int first = SIGRTMIN + static_cast<int>(EnvNumber("FAILING_NEW_SIGNAL_OFFSET", 5));
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = &StartFailing;
  sigaction(first, &action, nullptr);
  action.sa_handler = &StopFailing;
  sigaction(first + 1, &action, nullptr);
}

bool ShouldFail(std::size_t size) {
  if (size < minBytes) return false;
  const std::int64_t until = failUntilNs.load(std::memory_order_relaxed);
  if (until == 0) return false;
  if (NowNs() >= until) return false;
  // A multiplicative hash of a shared count spreads the failures over all
  // threads and sizes without any state of their own.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return (n * 0x9E3779B97F4A7C15ull >> 32) % 1000 < permille;
}

void* Allocate(std::size_t size) {
  if (ShouldFail(size)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  if (ShouldFail(size)) return nullptr;
  void* p = nullptr;
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = AllocateAligned(size, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* p = AllocateAligned(size, alignment)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
