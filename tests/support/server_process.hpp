// A server program run as a child of a test for the length of a scope: started with the
// environment and output the test chooses, waited for until it answers its health check,
// and killed or stopped. Mostly the Talvicor server program itself; the fake terminal
// program is started the same way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo::test {

// The server program built beside the tests (an absolute path).
std::string server_binary();
// The fake terminal program built beside the tests (an absolute path).
std::string fake_terminal_binary();

// A TCP port on 127.0.0.1 that nothing listened on at the time of the call.
std::uint16_t free_port();

// The variables most tests start the server with: data root and home at `root`, the given
// port, no browser, terminal sync off, no update check.
std::vector<std::string> plain_server_env(const std::filesystem::path& root, std::uint16_t port);

// Where the child's standard output and standard error go.
enum class ChildOutput {
  Kept,          // this process's own
  Discarded,     // /dev/null
  ToFile,        // `output_file`, emptied first
  AppendToFile,  // `output_file`, added at its end (several starts in one file)
};

// Every member has a default, so a test names only the ones it sets.
struct ServerOptions {
  // The program and its arguments; empty: the server program with none. A program name
  // without a slash is looked up in PATH.
  std::vector<std::string> argv{};
  // "NAME=value" entries of the child's environment.
  std::vector<std::string> env{};
  // Variables of this process the child gets as well, when set here and not named in `env`.
  std::vector<std::string> inherit{};
  // Every variable of this process not named in `env` goes to the child as well.
  bool inherit_all = false;
  ChildOutput output = ChildOutput::Kept;
  std::filesystem::path output_file{};
  // Non-empty: the program runs in that network namespace (through `ip netns exec`).
  std::string netns{};
};

class ServerProcess {
 public:
  // How long the destructor lets a child still running end on SIGTERM before it is killed.
  static constexpr std::chrono::milliseconds kDefaultGrace{10000};

  // Starts the child; throws std::runtime_error when it cannot be started.
  explicit ServerProcess(ServerOptions options);
  // A child still running is stopped (SIGTERM, then SIGKILL after kDefaultGrace) and reaped.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the child has ended (it is reaped then).
  bool running();
  // Waits until GET /api/health on 127.0.0.1:port answers 200, for at most `limit`. False
  // when the time is up or the child has ended.
  bool wait_healthy(std::uint16_t port, std::chrono::milliseconds limit);
  // Waits for the child to end by itself, for at most `limit`. Its exit status (128 + the
  // signal when a signal ended it), or -1 when it is still running.
  int wait_exit(std::chrono::milliseconds limit);
  // SIGTERM, then waits at most `grace`; a child still running then gets SIGKILL. The exit
  // status as wait_exit gives it, or -1 when it had to be killed.
  int stop(std::chrono::milliseconds grace);
  // SIGKILL, and waits for the child to be gone.
  void kill();
  // The exit status once the child has ended.
  std::optional<int> exit_status() const { return status_; }

 private:
  void reaped(int wait_status);

  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace talvo::test
