#include "input/settings/store.h"

#include "core/log.h"
#include "input/wire/identity.h"

namespace vendaro::input {
namespace {

auto log() {
  static auto l = core::logger("vendaro_lib::input");
  return l;
}

}  // namespace

InputSettings InputSettingsStore::snapshot() const {
  auto g = settings_.lock();
  if (!g) return InputSettings::defaults();
  return **g;
}

InputSettingsStore::Changed InputSettingsStore::update(
    const std::function<void(InputSettings&)>& change) {
  // Held from the copy to the rename, so saves land in the order their changes were made.
  std::lock_guard saving(save_mutex_);
  InputSettings copy;
  {
    auto g = settings_.lock();
    if (!g) return {InputSettings::defaults(), {}};
    change(**g);
    copy = **g;
  }
  auto saved = InputSettings::save(dir_, copy);
  unsaved_.store(!saved);
  if (!saved) log()->warn("[INPUT] {}", saved.error());
  return {std::move(copy), std::move(saved)};
}

tl::expected<void, std::string> InputSettingsStore::flush() {
  if (!unsaved_.load()) return {};
  return update([](InputSettings&) {}).saved;
}

InputSettings InputSettingsStore::add_trusted_host(TrustedHost host) {
  return update([&](InputSettings& s) {
           s.remove_trusted_hosts_by_fingerprint(host.fingerprint);
           s.trusted_hosts.push_back(std::move(host));
         })
      .settings;
}

InputSettings InputSettingsStore::set_restore_token(std::optional<std::string> token) {
  return update([&](InputSettings& s) { s.portal_restore_token = std::move(token); }).settings;
}

}  // namespace vendaro::input
