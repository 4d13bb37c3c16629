// The receiver reads one SenderInfo frame from each sender's control link. Odd first bytes seal
// the rest under the session key first, so arbitrary JSON reaches the parser authenticated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "audio/wire/control_link.h"

using namespace vendaro::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 2 * MAX_SEALED_SENDER_INFO) return 0;
  SessionKey key{};
  key.fill(0x33);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    if (open_sender_info(key, rest)) std::abort();  // forged
    (void)parse_sender_info_json(
        std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    return 0;
  }
  if (rest.size() + TAG_BYTES > MAX_SEALED_SENDER_INFO) return 0;
  std::vector<std::uint8_t> sealed(rest.size() + TAG_BYTES);
  if (!aead_seal(key, SENDER_INFO_NONCE, SENDER_INFO_MAGIC, rest, sealed)) std::abort();
  auto info = open_sender_info(key, sealed);
  if (info) {
    // What comes back must go out again and read back the same (the label cut aside).
    auto frame = seal_sender_info_frame(key, *info);
    if (frame) {
      auto again = open_sender_info(key, std::span(*frame).subspan(6));
      if (!again || again->id != info->id) std::abort();
    }
  }
  return 0;
}
