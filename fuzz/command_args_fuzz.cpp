// Command arguments as the dispatcher takes them out of a page's request. The first byte picks a
// key and a bytes or JSON payload; the rest is the payload.
// libfuzzer: -max_len=16384
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "audio/endpoints/endpoint_config.h"
#include "commands/args.h"
#include "core/json.h"
#include "input/settings/config.h"
#include "shell/shell.h"

namespace json = vendaro::core::json;
using vendaro::commands::Args;

namespace {

constexpr std::string_view KEYS[] = {"settings", "config",   "senders", "receivers",
                                     "id",       "deviceId", "code",    "requestId",
                                     "dx",       "pressed",  "target",  "text"};

// Every failure names the key and the command first.
template <class R>
void check(const R& r, std::string_view key) {
  if (r) return;
  const std::string head = "invalid args `" + std::string(key) + "` for command `fuzz`: ";
  if (r.error().rfind(head, 0) != 0 || r.error().size() == head.size()) std::abort();
}

// A decoded record must read back from its own compact form.
template <class Decode, class Write>
void round_trip(const Args& args, std::string_view key, Decode decode, Write write) {
  auto r = args.record(key, decode);
  check(r, key);
  if (!r) return;
  json::Writer w;
  write(w, *r);
  auto v = json::parse(w.str());
  if (!v || !decode(*v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view key = KEYS[data[0] % std::size(KEYS)];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = (data[0] & 0x80) != 0 ? json::Result<json::Value>(tl::unexpected(json::Error{}))
                                      : json::parse(body);
  vendaro::shell::Request request{"fuzz",
                                  parsed ? vendaro::shell::Payload::from_json(std::move(*parsed))
                                         : vendaro::shell::Payload::from_bytes(std::string(body)),
                                  vendaro::shell::Reply([](bool, std::string) {})};
  const Args args(request);

  check(args.text(key), key);
  check(args.optional_text(key), key);
  check(args.boolean(key), key);
  check(args.u16(key), key);
  check(args.u32(key), key);
  check(args.u64(key), key);
  check(args.f32(key), key);

  namespace audio = vendaro::audio;
  round_trip(
      args, key, audio::decode_app_settings,
      [](json::Writer& w, const audio::AppSettings& s) { audio::write_app_settings(w, s, true); });
  round_trip(args, key, audio::decode_sender_config,
             [](json::Writer& w, const audio::SenderEndpointConfig& c) {
               audio::write_sender_config(w, c, true);
             });
  round_trip(args, key, audio::decode_receiver_config,
             [](json::Writer& w, const audio::ReceiverEndpointConfig& c) {
               audio::write_receiver_config(w, c, true);
             });
  round_trip(args, key, audio::decode_sender_list,
             [](json::Writer& w, const std::vector<audio::SenderEndpointConfig>& list) {
               w.begin_array();
               for (const auto& c : list) audio::write_sender_config(w, c, true);
               w.end_array();
             });
  round_trip(args, key, audio::decode_receiver_list,
             [](json::Writer& w, const std::vector<audio::ReceiverEndpointConfig>& list) {
               w.begin_array();
               for (const auto& c : list) audio::write_receiver_config(w, c, true);
               w.end_array();
             });
  round_trip(args, key, vendaro::input::InputSettings::from_json,
             [](json::Writer& w, const vendaro::input::InputSettings& s) {
               vendaro::input::InputSettings::normalize(s).write(w);
             });
  return 0;
}
