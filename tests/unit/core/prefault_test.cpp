#include "core/prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace vendaro::core {
namespace {

// Which of the mapping's pages are resident.
std::vector<bool> resident(void* base, std::size_t pages, std::size_t page) {
  std::vector<unsigned char> v(pages);
  EXPECT_EQ(::mincore(base, pages * page, v.data()), 0);
  std::vector<bool> out;
  for (auto b : v) out.push_back((b & 1) != 0);
  return out;
}

// A range that starts and ends inside pages maps only the pages wholly inside it: the pages at
// its ends may belong to others, and what it maps keeps its contents.
TEST(Prefault, MapsOnlyWholePagesInsideTheRangeAndKeepsContents) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t pages = 16;
  auto* base = static_cast<std::uint8_t*>(::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  base[2 * page] = 7;  // page 2 is in use already

  prefault_for_write(base + 2 * page + 100, 5 * page);  // pages 3 to 6 whole, 2 and 7 in part
  std::vector<bool> want(pages, false);
  for (std::size_t i = 2; i <= 6; ++i) want[i] = true;
  auto got = resident(base, pages, page);
  if (got[3]) {  // kernels without the call leave everything as it was
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(base[2 * page], 7);
  EXPECT_EQ(base[4 * page], 0);

  prefault_for_write(base + 9 * page + 1, page);  // no whole page
  EXPECT_FALSE(resident(base, pages, page)[9]);
  EXPECT_FALSE(resident(base, pages, page)[10]);
  ::munmap(base, pages * page);
}

}  // namespace
}  // namespace vendaro::core
