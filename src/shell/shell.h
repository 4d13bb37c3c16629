#pragma once

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vendaro::config {
struct AppContext;
}

namespace vendaro::shell {

// The arguments of one command as the page sent them: a JSON value, or raw bytes.
struct Payload {
  std::optional<core::json::Value> json;  // absent: a bytes payload
  std::string bytes;
  static Payload from_json(core::json::Value v) { return Payload{std::move(v), {}}; }
  static Payload from_bytes(std::string b) { return Payload{std::nullopt, std::move(b)}; }
};

// Answers one request exactly once: `ok` with compact JSON text, or `err` with a sentence. Later
// calls are ignored. Callable from any thread.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string body)>;
  explicit Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}
  void ok(std::string json_text) const { send(true, std::move(json_text)); }
  void err(std::string text) const { send(false, std::move(text)); }
  bool answered() const;

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    std::mutex mutex;
    Sink sink;
    bool done = false;
  };
  void send(bool ok, std::string body) const;
  std::shared_ptr<State> state_;
};

struct Request {
  std::string name;
  Payload payload;
  Reply reply;
};

// Application events the shell reports after its own handling.
enum class RunEvent { ExitRequested, Exit };

// What start-up hands the shell. All callbacks run on the main thread unless noted.
struct ShellConfig {
  std::string identifier;    // names the single-instance objects
  std::string product_name;  // window title, tray tooltip
  std::vector<std::string> args;
  // Work that needs neither the window nor the page, run as soon as this process is known to be
  // the running instance and the toolkit is up, before the window is built; may be empty. The
  // setup step still follows.
  std::function<void()> start_early;
  // The setup step, once the shell is ready; an error is fatal.
  std::function<tl::expected<void, std::string>()> setup;
  // Called for exit-requested and exit events.
  std::function<void(RunEvent)> on_event;
  // The command dispatcher; called on the shell's dispatcher thread, in arrival order. Answers
  // false for a name it does not handle, which the shell then fails with "Command {} not found".
  std::function<bool(Request&)> dispatch;
  // The tray menu's "Quit": runs the clean-up, then the shell exits with code 0.
  std::function<void()> on_quit;
  // The built-in configuration with the page's files; the desktop shell builds the default
  // one (config::build_app_context over the embedded files) when this is empty.
  std::shared_ptr<const config::AppContext> context;
};

// The application shell: window, page, bridge, tray and event loop.
class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the event loop on the calling thread until exit; answers the exit code.
  virtual int run() = 0;
  // Ends the event loop with `code` (exit-requested, then exit events). Any thread.
  virtual void request_exit(int code) = 0;
  // Shows and focuses the window "main", when there is one. Any thread.
  virtual void show_main_window() = 0;
  // Hides the window "main", when there is one. Any thread.
  virtual void hide_main_window() = 0;
  // Whether the window "main" is visible (headless: as last set).
  virtual bool main_window_visible() const = 0;
  // Runs `fn` on the main loop. Any thread.
  virtual void post(std::function<void()> fn) = 0;
};

// Hands one request to `dispatch`, failing unknown names as the bridge does.
void deliver(const ShellConfig& config, Request& request);

}  // namespace vendaro::shell
