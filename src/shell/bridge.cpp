#include "shell/bridge.h"

#include "core/json.h"

namespace vendaro::shell {

std::string bridge_script(std::string_view token) {
  std::string handler(BRIDGE_HANDLER);
  return R"JS((() => {
  if (window.top !== window || window.__VENDARO_BRIDGE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[")JS" +
         handler + R"JS("];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = ")JS" +
         std::string(token) + R"JS(";
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  function invoke(command, args) {
    if (typeof command !== "string") return Promise.reject("The command name must be a string");
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    if (text === undefined) text = "null";
    return post({ token, command, args: text }).then((reply) => {
      if (reply && reply.ok === true) return parse(reply.body);
      throw reply && typeof reply.body === "string" ? reply.body : "The command got no answer";
    });
  }
  Object.defineProperty(window, "__VENDARO_BRIDGE__", {
    value: Object.freeze({ invoke }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)JS";
}

Route route_command(const config::AppContext& context, std::string_view name,
                    std::string_view window_label) {
  if (!name.starts_with("plugin:")) return Route::Dispatcher;
  if (!context.allows(name, window_label)) return Route::Refused;
  if (name == AUTOSTART_IS_ENABLED || name == AUTOSTART_ENABLE || name == AUTOSTART_DISABLE)
    return Route::Autostart;
  return Route::Refused;
}

std::string refusal_text(std::string_view name, std::string_view window_label) {
  return std::string(name) + " not allowed on window \"" + std::string(window_label) + "\"";
}

tl::expected<Payload, std::string> parse_payload(std::string_view args_json) {
  auto value = core::json::parse(args_json);
  if (!value) return tl::unexpected(value.error().text());
  return Payload::from_json(std::move(*value));
}

void run_autostart_command(const Autostart& autostart, Request& request) {
  if (request.name == AUTOSTART_IS_ENABLED) {
    auto on = autostart.is_enabled();
    if (on)
      request.reply.ok(*on ? "true" : "false");
    else
      request.reply.err(on.error());
  } else if (request.name == AUTOSTART_ENABLE || request.name == AUTOSTART_DISABLE) {
    auto done = request.name == AUTOSTART_ENABLE ? autostart.enable() : autostart.disable();
    if (done)
      request.reply.ok("null");
    else
      request.reply.err(done.error());
  } else {
    request.reply.err("Command " + request.name + " not found");
  }
}

}  // namespace vendaro::shell
