#include "platform/files.hpp"

namespace talvo::platform {

void restrict_to_owner(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

namespace {

// Sets `want` on one entry unless it already has it; true when it changed.
bool set_mode(const std::filesystem::path& p, std::filesystem::perms want) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || fs::is_symlink(st)) return false;
  if ((st.permissions() & fs::perms::mask) == want) return false;
  fs::permissions(p, want, fs::perm_options::replace | fs::perm_options::nofollow, ec);
  return !ec;
}

}  // namespace

std::size_t restrict_tree_to_owner(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  constexpr auto dir_mode = fs::perms::owner_all;
  constexpr auto file_mode = fs::perms::owner_read | fs::perms::owner_write;
  std::size_t changed = 0;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return 0;
  changed += set_mode(root, dir_mode);
  // Folders are opened only after they are the owner's alone; nothing is followed through a link.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_symlink(st)) continue;
    changed += set_mode(it->path(), fs::is_directory(st) ? dir_mode : file_mode);
  }
  return changed;
}

}  // namespace talvo::platform
