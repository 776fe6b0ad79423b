// Small helpers for the process's background threads.
#pragma once

#include <string>

namespace talvo::platform {

// Names the calling thread (visible in ps/top/gdb); longer names are cut to 15 bytes.
void set_thread_name(const std::string& name);

}  // namespace talvo::platform
