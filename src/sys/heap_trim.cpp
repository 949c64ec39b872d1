#include "sys/heap_trim.hpp"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace sys {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif
#else
constexpr bool kSanitizedHeap = false;
#endif

// The object that defines a symbol as the dynamic linker resolves it for
// the whole process.
const char* DefiningObject(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fname;
}

// Whether the process's malloc is the one in the C library: an allocator
// loaded before it (LD_PRELOAD, or linked into the program) defines malloc
// in another object.
bool HeapIsTheCLibrarys() {
  const char* mallocOwner = DefiningObject(dlsym(RTLD_DEFAULT, "malloc"));
  const char* libraryOwner = DefiningObject(reinterpret_cast<const void*>(&gnu_get_libc_version));
  return mallocOwner != nullptr && libraryOwner != nullptr &&
         std::strcmp(mallocOwner, libraryOwner) == 0;
}

std::mutex trimming;

// A fixed threshold: the C library's sliding one would move freed large
// blocks onto the heap after the first burst and keep the peak resident.
// The large buffers that every scrape needs again are kept for reuse where
// they are used, not by the heap.
constexpr int kOwnMappingBytes = 4 << 20;
// The free top of an arena above this much goes back to the system.
constexpr int kKeptTopBytes = 128 << 10;
constexpr int kArenas = 8;
// A block large enough that freeing it makes the C library shrink its
// arena's top, and small enough to come from the arena itself.
constexpr std::size_t kShrinkProbeBytes = 256 << 10;

// The C library's trim hands back the free pages inside every arena but the
// free top of the main arena only; the top of any other arena shrinks only
// when a large block of that arena is freed, and small blocks freed last
// leave it as it is.
// A thread picks an arena no other thread uses at its first allocation, so a
// few threads alive at the same time reach every arena that no thread holds
// now: those of the scrape threads that have ended.
void ShrinkArenaTops() {
  std::latch attached(kArenas);
  std::vector<std::thread> probes;
  try {
    probes.reserve(kArenas);
    for (int i = 0; i < kArenas; ++i) {
      probes.emplace_back([&attached] {
        // volatile: an allocation that is never used may be left out.
        void* volatile block = std::malloc(kShrinkProbeBytes);
        attached.arrive_and_wait();
        std::free(block);
      });
    }
  } catch (const std::exception&) {
    // No thread or no room for one: fewer probes reach fewer arenas, and the
    // others are left as they are.
    for (std::size_t i = probes.size(); i < static_cast<std::size_t>(kArenas); ++i) {
      attached.count_down();
    }
  }
  for (std::thread& probe : probes) probe.join();
  // The calling thread holds an arena of its own by now, which the probes
  // could not take.
  void* volatile own = std::malloc(kShrinkProbeBytes);
  std::free(own);
}

bool Trimmable() {
  if constexpr (kSanitizedHeap) return false;
  static const bool trimmable = HeapIsTheCLibrarys();
  return trimmable;
}

}  // namespace

void TrimHeap() noexcept {
  if (!Trimmable()) return;
  // One trim at a time: the C library's trim walks every arena and, on its
  // first use, its lazy set-up is not safe against a second caller.
  std::unique_lock lock(trimming, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // The tops only shrink when they pass the threshold; a trim puts it back to
  // the heap's own setting should anything have raised it.
  mallopt(M_TRIM_THRESHOLD, kKeptTopBytes);
  ShrinkArenaTops();
  malloc_trim(0);
}

}  // namespace sys

namespace sys {

void ConfigureHeap() noexcept {
  if (!Trimmable()) return;
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptTopBytes);
  // Every arena keeps a little of its own even when idle; a few arenas are
  // enough for the threads of a handful of scrapes at once.
  mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace sys
