// The sender reads the receiver's 68-byte reply and its 25-byte confirmation. The input is XORed
// onto a genuine reply, so the fuzzer explores both outright junk and near-valid replies.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "audio/wire/handshake.h"

using namespace vendaro::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const KeyPair sender = [] {
    KeyPair k{};
    k.secret.fill(0x17);
    k.public_key = public_key_of(k.secret);
    return k;
  }();
  static const ReplyBytes genuine = [] {
    KeyPair receiver{};
    receiver.secret.fill(0x71);
    receiver.public_key = public_key_of(receiver.secret);
    ParsedHello h;
    h.handshake_version = HANDSHAKE_VERSION;
    h.protocol_version = AUDIO_PROTOCOL_VERSION;
    h.sender_public = sender.public_key;
    h.destination_id = "r";
    return plan_reply(h, receiver, {}, {"r"}, [] { return 99u; })->reply;
  }();

  ReplyBytes reply = genuine;
  for (std::size_t i = 0; i < std::min(size, reply.size()); ++i) reply[i] ^= data[i];
  auto checked = check_reply(reply, sender);
  if (!checked) {
    if (checked.error().message.empty()) std::abort();
    return 0;
  }
  // Only a reply whose confirmation still opens can be accepted.
  if (checked->stream_id == 0) std::abort();
  if (!open_key_confirmation(checked->session_key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN,
                             confirmation_ad(sender.public_key, checked->receiver_public),
                             std::span(reply).subspan(43, KEY_CONFIRMATION_BYTES))) {
    std::abort();
  }
  // The sender's confirmation, as the receiver checks it, for the rest of the input.
  if (size > reply.size()) {
    const auto rest = std::span(data + reply.size(), size - reply.size());
    (void)open_key_confirmation(checked->session_key, SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TOKEN,
                                confirmation_ad(sender.public_key, checked->receiver_public), rest);
  }
  return 0;
}
