#pragma once

#include <string>

namespace vendaro::net {

// An I/O failure as users see it: the system's text ("Connection refused (os error 111)") or
// one of our own ("failed to fill whole buffer"), with the errno when there is one.
struct IoError {
  int code = 0;
  std::string text;

  static IoError from_errno(int err);
  static IoError custom(int code, std::string text) { return {code, std::move(text)}; }
  // What a read or write past its time-out gives: the would-block error.
  static IoError timed_out();
  // A stream that ended inside something being read whole.
  static IoError unexpected_eof();
  // Would-block, timed-out or interrupted: a time-out rather than a broken link.
  bool is_transient() const;
  // The kind's name as logs show it ("ConnectionReset", "BrokenPipe", ...).
  std::string kind_name() const;
};

// Would-block, timed-out or interrupted errno values.
bool is_transient_errno(int err);

}  // namespace vendaro::net
