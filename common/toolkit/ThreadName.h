// Per-thread name used by log lines and set in the kernel by Thread; lives here so the logger
// needs nothing from the threading library.
#pragma once

#include <string>

namespace thread_name {
// The calling thread's name, or nullptr when it was never given one.
const char* Current();
void SetCurrent(const std::string& name);
}  // namespace thread_name
