#pragma once

#include "app/app.h"
#include "commands/args.h"
#include "shell/shell.h"

// Command bodies by family. Each answers compact JSON or an error sentence.
namespace vendaro::commands {

Result<std::string> get_settings(app::App& app, const shell::Request& request);
Result<std::string> save_settings(app::App& app, const shell::Request& request);
Result<std::string> get_platform_info(app::App& app, const shell::Request& request);
Result<std::string> get_this_device(app::App& app, const shell::Request& request);
Result<std::string> get_network_devices(app::App& app, const shell::Request& request);

}  // namespace vendaro::commands
