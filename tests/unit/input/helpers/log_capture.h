#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace vendaro::input::test {

// Collects the records of one module's logger for the life of the object.
class LogCapture {
 public:
  struct Record {
    spdlog::level::level_enum level;
    std::string text;
  };

  explicit LogCapture(const std::string& module)
      : logger_(core::logger(module)), sink_(std::make_shared<Sink>()), level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard l(sink_->mutex);
    return sink_->records;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.text);
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex mutex;
    std::vector<Record> records;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard l(mutex);
      records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace vendaro::input::test
