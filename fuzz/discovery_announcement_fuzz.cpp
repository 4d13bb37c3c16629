// Feeds arbitrary datagrams to the announcement reader and checks what it promises to keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/unicode.h"
#include "discovery/announcement.h"
#include "discovery/text.h"

namespace {

using namespace vendaro::discovery;

void require(bool ok) {
  if (!ok) std::abort();
}

std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_utf8(s, i).length) ++n;
  return n;
}

void check_text(const std::string& s) {
  require(is_valid_utf8(s));
  require(char_count(s) <= MAX_ANNOUNCED_TEXT_CHARS);
  require(vendaro::core::trim_unicode_white_space(s) == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto device = parse_announcement(std::span<const std::uint8_t>(data, size), "10.77.0.2", 7);
  if (!device) return 0;
  require(device->ip == "10.77.0.2");
  require(device->last_seen == 7);
  check_text(device->hostname);
  require(device->receivers.size() <= MAX_ANNOUNCED_RECEIVERS);
  for (const auto& r : device->receivers) {
    check_text(r.id);
    check_text(r.label);
    require(!r.id.empty() && !r.label.empty());
  }
  if (device->input) {
    const auto& fp = device->input->fingerprint;
    require(!fp.empty() && fp.size() <= MAX_ANNOUNCED_FINGERPRINT_CHARS);
    for (char c : fp) require((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    require(device->input->needs.size() <= MAX_NEED_TOKENS);
    for (const auto& t : device->input->needs) require(is_valid_need_token(t));
  }
  // What the reader kept goes out again and comes back, separators aside.
  const auto text =
      build_announcement(device->ip, device->hostname, device->receivers, device->input);
  const auto again = parse_announcement(text, device->ip, device->last_seen);
  require(again.has_value());
  require(again->hostname == clean_announced_text(sanitize_announce_field(device->hostname)));
  require(again->input == device->input);
  return 0;
}
