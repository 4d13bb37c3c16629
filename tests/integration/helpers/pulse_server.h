#pragma once

// A private sound server speaking the PulseAudio protocol for tests: PulseAudio itself, or
// PipeWire with WirePlumber and pipewire-pulse. Its own runtime directory (mode 0700), null sinks
// in float32le at 48 kHz, every process a child of the test process, stopped by its pid. While it
// runs, this process's PulseAudio clients (and pactl/pacat run through it) talk to it alone.

#include <sys/types.h>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace vendaro::test {

enum class ServerKind { PulseAudio, PipeWire };

// "pulseaudio" or "pipewire"
std::string_view to_string(ServerKind kind);
// How GoogleTest shows a parameter.
inline void PrintTo(ServerKind kind, std::ostream* os) {
  *os << to_string(kind);
}

struct NullSink {
  std::string name;         // sink_name, e.g. "a"; its monitor is "<name>.monitor"
  std::string description;  // what device lists show, e.g. "SinkA"
  unsigned channels = 2;
};

struct CommandResult {
  int status = -1;     // exit code; -1 when it could not run or timed out
  std::string output;  // stdout and stderr
};

// Runs argv (searched in PATH) with extra environment entries, waiting at most `limit`; a child
// still running then is killed. stdin comes from `stdin_path` when given, else /dev/null.
CommandResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env,
                          std::chrono::milliseconds limit = std::chrono::seconds(10),
                          const std::optional<std::filesystem::path>& stdin_path = std::nullopt);

class PulseServer {
 public:
  using Clock = std::chrono::steady_clock;

  // Why no server of this kind can be started here (a program missing), or none.
  static std::optional<std::string> unavailable(ServerKind kind = ServerKind::PulseAudio);

  // Starts the server with these sinks (the first becomes the default) and waits until
  // `pactl info` answers and shows them. Points PULSE_SERVER of this process at it until
  // destroyed.
  static tl::expected<std::unique_ptr<PulseServer>, std::string> start(
      ServerKind kind, const std::vector<NullSink>& sinks,
      std::chrono::milliseconds ready_timeout = std::chrono::seconds(10));
  static tl::expected<std::unique_ptr<PulseServer>, std::string> start(
      const std::vector<NullSink>& sinks,
      std::chrono::milliseconds ready_timeout = std::chrono::seconds(10)) {
    return start(ServerKind::PulseAudio, sinks, ready_timeout);
  }
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  ServerKind kind() const { return kind_; }
  const std::filesystem::path& runtime_dir() const { return dir_; }
  // "unix:<dir>/pulse/native"
  std::string address() const;
  // The environment entries a client process needs to reach this server.
  std::vector<std::string> client_env() const;

  // pactl with this server; its output, or the failure with pactl's output.
  tl::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;
  // Loads a module and answers its index.
  tl::expected<std::uint32_t, std::string> load_module(const std::string& module,
                                                       const std::string& args) const;
  tl::expected<std::uint32_t, std::string> load_null_sink(const NullSink& sink) const;
  // A null source: a capture device that is not a monitor (records silence).
  tl::expected<std::uint32_t, std::string> load_null_source(const std::string& name,
                                                            const std::string& description) const;
  tl::expected<void, std::string> unload_module(std::uint32_t index) const;
  tl::expected<void, std::string> set_default_sink(const std::string& name) const;
  tl::expected<void, std::string> set_default_source(const std::string& name) const;

  // Stops the server's processes, protocol end first (TERM, then KILL after a while), and reaps
  // them; idempotent.
  void stop();
  bool running() const;
  // The server's own logs so far, for failure messages.
  std::string log_text() const;

 private:
  struct Process {
    std::string name;
    pid_t pid = -1;
  };

  PulseServer() = default;
  tl::expected<void, std::string> spawn_process(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env);
  tl::expected<void, std::string> start_pipewire(Clock::time_point deadline);
  tl::expected<void, std::string> wait_ready(const std::vector<NullSink>& sinks,
                                             Clock::time_point deadline);
  // Answers why the server is not serving: a process that exited, or none.
  std::optional<std::string> exited();

  ServerKind kind_ = ServerKind::PulseAudio;
  std::unique_ptr<vendaro::testing::TempDir> tmp_;  // removed once the servers stopped
  std::filesystem::path dir_;
  std::vector<Process> processes_;  // in start order
  bool pointed_ = false;            // PULSE_SERVER was set to this server
  std::optional<std::string> previous_pulse_server_;
};

// A 48 kHz stereo float32le tone of `seconds`, written as raw samples for pacat.
tl::expected<void, std::string> write_tone_file(const std::filesystem::path& path, double hz,
                                                float amplitude, double seconds);

}  // namespace vendaro::test
