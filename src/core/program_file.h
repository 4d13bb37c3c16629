#pragma once

#include <string>

namespace vendaro::core {

// The absolute path of the running program file, symlinks resolved; empty when the system
// can't tell.
std::string program_file();

}  // namespace vendaro::core
