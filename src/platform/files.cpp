/*
 * Narrows file modes to the owner and takes a lock that lasts as long as the process. The tree
 * walk passes the root and then the entries below it to one helper, which reads a mode without
 * following links and writes only on a difference. The lock sits on a descriptor that stays open
 * on success and is closed on failure; the text in the file only tells a loser who holds it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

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
  // The mask includes the set-id and sticky bits, so a folder at 02700 counts as different from
  // 0700.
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
    // An entry whose status cannot be read is passed over and the walk goes on.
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

LifeLock lock_for_life(const std::filesystem::path& file, std::chrono::milliseconds wait) {
  // Close-on-exec matters here: a started program that inherited the descriptor would keep the
  // lock alive after this process has ended.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  const auto until = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    // A wait of zero gives up at the first refusal.
    if (err == EWOULDBLOCK && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    LifeLock out;
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (err != EWOULDBLOCK) throw std::system_error(err, std::generic_category(), "cannot lock " + file.string());
    // Only the leading digits count, so "4711\n" gives "4711"; a failed read gives n = -1 and an
    // empty holder.
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) out.holder.push_back(buf[i]);
    return out;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The id is for information: when writing it fails, the lock still counts as taken.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return LifeLock{true, {}};  // fd stays open: the lock lasts as long as the process
}

}  // namespace talvo::platform
