#include "collector/decode_stack.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace collector {

namespace {

struct Run {
  const std::function<void()>* work;
  sys::MaybeError error;
};

// Last resort of the decoding thread: nothing may leave it.
void* RunWork(void* argument) {
  auto& run = *static_cast<Run*>(argument);
  try {
    (*run.work)();
  } catch (const std::bad_alloc&) {
    run.error = sys::Error{"out of memory"};
  } catch (const std::exception& e) {
    run.error = sys::Error{e.what()};
  } catch (...) {
    run.error = sys::Error{"unexpected failure"};
  }
  return nullptr;
}

sys::Error NoThread(int code) {
  return sys::Error{"cannot start the thread replies are decoded on: " +
                    std::string(std::strerror(code))};
}

}  // namespace

sys::MaybeError RunWithDecodeStack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (const int code = pthread_attr_init(&attributes); code != 0) return NoThread(code);
  Run run{&work, std::nullopt};
  pthread_t thread;
  int code = pthread_attr_setstacksize(&attributes, kDecodeStackBytes);
  if (code == 0) code = pthread_create(&thread, &attributes, RunWork, &run);
  pthread_attr_destroy(&attributes);
  if (code != 0) return NoThread(code);
  pthread_join(thread, nullptr);
  return std::move(run.error);
}

}  // namespace collector
