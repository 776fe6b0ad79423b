// File-system helpers the server needs from the operating system.
#pragma once

#include <filesystem>

namespace talvo::platform {

// Sets the permission bits of the file to 0600 (read and write for its owner only).
// Throws std::filesystem::filesystem_error (a std::system_error) when the system refuses.
void restrict_to_owner(const std::filesystem::path& file);

}  // namespace talvo::platform
