#pragma once

#include <string>

namespace vendaro::core {

// Names the calling thread (at most 15 characters are kept by the system).
void set_thread_name(const std::string& name);

}  // namespace vendaro::core
