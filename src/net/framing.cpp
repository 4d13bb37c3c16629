#include "net/framing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/byte_order.h"

namespace vendaro::net {
namespace {

constexpr std::size_t READ_AHEAD = 2 * (FRAME_HEADER_BYTES + MAX_FRAME_LEN);

}  // namespace

void put_frame_header(std::span<std::uint8_t, FRAME_HEADER_BYTES> out, std::size_t length) {
  store_be16(out.data(), static_cast<std::uint16_t>(length));
}

FrameReader::FrameReader() : buf_(READ_AHEAD) {}

tl::expected<void, IoError> FrameReader::fill(TcpStream& stream, std::size_t need,
                                              Deadline deadline) {
  if (end_ - start_ >= need) return {};
  if (start_ + need > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < need) {
    auto n = stream.read_some(buf_.span().subspan(end_), deadline);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return tl::unexpected(IoError::unexpected_eof());
    end_ += *n;
  }
  return {};
}

tl::expected<std::span<const std::uint8_t>, IoError> FrameReader::read_frame(TcpStream& stream,
                                                                             Deadline deadline) {
  if (start_ == end_) start_ = end_ = 0;
  deadline = std::min(deadline, deadline_after(stream.read_timeout()));
  if (auto r = fill(stream, FRAME_HEADER_BYTES, deadline); !r) return tl::unexpected(r.error());
  const std::size_t len = load_be16(buf_.data() + start_);
  if (auto r = fill(stream, FRAME_HEADER_BYTES + len, deadline); !r) {
    return tl::unexpected(r.error());
  }
  std::span<const std::uint8_t> frame(buf_.data() + start_ + FRAME_HEADER_BYTES, len);
  start_ += FRAME_HEADER_BYTES + len;
  return frame;
}

tl::expected<void, IoError> write_frame(TcpStream& stream, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_FRAME_LEN)
    return tl::unexpected(IoError::custom(EMSGSIZE, "frame too long"));
  std::vector<std::uint8_t> out(FRAME_HEADER_BYTES + bytes.size());
  put_frame_header(std::span(out).first<FRAME_HEADER_BYTES>(), bytes.size());
  if (!bytes.empty()) std::memcpy(out.data() + FRAME_HEADER_BYTES, bytes.data(), bytes.size());
  return stream.write_all(out);
}

tl::expected<std::vector<std::uint8_t>, IoError> read_frame(TcpStream& stream) {
  const Deadline deadline = deadline_after(stream.read_timeout());
  std::uint8_t head[FRAME_HEADER_BYTES];
  if (auto r = stream.read_exact(head, deadline); !r) return tl::unexpected(r.error());
  std::vector<std::uint8_t> out(load_be16(head));
  if (auto r = stream.read_exact(out, deadline); !r) return tl::unexpected(r.error());
  return out;
}

}  // namespace vendaro::net
