#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "input/settings/config.h"

namespace vendaro::input {

// The one in-memory owner of the input settings, shared by the service and both sides. Readers
// take copies; every change is made under the lock and then saved from a copy, outside it, one
// save at a time in the order of the changes.
class InputSettingsStore {
 public:
  InputSettingsStore(std::filesystem::path config_dir, InputSettings initial)
      : dir_(std::move(config_dir)), settings_(std::move(initial)) {}

  const std::filesystem::path& config_dir() const { return dir_; }

  // A copy; the defaults when the lock is poisoned.
  InputSettings snapshot() const;

  struct Changed {
    InputSettings settings;                 // as stored after the change (defaults if poisoned)
    tl::expected<void, std::string> saved;  // the save's error, already logged
  };
  // Changes, copies, unlocks, saves input.json; a failed save is logged as warn "[INPUT] {}"
  // and the change stays in memory. A poisoned lock drops the change and saves nothing.
  Changed update(const std::function<void(InputSettings&)>& change);

  // Replaces any trusted host with the same fingerprint (ASCII case ignored), appended last.
  InputSettings add_trusted_host(TrustedHost host);
  InputSettings set_restore_token(std::optional<std::string> token);

  // Saves again if the last save failed, so a change that could not be stored then (a revoked
  // host) is not undone by the next start. The error as update gives it.
  tl::expected<void, std::string> flush();

  // For tests: as if a holder had failed.
  void poison() { settings_.poison(); }

 private:
  std::filesystem::path dir_;
  std::mutex save_mutex_;  // taken before settings_
  mutable core::Guarded<InputSettings> settings_;
  std::atomic<bool> unsaved_{false};
};

}  // namespace vendaro::input
