#include "app/api/audit.hpp"

#include "access_fixture.hpp"
#include "app/api/access.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace api = talvo::app::api;
namespace st = talvo::app::storage;
namespace web = talvo::web;

namespace {

web::Request make_request(std::string method, std::string path, std::string raw_query = "") {
  web::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.raw_query = std::move(raw_query);
  req.target = req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  return req;
}

// Polls until `pred` holds or the time is up.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace

TEST(AuditRecord, WhatMasksSecretQueryValues) {
  struct Case {
    const char* query;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"", "/api/x"},
      {"   ", "/api/x"},
      {"token=abc&page=2", "/api/x?token=***&page=2"},
      {"a=1&Password=p%20w&TOKEN=t&secret=s&key=k", "/api/x?a=1&Password=***&TOKEN=***&secret=***&key=***"},
      {"api_key=k&tokens=t", "/api/x?api_key=k&tokens=t"},
      {"flag&token", "/api/x?flag&token"},
      {"q=a=b&token=x=y", "/api/x?q=a=b&token=***"},
      {"a=1&&b=2&", "/api/x?a=1&&b=2&"},
      {" token=abc ", "/api/x?token=***"},
      // judged by the decoded name, written as received
      {"%74oken=abc&%50ASSWORD=p&k%65y=1&to+ken=2", "/api/x?%74oken=***&%50ASSWORD=***&k%65y=***&to+ken=2"},
      {"%zzoken=abc&%7=1", "/api/x?%zzoken=abc&%7=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::_audit_what("/api/x", c.query), c.what) << c.query;
}

TEST(AuditRecord, MembersInOrderAndWhoFromTheSession) {
  web::Request req = make_request("POST", "/api/reports", "token=abc");
  req.headers.set("x-client", "  mallory  ");
  req.headers.set("x-page", " reports ");
  // No session attached: the header names the caller.
  auto rec = api::_audit_record(req, 403);
  EXPECT_EQ(rec.dump(), R"({"who":"mallory","where":"reports","what":"/api/reports?token=***","how":"POST","status":403})");
  // A session attached by the gate: its operator, whatever the header claims.
  api::attach_identity(req, api::Identity{"anna", "manager", std::nullopt, false});
  EXPECT_EQ(api::_audit_record(req, 200)["who"], "anna");

  web::Request blank = make_request("GET", "/api/health");
  blank.headers.set("x-client", "   ");
  rec = api::_audit_record(blank, 200);
  EXPECT_EQ(rec["who"], "admin/lan");
  EXPECT_EQ(rec["where"], "app");
  EXPECT_TRUE(rec["status"].is_number_integer());
}

TEST(AuditQueueBound, FullQueueDropsWithoutWaiting) {
  api::AuditQueue q;
  for (std::size_t i = 0; i < api::AUDIT_QUEUE_MAX; ++i) ASSERT_TRUE(q.offer({{{"n", i}}, "db"}));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.offer({{{"n", "2001st"}}, "db"}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(q.size(), api::AUDIT_QUEUE_MAX);
  EXPECT_EQ(q.take().record["n"], 0);  // first in, first out
  EXPECT_TRUE(q.offer({{{"n", "room again"}}, "db"}));
}

class AuditJournal : public talvo::test::SeededDatabase {
 protected:
  std::int64_t count(const std::string& type) {
    auto c = open();
    return c.query_one("SELECT COUNT(*) FROM event WHERE type=?", {st::Value(type)})->get<std::int64_t>(std::size_t{0});
  }
};

TEST_F(AuditJournal, TrimKeepsNewestApiRowsAndEveryOtherType) {
  {
    auto c = open();
    for (int i = 0; i < 2100; ++i) {
      c.execute("INSERT INTO event (type, payload) VALUES ('api', ?)", {st::Value(std::to_string(i))});
      if (i % 300 == 0) {
        c.execute("INSERT INTO event (type, payload) VALUES ('wipe', '{}'), ('enroll', '{}'), ('pin_conflict', '{}')");
      }
    }
    c.commit();
  }
  const auto others = count("wipe") + count("enroll") + count("pin_conflict");
  ASSERT_EQ(others, 21);

  auto c = open();
  std::int64_t counter = 48;
  api::_audit_write(c, {{"who", "a"}}, counter);  // 49th: no trim
  EXPECT_EQ(counter, 49);
  EXPECT_EQ(count("api"), 2101);
  api::_audit_write(c, {{"who", "b"}}, counter);  // 50th: trim
  EXPECT_EQ(counter, 50);
  EXPECT_EQ(count("api"), api::AUDIT_KEEP_ROWS);
  EXPECT_EQ(count("wipe") + count("enroll") + count("pin_conflict"), others);
  // The newest api rows are the ones kept.
  auto newest = c.query_one("SELECT payload FROM event WHERE type='api' ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(newest->get<std::string>(std::size_t{0}), R"({"who":"b"})");
  auto oldest = c.query_one("SELECT payload FROM event WHERE type='api' ORDER BY id ASC LIMIT 1");
  EXPECT_EQ(oldest->get<std::string>(std::size_t{0}), "102");
}

TEST_F(AuditJournal, LayerRecordsApiRequestsThroughTheWriter) {
  auto inner = [](web::Request& r) { return web::Response::text("x", r.path == "/api/missing" ? 404 : 200); };
  std::int64_t expected = 0;
  for (const char* path : {"/api/events", "/ws/live", "/", "/assets/a.js", "/api/health", "/api/missing"}) {
    web::Request req = make_request("GET", path, "token=abc&x=1");
    req.headers.set("x-client", "tester");
    EXPECT_EQ(api::audit_requests(req, inner).body, "x");
    if (std::string_view(path).starts_with("/api/") && std::string_view(path) != "/api/events") ++expected;
    // Let the writer finish before the next request so no two connections open at once.
    ASSERT_TRUE(wait_for([&] {
      try {
        return api::_audit_queue().size() == 0 && count("api") == expected;
      } catch (const st::DbError&) {
        return false;  // opened while the writer was opening its own; look again
      }
    })) << path;
  }
  auto c = open();
  const auto rows = c.query("SELECT payload FROM event WHERE type='api' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get<std::string>(std::size_t{0}),
            R"({"who":"tester","where":"app","what":"/api/health?token=***&x=1","how":"GET","status":200})");
  auto status = c.query_one("SELECT json_extract(payload, '$.status') FROM event WHERE type='api' ORDER BY id DESC");
  EXPECT_EQ(status->get<std::int64_t>(std::size_t{0}), 404);
}
