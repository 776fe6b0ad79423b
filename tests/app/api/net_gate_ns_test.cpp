// The network gate end to end: the shipped application listens on every interface of a
// network namespace, and a client in a second namespace on a veth link asks it for pages and
// the live feed while the administrator opens and narrows network access from the server's
// own machine.
#include "app/api/live_feed.hpp"
#include "support/netns.hpp"
#include "support/wait_until.hpp"
#include "wire_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace netns = talvo::test::netns;

namespace {

constexpr const char* kServerIp = "10.98.0.1";

// Sends one request from inside namespace `ns` to the server and reads until the server
// closes or the time runs out; the status line's code, 0 when nothing came back.
int status_from(const std::string& ns, std::uint16_t port, const std::string& request) {
  auto run = std::async(std::launch::async, [&]() -> int {
    netns::enter(ns);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, kServerIp, &addr.sin_addr);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      char buf[4096];
      while (reply.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
    return std::stoi(reply.substr(9, 3));
  });
  return run.get();
}

std::string plain_get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + kServerIp + ":8060\r\nConnection: close\r\n\r\n";
}

std::string ws_handshake(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: " + std::string(kServerIp) + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A live-feed socket opened from inside namespace `ns` (or from here when `ns` is empty): the
// descriptor once the handshake was answered 101, else -1.
int open_feed(const std::string& ns, const char* server_ip, std::uint16_t port, const std::string& target) {
  auto run = std::async(std::launch::async, [&]() -> int {
    if (!ns.empty()) netns::enter(ns);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, server_ip, &addr.sin_addr);
    // Named by the address it is reached at.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + server_ip +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      char c;
      while (reply.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::recv(fd, &c, 1, 0) != 1) break;
        reply += c;
      }
    }
    if (reply.rfind("HTTP/1.1 101", 0) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  return run.get();
}

// The code of the close frame that arrives on a feed socket within `limit`; 0 when none came.
int close_code_within(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string in;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    // Frames from the server are unmasked; a close frame carries its code first.
    while (in.size() >= 2) {
      const auto op = static_cast<unsigned char>(in[0]) & 0x0F;
      std::size_t len = static_cast<unsigned char>(in[1]) & 0x7F, head = 2;
      if (len == 126) {
        if (in.size() < 4) break;
        len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
        head = 4;
      }
      if (in.size() < head + len) break;
      if (op == 0x8) return len >= 2 ? (static_cast<unsigned char>(in[head]) << 8) | static_cast<unsigned char>(in[head + 1]) : 1005;
      in.erase(0, head + len);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

class NetGateAcrossNamespaces : public talvo::test::WireTest {};

TEST_F(NetGateAcrossNamespaces, OfficeClientIsRefusedUntilTheAdministratorOpensTheNetwork) {
  TALVO_IN_NETNS();
  netns::prepare();
  netns::add_peer_namespace("office", "vsrv", std::string(kServerIp) + "/24", "vpc", "10.98.0.2/24");

  app_ = talvo::app::api::make_app(dir_ / "no-web");
  talvo::web::ServerOptions options;
  options.host = "0.0.0.0";
  options.port = 0;
  options.threads = 4;
  options.access_log = [](const std::string&) {};
  talvo::web::Server server(*app_, options);
  server.start();
  const std::uint16_t port = server.port();
  talvo::test::HttpClient local(port);
  const talvo::test::HeaderList admin = {{"x-admin-token", secret()}, {"content-type", "application/json"}};
  const auto put_settings = [&](const std::string& body) {
    const auto r = local.request("PUT", "/api/settings", admin, body);
    ASSERT_EQ(r.status, 200) << r.body;
  };
  const std::string live = "/ws/live?token=" + secret();

  // By default only the server's own machine is served.
  EXPECT_EQ(local.get("/api/health").status, 200);
  EXPECT_EQ(status_from("office", port, plain_get("/api/health")), 403);
  EXPECT_EQ(status_from("office", port, ws_handshake(live)), 403);

  put_settings(R"({"net_access":"lan"})");
  EXPECT_EQ(status_from("office", port, plain_get("/api/health")), 200);
  EXPECT_EQ(status_from("office", port, ws_handshake(live)), 101);
  // Named by this machine's host name or a name of `allowed_hosts`, not by a stranger's name
  // (a rebinding page), and not without a name at all.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  put_settings(R"({"allowed_hosts":"attendance.example.com"})");
  for (const std::string& named : {std::string(name), std::string("attendance.example.com:443")}) {
    EXPECT_EQ(status_from("office", port, "GET /api/health HTTP/1.1\r\nHost: " + named + "\r\nConnection: close\r\n\r\n"),
              200) << named;
  }
  for (const std::string& request :
       {std::string("GET /api/health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"),
        std::string("GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n")}) {
    EXPECT_EQ(status_from("office", port, request), 403) << request;
  }

  // An allowlist that leaves the office client out.
  put_settings(R"({"net_allowlist":"10.98.0.128/25, 192.168.1.0/24"})");
  EXPECT_EQ(status_from("office", port, plain_get("/api/health")), 403);
  EXPECT_EQ(status_from("office", port, ws_handshake(live)), 403);
  EXPECT_EQ(local.get("/api/health").status, 200);

  put_settings(R"({"net_allowlist":"10.98.0.0/255.255.255.0"})");
  EXPECT_EQ(status_from("office", port, plain_get("/api/health")), 200);

  put_settings(R"({"net_access":"LAN"})");
  EXPECT_EQ(status_from("office", port, plain_get("/api/health")), 403);
  server.stop();
}

// An open live feed follows the gate: once the administrator takes the network away, the
// office client's socket is closed with 1008 within a second; the server's own client stays.
TEST_F(NetGateAcrossNamespaces, OpenFeedsOfClientsTheGateNowRefusesAreClosed) {
  TALVO_IN_NETNS();
  netns::prepare();
  netns::add_peer_namespace("office", "vsrv", std::string(kServerIp) + "/24", "vpc", "10.98.0.2/24");

  app_ = talvo::app::api::make_app(dir_ / "no-web");
  talvo::web::ServerOptions options;
  options.host = "0.0.0.0";
  options.port = 0;
  options.threads = 4;
  options.access_log = [](const std::string&) {};
  talvo::web::Server server(*app_, options);
  server.start();
  const std::uint16_t port = server.port();
  talvo::test::HttpClient local(port);
  const talvo::test::HeaderList admin = {{"x-admin-token", secret()}, {"content-type", "application/json"}};
  const auto put_settings = [&](const std::string& body) {
    const auto r = local.request("PUT", "/api/settings", admin, body);
    ASSERT_EQ(r.status, 200) << r.body;
  };
  const std::string live = "/ws/live?token=" + secret();
  auto& feed = talvo::app::api::live_feed::feed_clients();

  struct Case {
    const char* what;
    std::string narrowing;  // the settings write that leaves the office client out
  } cases[] = {
      {"back to local", R"({"net_access":"local"})"},
      {"an allowlist without it", R"({"net_allowlist":"10.98.0.128/25"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_settings(R"({"net_access":"lan","net_allowlist":""})");
    const int mine = open_feed("", "127.0.0.1", port, live);
    const int office = open_feed("office", kServerIp, port, live);
    ASSERT_GE(mine, 0);
    ASSERT_GE(office, 0);
    ASSERT_TRUE(talvo::test::wait_until([&] { return feed.size() == 2; }, std::chrono::seconds(5)));
    // A write that changes nothing for either client closes nothing.
    put_settings(R"({"company_name":"Acme"})");
    put_settings(c.narrowing);
    EXPECT_EQ(close_code_within(office, std::chrono::seconds(1)), 1008);
    EXPECT_TRUE(talvo::test::wait_until([&] { return feed.size() == 1; }, std::chrono::seconds(1)));
    ::close(office);
    ::close(mine);
    ASSERT_TRUE(talvo::test::wait_until([&] { return feed.size() == 0; }, std::chrono::seconds(5)));
  }
  server.stop();
}
