#pragma once

#include <span>
#include <string_view>

#include "app/app.h"
#include "commands/args.h"
#include "shell/shell.h"

namespace vendaro::commands {

// A command body: the compact JSON answer, or the error sentence.
using Body = Result<std::string> (*)(app::App& app, const shell::Request& request);

enum class Kind { Sync, Async };

struct CommandEntry {
  std::string_view name;
  Kind kind;
  Body body;  // null: its subsystem is not built yet, so the command is not served
};

// Answers true and owns the request when `request.name` is one of the served commands: a sync
// command is answered before this returns, an async one from the blocking pool once its work
// has ended. Answers false for any other name without answering.
bool handle_invoke(app::App& app, shell::Request& request);

// The same against another table (tests).
bool dispatch_with(std::span<const CommandEntry> table, app::App& app, shell::Request& request);

// The table of every command the page can invoke, with its kind and body.
std::span<const CommandEntry> command_table();

}  // namespace vendaro::commands
