// Start, wait, stop and destruction of the server in every order a process meets them: stop()
// from other threads while the owner waits, twice, before start, after wait returned, from a
// handler, a task on the loop or a start-up hook, and with a handler still running.
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace talvo::web;
using talvo::test::HttpClient;
using namespace std::chrono_literals;

namespace {

struct Harness {
  App app;
  std::unique_ptr<Server> server;
  bool stop_in_startup = false;
  std::atomic<bool> handler_done{false};
  std::promise<void> entered;             // the blocking handler has begun
  std::promise<void> release;             // lets the blocking handler go
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> clients;

  Harness() {
    app.on_startup([this] {
      if (stop_in_startup) server->stop();
    });
    app.router().get("/api/ping", [](Request&) { return Response::text("pong"); });
    app.router().get("/api/stop", [this](Request&) {
      server->stop();
      handler_done = true;
      return Response::text("stopping");
    });
    app.router().get("/api/block", [this](Request&) {
      entered.set_value();
      released.wait();
      handler_done = true;
      return Response::text("done");
    });
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.threads = 4;
    o.access_log = [](const std::string&) {};
    server = std::make_unique<Server>(app, o);
  }

  // A request from its own thread; its reply may be lost to the stop, so failures are fine.
  void request_in_background(const std::string& target) {
    std::uint16_t port = server->port();
    clients.emplace_back([port, target] {
      try {
        HttpClient(port, 5s).get(target);
      } catch (const std::exception&) {
      }
    });
  }

  // The owner's way out: the server goes, then every thread of the test.
  void finish() {
    server.reset();
    for (auto& t : clients) t.join();
  }
};

struct Order {
  const char* name;
  std::function<void(Harness&)> run;
};

void expect_serves(Harness& h) { EXPECT_EQ(HttpClient(h.server->port(), 5s).get("/api/ping").body, "pong"); }

const std::vector<Order>& orders() {
  static const std::vector<Order> table = {
      {"stop before start: the server never starts",
       [](Harness& h) {
         h.server->stop();
         h.server->start();
         EXPECT_EQ(h.server->port(), 0);
         EXPECT_FALSE(h.server->post([] {}));
         h.server->wait();
       }},
      {"destroyed while running, without stop", [](Harness& h) {
         h.server->start();
         expect_serves(h);
       }},
      {"stop twice, then wait, then stop again",
       [](Harness& h) {
         h.server->start();
         expect_serves(h);
         h.server->stop();
         h.server->stop();
         h.server->wait();
         h.server->stop();
         EXPECT_FALSE(h.server->post([] {}));
       }},
      {"stop from another thread while the owner waits, destroyed at once",
       [](Harness& h) {
         h.server->start();
         Server& s = *h.server;
         std::thread t([&] { s.stop(); });
         s.wait();
         h.server.reset();
         t.join();
       }},
      {"two threads stop at once while the owner waits",
       [](Harness& h) {
         h.server->start();
         // Both must be inside stop() before the server may go, so they are joined first.
         Server& s = *h.server;
         std::thread a([&] { s.stop(); });
         std::thread b([&] { s.stop(); });
         s.wait();
         a.join();
         b.join();
       }},
      {"stop after wait returned",
       [](Harness& h) {
         h.server->start();
         std::thread t([&] { h.server->stop(); });
         h.server->wait();
         t.join();
         h.server->stop();
       }},
      {"stop from a handler: no deadlock, wait outlasts the handler",
       [](Harness& h) {
         h.server->start();
         h.request_in_background("/api/stop");
         h.server->wait();
         EXPECT_TRUE(h.handler_done);
       }},
      {"stop from a task on the loop",
       [](Harness& h) {
         h.server->start();
         EXPECT_TRUE(h.server->post([&] { h.server->stop(); }));
         h.server->wait();
         EXPECT_FALSE(h.server->post([] {}));
       }},
      {"stop from a start-up hook: start returns, nothing listens on",
       [](Harness& h) {
         h.stop_in_startup = true;
         h.server->start();
         h.server->wait();
         EXPECT_FALSE(h.server->post([] {}));
       }},
      {"stop from outside waits for a running handler",
       [](Harness& h) {
         h.server->start();
         h.request_in_background("/api/block");
         h.entered.get_future().wait();
         std::atomic<bool> done_when_stopped{false};
         std::thread stopper([&] {
           h.server->stop();
           done_when_stopped = h.handler_done.load();
         });
         // Once the loop refuses work the stop is under way; only then may the handler end.
         while (h.server->post([] {})) std::this_thread::yield();
         h.release.set_value();
         stopper.join();
         EXPECT_TRUE(done_when_stopped);
       }},
  };
  return table;
}

}  // namespace

TEST(ServerLifecycle, EveryOrderOfStartWaitStopAndDestruction) {
  for (const auto& order : orders()) {
    SCOPED_TRACE(order.name);
    Harness h;
    order.run(h);
    h.finish();
  }
}
