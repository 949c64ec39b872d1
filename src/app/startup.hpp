#pragma once

namespace app {

// The whole program: reads the command line, prepares the log, registers the
// exporter and serves until a signal or a fatal error ends the process.
// Returns the exit status when start-up stops early (0 after -h, 2 on a bad
// command line or a refused registration).
int Run(int argc, char** argv);

}  // namespace app
