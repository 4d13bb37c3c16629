#include "net/io_error.h"

#include <cerrno>

#include "core/os_error.h"

namespace vendaro::net {

IoError IoError::from_errno(int err) {
  return {err, core::os_error_text(err)};
}

IoError IoError::timed_out() {
  return from_errno(EAGAIN);
}

IoError IoError::unexpected_eof() {
  return custom(0, "failed to fill whole buffer");
}

bool is_transient_errno(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINTR;
}

bool IoError::is_transient() const {
  return is_transient_errno(code);
}

std::string IoError::kind_name() const {
  switch (code) {
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EPIPE:
      return "BrokenPipe";
    case EAGAIN:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case ENOMEM:
      return "OutOfMemory";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ENETDOWN:
      return "NetworkDown";
    default:
      return "Uncategorized";
  }
}

}  // namespace vendaro::net
