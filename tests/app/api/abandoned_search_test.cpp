// Requests whose clients gave up stop their database work and free their workers: the next
// requests are answered although the searches left behind would each read every punch, or
// every entry of the journal.
#include "app/runtime/paths.hpp"
#include "app/storage/db.hpp"
#include "wire_fixture.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace talvo::test {
namespace {

using namespace std::chrono_literals;


// `fill` stores what makes `target` read long; `total` is what the default page then counts.
struct Case {
  const char* what;
  const char* fill;
  const char* target;
  const char* page;
  long long total;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class AbandonedRequests : public WireTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AbandonedRequests, FreeTheirWorkers) {
  const Case& c = GetParam();
  web::ServerOptions options;
  options.threads = 8;
  start(options);
  {
    auto conn = app::storage::connect(app::runtime::DB.string());
    conn.exec_script(c.fill);
  }
  const std::string token = "x-admin-token: " + secret() + "\r\n";
  const std::string request = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n";
  for (int i = 0; i < 50; ++i) {
    RawPeer peer("127.0.0.1", port());
    ASSERT_TRUE(peer.send(request));
    std::this_thread::sleep_for(10ms);  // the client gives up
  }
  // Left behind, the requests would hold every worker for many seconds each.
  HttpClient client(port(), 60s);
  std::optional<HttpReply> health, page;
  auto answered = std::async(std::launch::async, [&] {
    health = client.get("/api/health");
    page = client.get(c.page, {{"x-admin-token", secret()}});
  });
  EXPECT_TRUE(wait_until([&] { return answered.wait_for(0s) == std::future_status::ready; }, 20s));
  answered.wait();
  ASSERT_TRUE(health && page);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->json()["total"], c.total);
}

INSTANTIATE_TEST_SUITE_P(
    SearchesAndJournal, AbandonedRequests,
    ::testing::Values(
        // Every punch, unpaged: far more work than 10 ms.
        Case{"search",
             "INSERT INTO user (pin, name) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
             "SELECT i, 'Person ' || i FROM n; "
             "INSERT INTO attendance (pin, timestamp, verify_method, punch_type) "
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299999) "
             "SELECT 1 + i % 200, datetime(1704067200 + i * 60, 'unixepoch'), 1, '0' FROM n",
             "/api/attendance?q=son&limit=-1", "/api/attendance", 300000},
        // The journal read through its payloads, none of which matches.
        Case{"journal",
             "INSERT INTO event (type, payload, ts) "
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 399999) "
             "SELECT 'enroll', json_object('who', 'op' || i, 'what', 'enrolled ' || i), '2024-01-01 00:00:00' FROM n",
             "/api/events?q=nobody&limit=-1", "/api/events?limit=1", 400000}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace talvo::test
