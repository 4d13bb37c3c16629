#include "input/settings/config.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/log.h"
#include "input/wire/identity.h"
#include "input/wire/protocol.h"

namespace vendaro::input {
namespace {

namespace json = core::json;

auto& log() {
  static auto l = core::logger("vendaro_lib::input::config");
  return l;
}

constexpr std::array<std::string_view, 9> SETTINGS_FIELDS = {
    "host_enabled",  "receive_enabled", "targets",         "local_hotkey",        "cycle_hotkey",
    "trusted_hosts", "pointer_speed",   "share_clipboard", "portal_restore_token"};
constexpr std::array<std::string_view, 6> TARGET_FIELDS = {"id",          "name",   "ip",
                                                           "fingerprint", "hotkey", "confirmed"};
constexpr std::array<std::string_view, 2> HOST_FIELDS = {"fingerprint", "name"};

template <class T>
json::Result<void> assign(T& slot, json::Result<T> value) {
  if (!value) return tl::unexpected(value.error());
  slot = std::move(*value);
  return {};
}

json::Result<std::vector<KeyCode>> key_codes(const json::Value& v) {
  std::vector<KeyCode> out;
  auto r = json::decode_list(v, [&](const json::Value& item) -> json::Result<void> {
    auto code = json::as_u16(item);
    if (!code) return tl::unexpected(code.error());
    out.push_back(*code);
    return {};
  });
  if (!r) return tl::unexpected(r.error());
  return out;
}

template <class T>
json::Result<std::vector<T>> records(const json::Value& v) {
  std::vector<T> out;
  auto r = json::decode_list(v, [&](const json::Value& item) -> json::Result<void> {
    auto rec = T::from_json(item);
    if (!rec) return tl::unexpected(rec.error());
    out.push_back(std::move(*rec));
    return {};
  });
  if (!r) return tl::unexpected(r.error());
  return out;
}

void write_codes(json::Writer& w, const std::vector<KeyCode>& codes) {
  w.begin_array();
  for (auto c : codes) w.u64(c);
  w.end_array();
}

}  // namespace

// ---- InputTarget ----

void InputTarget::write(json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("name").string(name);
  w.key("ip").string(ip);
  w.key("fingerprint").optional_string(fingerprint);
  w.key("hotkey");
  write_codes(w, hotkey);
  w.key("confirmed").boolean(confirmed);
  w.end_object();
}

std::string InputTarget::serialize() const {
  json::Writer w;
  write(w);
  return w.take();
}

json::Result<InputTarget> InputTarget::from_json(const json::Value& v) {
  InputTarget t;
  auto r = json::decode_record(v, "InputTarget", TARGET_FIELDS,
                               [&](std::size_t i, const json::Value& f) -> json::Result<void> {
                                 switch (i) {
                                   case 0:
                                     return assign(t.id, json::as_string(f));
                                   case 1:
                                     return assign(t.name, json::as_string(f));
                                   case 2:
                                     return assign(t.ip, json::as_string(f));
                                   case 3:
                                     return assign(t.fingerprint, json::as_optional_string(f));
                                   case 4:
                                     return assign(t.hotkey, key_codes(f));
                                   default:
                                     return assign(t.confirmed, json::as_bool(f));
                                 }
                               });
  if (!r) return tl::unexpected(r.error());
  return t;
}

// ---- TrustedHost ----

void TrustedHost::write(json::Writer& w) const {
  w.begin_object();
  w.key("fingerprint").string(fingerprint);
  w.key("name").string(name);
  w.end_object();
}

std::string TrustedHost::serialize() const {
  json::Writer w;
  write(w);
  return w.take();
}

json::Result<TrustedHost> TrustedHost::from_json(const json::Value& v) {
  TrustedHost h;
  auto r = json::decode_record(v, "TrustedHost", HOST_FIELDS,
                               [&](std::size_t i, const json::Value& f) -> json::Result<void> {
                                 if (i == 0) return assign(h.fingerprint, json::as_string(f));
                                 return assign(h.name, json::as_string(f));
                               });
  if (!r) return tl::unexpected(r.error());
  return h;
}

// ---- InputSettings ----

InputSettings InputSettings::normalize(InputSettings s) {
  if (!std::isfinite(s.pointer_speed)) s.pointer_speed = DEFAULT_POINTER_SPEED;
  s.pointer_speed = std::min(MAX_POINTER_SPEED, std::max(MIN_POINTER_SPEED, s.pointer_speed));
  if (s.local_hotkey.empty()) s.local_hotkey = DEFAULT_LOCAL_HOTKEY;
  for (auto& t : s.targets) {
    t.hotkey.erase(std::unique(t.hotkey.begin(), t.hotkey.end()), t.hotkey.end());
  }
  return s;
}

json::Result<InputSettings> InputSettings::from_json(const json::Value& v) {
  InputSettings s;
  auto r =
      json::decode_record(v, "InputSettings", SETTINGS_FIELDS,
                          [&](std::size_t i, const json::Value& f) -> json::Result<void> {
                            switch (i) {
                              case 0:
                                return assign(s.host_enabled, json::as_bool(f));
                              case 1:
                                return assign(s.receive_enabled, json::as_bool(f));
                              case 2:
                                return assign(s.targets, records<InputTarget>(f));
                              case 3:
                                return assign(s.local_hotkey, key_codes(f));
                              case 4:
                                return assign(s.cycle_hotkey, key_codes(f));
                              case 5:
                                return assign(s.trusted_hosts, records<TrustedHost>(f));
                              case 6:
                                return assign(s.pointer_speed, json::as_f32(f));
                              case 7:
                                return assign(s.share_clipboard, json::as_bool(f));
                              default:
                                return assign(s.portal_restore_token, json::as_optional_string(f));
                            }
                          });
  if (!r) return tl::unexpected(r.error());
  return s;
}

json::Result<InputSettings> InputSettings::parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return tl::unexpected(v.error());
  return from_json(*v);
}

void InputSettings::write(json::Writer& w) const {
  w.begin_object();
  w.key("host_enabled").boolean(host_enabled);
  w.key("receive_enabled").boolean(receive_enabled);
  w.key("targets").begin_array();
  for (const auto& t : targets) t.write(w);
  w.end_array();
  w.key("local_hotkey");
  write_codes(w, local_hotkey);
  w.key("cycle_hotkey");
  write_codes(w, cycle_hotkey);
  w.key("trusted_hosts").begin_array();
  for (const auto& h : trusted_hosts) h.write(w);
  w.end_array();
  w.key("pointer_speed").f32(pointer_speed);
  w.key("share_clipboard").boolean(share_clipboard);
  w.key("portal_restore_token").optional_string(portal_restore_token);
  w.end_object();
}

std::string InputSettings::serialize() const {
  json::Writer w;
  write(w);
  return w.take();
}

std::string InputSettings::to_file_text() const {
  json::Writer w(true);
  write(w);
  return w.take();
}

InputSettings InputSettings::load(const std::filesystem::path& config_dir) {
  auto path = config_dir / INPUT_SETTINGS_FILE_NAME;
  auto unreadable = [&](const std::string& why) {
    log()->warn("[INPUT] Ignoring unreadable {}: {}", path.string(), why);
    core::keep_corrupt_copy(path);
    return defaults();
  };
  auto text = core::read_file_bounded(path, core::MAX_SETTINGS_FILE_BYTES);
  if (!text && text.error().too_large)
    return unreadable(text.error().text(core::MAX_SETTINGS_FILE_BYTES));
  // Unreadable or not text: left alone for the user, and replaced by the next save.
  if (!text || !is_valid_utf8(*text)) return defaults();
  auto parsed = parse(*text);
  if (!parsed) return unreadable(parsed.error().text());
  return normalize(std::move(*parsed));
}

tl::expected<void, std::string> InputSettings::save(const std::filesystem::path& config_dir,
                                                    const InputSettings& settings) {
  auto text = settings.to_file_text();
  auto w = core::write_file_atomically(config_dir / INPUT_SETTINGS_FILE_NAME, text);
  if (!w) return tl::unexpected("Failed to write input settings: " + w.error());
  return {};
}

void InputSettings::remove_trusted_hosts_by_fingerprint(std::string_view fingerprint) {
  std::erase_if(trusted_hosts,
                [&](const TrustedHost& h) { return same_fingerprint(h.fingerprint, fingerprint); });
}

void InputSettings::remove_target(std::string_view id) {
  std::erase_if(targets, [&](const InputTarget& t) { return t.id == id; });
}

}  // namespace vendaro::input
