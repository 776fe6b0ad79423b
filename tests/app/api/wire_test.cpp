// The shipped application over the wire: what a client elsewhere on the network can and
// cannot do to a fresh install in the default local-only mode.
#include "app/storage/credentials.hpp"
#include "app/runtime/paths.hpp"
#include "app/storage/settings.hpp"
#include "support/held_requests.hpp"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <sys/resource.h>

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

std::string bootstrap_request(const std::string& extra_headers = {}) {
  const std::string body = R"({"username":"mallory","password":"secret99"})";
  return "POST /api/auth/bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

long long operators() {
  auto c = app::storage::connect(app::runtime::DB.string());
  return app::storage::operator_count(c);
}

TEST_F(WireTest, APeerThatResetsAtOnceIsNeverTakenForALocalClient) {
  start();
  const std::string from = peer_address();
  for (int i = 0; i < 25; ++i) {
    RawPeer p(from, port());
    ASSERT_TRUE(p.send(bootstrap_request()));
    p.reset();
  }
  // The same request from there, read to the end: the network gate's refusal.
  RawPeer p(from, port());
  ASSERT_TRUE(p.send(bootstrap_request()));
  const std::string reply = p.read_until("}", 5s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"({"error":"network access disabled"})"), std::string::npos) << reply;

  HttpClient local(port());
  auto status = local.get("/api/auth/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["initialized"], false);
  EXPECT_EQ(operators(), 0);
}

std::string head(const std::string& method, const std::string& path, const std::string& headers) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

TEST_F(WireTest, RefusalsOnTheHeadBeforeAnyBodyIsRead) {
  web::ServerOptions o;
  o.upload_dir = dir_ / "uploads";
  fs::create_directories(o.upload_dir);
  start(o);
  struct Case {
    std::string name;
    std::string head;
    std::string status;
  };
  const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 400000000\r\n";
  const std::vector<Case> cases = {
      {"upload without a session", head("POST", "/api/devices", multipart), "401"},
      {"upload to a route that takes none", head("POST", "/api/auth/login", multipart), "415"},
      {"upload to a GET-only route", head("POST", "/api/health", multipart), "405"},
      {"upload to no route", head("POST", "/api/no-such-route", "x-admin-token: " + secret() + "\r\n" + multipart), "404"},
      {"JSON body over the cap", head("POST", "/api/auth/login", "Content-Type: application/json\r\nContent-Length: 2000000\r\n"), "413"},
      {"text body", head("POST", "/api/auth/login", "Content-Type: text/plain\r\nContent-Length: 10\r\n"), "415"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p("127.0.0.1", port());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.send(c.head));  // the head only: no body is ever sent
    const std::string reply = p.read_until("}", 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status, 0), 0u) << reply;
    EXPECT_TRUE(p.closed_by_server(5s));
  }
  EXPECT_TRUE(fs::is_empty(o.upload_dir));
}

TEST_F(WireTest, IdleConnectionsFromARefusedAddressDoNotShutOutLocalClients) {
  web::ServerOptions o;
  o.refused_timeout = 30s;  // they would hold on for long
  start(o);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const std::size_t wanted = 1000;
  const std::size_t n = std::min<std::size_t>(wanted, lim.rlim_cur > 200 ? (lim.rlim_cur - 100) / 2 : 50);
  const std::string from = peer_address();
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (std::size_t i = 0; i < n; ++i) idle.push_back(std::make_unique<RawPeer>(from, port()));
  HttpClient local(port(), 3s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(local.get("/api/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(WireTest, WritesFromAnotherSiteAndNonJsonBodiesAreRefused) {
  start();
  const std::string body = R"({"username":"nobody","password":"x"})";
  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string name;
    std::string method;
    HeaderList headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"foreign origin", "POST", {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, 403},
      {"foreign origin, text body", "POST", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, 403},
      {"null origin", "POST", {{"Origin", "null"}, {"Content-Type", "application/json"}}, 403},
      {"text body", "POST", {{"Content-Type", "text/plain"}}, 415},
      {"form body", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"no origin", "POST", {{"Content-Type", "application/json"}}, 200},
      {"own origin", "POST", {{"Origin", own}, {"Content-Type", "application/json; charset=utf-8"}}, 200},
      {"development origin", "POST", {{"Origin", "http://localhost:5173"}, {"Content-Type", "application/json"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port());
    EXPECT_EQ(client.request(c.method, "/api/auth/login", c.headers, body).status, c.status);
  }
  // Reading is not a write: a foreign page's GET still gets its answer (without CORS leave).
  HttpClient client(port());
  auto r = client.get("/api/health", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
  EXPECT_EQ(operators(), 0);
}

TEST_F(WireTest, AWebsocketFromARefusedAddressGetsA403AndNoHandshake) {
  start();
  RawPeer p(peer_address(), port());
  ASSERT_TRUE(p.send(head("GET", "/ws/live",
                          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n")));
  const std::string reply = p.read_all(5s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << reply;
  EXPECT_EQ(reply.find(" 101 "), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"({"error":"network access disabled"})"), std::string::npos) << reply;
}

// The audit rows of one path with one status.
long long audited(const std::string& path, int status) {
  auto c = app::storage::connect(app::runtime::DB.string());
  auto row = c.query_one(
      "SELECT COUNT(*) AS n FROM event WHERE type='api' AND json_extract(payload, '$.what')=? "
      "AND json_extract(payload, '$.status')=?",
      {app::storage::Value(path), app::storage::Value(static_cast<long long>(status))});
  return row ? row->get<long long>("n") : 0;
}

template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(WireTest, HealthAndTheGatesRefusalsAnswerWhileEveryWorkerIsHeld) {
  HeldRequests held;
  web::ServerOptions o;
  o.threads = 2;
  start(o, [&](web::App& app) {
    app.router().get("/hold", [&](web::Request&) {
      held.hold();
      return web::Response::text("held");
    });
  });
  std::vector<std::future<int>> holding;
  HeldRequests::ReleaseAtEnd let_go{held};
  for (int i = 0; i < 5; ++i) {
    holding.push_back(std::async(std::launch::async, [&] { return HttpClient(port()).get("/hold").status; }));
  }
  ASSERT_TRUE(held.wait_held(2));

  HttpClient c(port(), 5s);
  auto health = c.get("/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"version":"1.1.0"})");
  EXPECT_EQ(health.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(c.get("/api/devices").status, 401);  // no session to look up
  // A session to look up waits for a worker.
  auto looked_up = std::async(std::launch::async, [&] {
    return HttpClient(port()).get("/api/devices", {{"x-admin-token", "nobody:1:0"}}).status;
  });
  held.release();
  EXPECT_EQ(looked_up.get(), 401);
  for (auto& f : holding) EXPECT_EQ(f.get(), 200);
  // Each request is audited once, wherever it ran.
  EXPECT_TRUE(wait_for([] { return audited("/api/devices", 401) == 2; }));
  EXPECT_EQ(audited("/api/health", 200), 1);
}

TEST_F(WireTest, AClientOnTheNetworkMeetsTheRuleAsItStandsAtEachRequest) {
  start();
  {
    auto c = app::storage::connect(app::runtime::DB.string());
    app::storage::set_setting(c, "net_access", "lan");
  }
  RawPeer p(peer_address(), port());
  ASSERT_TRUE(p.send(head("GET", "/api/health", "")));
  const std::string reply = p.read_until("}", 5s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  {
    auto c = app::storage::connect(app::runtime::DB.string());
    app::storage::set_setting(c, "net_access", "local");
  }
  // The next request on the same connection meets the rule as it now stands.
  ASSERT_TRUE(p.send(head("GET", "/api/health", "")));
  const std::string refused = p.read_until("}", 5s);
  EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;
  EXPECT_NE(refused.find(R"({"error":"network access disabled"})"), std::string::npos) << refused;
}

}  // namespace
}  // namespace talvo::test
