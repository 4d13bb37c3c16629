#include "core/process_stat.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>

namespace vendaro::core {

std::optional<unsigned long long> stat_start_ticks(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // The field after ")" is the state, field 3.
  std::string_view rest = line.substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
    if (++field == 22) {
      unsigned long long ticks = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
      if (ec != std::errc() || end == rest.data()) return std::nullopt;
      return ticks;
    }
  }
  return std::nullopt;
}

long process_age_ms() {
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  auto start_ticks = stat_start_ticks(std::string_view(buf, n));
  if (!start_ticks) return -1;
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  long ticks = sysconf(_SC_CLK_TCK);
  double started = static_cast<double>(*start_ticks) / static_cast<double>(ticks);
  double age = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - started;
  return static_cast<long>(age * 1000);
}

}  // namespace vendaro::core
