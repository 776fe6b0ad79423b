// WebSocket sessions: handshake, messages both ways, ordering, close codes, timers, the hook.
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

using namespace talvo::web;
using talvo::test::HttpClient;
using talvo::test::TestServer;
using talvo::test::WsClient;
using namespace std::chrono_literals;

namespace {

// The connections the app has seen, and its callbacks in order.
struct Tracker {
  // mu guards both vectors, because the server's callbacks fill them while a test body reads them.
  // Code that reads events directly has to take mu first.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WsPtr> open;
  std::vector<std::string> events;

  // Stores the event and, when given, the connection under one lock, so whoever sees an "open"
  // event also finds its connection. Only the open callback passes ws, which keeps open in the
  // order of opening.
  void note(const std::string& e, const WsPtr& ws = nullptr) {
    std::lock_guard lk(mu);
    events.push_back(e);
    if (ws) open.push_back(ws);
    cv.notify_all();
  }
  // Searches the whole history, so an event noted before the call counts at once and none is
  // missed. Returns false when the time runs out, and must not be called with mu held, as it locks
  // mu itself.
  bool wait_for(const std::string& e, std::chrono::milliseconds t = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  // Null until the first open callback has run.
  WsPtr first() {
    std::lock_guard lk(mu);
    return open.empty() ? nullptr : open.front();
  }
};

// The callbacks keep a reference to t, so the Tracker must outlive the app and the server. The
// tests declare it first, which makes it the last to be destroyed.
App ws_app(Tracker& t) {
  App app;
  app.router().websocket("/ws/echo/{room}", WsHandler{
      [&t](const WsPtr& ws) {
        // Noted before the welcome goes out: a client that has read the welcome can count on
        // t.first() being set.
        t.note("open " + ws->request().path_params.at("room"), ws);
        ws->send_text("welcome " + ws->request().query_param("who").value_or("?"));
      },
      [&t](const WsPtr& ws, const std::string& m) {
        if (m == "kick") {
          ws->close(4401, "bad token");
        } else if (m == "later") {
          // The timer's lambda holds its own copy of ws, since the callback's parameter is gone by
          // the time it fires.
          ws->after(30ms, [ws] { ws->send_text("timer fired"); });
        } else {
          ws->send_text("echo:" + m);
        }
      },
      [&t](const WsPtr& ws) { t.note("close " + std::to_string(ws->id())); },
      [](const Request& req) -> std::optional<Response> {
        // nullopt lets the handshake go on; a response takes its place.
        if (req.path_params.at("room") != "full") return std::nullopt;
        return Response::json(json{{"detail", "too many clients"}}, 403);
      },
  });
  app.set_connection_hook([&t](const Request& req) {
    t.note("hook " + req.path + (req.is_websocket ? " ws" : ""));
    GateDecision d;
    if (req.path.find("refused") != std::string::npos) {
      d.admit = false;
      d.refusal = Response::json(json{{"error", "network access disabled"}}, 403);
    }
    return d;
  });
  return app;
}

}  // namespace

TEST(WebSocket, HandshakeEchoTimerAndServerClose) {
  Tracker t;
  App app = ws_app(t);
  TestServer srv(app);
  WsClient c;
  ASSERT_TRUE(c.connect(srv.port(), "/ws/echo/lobby?who=ann"));
  EXPECT_EQ(c.receive(), "welcome ann");
  c.send("hi");
  EXPECT_EQ(c.receive(), "echo:hi");
  c.send("later");
  EXPECT_EQ(c.receive(), "timer fired");
  c.send("kick");
  EXPECT_EQ(c.wait_closed(), 4401);
  // The welcome was received above, so the open callback has already stored the connection.
  auto ws = t.first();
  ASSERT_TRUE(ws);
  // The client may see the close code before the server's close callback has run, hence the wait.
  EXPECT_TRUE(t.wait_for("close " + std::to_string(ws->id())));
  EXPECT_FALSE(ws->is_open());
  EXPECT_FALSE(ws->send_text("too late"));
  // Taken only after wait_for has returned, as std::mutex cannot be locked twice by one thread.
  // The hook runs before the handshake, so its event comes first.
  std::lock_guard lk(t.mu);
  EXPECT_EQ(t.events.front(), "hook /ws/echo/lobby ws");
  EXPECT_EQ(t.events[1], "open lobby");
  EXPECT_EQ(std::count(t.events.begin(), t.events.end(), "close " + std::to_string(ws->id())), 1);
}

TEST(WebSocket, ClientCloseEndsTheSessionOnce) {
  Tracker t;
  App app = ws_app(t);
  TestServer srv(app);
  {
    WsClient c;
    ASSERT_TRUE(c.connect(srv.port(), "/ws/echo/a"));
    EXPECT_EQ(c.receive(), "welcome ?");
    c.close(1000);
  }
  {
    WsClient c;  // goes away without a close frame
    ASSERT_TRUE(c.connect(srv.port(), "/ws/echo/b"));
    EXPECT_EQ(c.receive(), "welcome ?");
  }
  // The expected texts count on a fresh server numbering its connections 1 and 2 in the order they
  // opened.
  ASSERT_TRUE(t.wait_for("close 1"));
  ASSERT_TRUE(t.wait_for("close 2"));
}

TEST(WebSocket, MessagesFromSeveralThreadsKeepPerThreadOrder) {
  Tracker t;
  App app = ws_app(t);
  TestServer srv(app);
  WsClient c;
  ASSERT_TRUE(c.connect(srv.port(), "/ws/echo/feed"));
  EXPECT_EQ(c.receive(), "welcome ?");
  WsPtr ws = t.first();
  ASSERT_TRUE(ws);

  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> senders;
  for (int th = 0; th < kThreads; ++th) {
    // th is copied because the loop changes it while the thread runs. The other captures are
    // references, which hold until the joins below.
    senders.emplace_back([&, th] {
      for (int i = 0; i < kEach; ++i) {
        if (th == 0) {
          // One thread goes through the loop, as a broadcast does.
          srv.server().post([ws, th, i] { ws->send_text(std::to_string(th) + ":" + std::to_string(i)); });
        } else {
          ws->send_text(std::to_string(th) + ":" + std::to_string(i));
        }
      }
    });
  }
  // The joins end the sending threads, but sends posted to the loop may still be waiting. The
  // receive loop below waits for those by counting 800 messages.
  for (auto& s : senders) s.join();
  // A missing entry starts at 0, the first index each thread sends. Threads may interleave freely:
  // 0:0, 2:0, 0:1 passes, while 0:1 before 0:0 fails.
  std::map<int, int> next;
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = c.receive();
    ASSERT_TRUE(m) << "after " << n << " messages";
    int th = std::stoi(m->substr(0, m->find(':')));
    int i = std::stoi(m->substr(m->find(':') + 1));
    EXPECT_EQ(i, next[th]) << "thread " << th;
    next[th] = i + 1;
  }
}

TEST(WebSocket, RefusalsArePlainHttpBeforeTheHandshake) {
  Tracker t;
  App app = ws_app(t);
  TestServer srv(app);
  // The hook's refusal and the handler's own refusal: plain HTTP replies, never a 101.
  for (const char* path : {"/ws/echo/refused", "/ws/echo/full"}) {
    SCOPED_TRACE(path);
    WsClient refused;
    EXPECT_FALSE(refused.connect(srv.port(), path));
    EXPECT_EQ(refused.handshake_status(), 403);
  }
  const std::string raw = HttpClient(srv.port()).raw_exchange(
      "GET /ws/echo/refused HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // rfind with position 0 can match only at the start, so this checks the status line and not some
  // later text.
  EXPECT_EQ(raw.rfind("HTTP/1.1 403", 0), 0u) << raw;
  EXPECT_EQ(raw.find("101"), std::string::npos) << raw;
  // An accepted handshake names this server, not the library.
  const std::string ok = HttpClient(srv.port(), 300ms).raw_exchange(
      "GET /ws/echo/lobby HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 101", 0), 0u) << ok;
  EXPECT_NE(ok.find("Server: Talvicor\r\n"), std::string::npos) << ok;

  WsClient unknown;
  EXPECT_FALSE(unknown.connect(srv.port(), "/ws/nothing"));
  EXPECT_EQ(unknown.handshake_status(), 404);

  // Only the accepted lobby was ever opened.
  EXPECT_TRUE(t.wait_for("open lobby"));
  // wait_for locks mu itself, so this lock has to come after it.
  std::lock_guard lk(t.mu);
  EXPECT_EQ(std::count_if(t.events.begin(), t.events.end(), [](const std::string& e) { return e.rfind("open", 0) == 0; }), 1);
}

TEST(WebSocket, ClientThatStopsReadingIsDroppedAtTheQueueLimit) {
  Tracker t;
  App app = ws_app(t);
  ServerOptions o;
  // Four of the 64 KiB blocks sent below reach this limit.
  o.ws_queue_limit = 256 * 1024;
  TestServer srv(app, o);
  WsClient c;
  ASSERT_TRUE(c.connect(srv.port(), "/ws/echo/slow", {}, false));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  WsPtr ws;
  while (!(ws = t.first()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(ws);
  const std::string block(64 * 1024, 'm');
  // Socket buffers take some megabytes first; after that the queue fills and the server lets go.
  while (ws->send_text(block) && std::chrono::steady_clock::now() < deadline) {
  }
  // The send loop ends when send_text returns false or the deadline passes. If the server never
  // let go, this wait and the check after it fail instead of the test hanging.
  EXPECT_TRUE(t.wait_for("close " + std::to_string(ws->id())));
  EXPECT_FALSE(ws->is_open());
}
