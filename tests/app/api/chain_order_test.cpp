// The whole chain as the server runs it: which replies carry the security and
// CORS headers, which are compressed and which are audited.
#include "access_fixture.hpp"
#include "app/api/access.hpp"
#include "app/api/app_state.hpp"
#include "app/api/middleware.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace api = talvo::app::api;
namespace st = talvo::app::storage;
namespace web = talvo::web;

namespace {

template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class MiddlewareChain : public talvo::test::SeededDatabase {
 protected:
  void SetUp() override {
    SeededDatabase::SetUp();
    saved_state_ = api::app_state();
    api::app_state() = api::AppState{};
    api::app_state().admin_token = api::load_or_create();
    add_operator("root", "admin");
    token_ = api::make_session("root", api::app_state().admin_token);
    app_.router().get("/api/reports", [](web::Request&) { return web::Response::json(nlohmann::json{{"ok", true}}); });
    app_.router().get("/api/big", [](web::Request&) { return web::Response::text(std::string(2000, 'a')); });
    api::install_inner_layers(app_);
    api::install_outer_layers(app_);
  }
  void TearDown() override {
    api::app_state() = saved_state_;
    SeededDatabase::TearDown();
  }

  web::Response send(const std::string& method, const std::string& path, bool with_token,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& host = "127.0.0.1") {
    web::Request req;
    req.method = method;
    req.path = path;
    req.target = path;
    req.client_host = host;
    req.headers.set("Host", "127.0.0.1:8060");
    if (with_token) req.headers.set("x-admin-token", token_);
    for (auto& [k, v] : headers) req.headers.set(k, v);
    return app_.handle(req);
  }

  // Waits until the writer has stored `expected` audit rows in all, so that the next
  // request does not open its connection while the writer opens one.
  void settle(std::size_t expected) {
    EXPECT_TRUE(wait_for([&] {
      try {
        auto c = open();
        return c.query_one("SELECT COUNT(*) FROM event WHERE type='api'")->get<std::size_t>(std::size_t{0}) ==
               expected;
      } catch (const st::DbError&) {
        return false;
      }
    })) << expected;
  }

  std::vector<nlohmann::json> audit_rows() {
    auto c = open();
    std::vector<nlohmann::json> out;
    for (const auto& r : c.query("SELECT payload FROM event WHERE type='api' ORDER BY id")) {
      out.push_back(nlohmann::json::parse(r.get<std::string>(std::size_t{0})));
    }
    return out;
  }

  web::App app_;
  std::string token_;
  api::AppState saved_state_;
};

const std::pair<std::string, std::string> kOrigin{"Origin", "http://localhost:5173"};

}  // namespace

TEST_F(MiddlewareChain, HeadersCompressionAndAuditByLayer) {
  // 1. the gate's refusal: no security or CORS headers, audited with its status
  auto r = send("GET", "/api/reports", false, {kOrigin, {"x-client", "someone"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
  EXPECT_FALSE(r.headers.has("X-Frame-Options"));
  EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
  settle(1);

  // 2. a route's reply: all security headers and CORS
  r = send("GET", "/api/reports", true, {kOrigin, {"x-client", "someone"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("X-Frame-Options").value_or(""), "DENY");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin").value_or(""), "http://localhost:5173");
  settle(2);

  // 3. a preflight passes the gate without a token and is answered by CORS, inside the headers
  r = send("OPTIONS", "/api/operators", false, {kOrigin, {"Access-Control-Request-Method", "DELETE"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin").value_or(""), "http://localhost:5173");
  EXPECT_TRUE(r.headers.has("Content-Security-Policy"));
  settle(3);

  // 4. a large reply is compressed for a client that accepts gzip
  r = send("GET", "/api/big", true, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.headers.get("Content-Encoding").value_or(""), "gzip");
  EXPECT_EQ(web::gzip_decompress(r.body), std::string(2000, 'a'));
  settle(4);

  // 5. a refused network client meets no other layer and is not audited
  r = send("GET", "/api/big", true, {kOrigin, {"Accept-Encoding", "gzip"}}, "192.168.1.9");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"network access disabled"})");
  EXPECT_EQ(r.headers.items().size(), 2u);

  // 6. the barrier lies inside the gate: 401 without a session, its own 403 with one
  api::app_state().min_version_breach = true;
  api::app_state().min_version = "1.2.0";
  EXPECT_EQ(send("GET", "/api/reports", false).status, 401);
  settle(5);
  r = send("GET", "/api/reports", true);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(nlohmann::json::parse(r.body)["ok"], false);
  EXPECT_FALSE(r.headers.has("X-Frame-Options"));
  api::app_state().min_version_breach = std::nullopt;
  settle(6);

  // 7. a non-API path carries the headers but is not audited
  r = send("GET", "/index.html", false);
  EXPECT_TRUE(r.headers.has("X-Content-Type-Options"));

  settle(6);  // nothing more was recorded
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::pair<std::string, int>> expected = {
      {"?someone", 401}, {"root", 200}, {"?admin/lan", 200}, {"root", 200}, {"?admin/lan", 401}, {"root", 403}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["who"], expected[i].first) << i;
    EXPECT_EQ(rows[i]["status"], expected[i].second) << i;
  }
  EXPECT_EQ(rows[2]["how"], "OPTIONS");
}
