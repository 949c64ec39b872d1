#include "sys/heap_trim.hpp"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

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

constexpr int kKeptMmapThreshold = 32 << 20;  // the largest the C library allows
constexpr int kKeptTrimThreshold = 1 << 30;
// What an ending thread lowers the trim threshold to for its last free().
constexpr int kReleaseTrimThreshold = 128 << 10;
// Large enough that freeing it makes the C library look at its arena's top.
constexpr std::size_t kReleaseProbeBytes = 256 << 10;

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
  malloc_trim(0);
}

}  // namespace sys

namespace sys {

void KeepFreedHeap() noexcept {
  if (!Trimmable()) return;
  mallopt(M_MMAP_THRESHOLD, kKeptMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kKeptTrimThreshold);
}

void ReleaseThreadHeap() noexcept {
  if (!Trimmable()) return;
  // The threshold is process-wide: one release at a time, and none while a
  // trim runs. Another thread's free() meanwhile may trim its arena too,
  // which costs nothing but a later fault.
  const std::lock_guard lock(trimming);
  mallopt(M_TRIM_THRESHOLD, kReleaseTrimThreshold);
  free(malloc(kReleaseProbeBytes));
  mallopt(M_TRIM_THRESHOLD, kKeptTrimThreshold);
}

}  // namespace sys
