/*
 * Checks how many attempts a key may make within a sliding time window, and which address a
 * request is taken to come from. The limiter runs once on a hand-moved clock and once under eight
 * threads. The address test sets the trusted proxies, runs a table of requests through the lookup
 * and empties the list again.
 */
#include "app/api/attempts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace talvo::app::api;

namespace {

// The returned function captures this object's address, so the clock must outlive the window that
// reads it.
struct FakeClock {
  double now = 1000.0;
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

talvo::web::Request request_from(std::string peer, std::vector<std::pair<std::string, std::string>> headers = {}) {
  talvo::web::Request r;
  r.client_host = std::move(peer);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

}  // namespace

TEST(AttemptWindow, TenPerWindowSlidingAndPerKey) {
  FakeClock clock;
  AttemptWindow w(10, 300);
  w.set_clock(clock.fn());
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(w.limited("a")) << i;
    clock.now += 1;
  }
  // Ten attempts were counted at 1000 to 1009, so the eleventh, at 1010, is refused.
  EXPECT_TRUE(w.limited("a"));
  EXPECT_FALSE(w.limited("b"));
  // The first attempt was at 1000; at exactly 1300 it still counts.
  clock.now = 1300;
  EXPECT_TRUE(w.limited("a"));
  // Refused calls do not extend the wait: just past 300 s the oldest drops out.
  clock.now = 1300.5;
  // Only the attempt from 1000 has expired. This call takes its place, and the next is refused
  // because 1001 to 1009 still count.
  EXPECT_FALSE(w.limited("a"));
  EXPECT_TRUE(w.limited("a"));
  w.clear("a");
  EXPECT_FALSE(w.limited("a"));
}

TEST(AttemptWindow, ParallelCallsNeverPassTheLimit) {
  AttemptWindow w(10, 300);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!w.limited("same")) ++passed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Of 8 * 20 = 160 calls exactly 10 may pass; checking and counting in two separate steps could
  // let more through.
  EXPECT_EQ(passed.load(), 10);
}

TEST(ClientAddress, ForwardingHeadersOnlyFromTrustedProxies) {
  set_trusted_proxies({"127.0.0.2"});
  struct Case {
    const char* name;
    talvo::web::Request req;
    std::string expect;
  };
  const Case cases[] = {
      {"plain peer", request_from("127.0.0.1"), "127.0.0.1"},
      {"untrusted peer ignores headers",
       request_from("127.0.0.1", {{"X-Forwarded-For", "10.9.9.9"}, {"cf-connecting-ip", "10.8.8.8"}}), "127.0.0.1"},
      {"no peer", request_from(""), "unknown"},
      {"trusted: cf wins", request_from("127.0.0.2", {{"x-forwarded-for", "10.9.9.9"}, {"CF-Connecting-IP", "10.8.8.8"}}),
       "10.8.8.8"},
      {"trusted: first forwarded item", request_from("127.0.0.2", {{"x-forwarded-for", " 10.9.9.9 , 10.1.1.1"}}),
       "10.9.9.9"},
      {"trusted: empty cf falls to forwarded", request_from("127.0.0.2", {{"cf-connecting-ip", ""}, {"x-forwarded-for", "10.7.7.7"}}),
       "10.7.7.7"},
      {"trusted: no headers", request_from("127.0.0.2"), "127.0.0.2"},
      {"trusted: blank forwarded", request_from("127.0.0.2", {{"x-forwarded-for", " ,10.1.1.1"}}), "127.0.0.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(_client_ip(c.req), c.expect) << c.name;
  // The list outlives the test, so it is emptied for whichever runs next.
  set_trusted_proxies({});
}
