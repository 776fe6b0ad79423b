// The request audit log under load through the shipped application: many clients at
// once, and every request has its journal row once the writer has caught up.
#include "app/api/audit.hpp"
#include "app/runtime/paths.hpp"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>

namespace talvo::test {
namespace {

namespace api = app::api;

TEST_F(WireTest, EveryRequestOfFiftyConcurrentClientsHasItsAuditRow) {
  start();
  constexpr int kClients = 50;
  constexpr int kEach = 30;
  constexpr int kTotal = kClients * kEach;  // below the queue bound and the rows kept
  static_assert(kTotal < static_cast<int>(api::AUDIT_QUEUE_MAX) && kTotal < api::AUDIT_KEEP_ROWS);
  const auto written = api::audit_written();
  const auto dropped = api::audit_dropped();
  const auto lost = api::audit_lost();

  // Three kinds of request in turn: public with a secret in the query, refused by the
  // gate, and with a session (whose operator is recorded).
  struct Kind {
    std::string method;
    std::string path;
    std::string query;
    std::string masked;
    bool session;
    int status;
  };
  const std::vector<Kind> kinds = {
      {"GET", "/api/health", "token=abc&n=", "token=***&n=", false, 200},
      {"GET", "/api/devices", "n=", "n=", false, 401},
      {"GET", "/api/devices", "password=x&n=", "password=***&n=", true, 200},
  };
  std::vector<int> statuses(kTotal, 0);
  std::latch ready(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpClient http(port(), std::chrono::seconds(60));
      ready.arrive_and_wait();
      for (int k = 0; k < kEach; ++k) {
        const int n = c * kEach + k;
        const Kind& kind = kinds[n % kinds.size()];
        HeaderList headers = {{"x-client", "client-" + std::to_string(c)}, {"x-page", std::to_string(n)}};
        if (kind.session) headers.emplace_back("x-admin-token", secret());
        statuses[n] = http.request(kind.method, kind.path + "?" + kind.query + std::to_string(n), headers).status;
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_TRUE(api::audit_wait_drained(std::chrono::seconds(120)));

  std::map<std::string, nlohmann::json> rows;  // by page
  auto conn = app::storage::connect(app::runtime::DB.string());
  for (const auto& r : conn.query("SELECT payload FROM event WHERE type='api'")) {
    auto rec = nlohmann::json::parse(r.get<std::string>(std::size_t{0}));
    const std::string page = rec["where"];
    EXPECT_TRUE(rows.emplace(page, std::move(rec)).second) << "twice: " << page;
  }
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kTotal));
  for (int n = 0; n < kTotal; ++n) {
    const Kind& kind = kinds[n % kinds.size()];
    ASSERT_EQ(statuses[n], kind.status) << n;
    const auto it = rows.find(std::to_string(n));
    ASSERT_NE(it, rows.end()) << "no row for request " << n;
    const nlohmann::json want = {{"who", kind.session ? "<shared>" : "?client-" + std::to_string(n / kEach)},
                                 {"where", std::to_string(n)},
                                 {"what", kind.path + "?" + kind.masked + std::to_string(n)},
                                 {"how", kind.method},
                                 {"status", kind.status}};
    EXPECT_EQ(it->second, want);
  }
  EXPECT_EQ(api::audit_written() - written, static_cast<std::uint64_t>(kTotal));
  EXPECT_EQ(api::audit_dropped(), dropped);
  EXPECT_EQ(api::audit_lost(), lost);
}

}  // namespace
}  // namespace talvo::test
