#include "core/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"

namespace vendaro::core {

std::string ReadFailure::text(std::size_t max_bytes) const {
  if (too_large) return "file is larger than " + std::to_string(max_bytes) + " bytes";
  return os_error_text(err);
}

tl::expected<std::string, ReadFailure> read_file_bounded(const std::filesystem::path& path,
                                                         std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return tl::unexpected(ReadFailure{false, errno});
  auto fail = [fd](ReadFailure f) {
    ::close(fd);
    return tl::unexpected(f);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail({false, errno});
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return fail({true, 0});
  std::string text;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail({false, errno});
    if (n == 0) break;
    // The size can grow while we read, and devices and pipes have none.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return fail({true, 0});
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace vendaro::core
