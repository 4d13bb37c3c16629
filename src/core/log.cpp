#include "core/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vendaro::core {
namespace {

struct Directive {
  std::string prefix;  // empty: the default level
  spdlog::level::level_enum level;
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn") return spdlog::level::warn;
  if (l == "error") return spdlog::level::err;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

// Like env_logger: without VENDARO_LOG only errors are shown.
std::vector<Directive> parse_filter(const char* env) {
  std::vector<Directive> out;
  if (env == nullptr || *env == '\0') {
    out.push_back({"", spdlog::level::err});
    return out;
  }
  std::string_view rest(env);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item)) {
        out.push_back({"", *lvl});
      } else {
        out.push_back({std::string(item), spdlog::level::trace});
      }
    } else if (auto lvl = parse_level(item.substr(eq + 1))) {
      out.push_back({std::string(item.substr(0, eq)), *lvl});
    }
  }
  bool has_default = false;
  for (auto& d : out) has_default |= d.prefix.empty();
  if (!has_default) out.push_back({"", spdlog::level::err});
  return out;
}

struct Hold {
  LogLevelHold id;
  std::string module;
  spdlog::level::level_enum level;
  LogScope scope;
};

struct Registry {
  std::mutex mutex;
  std::vector<Directive> directives = parse_filter(std::getenv("VENDARO_LOG"));
  std::vector<Hold> holds;
  LogLevelHold next_hold = 1;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  spdlog::level::level_enum level_for(const std::string& module) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
      if (in_log_scope(module, d.prefix, LogScope::module_and_below) &&
          (best == nullptr || d.prefix.size() >= best->prefix.size())) {
        best = &d;
      }
    }
    auto level = best ? best->level : spdlog::level::err;
    for (const auto& h : holds) {
      if (in_log_scope(module, h.module, h.scope)) level = std::min(level, h.level);
    }
    return level;
  }

  void apply_levels() {
    for (auto& [name, l] : loggers) l->set_level(level_for(name));
  }

  void make_sink() {
    if (sink) return;
    const char* style = std::getenv("VENDARO_LOG_STYLE");
    std::string s = style ? style : "auto";
    auto mode = spdlog::color_mode::automatic;
    if (s == "always") mode = spdlog::color_mode::always;
    if (s == "never") mode = spdlog::color_mode::never;
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    console->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n] %v");
    sink = std::make_shared<spdlog::sinks::dist_sink_mt>(
        std::vector<std::shared_ptr<spdlog::sinks::sink>>{console});
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

bool in_log_scope(std::string_view logger_name, std::string_view module, LogScope scope) {
  if (scope == LogScope::module_only) return logger_name == module;
  return module.empty() ||
         (logger_name.starts_with(module) && (logger_name.size() == module.size() ||
                                              logger_name.substr(module.size()).starts_with("::")));
}

void init_logging() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.make_sink();
}

std::shared_ptr<spdlog::logger> logger(const std::string& module) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.make_sink();
  auto it = r.loggers.find(module);
  if (it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(module, r.sink);
  l->set_level(r.level_for(module));
  l->flush_on(spdlog::level::warn);
  r.loggers.emplace(module, l);
  return l;
}

void reload_log_filter() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.directives = parse_filter(std::getenv("VENDARO_LOG"));
  r.apply_levels();
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.make_sink();
  r.sink->add_sink(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.sink) r.sink->remove_sink(sink);
}

LogLevelHold hold_log_level(const std::string& module, spdlog::level::level_enum level,
                            LogScope scope) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const LogLevelHold id = r.next_hold++;
  r.holds.push_back({id, module, level, scope});
  r.apply_levels();
  return id;
}

void drop_log_level(LogLevelHold hold) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.holds, [&](const Hold& h) { return h.id == hold; });
  r.apply_levels();
}

}  // namespace vendaro::core
