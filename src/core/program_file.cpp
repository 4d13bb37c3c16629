#include "core/program_file.h"

#include <unistd.h>

namespace vendaro::core {

std::string program_file() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace vendaro::core
