/*
 * Sends hand-built requests through the application's middleware chain and checks which layer
 * answers and what it adds. Database settings and app_state decide the outcome, and tests change
 * both after the application is built. The network gate, the host check and the version barrier
 * refuse with short replies of their own, while replies that get past them carry the security
 * headers. WebSocket requests are put to App::admit, which gives a decision instead of a reply.
 */
#include "app/api/app_state.hpp"
#include "app/api/application.hpp"
#include "app/runtime/paths.hpp"
#include "app/api/middleware.hpp"
#include "app/storage/schema.hpp"
#include "shell_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace talvo::test {
namespace {

namespace api = app::api;

// A header value that removes the header from the request.
const std::string kNoHeader = "<no such header>";

class Chain : public ShellTest {
 protected:
  // The token is stored before send() copies it into requests. The two extra routes exist for
  // these tests alone: one sets a header that the chain overrides, the other returns a body of n
  // bytes.
  void SetUp() override {
    ShellTest::SetUp();
    {
      auto conn = app::storage::connect(app::runtime::DB.string());
      app::storage::seed(conn);  // default settings: the network is closed to others
    }
    api::app_state().admin_token = "0123456789abcdef0123456789abcdef";
    app_ = api::make_app(dir_ / "no-web");
    app_->router().get("/api/framed", [](web::Request&) {
      auto r = web::Response::json(nlohmann::json{{"ok", true}});
      r.headers.set("X-Frame-Options", "SAMEORIGIN");
      return r;
    });
    app_->router().get("/api/sized/{n}", [](web::Request& req) {
      return web::Response::text(std::string(std::stoul(req.param("n")), 'a'));
    });
  }
  // The defaults describe an admitted request: local client, loopback Host, admin token. The given
  // headers are applied last, so they can replace a default, or remove it with kNoHeader.
  web::Response send(const std::string& method, const std::string& path, const std::string& host = "127.0.0.1",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::Request r;
    r.method = method;
    r.target = path;
    r.path = path;
    r.client_host = host;
    r.headers.set("Host", "127.0.0.1:8060");
    r.headers.set("x-admin-token", api::app_state().admin_token);
    for (auto& [k, v] : headers) {
      if (v == kNoHeader) r.headers.erase(k);
      else r.headers.set(k, v);
    }
    return app_->handle(r);
  }

  std::unique_ptr<web::App> app_;
};

// The order counts as well as the values, because one test compares it with the end of a reply's
// header list.
const std::vector<std::pair<std::string, std::string>> kSecurityHeaders = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "same-origin"},
    {"X-XSS-Protection", "0"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
     "img-src 'self' data: blob:; connect-src 'self' ws: wss:; frame-src 'self' blob:; object-src 'none';"},
};

void expect_security_headers(const web::Response& r) {
  for (const auto& [name, value] : kSecurityHeaders) EXPECT_EQ(r.headers.get(name), value) << name;
}

TEST_F(Chain, NetworkGateAdmitsLocalClientsAndRefusesOthersBare) {
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(send("GET", "/api/health", host).status, 200);
  }
  for (const char* host : {"192.168.1.20", "10.0.0.5", "127.0.0.2", ""}) {
    SCOPED_TRACE(host);
    auto r = send("GET", "/api/health", host);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"network access disabled"})");
    EXPECT_EQ(r.body.size(), 35u);
    std::vector<std::pair<std::string, std::string>> expected = {{"content-type", "application/json"},
                                                                 {"content-length", "35"}};
    // The complete header list is compared, so a security header added to this refusal would fail
    // the test. The length 35 is the size of the body above.
    EXPECT_EQ(r.headers.items(), expected);

    web::Request ws;
    ws.method = "GET";
    ws.path = "/ws/live";
    ws.client_host = host;
    ws.is_websocket = true;
    auto d = app_->admit(ws);
    EXPECT_FALSE(d.admit);
    // 1008 is the WebSocket close code for a policy violation.
    EXPECT_EQ(d.ws_close_code, 1008);
  }
}

// Every client, on this machine or on the network, must name the server by one of its own
// names: a loopback name or address, the machine's host name, an address of its interfaces or a
// name of `allowed_hosts`. Only a client on this machine may leave the Host header out.
TEST_F(Chain, EveryClientMustNameTheServer) {
  {
    auto conn = app::storage::connect(app::runtime::DB.string());
    conn.execute("INSERT OR REPLACE INTO setting (key, value) VALUES ('net_access', 'lan'), "
                 "('allowed_hosts', ' Attendance.Example.com , proxy.lan:8443,')");
    conn.commit();
  }
  // The array starts as zeros and gethostname is given one byte less, so the name ends in a zero
  // even when it is cut off.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string machine = name;
  struct Case {
    std::string host_header;
    bool admitted;
  };
  // Names match whole and regardless of case, with an optional numeric port:
  // localhost.evil.example is not localhost, 80x is no port, and [::1 lacks its bracket. The empty
  // value is a header that is present but blank, which is refused even where a missing one is
  // accepted.
  const Case cases[] = {
      {"127.0.0.1:8060", true},   {"127.0.0.1", true},        {"localhost:8060", true},
      {"LOCALHOST:9", true},      {"[::1]:8060", true},       {"[::1]", true},
      {"127.1.2.3:80", true},     {machine, true},            {machine + ":8060", true},
      {"attendance.example.com", true}, {"ATTENDANCE.example.com:443", true}, {"proxy.lan", true},
      {"evil.example:8060", false}, {"evil.example", false},  {"127.0.0.1.evil.example", false},
      {"localhost.evil.example:8060", false}, {machine + ".evil.example", false}, {"example.com", false},
      {"", false},                {"127.0.0.1:80x", false},   {"[::2]:8060", false},
      {"127.0.0.1:8060@evil.example", false}, {"[::1", false},
  };
  for (const char* peer : {"127.0.0.1", "::1", "192.168.1.20"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(peer) + " with Host " + c.host_header);
      auto r = send("GET", "/api/health", peer, {{"Host", c.host_header}});
      if (c.admitted) {
        EXPECT_EQ(r.status, 200);
        continue;
      }
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, R"({"error":"host not allowed"})");
      web::Request ws;
      ws.method = "GET";
      ws.path = "/ws/live";
      ws.client_host = peer;
      ws.is_websocket = true;
      ws.headers.set("Host", c.host_header);
      EXPECT_FALSE(app_->admit(ws).admit);
    }
  }
  // Without a Host header: only from this machine.
  EXPECT_EQ(send("GET", "/api/health", "127.0.0.1", {{"Host", kNoHeader}}).status, 200);
  EXPECT_EQ(send("GET", "/api/health", "::1", {{"Host", kNoHeader}}).status, 200);
  EXPECT_EQ(send("GET", "/api/health", "192.168.1.20", {{"Host", kNoHeader}}).status, 403);
  // A same-origin write names the checked host.
  EXPECT_EQ(send("POST", "/api/framed", "127.0.0.1", {{"Host", "localhost:8060"}, {"Origin", "http://evil.example"}})
                .status,
            403);
}

// An unknown path gets the headers too, and the SAMEORIGIN set by /api/framed gives way to DENY.
TEST_F(Chain, SecurityHeadersOnEveryInnerReplyAndTheyWin) {
  for (const char* path : {"/api/health", "/api/framed", "/api/nothing-here"}) {
    SCOPED_TRACE(path);
    expect_security_headers(send("GET", path));
  }
  std::vector<std::string> names;
  const auto health = send("GET", "/api/health");
  for (const auto& [k, v] : health.headers.items()) names.push_back(k);
  std::vector<std::string> order;
  for (const auto& [k, v] : kSecurityHeaders) order.push_back(k);
  // In the given order, after whatever the route set.
  ASSERT_GE(names.size(), order.size());
  // The size check above keeps this range from starting before the list does.
  EXPECT_EQ(std::vector<std::string>(names.end() - order.size(), names.end()), order);
}

// The refusal covers OPTIONS as well, and lacks X-Frame-Options because the barrier's reply does
// not pass the layer that adds it. Health stays reachable during a breach.
TEST_F(Chain, BarrierRefusesNonPublicApiDuringABreach) {
  EXPECT_EQ(send("GET", "/api/nothing-here").status, 404);  // no breach: handed on
  api::app_state().min_version_breach = true;
  api::app_state().min_version = "1.2.0";
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto r = send(method, "/api/devices");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"ok":false,"error":"Version 1.1.0 is no longer supported — upgrade to 1.2.0"})");
    EXPECT_FALSE(r.headers.has("X-Frame-Options"));
  }
  EXPECT_EQ(send("GET", "/api/health").status, 200);
  EXPECT_EQ(send("GET", "/app/page").status, 404);  // outside /api: handed on
}

TEST_F(Chain, CorsForTheFourDevelopmentOrigins) {
  const std::vector<std::pair<std::string, std::string>> preflight_headers = {
      {"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "x-admin-token"}};
  for (const char* origin : {"http://localhost:3060", "http://127.0.0.1:3060", "http://localhost:5173",
                             "http://127.0.0.1:5173"}) {
    SCOPED_TRACE(origin);
    // A fresh copy for this origin, so that Origin headers do not pile up.
    auto h = preflight_headers;
    h.emplace_back("Origin", origin);
    auto pre = send("OPTIONS", "/api/health", "127.0.0.1", h);
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.headers.get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(pre.headers.get("Access-Control-Allow-Headers"), "x-admin-token");
    EXPECT_FALSE(pre.headers.has("Access-Control-Allow-Credentials"));
    expect_security_headers(pre);
    auto simple = send("GET", "/api/health", "127.0.0.1", {{"Origin", origin}});
    EXPECT_EQ(simple.headers.get("Access-Control-Allow-Origin"), origin);
  }
  auto h = preflight_headers;
  h.emplace_back("Origin", "http://evil.example");
  // An unknown origin has its preflight refused, while a plain GET is merely left without the
  // allow header, which makes the browser withhold the reply from the page.
  EXPECT_EQ(send("OPTIONS", "/api/health", "127.0.0.1", h).status, 400);
  EXPECT_FALSE(send("GET", "/api/health", "127.0.0.1", {{"Origin", "http://evil.example"}})
                   .headers.has("Access-Control-Allow-Origin"));
}

// Compression starts at 1024 bytes inclusive. A compressed body is unpacked for the comparison, so
// both sizes must come back whole.
TEST_F(Chain, GzipFromTheThreshold) {
  for (auto [size, compressed] : {std::pair{1023, false}, std::pair{1024, true}}) {
    SCOPED_TRACE(size);
    auto r = send("GET", "/api/sized/" + std::to_string(size), "127.0.0.1", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.headers.get("Content-Encoding").has_value(), compressed);
    EXPECT_EQ(compressed ? web::gzip_decompress(r.body).size() : r.body.size(), static_cast<std::size_t>(size));
  }
}

}  // namespace
}  // namespace talvo::test
