#include "input/clipboard/peers.h"

#include <map>
#include <mutex>

namespace vendaro::input {
namespace {

class IdleClipboard final : public ClipboardPeers {
 public:
  void add_peer(const std::string& name, ClipboardSink sink) override {
    std::lock_guard l(mutex_);
    peers_[name] = std::move(sink);
  }
  void remove_peer(const std::string& name) override {
    std::lock_guard l(mutex_);
    peers_.erase(name);
  }
  void receive_chunk(const std::string&, const InputMessage::ClipboardChunk&) override {}
  void check_now() override {}
  void set_enabled(bool) override {}
  std::optional<std::string> last_error() const override { return std::nullopt; }

 private:
  std::mutex mutex_;
  std::map<std::string, ClipboardSink> peers_;
};

}  // namespace

std::shared_ptr<ClipboardPeers> make_idle_clipboard() {
  return std::make_shared<IdleClipboard>();
}

}  // namespace vendaro::input
