#pragma once

#include <functional>
#include <string_view>

#include "sys/error.hpp"

namespace app {

// Run first, before any thread exists. Ignores SIGPIPE (a peer that resets a
// connection while we write), SIGUSR1, SIGUSR2 and SIGALRM (tools send them
// to daemons unasked, and their default action would end the process), and
// blocks SIGHUP in the calling thread and so in every thread it creates: a
// SIGHUP then waits for the watcher instead of ending the process.
void PrepareSignals();

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// creates from now on), then starts the watcher thread. On the first SIGINT or
// SIGTERM the watcher logs, runs `stop`, removes the entry at the log file
// path and ends the process with status 0, whatever else is running. Each
// SIGHUP, also one that came before the watcher started, runs `hangup` on the
// watcher thread, and the process goes on. `eachSecond`, when given, runs on
// the watcher thread once a second without a signal. A failure of `hangup`
// or `eachSecond` is given to `onFailure` and the watcher goes on.
struct SignalWork {
  std::function<void()> stop;
  std::function<void()> hangup;
  std::function<void()> eachSecond;
  std::function<void(std::string_view)> onFailure;
};
// Fails only when the watcher thread cannot be started.
sys::MaybeError ListenSignal(SignalWork work);

}  // namespace app
