#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The TCP plumbing under a secure link: a stream whose reads and writes are bounded by deadlines
// (a peer dribbling bytes cannot stretch a time-out), a polling listener, and a buffered reader of
// length-prefixed frames. Errors are the system's texts ("Connection refused (os error 111)").
namespace vendaro::input {

inline constexpr std::size_t MAX_FRAME_LEN = 65535;

// Text of an I/O error that Linux reports as EAGAIN: what a read or write time-out gives.
std::string timed_out_text();
// Text for a stream that ended inside a frame.
inline constexpr const char* EOF_TEXT = "failed to fill whole buffer";

class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream();
  TcpStream(TcpStream&& o) noexcept;
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  tl::expected<void, std::string> set_nodelay(bool on);
  // Each read or write call must complete within these; zero means no limit.
  void set_read_timeout(std::chrono::milliseconds t) { read_timeout_ = t; }
  void set_write_timeout(std::chrono::milliseconds t) { write_timeout_ = t; }
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }
  std::chrono::milliseconds write_timeout() const { return write_timeout_; }
  tl::expected<void, std::string> set_send_buffer(int bytes);

  // Reads what is there (at least one byte) before the read deadline; 0 means end of stream.
  tl::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out);
  tl::expected<void, std::string> read_exact(std::span<std::uint8_t> out);
  // All bytes or an error, within one write deadline.
  tl::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);

  // Ends both directions; a read blocked on another thread returns at once. Never fails.
  void shutdown_both();
  // A second handle on the same connection, with the same time-outs.
  tl::expected<TcpStream, std::string> try_clone() const;

  std::optional<sockaddr_storage> peer_address() const;

 private:
  int fd_ = -1;
  std::chrono::milliseconds read_timeout_{0};
  std::chrono::milliseconds write_timeout_{0};
};

// A numeric socket address ("192.168.1.20:45681", "[fe80::1%eth0]:45681"); no name resolution.
// The error is the parser's description.
tl::expected<sockaddr_storage, std::string> parse_socket_address(std::string_view text);
std::string format_socket_address(const sockaddr_storage& addr);

enum class ConnectFailure { Refused, TimedOut, Other };
struct ConnectError {
  ConnectFailure kind;
  std::string text;
};
tl::expected<TcpStream, ConnectError> connect_tcp(const sockaddr_storage& addr,
                                                  std::chrono::milliseconds timeout);

// A listening socket whose accept waits at most a given time, so its owner can stop it.
class TcpListener {
 public:
  // Port 0 picks a free port (see local_port).
  static tl::expected<TcpListener, std::string> bind(std::string_view address, std::uint16_t port);
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&& o) noexcept;

  std::uint16_t local_port() const;
  // Nothing when the wait ends without a connection; the accepted stream is in blocking mode.
  tl::expected<std::optional<TcpStream>, std::string> accept(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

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

// Reads length-prefixed frames (2-byte big-endian length, then the bytes) through a read-ahead
// buffer, so a busy link costs one system call for many frames. Bytes read past one frame are kept
// for the next call, which lets a link take over the reader its handshake used.
class FrameReader {
 public:
  FrameReader();
  // The frame stays valid until the next call. The whole frame must arrive within the stream's
  // read time-out, counted from this call.
  tl::expected<std::span<const std::uint8_t>, std::string> read_frame(TcpStream& stream);

 private:
  tl::expected<void, std::string> fill(TcpStream& stream, std::size_t need,
                                       std::chrono::steady_clock::time_point deadline);
  ByteBuffer buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// One frame in one write; refuses more than MAX_FRAME_LEN bytes.
tl::expected<void, std::string> write_frame(TcpStream& stream, std::span<const std::uint8_t> bytes);
// Unbuffered: exactly 2 bytes, then exactly the length they give.
tl::expected<std::vector<std::uint8_t>, std::string> read_frame(TcpStream& stream);

}  // namespace vendaro::input
