#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "input/clipboard/backend.h"
#include "input/clipboard/chunk_backlog.h"
#include "input/clipboard/content.h"
#include "input/clipboard/peers.h"
#include "input/wire/protocol.h"

namespace vendaro::input::clipboard {

inline constexpr std::chrono::milliseconds CLIPBOARD_POLL_INTERVAL{500};
// Bytes all unfinished transfers from peers may hold together: one transfer at its limit always
// fits, a flood of unfinished ones does not pile up.
inline constexpr std::size_t CLIPBOARD_PENDING_BYTES = 2 * CLIPBOARD_IMAGE_LIMIT;

using input::ClipboardSink;  // called on the "clipboard" thread

struct ClipboardCommand {
  enum class Kind { check_now, peers_changed, apply, stop };
  Kind kind = Kind::check_now;
  ClipboardContent content;  // apply: what a peer sent
  std::string origin;        // apply: that peer's name

  static ClipboardCommand check_now() { return {Kind::check_now, {}, {}}; }
  static ClipboardCommand peers_changed() { return {Kind::peers_changed, {}, {}}; }
  static ClipboardCommand apply(ClipboardContent c, std::string from) {
    return {Kind::apply, std::move(c), std::move(from)};
  }
  static ClipboardCommand stop() { return {Kind::stop, {}, {}}; }
};

// Keeps the clipboards of linked peers in step: what is copied here goes to every peer, what a
// peer sends is put on this clipboard and passed on to the other peers. Peers are named
// "target:{id}" (links this device controls) and "host:{id}" (hosts controlling this device).
// Thread-safe; the desktop clipboard itself is touched only by the "clipboard" thread, which
// runs while sharing is enabled.
class ClipboardShare final : public ClipboardPeers {
 public:
  explicit ClipboardShare(ClipboardFactory factory,
                          std::chrono::milliseconds poll_interval = CLIPBOARD_POLL_INTERVAL);
  ~ClipboardShare() override;
  ClipboardShare(const ClipboardShare&) = delete;
  ClipboardShare& operator=(const ClipboardShare&) = delete;

  // Starts or stops the worker. Stopping waits for it (its waits end at once on stop), drops
  // unfinished transfers and the last error; peers stay.
  void set_enabled(bool on) override;
  bool enabled() const { return enabled_.load(); }

  // Replaces a peer of the same name (moved to the end of the list).
  void add_peer(const std::string& name, ClipboardSink sink) override;
  // Also drops that peer's unfinished transfers.
  void remove_peer(const std::string& name) override;
  // One chunk of a peer's transfer, from the link threads.
  void receive_chunk(const std::string& peer, std::uint32_t id, std::uint8_t kind,
                     std::uint32_t total, std::span<const std::uint8_t> data);
  void receive_chunk(const std::string& peer, const InputMessage::ClipboardChunk& chunk) override {
    receive_chunk(peer, chunk.id, chunk.kind, chunk.total, chunk.data);
  }
  // Hands a command to the worker; nothing when it does not run. Contents to apply are applied
  // in order; one still queued when a newer content comes is dropped, as that would replace it.
  void send_command(ClipboardCommand command);
  void check_now() override { send_command(ClipboardCommand::check_now()); }
  std::optional<std::string> last_error() const override;

  // Unfinished transfers from peers and the bytes they hold (for tests and benches).
  std::size_t pending_transfers() const;
  std::size_t pending_bytes() const;

 private:
  class Commands;
  class Worker;
  struct Peer {
    std::string name;
    ClipboardSink sink;
  };
  struct Pending {
    using Key = std::pair<std::string, std::uint32_t>;  // peer, transfer id
    std::map<Key, std::vector<std::uint8_t>> transfers;
    std::size_t bytes = 0;

    template <class Pred>
    void drop_if(Pred pred) {
      for (auto it = transfers.begin(); it != transfers.end();) {
        if (pred(it->first)) {
          bytes -= it->second.size();
          it = transfers.erase(it);
        } else {
          ++it;
        }
      }
    }
    void drop_all_but(const Key& keep);
  };

  void run_worker(const std::shared_ptr<Commands>& commands);
  std::vector<Peer> peers_copy();
  // Cuts the content into chunks and hands them to every peer but `origin`.
  void send_content(const ClipboardContent& content, const std::string* origin);
  void complete(const std::string& peer, std::uint8_t kind, std::vector<std::uint8_t> bytes);

  const ClipboardFactory factory_;
  const std::chrono::milliseconds poll_interval_;
  core::Guarded<std::vector<Peer>> peers_;
  mutable core::Guarded<std::optional<std::string>> last_error_;
  mutable core::Guarded<Pending> pending_;
  core::Guarded<std::shared_ptr<Commands>> commands_;
  std::atomic<std::uint32_t> next_transfer_id_;
  std::atomic<bool> enabled_{false};
  core::Guarded<std::optional<std::thread>> worker_;
};

}  // namespace vendaro::input::clipboard
