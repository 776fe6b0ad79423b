/*
 * Exercises Opener over real loopback sockets: what it sends, where it connects and how it reports
 * a request that goes wrong. An opener is made from a target that ssrf_guard approved, and
 * kind_of_failure turns the outcome of a request into a string, either the status or the kind of
 * the NetworkError. FakeReceiver plays the ordinary server. The two listeners defined here stand
 * for a proxy that must stay idle and for replies scripted by hand, and each runs a background
 * thread that its destructor stops. Proxy and certificate settings are process-wide environment
 * variables, so they are set before the opener is made.
 */
#include "app/service/cloud/guard.hpp"
#include "app/service/cloud/opener.hpp"
#include "support/fake_receiver.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

namespace cloud = talvo::app::service::cloud;
namespace fs = std::filesystem;
using talvo::test::FakeReceiver;
using talvo::test::loopback_block;

namespace {

// Uses default mode and the guard's own resolver, so the URL has to name a loopback receiver for
// plain HTTP to pass. The check is an EXPECT because GoogleTest's ASSERT macros need a function
// that returns void.
cloud::Opener opener_for(const std::string& url) {
  auto v = cloud::ssrf_guard(url, "");
  EXPECT_TRUE(v.allowed) << v.message;
  return cloud::Opener(v.target);
}

// Gives "status 200" and the like when a response arrives, even an error status, and the error's
// kind, such as "timeout" or "refused", when the request throws NetworkError. Other exceptions
// pass through and fail the test.
std::string kind_of_failure(const cloud::Opener& o, const std::string& url, std::chrono::milliseconds timeout) {
  try {
    auto res = o.request("GET", url, {}, nullptr, timeout);
    return "status " + std::to_string(res.status);
  } catch (const cloud::NetworkError& e) {
    return e.kind();
  }
}

// A listener that only counts the connections made to it (a proxy nobody should use).
class CountingListener {
 public:
  explicit CountingListener(const std::string& host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port stays 0 and the kernel picks a free one at bind. getsockname then reads
    // back the number that port() reports.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ regularly. With a plain blocking accept, the
        // destructor's join could wait forever for a connection that does not come.
        if (::poll(&p, 1, 50) > 0) {
          const int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            ++accepted_;
            ::close(c);
          }
        }
      }
    });
  }
  ~CountingListener() {
    // The order matters: the flag ends the loop, join waits for the thread to leave it, and only
    // then is the descriptor closed. Closing earlier would leave the thread polling a number the
    // process may already have reused.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // stop_ and accepted_ are shared between the test's thread and the listener's, so both are
  // atomic. The thread starts in the constructor body, when these members are already initialised.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A listener on `host` (IPv4 or IPv6) that hands each connection it accepts to `serve`, one at
// a time, on its own thread; `serve` should return once `stopping()` is true.
class ScriptedListener {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  // A failed bind or listen does not throw but leaves the object without a thread and with
  // listening() false, so a test can skip itself where the address family is missing. Callers must
  // check listening() before they use port().
  ScriptedListener(const std::string& host, Serve serve) : serve_(std::move(serve)) {
    // A colon occurs in IPv6 literals but not in dotted IPv4 ones, so it is enough to choose the
    // address family.
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sockaddr_storage is large and aligned enough for both families, while `len` carries the size
    // of the one in use, which bind expects.
    sockaddr_storage a{};
    socklen_t len = 0;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
      len = sizeof *a4;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Runs on the listener's thread, so further connections wait in the backlog until it
        // returns. The descriptor is closed right after, so `serve` must not close it or keep it.
        serve_(c, stop_);
        ::close(c);
      }
    });
  }
  ~ScriptedListener() {
    stop_ = true;
    // No thread was started if the bind failed, and join on such a thread object would throw. A
    // running `serve` has to see `stopping` and return, or this waits for it.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }

  // Reads the request head (up to the blank line) from `fd`.
  static void read_head(int fd) {
    // Collects the pieces because the head may be split over several reads, even within the blank
    // line. A closed or failed connection ends the wait early, and body bytes that arrive with the
    // head are dropped.
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  static bool send_all(int fd, const std::string& bytes) {
    // One call has to take the whole string; a partial or failed send gives false. MSG_NOSIGNAL
    // turns a write to a connection the client has closed into an error instead of a SIGPIPE that
    // would end the test process.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the final
    // name is known only after the call.
    std::string tmpl = (fs::temp_directory_path() / "talvo-tls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

TEST(Opener, SendsOnlyItsOwnHeadersAndNoProxyIsUsed) {
  CountingListener proxy(loopback_block().host(20));
  const std::string proxy_url = "http://" + loopback_block().host(20) + ":" + std::to_string(proxy.port());
  // Both spellings are set because HTTP clients differ in which they read. The no_proxy variables
  // are cleared too, since an exemption there could keep the proxy idle and let the test pass for
  // the wrong reason.
  for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(var, proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  FakeReceiver rx;
  const auto o = opener_for(rx.url());
  const std::string body = "{\"a\": 1}";
  auto res = o.request("PUT", rx.url() + "/v1/sites/1/users",
                       {{"Authorization", "Bearer abc"}, {"X-Connector-Protocol", "1"}, {"Content-Type", "application/json"}},
                       &body, std::chrono::seconds(5));
  EXPECT_EQ(res.status, 200);
  const auto seen = rx.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/v1/sites/1/users");
  EXPECT_EQ(seen[0].body, body);
  std::vector<std::string> names;
  for (const auto& h : seen[0].headers) names.push_back(h.first);
  std::sort(names.begin(), names.end());
  // The full list is compared, so a default header such as User-Agent or Accept would fail the
  // test. Host and Content-Length are the two names added to the three that the caller passed.
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host",
                                             "X-Connector-Protocol"}));
  EXPECT_EQ(proxy.accepted(), 0);
}

TEST(Opener, RedirectsAreErrorsAndTheirTargetIsNeverAsked) {
  FakeReceiver rx, target(loopback_block().host(11));
  for (int code : {301, 302, 303, 307, 308}) {
    rx.reply(code, "", {{"Location", target.url() + "/health"}});
    // The opener hands a redirect back as a plain response with its 3xx status and does not throw,
    // so following it or not is visible in the returned status.
    EXPECT_EQ(kind_of_failure(opener_for(rx.url()), rx.url() + "/health", std::chrono::seconds(5)),
              "status " + std::to_string(code));
  }
  EXPECT_TRUE(target.requests().empty());
}

TEST(Opener, ReplyOfAnySizeAndStallingReceivers) {
  FakeReceiver rx;
  const auto o = opener_for(rx.url());
  // 100 MB offered: reading stops at the bound, the status stays.
  rx.queue({{{"status", 200}, {"body", std::string(1 << 20, 'x')}, {"repeat", 100}}});
  const auto t0 = std::chrono::steady_clock::now();
  // A body over the bound is not handed over in part: the status is kept, body_complete is false
  // and body is empty. A caller must look at body_complete before it takes an empty body as the
  // receiver's answer.
  auto big = o.request("GET", rx.url() + "/health", {}, nullptr, std::chrono::seconds(5));
  EXPECT_EQ(big.status, 200);
  EXPECT_FALSE(big.body_complete);
  EXPECT_TRUE(big.body.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  // Headers, then nothing: the wait for data ends the request.
  rx.queue({{{"status", 200}, {"body", "{}"}, {"stall", 30}}});
  EXPECT_EQ(kind_of_failure(o, rx.url() + "/health", std::chrono::milliseconds(1000)), "timeout");

  // Nobody listening.
  std::string dead;
  // Optional, because the opener has to be built inside the block, where the URL is known, and
  // used after it. Leaving the block destroys the receiver, so the approved address then has no
  // listener and the connection is refused.
  std::optional<cloud::Opener> dead_opener;
  {
    FakeReceiver gone(loopback_block().host(12));
    dead = gone.url();
    dead_opener.emplace(opener_for(dead));
  }
  EXPECT_EQ(kind_of_failure(*dead_opener, dead + "/health", std::chrono::seconds(2)), "refused");
}

TEST(Opener, AReceiverGivenAsAnIpv6LiteralIsReached) {
  ScriptedListener rx("::1", [](int fd, const std::atomic<bool>&) {
    // The request is read first, because closing a socket with unread data can reset the
    // connection and cost the client the reply.
    ScriptedListener::read_head(fd);
    ScriptedListener::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");
  });
  if (!rx.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  // The brackets separate the address from the port, as a bare ::1 followed by a colon and a
  // number would be ambiguous.
  const std::string base = "http://[::1]:" + std::to_string(rx.port());
  const auto res = opener_for(base).request("GET", base + "/health", {}, nullptr, std::chrono::seconds(5));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}");
}

TEST(Opener, ATricklingReceiverIsCutAtTheRequestsTimeLimit) {
  // A byte every 100 ms keeps every wait for data short; only the limit on the whole request
  // ends it.
  ScriptedListener rx(loopback_block().host(21), [](int fd, const std::atomic<bool>& stopping) {
    ScriptedListener::read_head(fd);
    if (!ScriptedListener::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    // 600 steps of 100 ms make about a minute, and at most 600 of the 100000 promised bytes, so
    // the reply cannot complete by itself. The loop ends early when a send fails after the client
    // hangs up, or when the destructor sets `stopping`.
    for (int i = 0; i < 600 && !stopping; ++i) {
      if (!ScriptedListener::send_all(fd, "x")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_TRUE(rx.listening());
  const std::string base = "http://" + loopback_block().host(21) + ":" + std::to_string(rx.port());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of_failure(opener_for(base), base + "/health", std::chrono::milliseconds(1000)), "timeout");
  // It ends near its limit, long before the receiver's minute of bytes is over.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
}

TEST(Opener, TlsIsVerifiedAgainstTrustedRoots) {
  TempDir dir;
  const std::string host = loopback_block().host(30);
  // The certificate covers the loopback address and the name receiver.test, so it can be checked
  // once by address and once by name.
  const auto certs = talvo::test::make_test_certificates(dir.path(), {host}, {"receiver.test"});
  FakeReceiver rx(host, certs.cert, certs.key);
  const std::string url = rx.url() + "/health";

  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // Without the test CA among the roots the handshake has to fail, which shows that verification
  // is on by default. Only the CA setting differs between this check and the next, so the change
  // from "tls" to "status 200" is due to it.
  EXPECT_EQ(kind_of_failure(opener_for(rx.url()), url, std::chrono::seconds(5)), "tls");

  ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  EXPECT_EQ(kind_of_failure(opener_for(rx.url()), url, std::chrono::seconds(5)), "status 200");

  // A name the certificate does not carry.
  cloud::Resolver to_rx = [&](const std::string&) { return std::optional<std::vector<std::string>>({host}); };
  const std::string port = std::to_string(rx.port());
  // The certificate is checked against the name in the URL, not the address connected to. Both
  // names lead to an address the certificate covers, yet other.test must fail.
  for (const auto& [name, want] : {std::pair<std::string, std::string>{"receiver.test", "status 200"},
                                   {"other.test", "tls"}}) {
    const std::string base = "https://" + name + ":" + port;
    auto v = cloud::ssrf_guard(base, "", to_rx);
    ASSERT_TRUE(v.allowed);
    EXPECT_EQ(kind_of_failure(cloud::Opener(v.target), base + "/health", std::chrono::seconds(5)), want) << name;
  }
}
