#include "audio/wire/control_link.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "net/byte_order.h"

namespace vendaro::audio {
namespace {

auto& crypto_log() {
  static auto log = core::logger("vendaro_lib::audio::crypto");
  return log;
}

auto& sender_log() {
  static auto log = core::logger("vendaro_lib::audio::sender");
  return log;
}

// Reads {"id":…,"label":…} strictly: one object, each of the two text members exactly once,
// anything else inside ignored.
class SenderInfoReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> id;
  std::optional<std::string> label;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& s) override {
    if (depth_ == 0) return false;
    if (depth_ == 1 && pending_ != nullptr) {
      *pending_ = std::move(s);
      pending_ = nullptr;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && pending_ != nullptr) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    std::optional<std::string>* slot = k == "id" ? &id : k == "label" ? &label : nullptr;
    if (slot != nullptr) {
      if (slot->has_value() || seen(slot)) return false;
      pending_ = slot;
      mark(slot);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && pending_ != nullptr)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar() { return depth_ != 0 && !(depth_ == 1 && pending_ != nullptr); }
  bool seen(const std::optional<std::string>* slot) const {
    return slot == &id ? seen_id_ : seen_label_;
  }
  void mark(const std::optional<std::string>* slot) {
    (slot == &id ? seen_id_ : seen_label_) = true;
  }

  int depth_ = 0;
  std::optional<std::string>* pending_ = nullptr;
  bool seen_id_ = false;
  bool seen_label_ = false;
};

}  // namespace

std::string sender_info_json(const SenderInfo& info) {
  // Cut after 64 Unicode scalar values: count the bytes that start one.
  std::size_t chars = 0;
  std::size_t cut = info.label.size();
  for (std::size_t i = 0; i < info.label.size(); ++i) {
    if ((static_cast<unsigned char>(info.label[i]) & 0xC0) != 0x80) {
      if (chars == SENDER_INFO_LABEL_CHARS) {
        cut = i;
        break;
      }
      ++chars;
    }
  }
  std::string out = "{\"id\":";
  core::json::append_quoted(out, info.id);
  out += ",\"label\":";
  core::json::append_quoted(out, std::string_view(info.label).substr(0, cut));
  out.push_back('}');
  return out;
}

std::optional<SenderInfo> parse_sender_info_json(std::string_view text) {
  SenderInfoReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !reader.id || !reader.label) return std::nullopt;
  return SenderInfo{std::move(*reader.id), std::move(*reader.label)};
}

tl::expected<std::vector<std::uint8_t>, std::string> seal_sender_info_frame(
    const SessionKey& key, const SenderInfo& info) {
  const std::string json = sender_info_json(info);
  const std::size_t sealed = json.size() + TAG_BYTES;
  std::vector<std::uint8_t> frame(6 + sealed);
  std::copy(SENDER_INFO_MAGIC.begin(), SENDER_INFO_MAGIC.end(), frame.begin());
  const auto* plain = reinterpret_cast<const std::uint8_t*>(json.data());
  if (!aead_seal(key, SENDER_INFO_NONCE, SENDER_INFO_MAGIC, {plain, json.size()},
                 std::span(frame).subspan(6))) {
    return tl::unexpected(std::string("Confirm encrypt failed"));
  }
  if (sealed > MAX_SEALED_SENDER_INFO)
    return tl::unexpected(std::string("Sender info is too long"));
  net::store_le16(frame.data() + 4, static_cast<std::uint16_t>(sealed));
  return frame;
}

std::optional<SenderInfo> open_sender_info(const SessionKey& key,
                                           std::span<const std::uint8_t> sealed) {
  if (sealed.size() < TAG_BYTES || sealed.size() > MAX_SEALED_SENDER_INFO) return std::nullopt;
  std::array<std::uint8_t, MAX_SEALED_SENDER_INFO> plain{};
  if (!aead_open(key, SENDER_INFO_NONCE, SENDER_INFO_MAGIC, sealed, plain)) return std::nullopt;
  return parse_sender_info_json(
      std::string_view(reinterpret_cast<const char*>(plain.data()), sealed.size() - TAG_BYTES));
}

void prepare_control_link(net::TcpStream& link) {
  (void)link.set_nodelay(true);
  (void)link.set_keepalive(CONTROL_LINK_KEEPALIVE_IDLE, CONTROL_LINK_KEEPALIVE_INTERVAL,
                           CONTROL_LINK_GIVE_UP);
  (void)link.set_read_timeout(std::nullopt);
  (void)link.set_write_timeout(std::nullopt);
}

tl::expected<void, std::string> send_sender_info(net::TcpStream& link, const SessionKey& key,
                                                 const SenderInfo& info) {
  auto frame = seal_sender_info_frame(key, info);
  if (!frame) return tl::unexpected(frame.error());
  if (auto w = link.write_all(*frame); !w) {
    return tl::unexpected("Sender info write failed: " + w.error().text);
  }
  return {};
}

std::optional<SenderInfo> read_sender_info(net::TcpStream& link, const SessionKey& key,
                                           std::chrono::milliseconds timeout) {
  (void)link.set_read_timeout(timeout);
  std::array<std::uint8_t, 6> head{};
  if (!link.read_exact(head)) return std::nullopt;
  if (!std::equal(SENDER_INFO_MAGIC.begin(), SENDER_INFO_MAGIC.end(), head.begin())) {
    return std::nullopt;
  }
  const std::size_t n = net::load_le16(head.data() + 4);
  if (n > MAX_SEALED_SENDER_INFO) return std::nullopt;
  std::array<std::uint8_t, MAX_SEALED_SENDER_INFO> sealed{};
  if (!link.read_exact(std::span(sealed).first(n))) return std::nullopt;
  return open_sender_info(key, std::span(sealed).first(n));
}

bool watch_control_link(net::TcpStream link, const std::atomic<bool>& stop,
                        const std::atomic<bool>& running, std::chrono::milliseconds poll) {
  link.set_read_timeout(poll);
  // Nothing is expected here, but a peer may pour bytes in: they are read in blocks and
  // dropped, and past a budget the watch stops reading for the rest of the second, so the
  // peer's own send queue holds it back and the watch costs a bounded few reads a second.
  std::array<std::uint8_t, CONTROL_LINK_DISCARD_BLOCK> discard{};
  auto window_start = std::chrono::steady_clock::now();
  std::size_t window_bytes = 0;
  for (;;) {
    if (!running.load() || stop.load()) return false;
    auto r = link.read_some(discard);
    if (r) {
      if (*r == 0) {
        crypto_log()->info("[HANDSHAKE] Control link closed by peer");
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - window_start >= std::chrono::seconds(1)) {
        window_start = now;
        window_bytes = 0;
      }
      window_bytes += *r;
      if (window_bytes >= CONTROL_LINK_DISCARD_BUDGET) {
        const auto resume = window_start + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < resume) {
          if (!running.load() || stop.load()) return false;
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              poll, resume - std::chrono::steady_clock::now()));
        }
      }
      continue;
    }
    // A read's own time-out is the would-block error; ETIMEDOUT is the connection's keep-alive
    // or user time-out giving up on a silent peer.
    if (r.error().is_transient() && r.error().code != ETIMEDOUT) continue;
    crypto_log()->info("[HANDSHAKE] Control link error: {} ({})", r.error().text,
                       r.error().kind_name());
    return true;
  }
}

void sender_link_watch_thread(net::TcpStream link, std::shared_ptr<std::atomic<bool>> stop,
                              std::shared_ptr<std::atomic<bool>> running,
                              std::shared_ptr<std::atomic<bool>> link_alive,
                              std::chrono::milliseconds poll) {
  if (watch_control_link(std::move(link), *stop, *running, poll)) {
    sender_log()->info("[SENDER] Receiver control link closed");
  }
  link_alive->store(false);
}

}  // namespace vendaro::audio
