#include "input/inject/injector.h"

namespace vendaro::input {

bool is_modifier_key(std::uint16_t code) {
  switch (code) {
    case 29:   // left Ctrl
    case 42:   // left Shift
    case 54:   // right Shift
    case 56:   // left Alt
    case 97:   // right Ctrl
    case 100:  // right Alt
    case 125:  // left Meta
    case 126:  // right Meta
      return true;
    default:
      return false;
  }
}

std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>> split_modifier_keys(
    const std::vector<std::uint16_t>& codes) {
  std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>> out;
  for (auto c : codes) (is_modifier_key(c) ? out.first : out.second).push_back(c);
  return out;
}

namespace {

InjectResult tracked(std::set<std::uint16_t>& held, std::uint16_t code, bool pressed,
                     const std::function<InjectResult()>& inject) {
  if (pressed ? !held.insert(code).second : held.erase(code) == 0) return {};
  return inject();
}

}  // namespace

InjectResult TrackedInjector::key(std::uint16_t code, bool pressed) {
  if (!injector_) return {};
  return tracked(keys_, code, pressed, [&] { return injector_->key(code, pressed); });
}

InjectResult TrackedInjector::button(std::uint16_t code, bool pressed) {
  if (!injector_) return {};
  return tracked(buttons_, code, pressed, [&] { return injector_->button(code, pressed); });
}

void TrackedInjector::release_all() {
  if (!injector_) return;
  auto buttons = std::exchange(buttons_, {});
  for (auto b : buttons) (void)injector_->button(b, false);
  auto [modifiers, others] =
      split_modifier_keys(std::vector<std::uint16_t>(keys_.begin(), keys_.end()));
  keys_.clear();
  for (auto k : others) (void)injector_->key(k, false);
  for (auto k : modifiers) (void)injector_->key(k, false);
  injector_->on_release_all();
}

void TrackedInjector::replace(InjectorPtr next) {
  release_all();
  injector_ = std::move(next);
  keys_.clear();
  buttons_.clear();
}

}  // namespace vendaro::input
