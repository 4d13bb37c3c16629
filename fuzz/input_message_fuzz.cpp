// The input message decoder takes bytes from any peer that completed a handshake.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "input/wire/protocol.h"

using vendaro::input::InputMessage;

namespace {

// Whether encoding the message cuts something, so the bytes cannot come back unchanged.
bool encoder_cuts(const InputMessage& m) {
  if (auto* h = m.get_if<InputMessage::Hello>())
    return h->name.size() > vendaro::input::MAX_HELLO_NAME_BYTES;
  if (auto* t = m.get_if<InputMessage::Text>())
    return t->text.size() > vendaro::input::MAX_TEXT_BYTES;
  if (auto* c = m.get_if<InputMessage::ClipboardChunk>()) {
    return c->data.size() > vendaro::input::MAX_CLIPBOARD_CHUNK_BYTES;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto msg = InputMessage::decode(in);
  if (!msg) return 0;
  auto again = msg->encode();
  auto back = InputMessage::decode(again);
  // Whatever decodes must survive our own encoder; uncut, it must come back byte for byte.
  if (!back) std::abort();
  if (!encoder_cuts(*msg)) {
    if (!(*back == *msg)) std::abort();
    // "pressed" reads any non-zero byte as true and is written back as 1.
    bool canonical = !((data[0] == 4 || data[0] == 6) && data[3] > 1);
    if (canonical && (again.size() != size || !std::equal(again.begin(), again.end(), data))) {
      std::abort();
    }
  }
  return 0;
}
