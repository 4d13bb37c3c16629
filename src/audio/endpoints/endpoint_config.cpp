#include "audio/endpoints/endpoint_config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/random.h"

namespace vendaro::audio {

float safe_volume(float volume) {
  if (!std::isfinite(volume)) return 1.0f;
  return std::clamp(volume, 0.0f, 1.5f);
}
namespace json = core::json;
using json::Result;
using json::Value;

namespace {

// Assigns a decoded field or passes the error on.
template <class T, class F>
Result<void> assign(T& out, const Value& v, F decode) {
  auto r = decode(v);
  if (!r) return tl::unexpected(r.error());
  out = std::move(*r);
  return {};
}

constexpr std::string_view SENDER_FIELDS[] = {"id",
                                              "label",
                                              "target_ip",
                                              "target_hostname",
                                              "target_endpoint_id",
                                              "target_endpoint_label",
                                              "input_device_id",
                                              "channels",
                                              "use_manual_ip",
                                              "auto_start",
                                              "volume"};
constexpr std::string_view RECEIVER_FIELDS[] = {"id", "label", "output_device_id", "auto_start",
                                                "volume"};
constexpr std::string_view POSITION_FIELDS[] = {"x", "y"};
constexpr std::string_view SETTINGS_FIELDS[] = {"senders", "receivers", "canvas_layout"};
constexpr std::string_view CHANNEL_VARIANTS[] = {"auto", "mono", "stereo"};

// null is refused for a volume on reading, so a non-finite one must not reach the file: the
// next start would quarantine every stream. It is stored as the default instead.
float stored_volume(float v) {
  return std::isfinite(v) ? v : 1.0f;
}

}  // namespace

std::string random_endpoint_id(const char* prefix) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s-%x", prefix, core::random_u32());
  return buf;
}

SenderEndpointConfig SenderEndpointConfig::make_default() {
  SenderEndpointConfig c;
  c.id = random_endpoint_id("tx");
  return c;
}

ReceiverEndpointConfig ReceiverEndpointConfig::make_default() {
  ReceiverEndpointConfig c;
  c.id = random_endpoint_id("rx");
  return c;
}

const char* channel_mode_text(ChannelMode mode) {
  switch (mode) {
    case ChannelMode::Mono:
      return "mono";
    case ChannelMode::Stereo:
      return "stereo";
    case ChannelMode::Auto:
      break;
  }
  return "auto";
}

Result<ChannelMode> decode_channel_mode(const Value& v) {
  const std::string* name = nullptr;
  if (v.type == json::Type::String) {
    name = &v.str;
  } else if (v.type == json::Type::Object) {
    // A unit variant may also arrive as {"mono": null}.
    if (v.members.size() != 1 || v.members[0].second.type != json::Type::Null)
      return tl::unexpected(json::invalid_type(v, "unit variant"));
    name = &v.members[0].first;
  } else {
    return tl::unexpected(json::invalid_type(v, "enum ChannelMode"));
  }
  if (*name == "auto") return ChannelMode::Auto;
  if (*name == "mono") return ChannelMode::Mono;
  if (*name == "stereo") return ChannelMode::Stereo;
  return tl::unexpected(json::unknown_variant(*name, CHANNEL_VARIANTS, v.pos));
}

Result<SenderEndpointConfig> decode_sender_config(const Value& v) {
  auto c = SenderEndpointConfig::make_default();
  auto r = json::decode_record(
      v, "SenderEndpointConfig", SENDER_FIELDS, [&](std::size_t i, const Value& f) -> Result<void> {
        switch (i) {
          case 0:
            return assign(c.id, f, json::as_string);
          case 1:
            return assign(c.label, f, json::as_string);
          case 2:
            return assign(c.target_ip, f, json::as_optional_string);
          case 3:
            return assign(c.target_hostname, f, json::as_optional_string);
          case 4:
            return assign(c.target_endpoint_id, f, json::as_optional_string);
          case 5:
            return assign(c.target_endpoint_label, f, json::as_optional_string);
          case 6:
            return assign(c.input_device_id, f, json::as_optional_string);
          case 7:
            return assign(c.channels, f, decode_channel_mode);
          case 8:
            return assign(c.use_manual_ip, f, json::as_bool);
          case 9:
            return assign(c.auto_start, f, json::as_bool);
          default:
            return assign(c.volume, f, json::as_f32);
        }
      });
  if (!r) return tl::unexpected(r.error());
  return c;
}

Result<ReceiverEndpointConfig> decode_receiver_config(const Value& v) {
  auto c = ReceiverEndpointConfig::make_default();
  auto r = json::decode_record(v, "ReceiverEndpointConfig", RECEIVER_FIELDS,
                               [&](std::size_t i, const Value& f) -> Result<void> {
                                 switch (i) {
                                   case 0:
                                     return assign(c.id, f, json::as_string);
                                   case 1:
                                     return assign(c.label, f, json::as_string);
                                   case 2:
                                     return assign(c.output_device_id, f, json::as_optional_string);
                                   case 3:
                                     return assign(c.auto_start, f, json::as_bool);
                                   default:
                                     return assign(c.volume, f, json::as_f32);
                                 }
                               });
  if (!r) return tl::unexpected(r.error());
  return c;
}

Result<CanvasPosition> decode_canvas_position(const Value& v) {
  CanvasPosition p;
  auto r = json::decode_record(
      v, "CanvasPosition", POSITION_FIELDS,
      [&](std::size_t i, const Value& f) -> Result<void> {
        return assign(i == 0 ? p.x : p.y, f, json::as_f64);
      },
      0b11, 2);
  if (!r) return tl::unexpected(r.error());
  return p;
}

Result<std::vector<SenderEndpointConfig>> decode_sender_list(const Value& v) {
  std::vector<SenderEndpointConfig> out;
  auto r = json::decode_list(v, [&](const Value& e) -> Result<void> {
    auto c = decode_sender_config(e);
    if (!c) return tl::unexpected(c.error());
    out.push_back(std::move(*c));
    return {};
  });
  if (!r) return tl::unexpected(r.error());
  return out;
}

Result<std::vector<ReceiverEndpointConfig>> decode_receiver_list(const Value& v) {
  std::vector<ReceiverEndpointConfig> out;
  auto r = json::decode_list(v, [&](const Value& e) -> Result<void> {
    auto c = decode_receiver_config(e);
    if (!c) return tl::unexpected(c.error());
    out.push_back(std::move(*c));
    return {};
  });
  if (!r) return tl::unexpected(r.error());
  return out;
}

namespace {
Result<std::map<std::string, CanvasPosition>> decode_layout(const Value& v) {
  if (v.type != json::Type::Object) return tl::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, CanvasPosition> out;
  for (const auto& [key, value] : v.members) {
    auto p = decode_canvas_position(value);
    if (!p) return tl::unexpected(p.error());
    out[key] = *p;  // a repeated node id: the later entry wins
  }
  return out;
}
}  // namespace

Result<AppSettings> decode_app_settings(const Value& v) {
  AppSettings s;
  auto r = json::decode_record(v, "AppSettings", SETTINGS_FIELDS,
                               [&](std::size_t i, const Value& f) -> Result<void> {
                                 switch (i) {
                                   case 0:
                                     return assign(s.senders, f, decode_sender_list);
                                   case 1:
                                     return assign(s.receivers, f, decode_receiver_list);
                                   default:
                                     return assign(s.canvas_layout, f, decode_layout);
                                 }
                               });
  if (!r) return tl::unexpected(r.error());
  return s;
}

void write_sender_config_fields(json::Writer& w, const SenderEndpointConfig& c, bool file_form) {
  w.key("id").string(c.id);
  w.key("label").string(c.label);
  w.key("target_ip").optional_string(c.target_ip);
  w.key("target_hostname").optional_string(c.target_hostname);
  w.key("target_endpoint_id").optional_string(c.target_endpoint_id);
  w.key("target_endpoint_label").optional_string(c.target_endpoint_label);
  w.key("input_device_id").optional_string(c.input_device_id);
  w.key("channels").string(channel_mode_text(c.channels));
  w.key("use_manual_ip").boolean(c.use_manual_ip);
  w.key("auto_start").boolean(c.auto_start);
  w.key("volume").f32(file_form ? stored_volume(c.volume) : c.volume);
}

void write_sender_config(json::Writer& w, const SenderEndpointConfig& c, bool file_form) {
  w.begin_object();
  write_sender_config_fields(w, c, file_form);
  w.end_object();
}

void write_receiver_config(json::Writer& w, const ReceiverEndpointConfig& c, bool file_form) {
  w.begin_object();
  w.key("id").string(c.id);
  w.key("label").string(c.label);
  w.key("output_device_id").optional_string(c.output_device_id);
  w.key("auto_start").boolean(c.auto_start);
  w.key("volume").f32(file_form ? stored_volume(c.volume) : c.volume);
  w.end_object();
}

void write_app_settings(json::Writer& w, const AppSettings& s, bool file_form) {
  w.begin_object();
  w.key("senders").begin_array();
  for (const auto& c : s.senders) write_sender_config(w, c, file_form);
  w.end_array();
  w.key("receivers").begin_array();
  for (const auto& c : s.receivers) write_receiver_config(w, c, file_form);
  w.end_array();
  w.key("canvas_layout").begin_object();
  for (const auto& [id, p] : s.canvas_layout) {
    w.key(id).begin_object();
    w.key("x").f64(p.x);
    w.key("y").f64(p.y);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

}  // namespace vendaro::audio
