#pragma once

// A private PulseAudio server for tests: its own runtime directory (mode 0700), null sinks in
// float32le at 48 kHz, started as a child of the test process and stopped by its pid. While it
// runs, this process's PulseAudio clients (and pactl/pacat run through it) talk to it alone.

#include <sys/types.h>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendaro::test {

struct NullSink {
  std::string name;         // sink_name, e.g. "a"; its monitor is "<name>.monitor"
  std::string description;  // what device lists show, e.g. "SinkA"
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
  // Why no server can be started here (no pulseaudio binary), or none.
  static std::optional<std::string> unavailable();

  // Starts the server with these sinks (the first becomes the default) and waits until
  // `pactl info` answers. Points PULSE_SERVER of this process at it until destroyed.
  static tl::expected<std::unique_ptr<PulseServer>, std::string> start(
      const std::vector<NullSink>& sinks,
      std::chrono::milliseconds ready_timeout = std::chrono::seconds(10));
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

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

  // Stops the server (TERM, then KILL after a while) and reaps it; idempotent.
  void stop();
  bool running() const { return pid_ > 0; }
  // The server's own log so far, for failure messages.
  std::string log_text() const;

 private:
  PulseServer() = default;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<std::string> previous_pulse_server_;
};

// A 48 kHz stereo float32le tone of `seconds`, written as raw samples for pacat.
tl::expected<void, std::string> write_tone_file(const std::filesystem::path& path, double hz,
                                                float amplitude, double seconds);

}  // namespace vendaro::test
