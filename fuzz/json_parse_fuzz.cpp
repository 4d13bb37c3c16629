// The JSON reader takes settings.json, input.json and every command body.
// libfuzzer: -max_len=16384
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace json = vendaro::core::json;

namespace {

// The depth of the deepest container, walked without recursion.
std::size_t depth(const json::Value& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json::Value*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (v->type != json::Type::Array && v->type != json::Type::Object) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& item : v->items) todo.emplace_back(&item, d + 1);
    for (const auto& member : v->members) todo.emplace_back(&member.second, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v) {
    if (v.error().message.empty() || v.error().pos.line == 0) std::abort();
    return 0;
  }
  // Stricter than the library it is built on, never looser; and never deeper than its limit.
  if (!nlohmann::json::accept(text)) std::abort();
  if (depth(*v) >= json::MAX_NESTING) std::abort();
  json::Value copy = *v;
  *v = std::move(copy);
  return 0;
}
