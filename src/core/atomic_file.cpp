#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/os_error.h"

namespace vendaro::core {
namespace {

std::mutex& path_mutex(const std::filesystem::path& target) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(target, ec);
  std::lock_guard lock(table_mutex);
  auto& slot = table[(ec ? target : key).string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

tl::unexpected<std::string> os_fail(int err) {
  return tl::unexpected(os_error_text(err));
}

}  // namespace

tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                      std::string_view bytes, unsigned mode) {
  std::lock_guard serial(path_mutex(target));
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return os_fail(ec.value());
  }
  std::filesystem::path tmp = target;
  tmp += ".tmp";

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    // A directory in the way is not ours to remove; anything else left at the path is.
    if (err != EISDIR) ::unlink(tmp.c_str());
    return os_fail(err);
  }
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_fail(err);
  };
  // O_CREAT honours the umask; the caller's mode (0600 for keys) must hold regardless.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  ::close(fd);

  auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void keep_corrupt_copy(const std::filesystem::path& path) {
  static auto log = logger("vendaro_lib::settings");
  std::filesystem::path copy = path;
  copy += ".corrupt";
  if (::rename(path.c_str(), copy.c_str()) == 0) {
    log->warn("[SETTINGS] Kept a copy at {}", copy.string());
  } else {
    log->warn("[SETTINGS] Could not keep a copy of {}: {}", path.string(), os_error_text(errno));
  }
}

}  // namespace vendaro::core
