#pragma once

#include <functional>

namespace app {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// creates from now on), then starts the watcher thread. On the first of them
// the watcher logs, runs `stop`, removes the entry at the log file path and
// ends the process with status 0, whatever else is running.
void ListenSignal(std::function<void()> stop);

}  // namespace app
