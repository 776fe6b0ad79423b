// Blocking HTTP/1.1 and WebSocket clients for tests, and a server that runs an App on
// 127.0.0.1 for the length of a scope.
#pragma once

#include "web/http.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HeaderList headers;  // in the order received
  std::string body;    // as received (still gzip-compressed unless decoding was asked for)

  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One field of a multipart/form-data body.
struct FormField {
  std::string name;
  std::string value;
  std::optional<std::string> filename;  // set: a file field
  std::string content_type;             // empty: none sent
};

// Builds a multipart/form-data body; returns {Content-Type value, body}.
std::pair<std::string, std::string> build_multipart(const std::vector<FormField>& fields,
                                                    const std::string& boundary = "talvo-test-boundary-7d3f");

// A keep-alive HTTP/1.1 connection to 127.0.0.1:port; reconnects when the server closed it.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request. `decode_gzip` inflates a gzip-encoded reply body.
  HttpReply request(const std::string& method, const std::string& target, const HeaderList& headers = {},
                    const std::string& body = {}, bool decode_gzip = false) {
    HttpReply r = request_raw(method, target, headers, body);
    if (decode_gzip && r.header("Content-Encoding") == std::optional<std::string>("gzip")) r.body = web::gzip_decompress(r.body);
    return r;
  }
  HttpReply request_raw(const std::string& method, const std::string& target, const HeaderList& headers,
                        const std::string& body);
  HttpReply get(const std::string& target, const HeaderList& headers = {}) { return request("GET", target, headers); }
  HttpReply post_json(const std::string& target, const nlohmann::json& body, HeaderList headers = {});
  HttpReply post_form(const std::string& target, const std::vector<FormField>& fields, HeaderList headers = {});
  // Sends raw bytes and reads what comes back until the server closes or the time-out passes.
  std::string raw_exchange(const std::string& bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A WebSocket client; messages are read in the background and queued.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens the connection; false when the handshake failed (then handshake_status() tells the
  // HTTP status of the refusal, when there was one). With `read` false nothing is read after the
  // handshake: a client that has stopped reading.
  bool connect(std::uint16_t port, const std::string& target, const HeaderList& headers = {}, bool read = true);
  int handshake_status() const;
  void send(const std::string& text);
  // Sends one binary message.
  void send_binary(const std::string& bytes);
  // Drops the connection at once with a TCP reset: no close frame, no orderly shutdown.
  void reset();
  // The next text message, or nullopt when none came within the time-out or the connection ended.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the server closed the connection; its close code (1006 when it just went away),
  // or nullopt when it is still open after the time-out.
  std::optional<std::uint16_t> wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close(std::uint16_t code = 1000);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Runs a Server for an App on 127.0.0.1, port picked by the system; stops it at scope end.
// Request lines are dropped unless the options name a receiver. (Defined here rather than in the
// support library so that the web library is linked after its users.)
class TestServer {
 public:
  explicit TestServer(const web::App& app, web::ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    if (options.threads == 0) options.threads = 8;
    if (!options.access_log) options.access_log = [](const std::string&) {};
    server_ = std::make_unique<web::Server>(app, std::move(options));
    server_->start();
  }
  ~TestServer() { server_->stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  std::uint16_t port() const { return server_->port(); }
  web::Server& server() { return *server_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

 private:
  std::unique_ptr<web::Server> server_;
};

}  // namespace talvo::test
