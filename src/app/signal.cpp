/*
 * Turns process signals into plain calls on one detached thread. The signals it handles are kept
 * blocked elsewhere, so they stay pending until that thread takes them. Threads inherit their mask
 * from their creator, so PrepareSignals has to run before any other thread exists, and
 * ListenSignal before the threads that are to leave SIGINT and SIGTERM to the watcher.
 */
#include "app/signal.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "logger/logger.hpp"
#include "logger/setup.hpp"
#include "sys/run_guarded.hpp"

namespace app {
namespace {

[[noreturn]] void Watch(const sigset_t& set, const SignalWork& work) {
  const timespec second{1, 0};
  while (true) {
    // With no eachSecond there is nothing to wake up for, so the wait has no timeout.
    const int received =
        work.eachSecond ? sigtimedwait(&set, nullptr, &second) : sigwaitinfo(&set, nullptr);
    // EAGAIN means the second passed without a signal and leads to eachSecond below; another
    // error, such as EINTR, just waits again.
    if (received < 0 && errno != EAGAIN) continue;
    if (received == SIGINT || received == SIGTERM) break;
    const std::function<void()>& task = received == SIGHUP ? work.hangup : work.eachSecond;
    if (task) sys::RunGuarded(task, work.onFailure);
  }
  logger::Std().LogLine(logger::Level::kInfo, "Exporter shut down");
  work.stop();
  ::unlink(logger::LogFilePath().c_str());
  // Shutdown is immediate: scrapes and connections still running are
  // abandoned, so no destructor may run under their feet.
  ::_exit(0);
}

}  // namespace

void PrepareSignals() {
  for (const int ignored : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) ::signal(ignored, SIG_IGN);
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

sys::MaybeError ListenSignal(SignalWork work) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // The mask is set before the thread is made, so the watcher inherits it: sigwaitinfo needs its
  // signals blocked, or their default action could end the process first.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string failure;
  const bool started = sys::RunGuarded(
      [&] { std::thread([set, work = std::move(work)] { Watch(set, work); }).detach(); },
      [&failure](std::string_view what) { failure = std::string(what); });
  if (!started) return sys::Error{"cannot start the signal watcher: " + failure};
  return std::nullopt;
}

}  // namespace app
