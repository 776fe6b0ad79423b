// Connection slots of one client address: idle and half-sent connections make room for a new
// one; connections with a request in progress keep theirs.
#include "support/held_requests.hpp"
#include "support/http_client.hpp"
#include "support/raw_peer.hpp"
#include "web/address_caps.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

using namespace talvo::web;
using talvo::test::HeldRequests;
using talvo::test::HttpClient;
using talvo::test::RawPeer;
using talvo::test::TestServer;
using namespace std::chrono_literals;

namespace {

App health_app(HeldRequests* held = nullptr) {
  App app;
  app.router().get("/api/health", [](Request&) { return Response::json(json{{"ok", true}}); });
  app.router().get("/api/held", [held](Request&) {
    held->hold();
    return Response::text("done");
  });
  return app;
}

// Asks for the health reply on a fresh connection; true when it came within `limit`.
bool health_within(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  try {
    HttpClient c(port, 2s);
    if (c.get("/api/health").status != 200) return false;
  } catch (const std::exception&) {
    return false;
  }
  return std::chrono::steady_clock::now() - start < limit;
}

TEST(AddressSlots, IdleAndHalfSentConnectionsMakeRoomForANewClient) {
  struct Case {
    const char* what;
    std::size_t cap;     // slots of the loopback address (0: the default)
    int idle, partial;   // connections opened first
  };
  const Case cases[] = {
      {"far past a small cap", 16, 40, 40},
      {"200 idle and 200 half-sent with the default cap", 0, 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    App app = health_app();
    AddressCaps caps;
    if (c.cap) caps.local = c.cap;
    set_address_caps(caps);
    TestServer srv(app);
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < c.idle; ++i) {
      idle.push_back(std::make_unique<HttpClient>(srv.port(), 2s));
      try {
        idle.back()->get("/api/health");  // then it stays open, idle
      } catch (const std::exception&) {
        // closed to make room for a later one: that is the point
      }
    }
    std::vector<std::unique_ptr<RawPeer>> partial;
    for (int i = 0; i < c.partial; ++i) {
      partial.push_back(std::make_unique<RawPeer>("127.0.0.1", srv.port()));
      partial.back()->send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(health_within(srv.port(), 1s)) << i;
  }
  set_address_caps({});
}

TEST(AddressSlots, ConnectionsWithARequestInProgressKeepTheirSlots) {
  HeldRequests held;
  App app = health_app(&held);
  AddressCaps caps;
  caps.local = 4;
  set_address_caps(caps);
  TestServer srv(app);
  std::vector<std::future<std::string>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::async(std::launch::async, [&] { return HttpClient(srv.port(), 10s).get("/api/held").body; }));
  }
  HeldRequests::ReleaseAtEnd release{held};
  ASSERT_TRUE(held.wait_held(4));
  // Every slot has a request in progress: a new connection is closed at once.
  EXPECT_FALSE(health_within(srv.port(), 2s));
  held.release();
  for (auto& b : busy) EXPECT_EQ(b.get(), "done");
  // The finished ones wait idle now and make room.
  EXPECT_TRUE(health_within(srv.port(), 1s));
  set_address_caps({});
}

}  // namespace
