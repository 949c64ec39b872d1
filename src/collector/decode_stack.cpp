#include "collector/decode_stack.hpp"

#include <pthread.h>

namespace collector {

namespace {

void* RunWork(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

void RunWithDecodeStack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    work();
    return;
  }
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attributes, kDecodeStackBytes) == 0 &&
                       pthread_create(&thread, &attributes, RunWork,
                                      const_cast<void*>(static_cast<const void*>(&work))) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    work();
    return;
  }
  pthread_join(thread, nullptr);
}

}  // namespace collector
