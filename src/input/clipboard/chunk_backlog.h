#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "input/wire/protocol.h"

namespace vendaro::input::clipboard {

// The clipboard chunks waiting on one link. A new transfer makes the unsent chunks of older ones
// useless (the peer keeps only the newest content), so they are dropped: a stalled link holds at
// most one transfer.
class ChunkBacklog {
 public:
  void push(InputMessage::ClipboardChunk chunk);
  std::optional<InputMessage::ClipboardChunk> pop();
  bool empty() const { return chunks_.empty(); }
  std::size_t size() const { return chunks_.size(); }

 private:
  std::deque<InputMessage::ClipboardChunk> chunks_;
};

}  // namespace vendaro::input::clipboard
