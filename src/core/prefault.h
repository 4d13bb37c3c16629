#pragma once

#include <cstddef>

namespace vendaro::core {

// Maps the whole pages of [p, p + n) writable ahead of the writes that would fault them in one
// by one: one call instead of a fault per page, which is where filling a large fresh buffer
// spends its time (the most where page faults are dear, as in virtual machines). Contents are
// untouched. Best effort: does nothing where the kernel lacks it.
void prefault_for_write(void* p, std::size_t n);

}  // namespace vendaro::core
