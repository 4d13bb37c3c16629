#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "input/wire/protocol.h"

namespace vendaro::input {

// Hands one message to a clipboard peer's link; true when it was taken for sending.
using ClipboardSink = std::function<bool(const InputMessage&)>;

// Clipboard sharing as the links and the service reach it. Peers are named "target:{id}" for a
// device this one controls and "host:{connection id}" for a trusted host connected here. Every
// call is short and safe from any thread.
class ClipboardPeers {
 public:
  virtual ~ClipboardPeers() = default;
  virtual void add_peer(const std::string& name, ClipboardSink sink) = 0;
  virtual void remove_peer(const std::string& name) = 0;
  virtual void receive_chunk(const std::string& peer,
                             const InputMessage::ClipboardChunk& chunk) = 0;
  // Look at the local clipboard now: control has just changed hands.
  virtual void check_now() = 0;
  virtual void set_enabled(bool on) = 0;
  virtual std::optional<std::string> last_error() const = 0;
};

// Sharing that keeps its peers and shares nothing: the stand-in while no clipboard back end is
// part of the build.
std::shared_ptr<ClipboardPeers> make_idle_clipboard();

}  // namespace vendaro::input
