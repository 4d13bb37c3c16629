#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "net/tcp.h"

// Length-prefixed frames on a stream: a 2-byte big-endian length, then that many bytes.
namespace vendaro::net {

inline constexpr std::size_t FRAME_HEADER_BYTES = 2;
inline constexpr std::size_t MAX_FRAME_LEN = 65535;

// A fixed-size byte buffer left uninitialised: large I/O buffers cost no page faults until used.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t size)
      : data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
  std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Writes the header of a frame of `length` (at most MAX_FRAME_LEN) bytes.
void put_frame_header(std::span<std::uint8_t, FRAME_HEADER_BYTES> out, std::size_t length);

// Reads frames through a read-ahead buffer, so a busy link costs one system call for many
// frames. Bytes read past one frame are kept for the next call, which lets a link take over the
// reader its handshake used.
class FrameReader {
 public:
  FrameReader();
  // The frame stays valid until the next call. The whole frame must arrive within the stream's
  // read time-out, counted from this call, and before `deadline`.
  tl::expected<std::span<const std::uint8_t>, IoError> read_frame(TcpStream& stream,
                                                                  Deadline deadline = NO_DEADLINE);

 private:
  tl::expected<void, IoError> fill(TcpStream& stream, std::size_t need, Deadline deadline);
  ByteBuffer buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// One frame in one write. Error: "frame too long" past MAX_FRAME_LEN bytes.
tl::expected<void, IoError> write_frame(TcpStream& stream, std::span<const std::uint8_t> bytes);
// Unbuffered: exactly the header, then exactly the length it gives, within one read time-out.
tl::expected<std::vector<std::uint8_t>, IoError> read_frame(TcpStream& stream);

}  // namespace vendaro::net
