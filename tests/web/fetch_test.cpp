// Outbound GET against a loopback server of our own.
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace talvo::web;
using talvo::test::TestServer;
using namespace std::chrono_literals;

TEST(HttpGet, HeadersRedirectsStatusAndFailures) {
  App app;
  app.router().get("/old", [](Request&) {
    Response r;
    r.status = 302;
    r.headers.set("Location", "/manifest");
    return r;
  });
  app.router().get("/manifest", [](Request& req) {
    return Response::json(json{{"ua", req.header("User-Agent").value_or("")}, {"min_version", "1.0.0"}});
  });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  app.router().get("/stall", [released](Request&) {
    released.wait();
    return Response::text("late");
  });
  auto srv = std::make_unique<TestServer>(app);
  std::string base = srv->url();

  FetchResult r = http_get(base + "old", {{"User-Agent", "Talvicor/1.0"}}, 2000ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"ua", "Talvicor/1.0"}, {"min_version", "1.0.0"}}));

  EXPECT_EQ(http_get(base + "nothing", {}, 2000ms).status, 404);

  // A server that accepts but never answers runs into the read time-out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http_get(base + "stall", {}, 500ms), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  release.set_value();

  // TLS is asked for and fails against a plain server; other schemes are refused.
  EXPECT_THROW(http_get("https://127.0.0.1:" + std::to_string(srv->port()) + "/manifest", {}, 2000ms, ""),
               std::runtime_error);
  EXPECT_THROW(http_get("file:///etc/hostname", {}, 2000ms), std::runtime_error);

  std::uint16_t port = srv->port();
  srv.reset();
  EXPECT_THROW(http_get("http://127.0.0.1:" + std::to_string(port) + "/manifest", {}, 2000ms), std::runtime_error);
}
