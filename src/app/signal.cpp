/*
 * Blocks the signals in the program's threads and collects them with sigwait on one detached
 * thread, so the callbacks run as ordinary code rather than inside a signal handler.
 */
#include "app/signal.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "logger/logger.hpp"
#include "logger/setup.hpp"

namespace app {

void PrepareSignals() {
  for (const int ignored : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) ::signal(ignored, SIG_IGN);
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

void ListenSignal(std::function<void()> stop, std::function<void()> hangup) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Must precede the thread's creation: the watcher inherits this mask, and sigwait needs its
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::thread([set, stop = std::move(stop), hangup = std::move(hangup)] {
    int received = 0;
    while (true) {
      if (sigwait(&set, &received) != 0) continue;
      if (received != SIGHUP) break;
      // Runs to its end before the next sigwait, so a SIGTERM arriving meanwhile stays pending
      // until it returns.
      hangup();
    }
    logger::Std().LogLine(logger::Level::kInfo, "Exporter shut down");
    stop();
    ::unlink(logger::LogFilePath().c_str());
    // Shutdown is immediate: scrapes and connections still running are
    // abandoned, so no destructor may run under their feet.
    ::_exit(0);
  }).detach();
}

}  // namespace app
