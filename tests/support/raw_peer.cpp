/*
 * Blocking IPv4 client sockets driven by hand, so that a test picks the source address, sends raw
 * bytes and decides how the connection ends. The constructor binds and connects, and the other
 * methods share the descriptor it leaves in fd_. The reading methods turn their time-out into one
 * deadline and give poll only what is left of it, so a server that trickles bytes cannot stretch
 * the wait.
 */
#include "support/raw_peer.hpp"
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace talvo::test {

std::string peer_address() {
  // The remainder is taken before the addition, so calls give hosts 200 to 249 and the 51st gives
  // 200 again.
  static std::atomic<unsigned> next{0};
  // The upper hosts of the block: the fake terminals count up from the lower ones.
  return loopback_block().host(200 + next++ % 50);
}

RawPeer::RawPeer(const std::string& local_host, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, local_host.c_str(), &local.sin_addr) != 1) throw std::runtime_error("bad address " + local_host);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error("bind " + local_host + ": " + std::strerror(errno));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // Copied before close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect: " + why);
  }
}

RawPeer::~RawPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawPeer::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; SIGPIPE would by default
    // end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawPeer::read_until(const std::string& marker, std::chrono::milliseconds timeout) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // All of `out` is searched again, so a marker split over two reads is found. Bytes that came
  // after it in the same read are returned too.
  while (marker.empty() || out.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawPeer::read_all(std::chrono::milliseconds timeout, std::size_t limit) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // The limit is tested between reads, so the result can exceed it: with 5000, two full reads
  // return 8192 bytes.
  while (out.size() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void RawPeer::reset() {
  if (fd_ < 0) return;
  // Linger switched on with zero seconds makes close drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

bool RawPeer::closed_by_server(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly end and a negative result an error such as a reset; both count as closed.
    // Data that arrives first is discarded.
    if (n <= 0) return true;
  }
}

}  // namespace talvo::test
