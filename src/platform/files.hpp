// File-system helpers the server needs from the operating system.
#pragma once

#include <cstddef>
#include <filesystem>

namespace talvo::platform {

// Sets the permission bits of the file to 0600 (read and write for its owner only).
// Throws std::filesystem::filesystem_error (a std::system_error) when the system refuses.
void restrict_to_owner(const std::filesystem::path& file);

// Gives `root` and every folder below it the mode 0700 and every other entry below it 0600,
// leaving symbolic links (and what they point at) alone. Entries the system will not change
// are passed over. Returns how many entries had their mode changed.
std::size_t restrict_tree_to_owner(const std::filesystem::path& root);

}  // namespace talvo::platform
