// The connector's HTTP client on libcurl: one easy handle per request, no proxy (none from the
// environment either), no redirects (a 3xx is an error status like any other), http and https
// only, TLS verified against the system's roots (SSL_CERT_FILE and SSL_CERT_DIR honoured), and
// connections only to the addresses the outbound guard approved. The requests of one opener
// (one push cycle or one probe) may go over the same kept-alive connection; a connection is
// never shared between openers.
#pragma once

#include "app/service/cloud/guard.hpp"
#include "platform/stop_event.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace talvo::app::service::cloud {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
  // False when the reply's body was cut off (too long, or the connection broke while it came).
  bool body_complete = true;
  std::optional<std::string> header(const std::string& name) const;
};

// A request that got no HTTP reply: the receiver could not be reached, TLS failed, a time limit
// passed, the connection broke before the status came. kind() is one short word for the log
// and the operator ("timeout", "refused", "unresolved", "tls", "closed", "blocked", "url",
// "connection").
class NetworkError : public std::runtime_error {
 public:
  explicit NetworkError(std::string kind) : std::runtime_error("network error: " + kind), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// A request given up because its caller is stopping (the server shuts down); no reply is known.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("request cancelled: stopping") {}
};

class Opener {
 public:
  // The most reply bytes read; a longer body is left unread.
  static constexpr std::size_t kMaxReplyBytes = 1u << 20;

  // Requests go to `target`'s host and port, connecting only to its addresses. When `cancel`
  // is set while a request runs, the request ends soon after with Cancelled.
  explicit Opener(Target target, const platform::StopEvent* cancel = nullptr);
  ~Opener();
  Opener(Opener&&) noexcept;
  Opener& operator=(Opener&&) = delete;
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // One request; `timeout` bounds connecting, every wait for data and the whole request. A
  // reply of any status is returned; throws NetworkError when there is none, Cancelled when
  // the cancel event ended it.
  HttpResponse request(const std::string& method, const std::string& url, const HeaderList& headers,
                       const std::string* body, std::chrono::milliseconds timeout) const;

 private:
  struct Connections;  // the connections this opener keeps alive between its requests

  Target target_;
  const platform::StopEvent* cancel_ = nullptr;
  std::unique_ptr<Connections> connections_;
};

}  // namespace talvo::app::service::cloud
