#pragma once

namespace vendaro::app {

// The whole process: logging, the hook-worker switch, the managed states, the shell and its
// event loop. Returns the process's exit code.
int run(int argc, char** argv);

}  // namespace vendaro::app
