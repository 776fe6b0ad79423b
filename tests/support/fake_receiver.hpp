// A scripted cloud receiver (tests/support/fake_receiver.py) run as a child process for the
// length of a scope: it answers from a queue of replies and records every request it gets.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::test {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the raw bytes
  int peer_port = 0;  // the client's port: requests over one connection share it
  // The first header of that name (any case).
  std::optional<std::string> header(const std::string& name) const;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

class FakeReceiver {
 public:
  // Listens on `host` (by default an address of this process's loopback block), with TLS when
  // a certificate and key file are given; with `keep_alive` a connection serves request after
  // request (HTTP/1.1), else one request each (HTTP/1.0).
  explicit FakeReceiver(std::string host = {}, std::filesystem::path cert = {}, std::filesystem::path key = {},
                        bool keep_alive = false);
  ~FakeReceiver();
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // "http://host:port" (https with TLS).
  std::string url() const;

  // Replies to give before the default answer, in order (see the script for their form).
  void queue(const nlohmann::json& items);
  // Shorthand for one reply.
  void reply(int status, const nlohmann::json& body,
             std::vector<std::pair<std::string, std::string>> headers = {});
  std::vector<ReceivedRequest> requests();
  void reset();

 private:
  nlohmann::json command(const nlohmann::json& cmd);
  std::string read_line();

  std::string host_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

// A certificate authority and a server certificate for `names` (DNS names and IP
// addresses), made with the openssl command in `dir`: ca.pem, server.pem, server.key.
struct TestCertificates {
  std::filesystem::path ca, cert, key;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& ip_names,
                                        const std::vector<std::string>& dns_names = {});

}  // namespace talvo::test
