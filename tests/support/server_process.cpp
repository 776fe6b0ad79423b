/*
 * Starts a program as a child process and follows it until it has been reaped. The constructor
 * builds arguments, environment and output redirection and spawns the child; running() polls it
 * without blocking, and wait_healthy(), wait_exit() and stop() are built on that. An empty status_
 * means the child has not been reaped, so its pid still belongs to it. Once status_ is set, no
 * method signals or waits for that pid again, because the system may have given it to another
 * process.
 */
#include "support/server_process.hpp"

#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

// The build gives this file, and only this file, the paths of the programs it starts.
#ifndef TALVO_SERVER_BINARY
#define TALVO_SERVER_BINARY "talvicor"
#endif
#ifndef TALVO_FAKE_TERMINAL_BINARY
#define TALVO_FAKE_TERMINAL_BINARY "fake_terminal"
#endif

extern char** environ;

namespace talvo::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The name part of a "NAME=value" entry, with its '='.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=') + 1); }

// `name` must end in '=': "PORT=" matches "PORT=80" but not "PORTAL=1".
bool names(const std::vector<std::string>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.compare(0, name.size(), name) == 0) return true;
  }
  return false;
}

// The child's environment: the given entries first and alone (a lookup takes the first entry
// of a name), then what is inherited from this process.
std::vector<std::string> child_env(const ServerOptions& o) {
  std::vector<std::string> env = o.env;
  if (o.inherit_all) {
    for (char** e = environ; *e; ++e) {
      if (!names(o.env, name_of(*e))) env.emplace_back(*e);
    }
  } else {
    for (const auto& name : o.inherit) {
      const char* value = std::getenv(name.c_str());
      if (value && !names(o.env, name + "=")) env.push_back(name + "=" + value);
    }
  }
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// null at the end is how the spawn call finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string server_binary() { return TALVO_SERVER_BINARY; }

std::string fake_terminal_binary() { return TALVO_FAKE_TERMINAL_BINARY; }

std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, which lets the kernel choose a free one; getsockname then reads
  // back its choice. The socket is closed before the return so that a server can bind the port.
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  const int error = errno;
  ::close(s);
  if (!ok) throw std::runtime_error(std::string("no free port on 127.0.0.1: ") + std::strerror(error));
  return ntohs(addr.sin_port);
}

std::vector<std::string> plain_server_env(const std::filesystem::path& root, std::uint16_t port) {
  return {"PROGRAMDATA=" + root.string(), "PORT=" + std::to_string(port), "NO_BROWSER=1",
          "TALVO_SYNC_OFF=1",             "TALVO_UPDATE_MANIFEST_URL=",   "HOME=" + root.string()};
}

ServerProcess::ServerProcess(ServerOptions options) {
  // Everything the child needs is made here, before it exists.
  std::vector<std::string> argv = options.argv.empty() ? std::vector<std::string>{server_binary()} : options.argv;
  // Puts the wrapper in front: {"srv"} in namespace "a" becomes ip netns exec a srv. The spawn
  // below then reports only a failure to start ip itself; a program that ip cannot run shows up as
  // a child that ends.
  if (!options.netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", options.netns});
  std::vector<std::string> env = child_env(options);
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  const std::string out = options.output == ChildOutput::Discarded ? "/dev/null" : options.output_file.string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int flags = -1;
  switch (options.output) {
    case ChildOutput::Kept:
      break;
    case ChildOutput::Discarded:
      flags = O_WRONLY;
      break;
    case ChildOutput::ToFile:
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case ChildOutput::AppendToFile:
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  if (flags != -1) {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), flags, 0600);
    // Must follow the open of descriptor 1. Sharing one open file gives both streams one write
    // position, so in ToFile mode they do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The spawn call returns its error number instead of setting errno, hence strerror(rc) below.
  if (rc != 0) {
    pid_ = -1;
    std::string what = "cannot start " + argv[0];
    if (flags != -1) what += " with its output to " + out;
    throw std::runtime_error(what + ": " + std::strerror(rc));
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !status_) stop(kDefaultGrace);
}

void ServerProcess::reaped(int wait_status) {
  // An exit with 3 gives 3; an end by SIGTERM (15) gives 143 and by SIGKILL (9) gives 137.
  status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

bool ServerProcess::running() {
  if (status_) return false;
  int wait_status = 0;
  // Returns 0 while the child lives, and its pid once, when it has ended; that call also reaps it,
  // so the status has to be stored here.
  const pid_t r = ::waitpid(pid_, &wait_status, WNOHANG);
  if (r == pid_) reaped(wait_status);
  if (r < 0 && errno == ECHILD) status_ = -1;  // reaped elsewhere: its status is lost
  return !status_;
}

bool ServerProcess::wait_healthy(std::uint16_t port, std::chrono::milliseconds limit) {
  if (port == 0) return false;
  const auto until = Clock::now() + limit;
  while (running()) {
    try {
      HttpClient c(port, 1s);
      if (c.get("/api/health").status == 200) return true;
    } catch (const std::exception&) {
      // not listening yet
    }
    // Tested after the attempt, so even a zero limit gets one request, and the last attempt can
    // run past the limit.
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int ServerProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  // A pidfd turns readable when the child ends; without one, look again every 10 ms.
  const int pidfd = status_ ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  while (running()) {
    // Rounded up, so that 0.4 ms left becomes a 1 ms wait and not an early end of the loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 10ms));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return status_.value_or(-1);
}

int ServerProcess::stop(std::chrono::milliseconds grace) {
  if (!running()) return *status_;
  ::kill(pid_, SIGTERM);
  // A result of -1 is ambiguous: the child still runs, or it was reaped elsewhere and its status
  // is lost. In the second case status_ is set, and the child must not be signalled any more.
  if (wait_exit(grace) != -1 || status_) return *status_;
  kill();
  return -1;
}

void ServerProcess::kill() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int wait_status = 0;
  pid_t r;
  // A signal handled by this process can interrupt the wait, which is then repeated, since
  // returning early would leave the child unreaped.
  while ((r = ::waitpid(pid_, &wait_status, 0)) < 0 && errno == EINTR) {
  }
  if (r == pid_) {
    reaped(wait_status);
  } else {
    status_ = -1;
  }
}

}  // namespace talvo::test
