#include "input/clipboard/chunk_backlog.h"

#include <utility>

namespace vendaro::input::clipboard {

void ChunkBacklog::push(InputMessage::ClipboardChunk chunk) {
  if (!chunks_.empty() && chunks_.back().id != chunk.id) chunks_.clear();
  chunks_.push_back(std::move(chunk));
}

std::optional<InputMessage::ClipboardChunk> ChunkBacklog::pop() {
  if (chunks_.empty()) return std::nullopt;
  auto c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

}  // namespace vendaro::input::clipboard
