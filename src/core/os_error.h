#pragma once

#include <string>

namespace vendaro::core {

// The text of an operating-system error as users see it: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace vendaro::core
