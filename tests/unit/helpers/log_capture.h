#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"

namespace vendaro::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string logger;
  std::string text;
  bool operator==(const LogRecord&) const = default;
};

// A record without its logger, for comparing whole sequences.
struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Collects the records of a module (and, by default, the modules below it) for the life of the
// object, with the module let through at every level meanwhile. The sink sits beside the
// console, so attaching and detaching it is safe while other threads log.
class LogCapture {
 public:
  explicit LogCapture(std::string module, core::LogScope scope = core::LogScope::module_and_below)
      : sink_(std::make_shared<Sink>(std::move(module), scope)),
        hold_(core::hold_log_level(sink_->module, spdlog::level::trace, scope)) {
    core::add_log_sink(sink_);
  }
  ~LogCapture() {
    core::remove_log_sink(sink_);
    core::drop_log_level(hold_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard l(sink_->records_mutex);
    return sink_->records;
  }
  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    for (auto& r : records()) out.push_back({r.level, std::move(r.text)});
    return out;
  }
  void clear() {
    std::lock_guard l(sink_->records_mutex);
    sink_->records.clear();
  }

  // Records whose text is `text`.
  std::size_t count(std::string_view text) const {
    auto all = records();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const LogRecord& r) { return r.text == text; }));
  }
  // Records whose text holds `needle`.
  std::size_t count_containing(std::string_view needle) const {
    auto all = records();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogRecord& r) {
      return r.text.find(needle) != std::string::npos;
    }));
  }
  bool contains(std::string_view needle) const { return count_containing(needle) > 0; }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    Sink(std::string m, core::LogScope s) : module(std::move(m)), scope(s) {}
    const std::string module;
    const core::LogScope scope;
    mutable std::mutex records_mutex;
    std::vector<LogRecord> records;

    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string_view name(msg.logger_name.data(), msg.logger_name.size());
      if (!core::in_log_scope(name, module, scope)) return;
      std::lock_guard l(records_mutex);
      records.push_back(
          {msg.level, std::string(name), std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
  core::LogLevelHold hold_;
};

}  // namespace vendaro::testing
