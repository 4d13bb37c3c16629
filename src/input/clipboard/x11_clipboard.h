#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/clipboard/backend.h"

// Xlib types kept out of users' includes.
struct _XDisplay;
union _XEvent;

namespace vendaro::input::x11 {
class Connection;
}

namespace vendaro::input::clipboard {

inline constexpr const char* NO_XFIXES_TEXT = "The X server has no XFIXES extension";

// The local paths of the file:// entries of a uri-list (the copied-files form may start with
// "copy" or "cut"); entries of other hosts and other schemes are skipped.
std::vector<std::string> local_files_of_uri_list(std::string_view list);

// The CLIPBOARD selection of an X display, through a connection and an InputOnly window of its
// own. As owner it answers from memory (TARGETS, TIMESTAMP, text in its usual forms, image/png)
// with INCR for large content, to several requestors at once; as requestor it reads TARGETS
// first, then one copied file, text or an image. Each notification and each chunk is waited for
// at most 1 s, a whole read at most 5 s, and no read keeps more than its limit + 1 byte. Used by
// one thread only.
class X11Clipboard final : public ClipboardBackend {
 public:
  // `display_name` empty: $DISPLAY. Fails with the connection's open errors or NO_XFIXES_TEXT.
  static tl::expected<std::unique_ptr<X11Clipboard>, std::string> open(
      const std::string& display_name, int cancel_fd);
  // The factory sharing uses.
  static ClipboardFactory factory(std::string display_name = {});
  ~X11Clipboard() override;

  std::optional<std::uint32_t> change_count() override;
  tl::expected<ClipboardRead, std::string> read(bool include_files_and_images) override;
  tl::expected<void, std::string> write(const ClipboardContent& content) override;
  int event_fd() const override;
  std::optional<std::chrono::milliseconds> serve_within() const override;
  void serve() override;
  void hand_over() override;

  // Transfers to other programs still in progress (for tests).
  std::size_t transfers_in_progress() const { return outgoing_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
  struct Atoms;
  struct Owned {
    ClipboardContent::Kind kind;
    Bytes data;
    unsigned long time;
  };
  struct Outgoing {
    Bytes data;
    unsigned long type;
    std::size_t offset = 0;
    bool finished = false;  // the closing zero-length chunk is written
    Clock::time_point deadline;
  };
  enum class WaitFailure { timed_out, cancelled, lost };
  std::string failure_text(WaitFailure failure) const;

  X11Clipboard(std::unique_ptr<x11::Connection> connection, int cancel_fd);
  bool lost() const;
  // Handles one event that no wait is looking for.
  void handle(_XEvent& event);
  void drain();
  void answer_request(_XEvent& event);
  void send_property(unsigned long requestor, unsigned long property, unsigned long type,
                     Bytes data);
  void continue_transfer(unsigned long requestor, unsigned long property);
  void end_transfers_of(unsigned long window);
  void forget_window_if_unused(unsigned long window);
  void expire_transfers();
  // Waits for an event `want` accepts, handling every other one, until `deadline` (or, when
  // `cancellable`, until the cancel descriptor turns readable).
  template <class Want>
  tl::expected<_XEvent, WaitFailure> wait_for(Want want, Clock::time_point deadline,
                                              bool cancellable = true);
  tl::expected<unsigned long, std::string> server_time();
  // Asks the owner for one target; the bytes as Xlib hands them (format-32 items as longs),
  // cut at `limit` + 1 bytes. An owner that refuses gives nullopt.
  tl::expected<std::optional<std::vector<std::uint8_t>>, std::string> convert(
      unsigned long target, std::size_t limit, Clock::time_point read_deadline);
  tl::expected<ClipboardRead, std::string> read_foreign(bool include);

  std::unique_ptr<x11::Connection> connection_;
  _XDisplay* display_;
  unsigned long window_ = 0;
  std::unique_ptr<Atoms> atoms_;
  int xfixes_event_base_ = 0;
  int cancel_fd_;
  std::size_t max_property_ = 0;
  std::uint32_t changes_ = 0;
  std::optional<Owned> owned_;
  bool owned_from_peer_ = false;
  std::map<std::pair<unsigned long, unsigned long>, Outgoing> outgoing_;
};

}  // namespace vendaro::input::clipboard
