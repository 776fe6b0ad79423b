#include "platform/files.hpp"

namespace talvo::platform {

void restrict_to_owner(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace talvo::platform
