#include "input/clipboard/share.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/log.h"
#include "core/prefault.h"
#include "core/random.h"
#include "core/thread_name.h"
#include "core/utf8.h"

namespace vendaro::input::clipboard {
namespace {

auto& log() {
  static auto l = core::logger("vendaro_lib::input::clipboard");
  return l;
}

void signal_fd(int fd) {
  std::uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

void clear_fd(int fd) {
  std::uint64_t value = 0;
  ssize_t n = ::read(fd, &value, sizeof value);
  (void)n;
}

}  // namespace

// The worker's channel: a queue with an eventfd that is readable while commands wait, and a
// second one that turns readable for good on stop, which ends the backend's waits.
class ClipboardShare::Commands {
 public:
  Commands()
      : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Commands() {
    if (wake_ >= 0) ::close(wake_);
    if (cancel_ >= 0) ::close(cancel_);
  }
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  bool ok() const { return wake_ >= 0 && cancel_ >= 0; }
  int wake_fd() const { return wake_; }
  int cancel_fd() const { return cancel_; }

  void push(ClipboardCommand command) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    switch (command.kind) {
      case ClipboardCommand::Kind::stop:
        // Nothing queued matters any more.
        queue_.clear();
        stopped_ = true;
        signal_fd(cancel_);
        break;
      case ClipboardCommand::Kind::apply:
        // What peers sent is applied in order. Only what would be overwritten at once goes, so
        // at most one content waits: older contents go when a new one comes, and a clear after
        // a clear changes nothing.
        if (!command.content.is_empty()) {
          std::erase_if(queue_, [](const ClipboardCommand& c) {
            return c.kind == ClipboardCommand::Kind::apply;
          });
        } else if (auto last = std::find_if(queue_.rbegin(), queue_.rend(),
                                            [](const ClipboardCommand& c) {
                                              return c.kind == ClipboardCommand::Kind::apply;
                                            });
                   last != queue_.rend() && last->content.is_empty()) {
          return;
        }
        break;
      default:
        break;
    }
    queue_.push_back(std::move(command));
    signal_fd(wake_);
  }

  std::optional<ClipboardCommand> pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      clear_fd(wake_);
      return std::nullopt;
    }
    ClipboardCommand c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }

 private:
  std::mutex mutex_;
  std::deque<ClipboardCommand> queue_;
  bool stopped_ = false;
  int wake_;
  int cancel_;
};

// What the worker knows of the clipboard, and the poll and apply steps over it.
class ClipboardShare::Worker {
 public:
  Worker(ClipboardShare& share, ClipboardBackend& backend) : share_(share), backend_(backend) {}

  void poll(bool forced) {
    auto count = backend_.change_count();
    if (!forced && count && last_count_ && *count == *last_count_) return;
    last_count_ = count;
    auto read = backend_.read(forced || count.has_value());
    if (!read) {
      log()->debug("[CLIPBOARD] Can't read the clipboard: {}", read.error());
      return;
    }
    ClipboardContent content;
    switch (read->kind) {
      case ClipboardRead::Kind::excluded:
      case ClipboardRead::Kind::unchanged_image:
        return;
      case ClipboardRead::Kind::text:
        content = {ClipboardContent::Kind::text, std::move(read->bytes)};
        break;
      case ClipboardRead::Kind::image:
        content = {ClipboardContent::Kind::image, std::move(read->bytes)};
        break;
      case ClipboardRead::Kind::empty:
        break;
    }
    note_size(content.bytes.size());
    if (content.bytes.size() > content.limit()) {
      log()->info("[CLIPBOARD] Not sharing {} (limit {} KiB)", content.describe(),
                  content.limit() / 1024);
      return;
    }
    auto hash = content.hash();
    switch (state_) {
      case State::unknown:
        set_state(hash);
        shared_ = false;
        applied_ = false;
        return;
      case State::hash:
        if (hash && *hash == hash_) return;
        set_state(hash);
        applied_ = false;
        if (hash) {
          shared_ = true;
          share_.send_content(content, nullptr);
        } else if (shared_) {
          share_.send_content(ClipboardContent::empty(), nullptr);
        }
        return;
      case State::empty:
        if (!hash) return;
        set_state(hash);
        shared_ = true;
        applied_ = false;
        share_.send_content(content, nullptr);
        return;
    }
  }

  void apply(const ClipboardContent& content, const std::string& origin) {
    note_size(content.bytes.size());
    auto hash = content.hash();
    if (hash ? state_ == State::hash && hash_ == *hash : !(state_ == State::hash && applied_))
      return;
    if (auto written = backend_.write(content); !written) {
      log()->warn("[CLIPBOARD] Can't set the clipboard: {}", written.error());
      return;
    }
    last_count_ = backend_.change_count();
    set_state(hash);
    shared_ = true;
    applied_ = true;
    log()->info("[CLIPBOARD] Got {} from {}", content.describe(), origin);
    share_.send_content(content, &origin);
  }

  // A new baseline on the next poll.
  void forget_content() { state_ = State::unknown; }

  // Large content leaves megabytes of freed heap behind (read buffers, chunks, the link's
  // queue); the allocator keeps them unless asked. Asked on the next few polls, by when the
  // links have usually sent what they were given.
  void trim_after_large_content() {
    if (trims_left_ == 0) return;
    --trims_left_;
    ::malloc_trim(0);
  }

 private:
  static constexpr std::size_t LARGE_CONTENT = 1024 * 1024;
  static constexpr int TRIMS_AFTER_LARGE_CONTENT = 10;

  void note_size(std::size_t n) {
    if (n >= LARGE_CONTENT) trims_left_ = TRIMS_AFTER_LARGE_CONTENT;
  }

  enum class State { unknown, empty, hash };

  void set_state(std::optional<std::uint64_t> hash) {
    state_ = hash ? State::hash : State::empty;
    hash_ = hash.value_or(0);
  }

  ClipboardShare& share_;
  ClipboardBackend& backend_;
  std::optional<std::uint32_t> last_count_;
  State state_ = State::unknown;
  std::uint64_t hash_ = 0;
  bool shared_ = false;
  bool applied_ = false;
  int trims_left_ = 0;
};

ClipboardShare::ClipboardShare(ClipboardFactory factory, std::chrono::milliseconds poll_interval)
    : factory_(std::move(factory)),
      poll_interval_(poll_interval),
      next_transfer_id_(core::random_u32()) {
  // Content of up to 16 MiB passes through several threads' buffers. By default the allocator
  // raises its mapping threshold once such a buffer is freed and from then on keeps later ones
  // in thread heaps it never gives back; a fixed threshold returns them as soon as they are
  // freed.
  static const bool fixed = ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024) != 0;
  (void)fixed;
}

ClipboardShare::~ClipboardShare() {
  set_enabled(false);
}

void ClipboardShare::set_enabled(bool on) {
  auto slot = worker_.lock();
  if (!slot) return;
  if (enabled_.exchange(on) == on) return;
  if (on) {
    auto commands = std::make_shared<Commands>();
    if (!commands->ok()) return;
    commands->push(ClipboardCommand::peers_changed());
    if (auto sender = commands_.lock()) **sender = commands;
    try {
      // A worker that ended on its own (its display failed) is joined before the next.
      if (**slot && (**slot)->joinable()) (**slot)->join();
      **slot = std::thread([this, commands] { run_worker(commands); });
    } catch (const std::system_error&) {
      (*slot)->reset();
    }
    return;
  }
  send_command(ClipboardCommand::stop());
  if (auto sender = commands_.lock()) (*sender)->reset();
  if (**slot) {
    if ((**slot)->joinable()) (**slot)->join();
    (*slot)->reset();
  }
  if (auto pending = pending_.lock()) {
    (*pending)->transfers.clear();
    (*pending)->bytes = 0;
  }
  if (auto error = last_error_.lock()) (*error)->reset();
}

void ClipboardShare::send_command(ClipboardCommand command) {
  std::shared_ptr<Commands> commands;
  if (auto sender = commands_.lock()) commands = **sender;
  if (commands) commands->push(std::move(command));
}

std::optional<std::string> ClipboardShare::last_error() const {
  auto error = last_error_.lock();
  if (!error) return std::nullopt;
  return **error;
}

void ClipboardShare::add_peer(const std::string& name, ClipboardSink sink) {
  if (auto peers = peers_.lock()) {
    std::erase_if(**peers, [&](const Peer& p) { return p.name == name; });
    (*peers)->push_back(Peer{name, std::move(sink)});
  }
  send_command(ClipboardCommand::peers_changed());
}

void ClipboardShare::remove_peer(const std::string& name) {
  if (auto peers = peers_.lock())
    std::erase_if(**peers, [&](const Peer& p) { return p.name == name; });
  if (auto pending = pending_.lock())
    (*pending)->drop_if([&](const Pending::Key& key) { return key.first == name; });
  send_command(ClipboardCommand::peers_changed());
}

std::vector<ClipboardShare::Peer> ClipboardShare::peers_copy() {
  auto peers = peers_.lock();
  if (!peers) return {};
  return **peers;
}

void ClipboardShare::receive_chunk(const std::string& peer, std::uint32_t id, std::uint8_t kind,
                                   std::uint32_t total, std::span<const std::uint8_t> data) {
  if (kind >= 2 || !enabled_.load()) return;
  {
    auto peers = peers_.lock();
    if (!peers) return;
    if (std::none_of((*peers)->begin(), (*peers)->end(),
                     [&](const Peer& p) { return p.name == peer; }))
      return;
  }
  if (total > (kind == 1 ? CLIPBOARD_IMAGE_LIMIT : CLIPBOARD_TEXT_LIMIT)) return;
  if (total == 0) {
    send_command(ClipboardCommand::apply(ClipboardContent::empty(), peer));
    return;
  }
  std::vector<std::uint8_t> done;
  {
    auto locked = pending_.lock();
    if (!locked) return;
    Pending& p = **locked;
    const auto key = std::make_pair(peer, id);
    // Memory stays bounded whatever peers send: room for this chunk is made by dropping the
    // other unfinished transfers.
    if (p.bytes + data.size() > CLIPBOARD_PENDING_BYTES) p.drop_all_but(key);
    auto& entry = p.transfers[key];
    // Room for the whole transfer at once: growing by doubling copies megabytes on the link's
    // receive thread, and keys wait behind the copy. Pages not yet written cost no memory.
    if (entry.empty()) entry.reserve(total);
    // This runs on the link's receive thread, ahead of the keys behind the chunk: one call maps
    // the chunk's pages instead of a fault for each.
    if (entry.capacity() - entry.size() >= data.size())
      core::prefault_for_write(entry.data() + entry.size(), data.size());
    entry.insert(entry.end(), data.begin(), data.end());
    p.bytes += data.size();
    if (entry.size() >= total) {
      done = std::move(entry);
      p.bytes -= done.size();
      p.transfers.erase(key);
    } else {
      if (p.transfers.size() > CLIPBOARD_MAX_PENDING) p.drop_all_but(key);
      return;
    }
  }
  if (done.size() != total) {
    log()->warn("[CLIPBOARD] Dropped a malformed transfer from {}", peer);
    return;
  }
  complete(peer, kind, std::move(done));
}

void ClipboardShare::complete(const std::string& peer, std::uint8_t kind,
                              std::vector<std::uint8_t> bytes) {
  if (kind == 1) {
    send_command(ClipboardCommand::apply(ClipboardContent::image(std::move(bytes)), peer));
    return;
  }
  if (!core::is_valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) {
    log()->warn("[CLIPBOARD] Dropped a malformed transfer from {}", peer);
    return;
  }
  send_command(ClipboardCommand::apply({ClipboardContent::Kind::text, std::move(bytes)}, peer));
}

std::size_t ClipboardShare::pending_transfers() const {
  auto p = pending_.lock();
  return p ? (*p)->transfers.size() : 0;
}

std::size_t ClipboardShare::pending_bytes() const {
  auto p = pending_.lock();
  return p ? (*p)->bytes : 0;
}

void ClipboardShare::send_content(const ClipboardContent& content, const std::string* origin) {
  auto peers = peers_copy();
  const std::uint32_t id = next_transfer_id_.fetch_add(1);
  const std::uint8_t kind = content.kind == ClipboardContent::Kind::image ? 1 : 0;
  const auto total = static_cast<std::uint32_t>(content.is_empty() ? 0 : content.bytes.size());
  const std::string what = content.describe();
  for (const Peer& peer : peers) {
    if (origin != nullptr && peer.name == *origin) continue;
    std::size_t offset = 0;
    do {
      std::size_t n = std::min(CLIPBOARD_CHUNK_SIZE, total - offset);
      InputMessage::ClipboardChunk chunk{
          id, kind, total,
          std::vector<std::uint8_t>(
              content.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
              content.bytes.begin() + static_cast<std::ptrdiff_t>(offset + n))};
      offset += n;
      if (!peer.sink(InputMessage(std::move(chunk)))) break;
    } while (offset < total);
    log()->debug("[CLIPBOARD] Sent {} to {}", what, peer.name);
  }
}

void ClipboardShare::run_worker(const std::shared_ptr<Commands>& commands) {
  core::set_thread_name("clipboard");
  auto made = factory_(commands->cancel_fd());
  if (!made) {
    log()->warn("[CLIPBOARD] Sharing unavailable: {}", made.error());
    if (auto error = last_error_.lock()) **error = made.error();
    return;
  }
  ClipboardBackend& backend = **made;
  Worker worker(*this, backend);
  bool watching = false;
  using Clock = std::chrono::steady_clock;
  auto next_poll = Clock::time_point::max();

  for (;;) {
    while (auto command = commands->pop()) {
      switch (command->kind) {
        case ClipboardCommand::Kind::check_now:
          if (watching) worker.poll(true);
          break;
        case ClipboardCommand::Kind::peers_changed:
          if (peers_copy().empty()) {
            watching = false;
            next_poll = Clock::time_point::max();
          } else if (!watching) {
            worker.forget_content();
            worker.poll(true);
            watching = true;
            next_poll = Clock::now() + poll_interval_;
          }
          break;
        case ClipboardCommand::Kind::apply:
          worker.apply(command->content, command->origin);
          break;
        case ClipboardCommand::Kind::stop:
          backend.hand_over();
          return;
      }
    }
    if (watching && Clock::now() >= next_poll) {
      worker.poll(false);
      worker.trim_after_large_content();
      next_poll = Clock::now() + poll_interval_;
      continue;
    }
    // What the reads and writes above took in from the desktop makes no wake-up of its own:
    // serve it before sleeping.
    backend.serve();
    int timeout = -1;
    if (watching)
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(next_poll - Clock::now()).count());
    if (auto within = backend.serve_within()) {
      int serve = static_cast<int>(within->count());
      timeout = timeout < 0 ? serve : std::min(timeout, serve);
    }
    pollfd fds[2] = {{commands->wake_fd(), POLLIN, 0}, {backend.event_fd(), POLLIN, 0}};
    ::poll(fds, backend.event_fd() >= 0 ? 2 : 1, timeout);
  }
}

void ClipboardShare::Pending::drop_all_but(const Key& keep) {
  drop_if([&](const Key& key) { return key != keep; });
}

}  // namespace vendaro::input::clipboard
