#pragma once

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "shell/shell.h"

namespace vendaro::app {

inline constexpr const char* HOOK_WORKER_FLAG = "--input-hook-worker";
inline constexpr const char* MINIMIZED_FLAG = "--minimized";

// True when one argument equals `flag` exactly.
bool has_flag(const std::vector<std::string>& args, const char* flag);

// Answers one command against the app (the commands module's `handle_invoke`); handed in from
// above, since the commands sit on top of the app.
using Dispatcher = bool (*)(App& app, shell::Request& request);

// The shared advert holders and the app with its managed states; then the shell's
// configuration with the setup step, the event handler, the dispatcher and the tray's "Quit".
std::unique_ptr<App> make_app(std::vector<std::string> args,
                              discovery::DiscoveryOptions discovery_options = {});
shell::ShellConfig make_shell_config(App& app, Dispatcher dispatcher);

// Makes the input service in the configuration directory, applies its settings and stores it in
// InputState; logs and leaves the state empty when that cannot be done.
void start_input_service(App& app);

// Starts discovery; does nothing while it runs.
void start_discovery(App& app);

// Once per process, in this order: the former configuration folder moved, the input service,
// discovery. The shell runs it before building its window, so this device is announced (with
// its input advert), and the others are heard, while the window and the page are still being
// made; the setup step runs it too, which then does nothing.
void start_background_parts(App& app);

// The setup step, once the shell is ready.
tl::expected<void, std::string> setup_desktop_app(App& app);

// Stops every part in order; does nothing for parts already stopped. Any number of times.
void shutdown_all(App& app);

// The address of the discovered device that advertises `fingerprint` (ASCII case ignored).
std::optional<std::string> find_address_by_fingerprint(App& app, std::string_view fingerprint);

}  // namespace vendaro::app
