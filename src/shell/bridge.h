#pragma once

#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "config/app_context.h"
#include "shell/autostart.h"
#include "shell/shell.h"

namespace vendaro::shell {

// The name of the script message handler the page's bridge posts to.
inline constexpr std::string_view BRIDGE_HANDLER = "vendaro";

// The start-at-login plug-in's commands, as the page sends them.
inline constexpr std::string_view AUTOSTART_IS_ENABLED = "plugin:autostart|is_enabled";
inline constexpr std::string_view AUTOSTART_ENABLE = "plugin:autostart|enable";
inline constexpr std::string_view AUTOSTART_DISABLE = "plugin:autostart|disable";

// The user script that defines window.__VENDARO_BRIDGE__ in the top frame at document start.
// Each call posts {token, command, args} (args as JSON text) and gets {ok, body} back; the
// promise resolves with the parsed body or rejects with the error text. The token keeps frames
// that did not get the script (other origins, sub-frames) from being heard.
std::string bridge_script(std::string_view token);

enum class Route {
  Dispatcher,  // one of the program's own commands (or an unknown name)
  Autostart,   // a start-at-login command the page may send
  Refused,     // a plug-in command outside the permissions
};

Route route_command(const config::AppContext& context, std::string_view name,
                    std::string_view window_label);

// The refusal of a plug-in command that the permissions do not allow.
std::string refusal_text(std::string_view name, std::string_view window_label);

// The arguments as the bridge received them (JSON text); a malformed text is an error.
tl::expected<Payload, std::string> parse_payload(std::string_view args_json);

// Runs one start-at-login command and answers it.
void run_autostart_command(const Autostart& autostart, Request& request);

}  // namespace vendaro::shell
