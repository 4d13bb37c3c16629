#pragma once

// The body of the hook-worker child process: watches this X display's keyboard and mouse, writes
// one record per event to standard output, reads verdicts and commands from standard input, and
// holds the keyboard and mouse grabbed while the main process controls another device. Ends with
// 0 when standard input closes, 1 when it cannot start.
namespace vendaro::input::capture {

int run_x11_hook_worker();

}  // namespace vendaro::input::capture
