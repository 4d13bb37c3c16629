#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

// The input-sharing settings and their file, input.json: the records, their JSON forms (indented
// for the file, compact for command answers), reading with defaults, and normalising.
namespace vendaro::input {

inline constexpr const char* INPUT_SETTINGS_FILE_NAME = "input.json";
inline constexpr float MIN_POINTER_SPEED = 0.1f;
inline constexpr float MAX_POINTER_SPEED = 5.0f;
inline constexpr float DEFAULT_POINTER_SPEED = 1.0f;

// A Linux evdev key code (KEY_*).
using KeyCode = std::uint16_t;
// Left Ctrl, left Alt, Esc.
inline const std::vector<KeyCode> DEFAULT_LOCAL_HOTKEY = {29, 56, 1};

// A device this one may control.
struct InputTarget {
  std::string id;
  std::string name;
  std::string ip;
  std::optional<std::string> fingerprint;
  std::vector<KeyCode> hotkey;
  bool confirmed = true;

  void write(core::json::Writer& w) const;
  std::string serialize() const;  // compact
  static core::json::Result<InputTarget> from_json(const core::json::Value& v);
  bool operator==(const InputTarget&) const = default;
};

// A device allowed to control this one.
struct TrustedHost {
  std::string fingerprint;
  std::string name;

  void write(core::json::Writer& w) const;
  std::string serialize() const;  // compact
  static core::json::Result<TrustedHost> from_json(const core::json::Value& v);
  bool operator==(const TrustedHost&) const = default;
};

struct InputSettings {
  bool host_enabled = false;
  bool receive_enabled = false;
  std::vector<InputTarget> targets;
  std::vector<KeyCode> local_hotkey = DEFAULT_LOCAL_HOTKEY;
  std::vector<KeyCode> cycle_hotkey;
  std::vector<TrustedHost> trusted_hosts;
  float pointer_speed = DEFAULT_POINTER_SPEED;
  bool share_clipboard = true;
  std::optional<std::string> portal_restore_token;

  static InputSettings defaults() { return {}; }

  // Pointer speed made finite and clamped to 0.1 to 5.0; an empty local hotkey gets the default;
  // runs of one code in a target's hotkey shrink to one. Nothing else is checked.
  static InputSettings normalize(InputSettings s);

  // Reading from JSON (the file or a command argument): an object with every key optional (or an
  // array by position), unknown keys ignored, a repeated key, a wrong type or a key code outside
  // u16 refusing the whole record. Not normalised.
  static core::json::Result<InputSettings> from_json(const core::json::Value& v);
  static core::json::Result<InputSettings> parse(std::string_view text);

  // Every key, in order; null for absent texts and non-finite floats.
  void write(core::json::Writer& w) const;
  std::string serialize() const;     // compact, for command answers
  std::string to_file_text() const;  // two-space indented, no final newline

  // input.json in `config_dir`. Never fails: a file that cannot be read or is not UTF-8 gives the
  // defaults silently; one that does not decode is logged, moved to its ".corrupt" copy and
  // replaced by the defaults. The result is normalised.
  static InputSettings load(const std::filesystem::path& config_dir);
  // Atomic write of the file form. Error: "Failed to write input settings: {}" (our writer has
  // no failure of its own, so "Failed to serialize input settings: {}" never arises). Logs
  // nothing; callers log "[INPUT] {}".
  static tl::expected<void, std::string> save(const std::filesystem::path& config_dir,
                                              const InputSettings& settings);

  // Removes every trusted host with this fingerprint, ignoring ASCII case.
  void remove_trusted_hosts_by_fingerprint(std::string_view fingerprint);
  // Removes every target with this id (exact).
  void remove_target(std::string_view id);

  bool operator==(const InputSettings&) const = default;
};

}  // namespace vendaro::input
