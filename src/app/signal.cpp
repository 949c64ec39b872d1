#include "app/signal.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "logger/logger.hpp"
#include "logger/setup.hpp"

namespace app {

void ListenSignal(std::function<void()> stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::thread([set, stop = std::move(stop)] {
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
    logger::Std().LogLine(logger::Level::Info, "Exporter shut down");
    stop();
    ::unlink(logger::LogFilePath().c_str());
    // Shutdown is immediate: scrapes and connections still running are
    // abandoned, so no destructor may run under their feet.
    ::_exit(0);
  }).detach();
}

}  // namespace app
