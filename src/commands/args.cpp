#include "commands/args.h"

namespace vendaro::commands {
namespace json = core::json;

std::string Args::fail(std::string_view key, const std::string& detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + request_.name + "`: " + detail;
}

Result<const json::Value*> Args::value(std::string_view key) const {
  if (!request_.payload.json) {
    return tl::unexpected(fail(key, "command " + request_.name + " expected a value for key " +
                                        std::string(key) +
                                        " but the IPC call used a bytes payload"));
  }
  const json::Value& payload = *request_.payload.json;
  const json::Value* v = payload.type == json::Type::Object ? payload.find(key) : nullptr;
  if (v == nullptr) {
    return tl::unexpected(
        fail(key, "command " + request_.name + " missing required key " + std::string(key)));
  }
  return v;
}

template <class T>
Result<T> Args::scalar(std::string_view key, json::Result<T> (*decode)(const json::Value&)) const {
  auto v = value(key);
  if (!v) return tl::unexpected(v.error());
  auto r = decode(**v);
  if (!r) return tl::unexpected(fail(key, r.error().message));
  return *r;
}

Result<std::string> Args::text(std::string_view key) const {
  return scalar(key, json::as_string);
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  if (!request_.payload.json) return scalar(key, json::as_optional_string);
  const json::Value& payload = *request_.payload.json;
  if (payload.type != json::Type::Object || payload.find(key) == nullptr)
    return std::optional<std::string>();
  return scalar(key, json::as_optional_string);
}

Result<bool> Args::boolean(std::string_view key) const {
  return scalar(key, json::as_bool);
}
Result<std::uint16_t> Args::u16(std::string_view key) const {
  return scalar(key, json::as_u16);
}
Result<std::uint32_t> Args::u32(std::string_view key) const {
  return scalar(key, json::as_u32);
}
Result<std::uint64_t> Args::u64(std::string_view key) const {
  return scalar(key, json::as_u64);
}
Result<float> Args::f32(std::string_view key) const {
  return scalar(key, json::as_f32);
}

}  // namespace vendaro::commands
