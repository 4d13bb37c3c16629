#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Small Xlib programs of our own for clipboard tests: an owner of CLIPBOARD that offers the
// targets a test chooses and can misbehave on purpose, and a requestor that can walk away in
// the middle of a transfer. Each has its own connection.
struct _XDisplay;

namespace vendaro::testing {

// A client with its own connection on a thread that holds one selection until it is dropped.
class SelectionClient {
 public:
  bool owns() const { return owns_.load(); }

 protected:
  SelectionClient() = default;
  ~SelectionClient() = default;
  // Takes the selection, then runs serve() on the thread; returns once the selection is held.
  void start(const std::string& display, const char* selection);
  // Stops and joins the thread; derived destructors call it before their members go.
  void finish();
  // Answers requests until stop_; false when it closed the connection itself.
  virtual bool serve(_XDisplay* display, unsigned long window) = 0;

  std::atomic<bool> stop_{false};

 private:
  std::atomic<bool> owns_{false};
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

class X11ClipboardOwner final : public SelectionClient {
 public:
  enum class Mode {
    normal,           // answers at once; INCR only above the server's request size
    force_incr,       // every answer is sent by INCR in small chunks
    stall,            // never answers a request
    stall_mid_incr,   // announces INCR, then sends nothing
    vanish_mid_incr,  // announces INCR, sends one chunk, then closes its connection
  };
  struct Target {
    std::string name;
    std::vector<std::uint8_t> data;
  };

  // Takes CLIPBOARD on `display` with these targets; `owns()` tells whether that worked.
  X11ClipboardOwner(const std::string& display, std::vector<Target> targets,
                    Mode mode = Mode::normal);
  ~X11ClipboardOwner();
  X11ClipboardOwner(const X11ClipboardOwner&) = delete;
  X11ClipboardOwner& operator=(const X11ClipboardOwner&) = delete;

  // Requests seen, served or not.
  int requests() const { return requests_.load(); }
  // Whether the connection is closed (vanish mode, after its first chunk).
  bool vanished() const { return vanished_.load(); }

 private:
  bool serve(_XDisplay* display, unsigned long window) override;

  std::vector<Target> targets_;
  Mode mode_;
  std::atomic<bool> vanished_{false};
  std::atomic<int> requests_{0};
};

// A clipboard manager: owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS, reads the clipboard's
// text or PNG as a separate requestor and keeps it.
class X11ClipboardManager final : public SelectionClient {
 public:
  explicit X11ClipboardManager(const std::string& display);
  ~X11ClipboardManager();
  X11ClipboardManager(const X11ClipboardManager&) = delete;
  X11ClipboardManager& operator=(const X11ClipboardManager&) = delete;

  bool running() const { return owns(); }
  std::optional<std::vector<std::uint8_t>> saved();

 private:
  bool serve(_XDisplay* display, unsigned long window) override;

  std::string display_;
  std::mutex mutex_;
  std::optional<std::vector<std::uint8_t>> saved_;
};

// Files and images for clipboard tests.
std::vector<std::uint8_t> random_png(std::size_t at_least, unsigned seed = 42);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

enum class RequestorEnd {
  complete,
  stall_after_first_chunk,   // keeps its window, asks for nothing more
  vanish_after_first_chunk,  // closes its connection
};

// Converts CLIPBOARD to `target` as a separate client; the bytes (joined over INCR), or nullopt
// when refused, on time-out, or when the requestor ended early.
std::optional<std::vector<std::uint8_t>> request_clipboard(
    const std::string& display, const std::string& target,
    RequestorEnd end = RequestorEnd::complete,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The target names the current owner offers.
std::vector<std::string> clipboard_targets(const std::string& display);

}  // namespace vendaro::testing
