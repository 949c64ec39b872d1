#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace fixture {

// Some bodies nest thousands of levels deep and the decoder recurses once per
// level; they are decoded on a thread with as much stack as the exporter gives
// its decoding.
inline void RunOnDeepStack(const std::function<void()>& work) {
  constexpr std::size_t kStackBytes = std::size_t{64} << 20;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_t thread;
  auto run = [](void* w) -> void* {
    (*static_cast<const std::function<void()>*>(w))();
    return nullptr;
  };
  const int created =
      pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attributes);
  if (created != 0) throw std::runtime_error("no thread for the deep-stack decode");
  pthread_join(thread, nullptr);
}

}  // namespace fixture
