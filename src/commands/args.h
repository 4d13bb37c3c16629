#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/json.h"
#include "shell/shell.h"

namespace vendaro::commands {

template <class T>
using Result = tl::expected<T, std::string>;

// Takes one keyed argument out of a request. Failures answer
// "invalid args `{key}` for command `{command}`: {detail}".
class Args {
 public:
  explicit Args(const shell::Request& request) : request_(request) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<float> f32(std::string_view key) const;

  // A record or list, decoded by `decode` from the argument's value.
  template <class Decode>
  auto record(std::string_view key, Decode decode) const
      -> Result<typename decltype(decode(std::declval<const core::json::Value&>()))::value_type> {
    auto v = value(key);
    if (!v) return tl::unexpected(v.error());
    auto r = decode(**v);
    if (!r) return tl::unexpected(fail(key, r.error().message));
    return std::move(*r);
  }

 private:
  // The value under `key`; null pointer never (missing is an error).
  Result<const core::json::Value*> value(std::string_view key) const;
  std::string fail(std::string_view key, const std::string& detail) const;
  template <class T>
  Result<T> scalar(std::string_view key,
                   core::json::Result<T> (*decode)(const core::json::Value&)) const;
  const shell::Request& request_;
};

// Locks a managed state for a command body: a poisoned lock answers
// "Lock error: poisoned lock: another task failed inside".
template <class T>
Result<typename core::Guarded<T>::Guard> lock_state_mutex(core::Guarded<T>& state) {
  auto g = state.lock();
  if (!g) return tl::unexpected("Lock error: " + g.error());
  return std::move(*g);
}

}  // namespace vendaro::commands
