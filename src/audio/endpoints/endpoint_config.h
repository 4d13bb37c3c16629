#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vendaro::audio {

// An endpoint's volume as applied and stored: 1.0 for a value that is not finite, else limited
// to 0.0 … 1.5.
float safe_volume(float volume);

// The channels a sender transmits.
enum class ChannelMode { Auto, Mono, Stereo };

// One configured sender, as stored in settings.json and carried by the commands.
struct SenderEndpointConfig {
  std::string id;
  std::string label = "Sender";
  std::optional<std::string> target_ip;
  std::optional<std::string> target_hostname;
  std::optional<std::string> target_endpoint_id;
  std::optional<std::string> target_endpoint_label;
  std::optional<std::string> input_device_id;
  ChannelMode channels = ChannelMode::Auto;
  bool use_manual_ip = false;
  bool auto_start = false;
  float volume = 1.0f;

  // A fresh record with a new random "tx-…" id.
  static SenderEndpointConfig make_default();
  bool operator==(const SenderEndpointConfig&) const = default;
};

// One configured receiver.
struct ReceiverEndpointConfig {
  std::string id;
  std::string label = "Receiver";
  std::optional<std::string> output_device_id;
  bool auto_start = false;
  float volume = 1.0f;

  // A fresh record with a new random "rx-…" id.
  static ReceiverEndpointConfig make_default();
  bool operator==(const ReceiverEndpointConfig&) const = default;
};

struct CanvasPosition {
  double x = 0;
  double y = 0;
  bool operator==(const CanvasPosition&) const = default;
};

// The contents of settings.json. The canvas layout is ordered by the byte order of its keys.
struct AppSettings {
  std::vector<SenderEndpointConfig> senders;
  std::vector<ReceiverEndpointConfig> receivers;
  std::map<std::string, CanvasPosition> canvas_layout;
  bool operator==(const AppSettings&) const = default;
};

// "tx-" / "rx-" and a random 32-bit value in lower-case hex without leading zeros.
std::string random_endpoint_id(const char* prefix);

const char* channel_mode_text(ChannelMode mode);

// Decoders from a parsed value: object or array form, defaults for missing keys, serde texts.
core::json::Result<ChannelMode> decode_channel_mode(const core::json::Value& v);
core::json::Result<SenderEndpointConfig> decode_sender_config(const core::json::Value& v);
core::json::Result<ReceiverEndpointConfig> decode_receiver_config(const core::json::Value& v);
core::json::Result<CanvasPosition> decode_canvas_position(const core::json::Value& v);
core::json::Result<AppSettings> decode_app_settings(const core::json::Value& v);
core::json::Result<std::vector<SenderEndpointConfig>> decode_sender_list(
    const core::json::Value& v);
core::json::Result<std::vector<ReceiverEndpointConfig>> decode_receiver_list(
    const core::json::Value& v);

// `file_form`: the settings.json form, where a non-finite volume is stored as 1.0 rather than
// null (which could not be read back); answers write it as null.
void write_sender_config(core::json::Writer& w, const SenderEndpointConfig& c,
                         bool file_form = false);
// The configuration's members alone, without the enclosing object, for records that extend it.
void write_sender_config_fields(core::json::Writer& w, const SenderEndpointConfig& c,
                                bool file_form = false);
void write_receiver_config(core::json::Writer& w, const ReceiverEndpointConfig& c,
                           bool file_form = false);
void write_app_settings(core::json::Writer& w, const AppSettings& s, bool file_form = false);

}  // namespace vendaro::audio
