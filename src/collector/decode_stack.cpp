/*
 * Runs work on a crew thread while the caller blocks, and hands back any exception as an error.
 */
#include "collector/decode_stack.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace collector {

namespace {

// Last resort of the decoding thread: nothing may leave it.
sys::MaybeError RunGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    return sys::Error{"out of memory"};
  } catch (const std::exception& e) {
    return sys::Error{e.what()};
  } catch (...) {
    return sys::Error{"unexpected failure"};
  }
  return std::nullopt;
}

}  // namespace

sys::MaybeError RunWithDecodeStack(const std::function<void()>& work, sys::ThreadCrew& crew) {
  sys::MaybeError error;
  sys::Countdown done(1);
  if (sys::MaybeError refused = crew.Start([&] {
        // The error is stored before Done, since the waiting caller may read it at once.
        error = RunGuarded(work);
        done.Done();
      })) {
    // Returns without waiting: nothing was started, so the countdown would never reach zero.
    return sys::Error{"cannot start the thread replies are decoded on: " + refused->text};
  }
  done.Wait();
  return error;
}

}  // namespace collector
