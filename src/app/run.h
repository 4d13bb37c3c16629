#pragma once

#include "app/lifecycle.h"

namespace vendaro::app {

// The whole process: logging, the hook-worker switch, the managed states, the shell and its
// event loop, with `dispatcher` answering the page's commands. Returns the process's exit code.
int run(int argc, char** argv, Dispatcher dispatcher);

}  // namespace vendaro::app
