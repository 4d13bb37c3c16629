#pragma once

namespace vendaro::app {

// The whole hook-worker child process; answers its exit code.
int run_input_hook_worker();

// Builds the built-in configuration and the table of embedded page files before the shell.
void prepare_app_context();

}  // namespace vendaro::app
