// Raw TCP clients for tests that need a socket the ordinary HTTP client does not give:
// one bound to another loopback address (a peer "from elsewhere"), one that resets its
// connection, one that sends only part of a request and waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace talvo::test {

// An address of this test process's loopback block (see loopback.hpp), never 127.0.0.1, so
// a server sees it as a peer from elsewhere.
std::string peer_address();

class RawPeer {
 public:
  // Connects from `local_host` (any port) to 127.0.0.1:`port`; throws when it cannot.
  RawPeer(const std::string& local_host, std::uint16_t port);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Sends all of `bytes`; false when the connection is gone.
  bool send(const std::string& bytes);
  // Reads until the server closes, `limit` bytes have come or the time runs out.
  std::string read_all(std::chrono::milliseconds timeout, std::size_t limit = 1u << 20);
  // Reads until `marker` has arrived (or as above); what came so far.
  std::string read_until(const std::string& marker, std::chrono::milliseconds timeout);
  // Closes with a reset (no orderly end): the server's side sees ECONNRESET.
  void reset();
  // True when the server has closed the connection within the time.
  bool closed_by_server(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace talvo::test
