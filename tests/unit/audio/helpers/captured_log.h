#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace vendaro::audio::test {

// Collects the records of one module's logger for the whole test run. The sink is attached once
// and never removed, so threads that outlive a test can still log safely; tests clear it.
class CapturedLog {
 public:
  static CapturedLog& of(const std::string& module) {
    static std::mutex m;
    static std::vector<std::unique_ptr<CapturedLog>> all;
    std::lock_guard l(m);
    for (auto& c : all) {
      if (c->module_ == module) return *c;
    }
    all.push_back(std::unique_ptr<CapturedLog>(new CapturedLog(module)));
    return *all.back();
  }

  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  std::vector<Line> lines() const {
    std::lock_guard l(sink_->m);
    return sink_->lines;
  }
  void clear() {
    std::lock_guard l(sink_->m);
    sink_->lines.clear();
  }
  bool contains(std::string_view needle) const {
    for (const auto& line : lines()) {
      if (line.text.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.text.find(needle) != std::string::npos;
    return n;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex m;
    std::vector<Line> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard l(m);
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };

  explicit CapturedLog(const std::string& module)
      : module_(module), sink_(std::make_shared<Sink>()) {
    auto logger = core::logger(module);
    logger->sinks().push_back(sink_);
    logger->set_level(spdlog::level::debug);
  }

  std::string module_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vendaro::audio::test
