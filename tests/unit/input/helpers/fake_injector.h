#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "input/inject/injector.h"

namespace vendaro::input::test {

// What a fake injector was asked to do, one line per call ("key 30 down", "motion 1.5 0"),
// shared so a test can read it after the injector has gone.
struct InjectionLog {
  std::mutex mutex;
  std::vector<std::string> calls;

  void add(std::string line) {
    std::lock_guard l(mutex);
    calls.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard l(mutex);
    return std::exchange(calls, {});
  }
  std::vector<std::string> get() {
    std::lock_guard l(mutex);
    return calls;
  }
};

class FakeInjector final : public InputInjector {
 public:
  explicit FakeInjector(std::shared_ptr<InjectionLog> log, const char* name = "Fake")
      : log_(std::move(log)), name_(name) {}
  ~FakeInjector() override { log_->add("dropped"); }
  const char* name() const override { return name_; }
  InjectResult move_pointer(float dx, float dy) override {
    return record("motion " + num(dx) + " " + num(dy));
  }
  InjectResult button(std::uint16_t code, bool pressed) override {
    return record("button " + std::to_string(code) + (pressed ? " down" : " up"));
  }
  InjectResult scroll(float dx, float dy) override {
    return record("scroll " + num(dx) + " " + num(dy));
  }
  InjectResult key(std::uint16_t code, bool pressed) override {
    return record("key " + std::to_string(code) + (pressed ? " down" : " up"));
  }
  InjectResult type_text(std::string_view text) override {
    return record("text " + std::string(text));
  }
  void on_take_control() override { log_->add("take control"); }
  void on_release_all() override { log_->add("released all"); }

  // Every later call answers this error.
  std::string fail_with;

 private:
  static std::string num(float v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  InjectResult record(std::string line) {
    log_->add(std::move(line));
    if (!fail_with.empty()) return tl::unexpected(fail_with);
    return {};
  }
  std::shared_ptr<InjectionLog> log_;
  const char* name_;
};

// A factory handing out fake injectors that all write to `log`.
inline InjectorFactory fake_injector_factory(std::shared_ptr<InjectionLog> log) {
  return [log](std::optional<std::string>,
               PersistRestoreToken) -> tl::expected<InjectorPtr, std::string> {
    return std::make_unique<FakeInjector>(log);
  };
}

}  // namespace vendaro::input::test
