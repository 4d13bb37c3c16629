#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"

namespace vendaro::audio::backend::test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Collects the records of one module's logger, with their levels, for the life of the object.
class LevelLogCapture {
 public:
  explicit LevelLogCapture(const std::string& module)
      : logger_(core::logger(module)), sink_(std::make_shared<Sink>()), level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }
  ~LevelLogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  LevelLogCapture(const LevelLogCapture&) = delete;
  LevelLogCapture& operator=(const LevelLogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard l(sink_->lines_mutex);
    return sink_->lines;
  }
  void clear() {
    std::lock_guard l(sink_->lines_mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard l(lines_mutex);
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace vendaro::audio::backend::test
