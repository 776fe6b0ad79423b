// A handler on a worker learns when its client has left: closed, or cut off with a reset.
// A client that is still there, also one that has already sent its next request, is not
// taken for gone.
#include "support/http_client.hpp"
#include "support/raw_peer.hpp"
#include "web/client_gone.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace talvo::web;
using talvo::test::HttpClient;
using talvo::test::RawPeer;
using talvo::test::TestServer;
using namespace std::chrono_literals;

namespace {


struct Watched {
  std::atomic<int> started{0}, saw_gone{0}, ended{0};
};

// Holds its worker for `ms` milliseconds, or until its client has gone.
Handler holding(Watched& w) {
  return [&w](Request& req) {
    ++w.started;
    const auto ms = std::stoi(req.query_param("ms").value_or("60000"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool gone = false;
    while (!(gone = client_gone()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (gone) ++w.saw_gone;
    ++w.ended;
    return Response::text("held");
  };
}

}  // namespace

TEST(ClientGone, HandlerLearnsThatItsClientLeft) {
  App app;
  Watched w;
  app.router().get("/hold", holding(w));
  TestServer srv(app);
  const std::string request = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";

  struct Case {
    const char* name;
    std::function<void(RawPeer&)> leave;
  };
  const Case cases[] = {
      {"closed", [](RawPeer&) {}},  // the peer's end closes the connection orderly
      {"reset", [](RawPeer& p) { p.reset(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    {
      RawPeer peer("127.0.0.1", srv.port());
      ASSERT_TRUE(peer.send(request));
      ASSERT_TRUE(talvo::test::wait_until([&] { return w.started == n; }, 20s)) << c.name;
      c.leave(peer);
    }
    EXPECT_TRUE(talvo::test::wait_until([&] { return w.saw_gone == n && w.ended == n; }, 20s)) << c.name;
  }
  EXPECT_FALSE(client_gone());  // not a handler's thread
}

TEST(ClientGone, ClientThatStaysIsNotGone) {
  App app;
  Watched w;
  app.router().get("/hold", holding(w));
  app.router().get("/quick", [](Request&) { return Response::text(client_gone() ? "gone" : "here"); });
  TestServer srv(app);

  HttpClient client(srv.port());
  auto r = client.get("/hold?ms=150");
  EXPECT_EQ(r.body, "held");
  EXPECT_EQ(client.get("/quick").body, "here");

  // The next request sent before the answer to the first: the connection is readable, and
  // its client still there.
  RawPeer peer("127.0.0.1", srv.port());
  ASSERT_TRUE(peer.send("GET /hold?ms=150 HTTP/1.1\r\nHost: x\r\n\r\nGET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string replies = peer.read_until("here", 20s);
  EXPECT_NE(replies.find("held"), std::string::npos) << replies;
  EXPECT_NE(replies.find("here"), std::string::npos) << replies;
  EXPECT_EQ(w.saw_gone, 0);
  EXPECT_EQ(w.ended, 2);
}
