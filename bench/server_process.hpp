// A server as a process of its own for the benchmarks that measure from outside: pinned to
// two cores (as taskset does), the load pinned to two others, the CPU time the server spends
// read from /proc, and the time from start to its first health answer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talvo::bench {

// Which cores the server and the load run on: the first two for the server, the next two for
// the load (wrk and whatever the benchmark runs beside it), as far as the machine has them.
struct Cores {
  std::vector<int> server, load;
  static Cores pick() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> usable;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) usable.push_back(c);
    }
    Cores cores;
    for (std::size_t i = 0; i < usable.size() && i < 2; ++i) cores.server.push_back(usable[i]);
    for (std::size_t i = 2; i < usable.size() && i < 4; ++i) cores.load.push_back(usable[i]);
    if (cores.load.empty()) cores.load = cores.server;
    return cores;
  }
  static std::string text(const std::vector<int>& list) {
    std::string t;
    for (int c : list) t += (t.empty() ? "" : ",") + std::to_string(c);
    return t;
  }
};

// Pins the calling thread (and what it starts from now on, wrk included) to `cores`.
inline void pin_to(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// A free TCP port on 127.0.0.1 (bound and let go again).
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  if (port == 0) throw std::runtime_error("no free port");
  return port;
}

// True once GET /api/health on the port answers 200.
inline bool health_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      const auto n = ::recv(fd, buf, sizeof buf - 1, 0);
      ok = n > 12 && std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200", 0) == 0;
    }
  }
  ::close(fd);
  return ok;
}

// A program started as a server on `cores` with `env` added to this process's environment,
// its output into `log`; stopped (SIGTERM, then SIGKILL) when destroyed.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, const std::vector<std::string>& env, const std::vector<int>& cores,
                const std::string& log, std::uint16_t port)
      : port_(port) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    start_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      pin_to(cores);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Milliseconds from the start to the first health answer; none when the program ended or
  // did not answer within `limit`.
  std::optional<double> wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    while (!health_answers(port_)) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() - start_ > limit) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }

  // CPU time (user and system, every thread) the process has used, in milliseconds.
  double cpu_ms() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::atof(f.c_str());
      if (i == 15) stime = std::atof(f.c_str());
    }
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point start_;
};

// A process spinning on every core of the machine, for start-up on a busy machine; stopped when
// destroyed.
class BusyCores {
 public:
  BusyCores() {
    pid_ = ::fork();
    if (pid_ != 0) return;
    cpu_set_t all;
    CPU_ZERO(&all);
    const long n = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long c = 0; c < n; ++c) CPU_SET(static_cast<int>(c), &all);
    ::sched_setaffinity(0, sizeof all, &all);
    std::vector<std::thread> spinners;
    for (long i = 1; i < n; ++i) spinners.emplace_back(spin);
    spin();
  }
  ~BusyCores() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  [[noreturn]] static void spin() {
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
  }
  pid_t pid_ = -1;
};

// The path of this program, to start it again in another role.
inline std::string self_path() {
  char buf[4096];
  const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace talvo::bench
