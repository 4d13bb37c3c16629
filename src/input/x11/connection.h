#pragma once

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>

// Xlib types without the Xlib header, so users of a connection need not pull it in.
struct _XDisplay;

namespace vendaro::input::x11 {

// One X connection of ours. Xlib's default handlers end the process on any protocol error and
// when the server goes away; on these connections a protocol error is kept as a text for the
// owner to report, and a lost server marks the connection dead instead (every later call through
// it fails at once). Connections made by others in this process (the shell's) keep the handlers
// they had. A connection is used by one thread at a time.
class Connection {
 public:
  // `name` null: the DISPLAY variable. Errors: "No X display (DISPLAY is not set)",
  // "Can't open the X display {}".
  static tl::expected<std::unique_ptr<Connection>, std::string> open(const char* name = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* display() const { return display_; }
  const std::string& name() const { return name_; }

  // The server closed the connection or could not be reached any more.
  bool lost() const;
  // The first protocol error raised since the last call ("X error: BadValue (integer parameter
  // out of range for operation), request 132.2"), or the lost-server text; none when all went
  // well. Errors reach Xlib only when it reads from the server: call after sync or pump.
  std::optional<std::string> take_error();

  // Sends what is buffered and reads what the server sent without waiting, so errors and
  // events are seen. Answers take_error.
  tl::expected<void, std::string> pump();
  // Waits for the server to have handled every request sent; answers take_error.
  tl::expected<void, std::string> sync();

  struct State;

 private:
  Connection(_XDisplay* d, std::string name, std::shared_ptr<State> state);
  _XDisplay* display_;
  std::string name_;
  std::shared_ptr<State> state_;
};

// The text for a lost display: "Lost the X display {}".
std::string lost_display_text(const std::string& name);

}  // namespace vendaro::input::x11
