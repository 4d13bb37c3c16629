#pragma once

namespace vendaro::app {

// The whole hook-worker child process; answers its exit code.
int run_input_hook_worker();

}  // namespace vendaro::app
