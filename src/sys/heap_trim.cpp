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

// A fixed threshold: the C library's sliding one would move freed large
// blocks onto the heap after the first burst and keep the peak resident.
constexpr int kOwnMappingBytes = 4 << 20;
constexpr int kArenas = 8;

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

void ConfigureHeap() noexcept {
  if (!Trimmable()) return;
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  // Every arena keeps a little of its own even when idle; a few arenas are
  // enough for the threads of a handful of scrapes at once.
  mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace sys
