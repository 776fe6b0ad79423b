// Processes, listening sockets and the desktop: what the process entry asks of the system.
#pragma once

#include <sys/types.h>

#include <chrono>

#include <filesystem>
#include <optional>
#include <string>

namespace talvo::platform {

// The first process found holding a TCP socket that listens on `port` (IPv4 table first,
// then IPv6), from /proc/net/tcp{,6} and /proc/*/fd. None when nothing listens there, the
// port is out of range or the owner cannot be seen. `proc` is the proc file system's root.
std::optional<pid_t> find_listener_pid(long port, const std::filesystem::path& proc = "/proc");

// The socket inode listening on `port` in one /proc/net/tcp-style table, if any.
std::optional<unsigned long> find_listening_inode(const std::string& table_text, long port);

// The executable a process runs (links resolved; a " (deleted)" mark of a replaced file
// is dropped). None when it cannot be read.
std::optional<std::filesystem::path> process_executable(pid_t pid, const std::filesystem::path& proc = "/proc");

// This program's executable, links resolved.
std::filesystem::path self_executable();

// Sends SIGKILL and waits up to `wait` for the process to go. True when it is gone.
bool kill_and_wait(pid_t pid, std::chrono::milliseconds wait);

// How a stop of another process went.
enum class StopOutcome { gone, ended_by_itself, killed, still_there };
// Asks the process to end with SIGTERM and waits up to `grace` for it; then sends SIGKILL and
// waits up to `kill_wait`. `gone` when there was no such process to begin with.
StopOutcome stop_and_wait(pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait);

// Keeps memory freed by the process for its next use instead of handing it back to the
// system at once: a request's buffers (compression state, database pages, reply text) are
// freed and taken again thousands of times a second, and every hand-back made the next
// request fault those pages in anew. Freed memory above 32 MiB at a heap's top is still
// given back; blocks from 4 MiB up are mapped on their own. Threads share one heap per
// core (up to eight), however many of them allocate.
void tune_heap_for_serving();

// Hands the free pages of every heap back to the system, those between blocks still in
// use included. For after a one-off piece of work that took much memory and freed it:
// what comes next then takes pages as it needs them instead of finding the old ones
// resident and scattered.
void give_back_free_memory();

// Gives freed memory back (as above) when the scope it is declared in ends, the scope's
// other locals freed by then when it is declared first.
struct GiveBackFreeMemoryAtEnd {
  GiveBackFreeMemoryAtEnd() = default;
  GiveBackFreeMemoryAtEnd(const GiveBackFreeMemoryAtEnd&) = delete;
  GiveBackFreeMemoryAtEnd& operator=(const GiveBackFreeMemoryAtEnd&) = delete;
  ~GiveBackFreeMemoryAtEnd() { give_back_free_memory(); }
};

// Opens the URL in the user's browser with xdg-open, only when a display is set.
// Returns false when nothing was started.
bool open_in_browser(const std::string& url);

}  // namespace talvo::platform
