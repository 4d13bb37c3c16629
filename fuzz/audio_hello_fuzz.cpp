// The receiver reads a stream handshake hello from anyone who connects to its TCP port.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "audio/wire/handshake.h"
#include "core/unicode.h"
#include "core/utf8.h"

using namespace vendaro::audio;
using vendaro::core::is_valid_utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HelloBytes hello{};
  std::copy_n(data, std::min(size, hello.size()), hello.begin());

  // The destination text helpers on the whole input.
  std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string lossy = vendaro::core::to_valid_utf8(raw);
  if (!is_valid_utf8(lossy)) std::abort();
  if (!is_valid_utf8(vendaro::core::trim_unicode_white_space(lossy))) std::abort();

  auto parsed = parse_hello(hello);
  if (!parsed) return 0;
  if (parsed->destination_id.size() > 3 * DESTINATION_FIELD_BYTES) std::abort();
  if (!is_valid_utf8(parsed->destination_id)) std::abort();

  static const KeyPair own = [] {
    KeyPair k{};
    k.secret.fill(0x42);
    k.public_key = public_key_of(k.secret);
    return k;
  }();
  const std::set<std::string> running = {"recv-1", parsed->destination_id};
  const std::set<std::uint32_t> reserved = {1, 2, 3};
  std::uint32_t next = 0;
  auto plan = plan_reply(*parsed, own, reserved, running, [&] { return next++; });
  if (!plan) return 0;
  if (plan->status == HandshakeStatus::Accepted) {
    if (plan->stream_id == 0 || reserved.contains(plan->stream_id)) std::abort();
    if (!open_key_confirmation(plan->session_key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN,
                               confirmation_ad(parsed->sender_public, own.public_key),
                               std::span(plan->reply).subspan(43, KEY_CONFIRMATION_BYTES))) {
      std::abort();
    }
  } else if (!std::all_of(plan->reply.begin() + 39, plan->reply.end(),
                          [](std::uint8_t b) { return b == 0; })) {
    std::abort();
  }
  return 0;
}
