// The live feed over a loopback server: admission by query token or first message, refusals,
// the limit on admitted clients, clients that misbehave or vanish, and delivery by scope.
#include "attendance_fixture.hpp"
#include "app/api/live_feed.hpp"
#include "app/storage/credentials.hpp"

#include "app/api/shell_fixture.hpp"
#include "support/http_client.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <thread>
#include <memory>
#include <optional>

namespace att = talvo::app::api::routers::attendance;
namespace live_feed = talvo::app::api::live_feed;
using nlohmann::ordered_json;
using talvo::test::TestServer;
using talvo::test::WsClient;
using namespace std::chrono_literals;

namespace {

// Runs the app on a real server and talks to it with WebSocket clients. The client list, the main
// loop pointer, the token wait and the app state outlive a single test, so SetUp and TearDown both
// put them in order.
class LiveFeedTest : public talvo::test::AttendanceApp {
 protected:
  void SetUp() override {
    AttendanceApp::SetUp();
    talvo::app::api::app_state().admin_token = kSecret;
    // Keeps the case of a silent client short; TearDown restores the normal wait.
    att::set_token_wait(300ms);
    live_feed::feed_clients().clients.clear();
    live_feed::feed_clients().reserved.clear();
    // Comes last, so that no client can connect before the secret and the empty client lists are
    // in place.
    start_server();
  }
  void TearDown() override {
    // The pointer leads into the server, so it is cleared before the server is destroyed. The
    // client lists are emptied after that, when no connection is being served any more.
    live_feed::main_loop = nullptr;
    server_.reset();
    live_feed::feed_clients().clients.clear();
    live_feed::feed_clients().reserved.clear();
    att::set_token_wait(att::TOKEN_WAIT);
    talvo::app::api::app_state() = {};
    AttendanceApp::TearDown();
  }
  // Also replaces a running server, which is how tests set smaller limits after SetUp. main_loop
  // is null while there is no server and is set again once the new one exists.
  void start_server(talvo::web::ServerOptions options = {}) {
    live_feed::main_loop = nullptr;
    server_.reset();
    server_.emplace(app_, std::move(options));
    live_feed::main_loop = &server_->server();
  }
  std::uint16_t port() const { return server_->port(); }

  // Waits until exactly `n` clients are admitted.
  static bool admitted(std::size_t n) {
    // Polls, because a client can finish its handshake before the server has counted it. Tests
    // wait here before they broadcast, as a message goes only to clients already admitted.
    return talvo::test::wait_for([n] { return live_feed::feed_clients().size() == n; });
  }
  // A client connected with the query token (none: no query at all).
  std::unique_ptr<WsClient> connect(const std::optional<std::string>& token) {
    auto c = std::make_unique<WsClient>();
    // Expects the handshake to succeed even for a bad token: that refusal comes afterwards, as a
    // close code. Only a full feed refuses the upgrade itself.
    EXPECT_TRUE(c->connect(port(), token ? "/ws/live?token=" + *token : "/ws/live"));
    return c;
  }
  // Takes the value of the first header, so it relies on the token being first in the list.
  static std::string token_of(const std::vector<std::pair<std::string, std::string>>& headers) {
    return headers.front().second;
  }

  // Optional so that the server can be destroyed and built again within a test.
  std::optional<TestServer> server_;
};

// The expected text of a broadcast. Frames are compared as text, so type has to come before
// events.
std::string message(const ordered_json& events, const std::string& type = "punch") {
  return ordered_json{{"type", type}, {"events", events}}.dump();
}

// The token of a session and the admin secret both admit a client, and each gets the same message.
// A client that closes gives up its place.
TEST_F(LiveFeedTest, AQueryTokenAdmitsAndBroadcastsReachEveryAdmittedClient) {
  auto by_session = connect(session("root"));
  auto by_secret = connect(std::string(kSecret));
  ASSERT_TRUE(admitted(2));

  const ordered_json events = ordered_json::array({{{"pin", "1"}, {"timestamp", "2024-05-01 08:59:30"}}});
  live_feed::broadcast(events);
  EXPECT_EQ(by_session->receive(), message(events));
  EXPECT_EQ(by_secret->receive(), message(events));

  by_session->close();
  EXPECT_TRUE(admitted(1));
}

TEST_F(LiveFeedTest, TokenFromTheFirstMessageOrRefusal) {
  const std::string good = session("root");
  struct Case {
    const char* what;
    std::optional<std::string> query;         // none: no query at all
    std::optional<std::string> first;         // none: the client stays silent
    std::optional<std::uint16_t> close_code;  // none: admitted
  };
  // An empty query token counts as none, so the client may still send one as its first message. A
  // wrong one is refused at once with 4401, and a client that stays silent is closed with 1000
  // when the wait of 300 ms is over.
  const Case cases[] = {
      {"no query, token sent", std::nullopt, good, std::nullopt},
      {"empty query token, token sent", std::string(), good, std::nullopt},
      {"empty query token, secret sent", std::string(), std::string(kSecret), std::nullopt},
      {"bad query token", std::string("nobody:1:abc"), std::nullopt, 4401},
      {"bad first message", std::nullopt, std::string("not a token"), 4401},
      {"empty query token, silence", std::string(), std::nullopt, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = connect(c.query);
    if (c.first) client->send(*c.first);
    if (c.close_code) {
      EXPECT_EQ(client->wait_closed(), c.close_code);
      EXPECT_EQ(live_feed::feed_clients().size(), 0u);
      continue;
    }
    ASSERT_TRUE(admitted(1));
    // Once a client is admitted, its messages are not read as tokens, so this text must not end
    // the connection.
    client->send("chatter that changes nothing");
    live_feed::broadcast(ordered_json::array({{{"pin", "1"}}}));
    EXPECT_EQ(client->receive(), message(ordered_json::array({{{"pin", "1"}}})));
    client->close();
    // The next case counts from zero again.
    ASSERT_TRUE(admitted(0));
  }
}

TEST_F(LiveFeedTest, TheClientPastTheLimitIsRefusedBeforeTheHandshakeUntilOneLeaves) {
  // Five viewers with ten places each fill the feed.
  std::vector<std::string> tokens;
  for (int v = 0; v < 6; ++v) {
    const std::string name = "viewer" + std::to_string(v);
    add_operator(name, "viewerpass", "viewer");
    tokens.push_back(session(name));
  }
  std::vector<std::unique_ptr<WsClient>> clients;
  for (std::size_t i = 0; i < att::MAX_FEED_CLIENTS; ++i) {
    // The index picks the operator: sockets 0 to 9 use the first token, 10 to 19 the second and so
    // on. No operator goes over its own limit, so the sixth viewer meets only the limit of the
    // whole feed.
    clients.push_back(connect(tokens[i / att::MAX_FEED_CLIENTS_PER_OPERATOR]));
  }
  ASSERT_TRUE(admitted(att::MAX_FEED_CLIENTS));

  WsClient refused;
  EXPECT_FALSE(refused.connect(port(), "/ws/live?token=" + tokens[5]));
  EXPECT_EQ(refused.handshake_status(), 403);

  clients.front()->close();
  // The place must be free before the next client tries, or it would be refused as well.
  ASSERT_TRUE(admitted(att::MAX_FEED_CLIENTS - 1));
  auto next = connect(tokens[5]);
  EXPECT_TRUE(admitted(att::MAX_FEED_CLIENTS));
}

// Browser tabs that all connect at once: the count and the taking of a place are one step.
TEST_F(LiveFeedTest, ABurstOfUpgradesAdmitsExactlyTheLimit) {
  constexpr std::size_t BURST = att::MAX_FEED_CLIENTS + 10;
  std::vector<std::string> tokens;
  // Creates enough viewers for ten sockets each: 60 sockets need six. The limit for one operator
  // then cannot cause any of the refusals.
  for (std::size_t v = 0; v * att::MAX_FEED_CLIENTS_PER_OPERATOR < BURST; ++v) {
    const std::string name = "viewer" + std::to_string(v);
    add_operator(name, "viewerpass", "viewer");
    tokens.push_back(session(name));
  }
  // Both vectors have their full size from the start, so each thread writes only its own element
  // and needs no lock.
  std::vector<std::unique_ptr<WsClient>> clients(BURST);
  std::vector<int> status(BURST, 0);
  std::latch go(BURST);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < BURST; ++i) {
    threads.emplace_back([&, i] {
      clients[i] = std::make_unique<WsClient>();
      // Holds every thread until the last has arrived, so that the upgrades start together.
      go.arrive_and_wait();
      clients[i]->connect(port(), "/ws/live?token=" + tokens[i / att::MAX_FEED_CLIENTS_PER_OPERATOR]);
      status[i] = clients[i]->handshake_status();
    });
  }
  for (auto& t : threads) t.join();
  // 101 is a completed upgrade and 403 a refusal before it. Together the two counts cover every
  // socket, so none may end in another way.
  EXPECT_EQ(std::count(status.begin(), status.end(), 101), static_cast<long>(att::MAX_FEED_CLIENTS));
  EXPECT_EQ(std::count(status.begin(), status.end(), 403), static_cast<long>(BURST - att::MAX_FEED_CLIENTS));
  ASSERT_TRUE(admitted(att::MAX_FEED_CLIENTS));
  // Every client past the handshake keeps its place: none is closed as over the limit.
  for (std::size_t i = 0; i < BURST; ++i) {
    if (status[i] == 101) EXPECT_FALSE(clients[i]->wait_closed(10ms).has_value()) << i;
  }
  EXPECT_EQ(live_feed::feed_clients().size(), att::MAX_FEED_CLIENTS);
}

// An upgrade whose token is refused gives its place back.
TEST_F(LiveFeedTest, ARefusedTokenGivesItsPlaceBack) {
  // A bad token still gets through the upgrade and holds a reserved place until it is refused. If
  // that place leaked, the feed would fill up with clients that were never admitted.
  for (int i = 0; i < 3; ++i) {
    auto c = connect(std::string("no-such-token"));
    EXPECT_EQ(c->wait_closed(), std::optional<std::uint16_t>(att::BAD_TOKEN_CLOSE));
  }
  // Waits, since the client may see its close before the server has dropped the reservation. The
  // test reads the reserved places directly, so it takes the lock itself.
  EXPECT_TRUE(talvo::test::wait_for([] {
    std::lock_guard<std::mutex> lk(live_feed::feed_clients().mutex);
    return live_feed::feed_clients().reserved.empty();
  }));
}

// Covers both limits: one operator's eleventh socket is turned away although the feed has room,
// and an administrator gets into a full feed at the cost of one viewer socket.
TEST_F(LiveFeedTest, OneOperatorHoldsAtMostTenPlacesAndAnAdministratorStillGetsIn) {
  add_operator("busy", "viewerpass", "viewer");
  const std::string busy = session("busy");
  std::vector<std::unique_ptr<WsClient>> clients;
  for (std::size_t i = 0; i < att::MAX_FEED_CLIENTS_PER_OPERATOR; ++i) clients.push_back(connect(busy));
  ASSERT_TRUE(admitted(att::MAX_FEED_CLIENTS_PER_OPERATOR));
  // The eleventh socket of the same operator, by query or by first message.
  auto eleventh = connect(busy);
  // The operator's own limit applies after the upgrade, so the client sees a close code and not a
  // 403.
  EXPECT_EQ(eleventh->wait_closed(), att::FEED_FULL_CLOSE);
  auto by_message = connect(std::nullopt);
  by_message->send(busy);
  EXPECT_EQ(by_message->wait_closed(), att::FEED_FULL_CLOSE);
  EXPECT_EQ(live_feed::feed_clients().size(), att::MAX_FEED_CLIENTS_PER_OPERATOR);

  // Others fill the rest of the feed.
  for (int v = 0; v < 4; ++v) {
    // Four more viewers with ten sockets each bring the ten of "busy" up to the limit of the feed.
    const std::string name = "other" + std::to_string(v);
    add_operator(name, "viewerpass", "viewer");
    const std::string token = session(name);
    for (std::size_t i = 0; i < att::MAX_FEED_CLIENTS_PER_OPERATOR; ++i) clients.push_back(connect(token));
  }
  ASSERT_TRUE(admitted(att::MAX_FEED_CLIENTS));
  // The administrator gets in; one viewer's oldest socket makes room.
  auto admin = connect(session("root"));
  // The total is the same before and after the exchange, so this alone does not prove it; the
  // closed sockets are counted below.
  ASSERT_TRUE(admitted(att::MAX_FEED_CLIENTS));
  // Wait for the evicted socket to see its close (a loaded machine may take a while), then make
  // sure no other socket was closed.
  std::vector<bool> evicted(clients.size(), false);
  int closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (closed == 0 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!evicted[i] && clients[i]->wait_closed(std::chrono::milliseconds(5)) == att::FEED_FULL_CLOSE) {
        evicted[i] = true;
        ++closed;
      }
    }
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // The second pass gives each remaining socket a little time, so a second eviction would raise
    // the count above one.
    if (!evicted[i]) closed += clients[i]->wait_closed(std::chrono::milliseconds(20)) == att::FEED_FULL_CLOSE;
  }
  EXPECT_EQ(closed, 1);
  live_feed::broadcast(ordered_json::array({{{"pin", "7"}}}));
  EXPECT_EQ(admin->receive(), message(ordered_json::array({{{"pin", "7"}}})));
}

// A socket is admitted with the rights of its operator, so any change of those rights must close
// all of that operator's sockets. Another operator in the same department and the administrator
// must stay connected.
TEST_F(LiveFeedTest, AnOperatorsSocketsCloseWhenTheOperatorIsDeletedOrChanged) {
  namespace st = talvo::app::storage;
  sql("INSERT INTO department (id, name) VALUES (101, 'Ops'), (102, 'Sales')");
  struct Case {
    const char* what;
    std::function<void(st::Connection&, const std::string&)> change;
  };
  const Case cases[] = {
      {"deleted", [](st::Connection& c, const std::string& n) { st::delete_operator(c, n); }},
      {"scope changed",
       [](st::Connection& c, const std::string& n) { st::set_operator_dept_ids(c, n, std::vector<std::int64_t>{102}); }},
      {"scope lifted", [](st::Connection& c, const std::string& n) { st::set_operator_dept_ids(c, n, std::nullopt); }},
      {"password changed", [](st::Connection& c, const std::string& n) { st::set_operator_password(c, n, "another1"); }},
      {"role changed",
       [](st::Connection& c, const std::string& n) {
         // The role is changed by deleting the operator and creating it again under the same name
         // and password. A token issued before that must not carry over to the new one.
         st::delete_operator(c, n);
         st::create_operator(c, n, "scopedpass", "viewer");
       }},
  };
  auto root = connect(session("root"));
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "op" + std::to_string(i++);
    auto first = connect(token_of(scoped(name, {101})));
    auto second = connect(token_of(scoped(name + "b", {101})));  // another operator, untouched
    // A second login of the same operator, to show that the change reaches all of its sessions.
    auto third = connect(session(name));
    // The administrator and the three sockets of this case.
    ASSERT_TRUE(admitted(4));
    {
      // The connection lives only in this block, so it is closed before the test waits for the
      // sockets.
      auto conn = open();
      c.change(conn, name);
    }
    EXPECT_EQ(first->wait_closed(std::chrono::seconds(2)), att::BAD_TOKEN_CLOSE);
    EXPECT_EQ(third->wait_closed(std::chrono::seconds(2)), att::BAD_TOKEN_CLOSE);
    ASSERT_TRUE(admitted(2));
    // No value means that the socket was still open after 100 ms.
    EXPECT_EQ(second->wait_closed(std::chrono::milliseconds(100)), std::nullopt);
    // Closed by hand, so that the next case starts with the administrator alone.
    second->close();
    ASSERT_TRUE(admitted(1));
  }
  live_feed::broadcast(ordered_json::array({{{"pin", "1"}}}));
  EXPECT_EQ(root->receive(), message(ordered_json::array({{{"pin", "1"}}})));
}

TEST_F(LiveFeedTest, BinaryFramesAreDiscardedAndAResetFreesThePlace) {
  auto client = connect(std::string());
  // The length is given because the first byte is zero; without it the text would end there and be
  // empty.
  client->send_binary(std::string("\x00\x01\x02", 3));  // not taken as the token
  client->send(kSecret);
  ASSERT_TRUE(admitted(1));
  client->send_binary("binary after admission");
  const ordered_json events = ordered_json::array({{{"pin", "2"}}});
  live_feed::broadcast(events);
  EXPECT_EQ(client->receive(), message(events));
  EXPECT_EQ(live_feed::feed_clients().size(), 1u);

  // Drops the connection without a closing handshake. The server must still notice and free the
  // place.
  client->reset();
  EXPECT_TRUE(admitted(0));
}

// Messages of 4096 bytes against a limit of 1024, once from a client still waiting to be admitted
// and once from an admitted one. Either way the connection ends; the close code is left open.
TEST_F(LiveFeedTest, OversizedMessagesEndTheConnectionWithoutKeepingAPlace) {
  talvo::web::ServerOptions small;
  small.ws_message_limit = 1024;
  start_server(small);

  auto waiting = connect(std::nullopt);
  waiting->send(std::string(4096, 'x'));
  EXPECT_TRUE(waiting->wait_closed().has_value());

  auto admitted_client = connect(std::string(kSecret));
  ASSERT_TRUE(admitted(1));
  admitted_client->send(std::string(4096, 'x'));
  EXPECT_TRUE(admitted_client->wait_closed().has_value());
  EXPECT_TRUE(admitted(0));
}

TEST_F(LiveFeedTest, AClientThatStopsReadingLosesItsPlace) {
  talvo::web::ServerOptions small;
  // 64 KiB, so two waiting messages of just over 32 KiB already exceed it.
  small.ws_queue_limit = 64u << 10;
  start_server(small);

  WsClient stalled;
  // The client never reads, so what the server sends first fills the socket buffers and then piles
  // up in its queue.
  ASSERT_TRUE(stalled.connect(port(), std::string("/ws/live?token=") + kSecret, {}, /*read=*/false));
  ASSERT_TRUE(admitted(1));
  const ordered_json big = ordered_json::array({{{"serial", "DEV-A"}, {"fill", std::string(32u << 10, 'x')}}});
  // Enough to fill the socket buffers on both sides and then the server's queue, within a bound.
  for (int i = 0; i < 2000 && live_feed::feed_clients().size() == 1; ++i) live_feed::broadcast(big, "device");
  EXPECT_TRUE(admitted(0));
}

// Punches go to the operators whose departments include the employee, events without a PIN to
// everyone. An operator left with no events gets no message, not an empty one.
TEST_F(LiveFeedTest, AScopedOperatorGetsItsOwnEmployeesEventsAndTerminalEventsOnly) {
  sql("INSERT INTO department (id, name) VALUES (101, 'Ops'), (102, 'Sales')");
  add_employee("1", "Alice", 101);
  add_employee("2", "Bob", 102);
  add_employee("3", "Carol");  // no department
  auto ops = connect(token_of(scoped("ops", {101})));
  // An empty list of departments means no employees at all; it is not the same as having no limit.
  auto nobody = connect(token_of(scoped("nobody", {})));
  auto root = connect(session("root"));
  ASSERT_TRUE(admitted(3));

  const ordered_json punches = ordered_json::array(
      {{{"pin", "1"}, {"n", 1}}, {{"pin", "2"}, {"n", 2}}, {{"pin", "3"}, {"n", 3}}, {{"pin", "99"}, {"n", 4}}});
  live_feed::broadcast(punches);
  EXPECT_EQ(root->receive(), message(punches));
  // Only Alice is in department 101. Bob is in another, Carol in none, and no employee has PIN 99,
  // so those three go to the administrator alone.
  EXPECT_EQ(ops->receive(), message(ordered_json::array({punches[0]})));

  // Nothing for this operator: no message at all, so the next one it gets is the terminal event.
  live_feed::broadcast(ordered_json::array({{{"pin", "2"}}}));
  // A terminal's own events carry an empty PIN, as the sync sends them.
  const ordered_json device = ordered_json::array({{{"serial", "DEV-A"}, {"pin", ""}, {"status", "offline"}}});
  live_feed::broadcast(device, "device");
  // Each client's next message is the terminal event, which proves that nothing was sent to either
  // of them for Bob's punch, nor to "nobody" for the first batch.
  for (auto* c : {ops.get(), nobody.get()}) EXPECT_EQ(c->receive(), message(device, "device"));
  EXPECT_EQ(root->receive(), message(ordered_json::array({{{"pin", "2"}}})));
  EXPECT_EQ(root->receive(), message(device, "device"));

  // The department is looked up when the message is sent.
  sql("UPDATE user SET dept_id=101 WHERE pin='2'");
  // A mixed batch is split by event: "ops" now sees Bob's punch after his move, and the event
  // without any PIN field reaches both operators.
  live_feed::broadcast(ordered_json::array({{{"pin", "2"}}, {{"serial", "DEV-A"}}}));
  EXPECT_EQ(ops->receive(), message(ordered_json::array({{{"pin", "2"}}, {{"serial", "DEV-A"}}})));
  EXPECT_EQ(nobody->receive(), message(ordered_json::array({{{"serial", "DEV-A"}}})));
  EXPECT_EQ(nobody->receive(100ms), std::nullopt);
}

}  // namespace
