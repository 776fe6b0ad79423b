// File-system helpers the server needs from the operating system.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace talvo::platform {

// Sets the permission bits of the file to 0600 (read and write for its owner only).
// Throws std::filesystem::filesystem_error (a std::system_error) when the system refuses.
void restrict_to_owner(const std::filesystem::path& file);

// Gives `root` and every folder below it the mode 0700 and every other entry below it 0600,
// leaving symbolic links (and what they point at) alone. Entries the system will not change
// are passed over. Returns how many entries had their mode changed.
std::size_t restrict_tree_to_owner(const std::filesystem::path& root);

// Takes an exclusive lock (flock) on `file`, created when missing, and keeps it for the life
// of the process: the descriptor is never closed, and the lock goes with the process however
// it ends. While another process holds it, tries again for at most `wait`. On success the
// file holds this process's id; otherwise the result is the holder's id as its file says
// (empty when it says none). Throws std::system_error when the file cannot be opened.
struct LifeLock {
  bool taken = false;
  std::string holder;
};
LifeLock lock_for_life(const std::filesystem::path& file, std::chrono::milliseconds wait);

}  // namespace talvo::platform
