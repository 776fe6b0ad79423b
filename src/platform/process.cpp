/*
 * Finds, inspects and stops processes through /proc and signals, tunes the C library's heap and
 * starts a browser. The search for a port's listener goes in two steps: a socket table yields an
 * inode, then the descriptor links of the processes are searched for that inode. The end of a
 * process is noticed by probing it with signal 0 at short intervals, which also works for
 * processes that are not children of this one.
 */
#include "platform/process.hpp"

#include <malloc.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace talvo::platform {

// The core count may be reported as 0, which the clamp turns into 2; 64 cores give 8. Setting the
// thresholds also stops glibc from adjusting them by itself.
void tune_heap_for_serving() {
  // One heap per core at most, however many threads allocate (a pool of 64 peer
  // exchanges made as many heaps, each keeping its own freed memory).
  const unsigned cores = std::thread::hardware_concurrency();
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 2u, 8u)));
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

void give_back_free_memory() {
  // One at a time: two trims at once race when the C library's heap has not been set up yet,
  // as under the address sanitizer, whose allocator stands in for the C library's.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  ::malloc_trim(0);
}

namespace fs = std::filesystem;

// Splits each row on blanks and takes the tenth column as the inode. The port is the hexadecimal
// number after the last colon of the local address, so "0100007F:1F90" matches port 8080.
std::optional<unsigned long> find_listening_inode(const std::string& table_text, long port) {
  if (port < 0 || port > 65535) return std::nullopt;
  std::istringstream in(table_text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // LISTEN
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const long p = std::strtol(local.c_str() + colon + 1, &end, 16);
    // A port without digits, or with anything after them, drops the row; strtol alone would turn
    // the first into port 0.
    if (end == local.c_str() + colon + 1 || *end != '\0') continue;
    if (p == port && inode != 0) return inode;
  }
  return std::nullopt;
}

namespace {

// A file that cannot be opened gives an empty string, which find_listener_pid takes as a table to
// skip.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A socket shows up under a process's fd folder as a link with the text "socket:[48213]", the
// number being the inode. Entries of the proc root whose names are not all digits are no processes
// and are skipped.
std::optional<pid_t> owner_of_socket(unsigned long inode, const fs::path& proc) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // This error code is separate from the outer one, so an fd folder that may not be read ends
    // the search of that process only.
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec && target.string() == wanted) return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> find_listener_pid(long port, const fs::path& proc) {
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    const std::string text = read_file(proc / table);
    if (text.empty()) continue;
    // The first table with a match decides: if the owner of its socket cannot be found, the result
    // is none and the second table is not tried.
    if (auto inode = find_listening_inode(text, port)) return owner_of_socket(*inode, proc);
  }
  return std::nullopt;
}

std::optional<fs::path> process_executable(pid_t pid, const fs::path& proc) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string s = exe.string();
  const std::string deleted = " (deleted)";
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0) {
    s.resize(s.size() - deleted.size());
  }
  return fs::path(s);
}

fs::path self_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

bool kill_and_wait(pid_t pid, std::chrono::milliseconds wait) {
  // A process that is already gone counts as success; any other refusal, such as missing
  // permission, returns false without waiting.
  if (::kill(pid, SIGKILL) != 0) return errno == ESRCH;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// Probes before it looks at the clock, so even a wait of zero tests once. A child that has ended
// but was not reaped still answers signal 0 and counts as present.
bool wait_gone(pid_t pid, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

StopOutcome stop_and_wait(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) {
  if (::kill(pid, SIGTERM) != 0) return errno == ESRCH ? StopOutcome::gone : StopOutcome::still_there;
  if (wait_gone(pid, grace)) return StopOutcome::ended_by_itself;
  // ESRCH means the process ended after the last probe; the wait below then succeeds at once and
  // the outcome is reported as killed.
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return StopOutcome::still_there;
  return wait_gone(pid, kill_wait) ? StopOutcome::killed : StopOutcome::still_there;
}

bool open_in_browser(const std::string& url) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  pid_t child = 0;
  char arg0[] = "xdg-open";
  // The argument list takes writable strings, hence the copy. The URL is passed as one argument
  // with no shell in between, so its special characters are not interpreted by one here.
  std::string arg1 = url;
  char* argv[] = {arg0, arg1.data(), nullptr};
  if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  // Reap it in the background so it leaves no zombie.
  std::thread([child] {
    int status = 0;
    ::waitpid(child, &status, 0);
  }).detach();
  return true;
}

}  // namespace talvo::platform
