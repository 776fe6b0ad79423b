/*
 * Checks the path of an API request into the journal: a record is built with its secrets masked,
 * waits in a bounded queue, and is inserted into the event table by a background writer, which
 * trims old rows as it goes. The first tests look at the record text and the queue alone, without
 * a database. The AuditJournal tests then use a real database file, first calling the insert
 * functions directly and later sending requests through the whole layer. Since the writer works on
 * its own thread, those later tests wait until it has caught up before they read rows or counters.
 */
#include "app/api/audit.hpp"

#include "access_fixture.hpp"
#include "app/api/access.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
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
  // The target repeats path and query as one string, with the question mark left out when there is
  // no query, so the three fields agree with each other.
  req.target = req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  return req;
}

// Polls until `pred` holds or the time is up.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still checks once.
  return pred();
}

}  // namespace

TEST(AuditRecord, WhatMasksSecretQueryValues) {
  struct Case {
    const char* query;
    const char* what;
  };
  // Names match whole and in any letter case: Password is masked, while api_key and tokens are
  // not. The value runs from the first equals sign, so token=x=y becomes token=***. A name without
  // an equals sign has nothing to mask, and a broken escape such as %zz is left as it came.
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
  // The blanks around both header values are trimmed before they reach the record.
  req.headers.set("x-page", " reports ");
  // No session attached: the header names the caller, marked as a claim nobody checked.
  auto rec = api::_audit_record(req, 403);
  EXPECT_EQ(rec.dump(), R"({"who":"?mallory","where":"reports","what":"/api/reports?token=***","how":"POST","status":403})");
  // A session attached by the gate: its operator, whatever the header claims.
  api::attach_identity(req, api::Identity{"anna", "manager", std::nullopt, false});
  EXPECT_EQ(api::_audit_record(req, 200)["who"], "anna");

  web::Request blank = make_request("GET", "/api/health");
  // A header of blanks counts as absent: who falls back to admin/lan, still with the question mark
  // of an unchecked claim, and the missing page becomes app.
  blank.headers.set("x-client", "   ");
  rec = api::_audit_record(blank, 200);
  EXPECT_EQ(rec["who"], "?admin/lan");
  EXPECT_EQ(rec["where"], "app");
  EXPECT_TRUE(rec["status"].is_number_integer());
}

TEST(AuditRecord, PayloadTextIsTheRecordsCompactDump) {
  struct Case {
    const char* name;
    std::string who;
    std::string raw_query;
  };
  const std::vector<Case> cases = {
      {"plain", "anna", "token=abc&page=2"},
      {"quotes and backslashes", "a\"b\\c/d", "q=\"x\""},
      {"control characters and DEL", "t\tn\nr\rb\bf\f\x01\x1f\x7f", "q=%00"},
      {"UTF-8 kept", "J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x98\x80", "name=\xc3\xa9"},
      {"invalid UTF-8 replaced", "bad \xc3\x28 \xe2\x82 \xff", "x=\xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    // The fields are filled in directly, so text that could hardly arrive in a real header, such
    // as control characters or broken UTF-8, reaches the writer of the payload.
    api::AuditItem item;
    item.who = c.who;
    item.where = "page";
    item.path = "/api/x";
    item.raw_query = c.raw_query;
    item.method = "PATCH";
    item.status = 422;
    // The payload function must give byte for byte what the JSON library gives for the same
    // record. The replace handler matters for the last case: with the default strict handler, dump
    // throws on invalid UTF-8.
    EXPECT_EQ(api::_audit_payload(item),
              api::_audit_json(item).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << c.name;
  }
}

TEST(AuditQueueBound, FullQueueDropsWithoutWaiting) {
  api::AuditQueue q;
  auto item = [](const std::string& n) {
    api::AuditItem i;
    i.path = "/api/" + n;
    i.db_path = "db";
    return i;
  };
  // Nothing takes from this queue, so every offer stays in it and the loop fills it exactly to its
  // bound.
  for (std::size_t i = 0; i < api::AUDIT_QUEUE_MAX; ++i) ASSERT_TRUE(q.offer(item(std::to_string(i))));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.offer(item("2001st")));
  // The time limit tells a refusal from a wait: an offer that blocked for room would find nobody
  // here to make any.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(q.size(), api::AUDIT_QUEUE_MAX);
  EXPECT_EQ(q.dropped(), 1u);
  const auto batch = q.take_all();  // everything waiting, first in first out
  ASSERT_EQ(batch.size(), api::AUDIT_QUEUE_MAX);
  // Order and loss show in the names: the items kept run from 0 to 1999, so the refused one left
  // no trace and pushed out no older one.
  EXPECT_EQ(batch.front().path, "/api/0");
  EXPECT_EQ(batch.back().path, "/api/1999");
  // Taking the batch frees the room at once, before done is called for it.
  EXPECT_TRUE(q.offer(item("room again")));
}

TEST(AuditQueueBound, DrainedOnlyOnceTheBatchInHandIsDone) {
  using namespace std::chrono_literals;
  api::AuditQueue q;
  EXPECT_TRUE(q.wait_drained(0ms));
  ASSERT_TRUE(q.offer({}));
  ASSERT_TRUE(q.offer({}));
  EXPECT_FALSE(q.wait_drained(0ms));
  EXPECT_EQ(q.take_all().size(), 2u);
  EXPECT_FALSE(q.wait_drained(0ms));  // taken but not yet written
  // The two counts together cover the batch of two: one record written, one lost. Only after this
  // call can the wait below succeed, whether it starts before or after the writer thread runs.
  std::thread writer([&] { q.done(1, 1); });
  EXPECT_TRUE(q.wait_drained(10s));
  writer.join();
  EXPECT_EQ(q.written(), 1u);
  EXPECT_EQ(q.lost(), 1u);
  EXPECT_EQ(q.dropped(), 0u);
}

TEST(AuditQueueGather, ATakeWaitsForMoreRecordsUntilEnoughOrTheGatherTimeHasPassed) {
  using namespace std::chrono_literals;
  {
    // A gather time no test waits out: the take ends when the third record arrives.
    api::AuditQueue q(api::AUDIT_QUEUE_MAX, std::chrono::hours(1), 3);
    ASSERT_TRUE(q.offer({}));
    std::deque<api::AuditItem> batch;
    // The batch is read only after the join, so the two threads do not touch it at once.
    std::thread writer([&] { batch = q.take_all(); });
    ASSERT_TRUE(q.offer({}));
    ASSERT_TRUE(q.offer({}));
    writer.join();
    EXPECT_EQ(batch.size(), 3u);
  }
  {
    // A lone record is taken once the gather time has passed.
    api::AuditQueue q(api::AUDIT_QUEUE_MAX, 1ms, 3);
    ASSERT_TRUE(q.offer({}));
    EXPECT_EQ(q.take_all().size(), 1u);
  }
}

// Gives each test a seeded database and the helpers to read the journal back. The helpers open a
// connection of their own, so they see only what another connection has committed.
class AuditJournal : public talvo::test::SeededDatabase {
 protected:
  // One API request through the audit layer, told apart by its page.
  void audited(const std::string& page) {
    web::Request req = make_request("GET", "/api/health");
    req.headers.set("x-page", page);
    // The body is checked to show that the layer hands the inner response through. The row itself
    // is written later by the writer, so callers must wait before reading it.
    EXPECT_EQ(api::audit_requests(req, [](web::Request&) { return web::Response::text("x"); }).body, "x");
  }
  // The pages of the journal's rows, oldest first.
  std::vector<std::string> pages() {
    auto c = open();
    std::vector<std::string> out;
    for (const auto& r : c.query("SELECT json_extract(payload, '$.where') FROM event WHERE type='api' ORDER BY id")) {
      out.push_back(r.get<std::string>(std::size_t{0}));
    }
    return out;
  }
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
      // True for 0, 300 and so on up to 1800, which is seven times; with three rows each that
      // makes the 21 checked below.
      if (i % 300 == 0) {
        c.execute("INSERT INTO event (type, payload) VALUES ('wipe', '{}'), ('enroll', '{}'), ('pin_conflict', '{}')");
      }
    }
    c.commit();
  }
  const auto others = count("wipe") + count("enroll") + count("pin_conflict");
  ASSERT_EQ(others, 21);

  auto c = open();
  // Starting at 48 puts the next two writes on either side of the trim, which comes with every
  // 50th insert. The count after each write uses another connection, so the write must have
  // committed by itself.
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
  // Before the trim there were 2100 + 2 = 2102 api rows. Keeping 2000 removes the oldest 102,
  // numbered 0 to 101, so 102 is now the first.
  EXPECT_EQ(oldest->get<std::string>(std::size_t{0}), "102");
}

TEST_F(AuditJournal, AnonymousRowsNeverPushOutTheRowsOfSignedInRequests) {
  // Builds the payload as the writer would store it. The leading question mark in who is what
  // separates a claimed name from a signed-in one when rows are trimmed.
  auto item = [](const std::string& who, int n) {
    api::AuditItem i;
    i.who = who;
    i.where = "app";
    i.path = "/api/x" + std::to_string(n);
    i.method = "GET";
    i.status = 401;
    return api::_audit_payload(i);
  };
  auto c = open();
  std::int64_t counter = 0;
  std::vector<std::string> signed_in;
  // These 30 rows are the oldest in the table, so a trim by age alone would remove them first.
  for (int i = 0; i < 30; ++i) signed_in.push_back(item("root", i));
  api::_audit_insert(c, signed_in, counter);
  // 2,100 requests without a session that claim to be the administrator.
  std::vector<std::string> anonymous;
  for (int i = 0; i < 2100; ++i) anonymous.push_back(item("?root", i));
  // The counter goes from 30 to 2130 and passes multiples of 50, so this batch trims: 2100
  // anonymous rows shrink to 2000 and the 30 others stay.
  api::_audit_insert(c, anonymous, counter);
  c.commit();
  EXPECT_EQ(c.query_one("SELECT COUNT(*) FROM event WHERE json_extract(payload, '$.who') = 'root'")
                ->get<std::int64_t>(std::size_t{0}),
            30);
  EXPECT_EQ(c.query_one("SELECT COUNT(*) FROM event WHERE json_extract(payload, '$.who') = '?root'")
                ->get<std::int64_t>(std::size_t{0}),
            api::AUDIT_KEEP_ROWS);
  // Each kind is kept to its own newest rows.
  std::vector<std::string> more;
  // Signed-in rows now number 30 + 2050 = 2080, so 80 have to go.
  for (int i = 0; i < 2050; ++i) more.push_back(item("anna", i));
  api::_audit_insert(c, more, counter);
  c.commit();
  EXPECT_EQ(c.query_one("SELECT COUNT(*) FROM event WHERE substr(json_extract(payload, '$.who'), 1, 1) != '?'")
                ->get<std::int64_t>(std::size_t{0}),
            api::AUDIT_KEEP_ROWS);
  EXPECT_EQ(count("api"), 2 * api::AUDIT_KEEP_ROWS);
  // The 80 removed are the 30 root rows and the first 50 of anna, numbered 0 to 49, which leaves
  // x50 as her oldest.
  EXPECT_EQ(c.query_one("SELECT json_extract(payload, '$.what') FROM event WHERE payload LIKE '%\"anna\"%' "
                        "ORDER BY id LIMIT 1")
                ->get<std::string>(std::size_t{0}),
            "/api/x50");
}

TEST_F(AuditJournal, ABatchTrimsOnceWhenItsInsertsPassAMultipleOfTheTrimCount) {
  struct Case {
    const char* name;
    int existing;          // api rows already there
    std::int64_t counter;  // inserts counted before the batch
    int batch;
    std::int64_t rows;     // api rows after the batch
  };
  // Whether a trim happens depends on counter and batch together. From 10, a batch of 120 ends at
  // 130 and passes 50 and 100, so 2220 rows become 2000. From 0, a batch of 49 stops short of 50
  // and leaves 2149. In the last case a trim is due, but 70 rows are fewer than the limit.
  const std::vector<Case> cases = {
      {"no multiple passed", 2100, 0, 49, 2149},
      {"the 50th insert is the batch's last", 2100, 49, 1, 2000},
      {"several multiples passed", 2100, 10, 120, 2000},
      {"a batch larger than the rows kept", 100, 30, 2500, 2000},
      {"fewer rows than kept", 10, 0, 60, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open().exec_script("DELETE FROM event");
    auto conn = open();
    for (int i = 0; i < c.existing; ++i)
      conn.execute("INSERT INTO event (type, payload) VALUES ('api', ?)", {st::Value("old " + std::to_string(i))});
    // Rows of other types sit between the old and new api rows and must survive the trim.
    conn.execute("INSERT INTO event (type, payload) VALUES ('wipe', '{}'), ('enroll', '{}')");
    std::vector<std::string> payloads;
    for (int i = 0; i < c.batch; ++i) payloads.push_back("new " + std::to_string(i));
    std::int64_t counter = c.counter;
    api::_audit_insert(conn, payloads, counter);
    conn.commit();
    // The counter grows by the size of the whole batch, even when the trim has already removed
    // some of its rows.
    EXPECT_EQ(counter, c.counter + c.batch);
    EXPECT_EQ(count("api"), c.rows);
    EXPECT_EQ(count("wipe") + count("enroll"), 2);
    // What is left are the newest rows, oldest first, ending with the batch's last.
    std::vector<std::string> all;
    for (int i = 0; i < c.existing; ++i) all.push_back("old " + std::to_string(i));
    all.insert(all.end(), payloads.begin(), payloads.end());
    // Old and new payloads in order of insertion, cut to the last c.rows. For the batch of 2500
    // that leaves new 500 to new 2499 and no old row.
    const std::vector<std::string> want(all.end() - c.rows, all.end());
    std::vector<std::string> got;
    for (const auto& r : conn.query("SELECT payload FROM event WHERE type='api' ORDER BY id"))
      got.push_back(r.get<std::string>(std::size_t{0}));
    EXPECT_EQ(got, want);
  }
}

TEST_F(AuditJournal, LayerRecordsApiRequestsThroughTheWriter) {
  // The 404 for one path lets the test tell that the status comes from the inner response.
  auto inner = [](web::Request& r) { return web::Response::text("x", r.path == "/api/missing" ? 404 : 200); };
  std::int64_t expected = 0;
  for (const char* path : {"/api/events", "/ws/live", "/", "/assets/a.js", "/api/health", "/api/missing"}) {
    web::Request req = make_request("GET", path, "token=abc&x=1");
    req.headers.set("x-client", "tester");
    EXPECT_EQ(api::audit_requests(req, inner).body, "x");
    // Of the six paths only /api/health and /api/missing are recorded; /api/events is left out
    // although it lies under /api/.
    if (std::string_view(path).starts_with("/api/") && std::string_view(path) != "/api/events") ++expected;
    // Let the writer finish before the next request so no two connections open at once.
    ASSERT_TRUE(wait_for([&] {
      try {
        // An empty queue is not enough, since a batch already taken may still be on its way to the
        // table; the row count covers that gap.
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
            R"({"who":"?tester","where":"app","what":"/api/health?token=***&x=1","how":"GET","status":200})");
  auto status = c.query_one("SELECT json_extract(payload, '$.status') FROM event WHERE type='api' ORDER BY id DESC");
  EXPECT_EQ(status->get<std::int64_t>(std::size_t{0}), 404);
}

TEST_F(AuditJournal, AFailedWriteLosesOnlyItsRecordsAndLaterOnesAreWritten) {
  // The connection closes when the helper returns, so it holds no lock while the writer works.
  auto rename = [&](const char* from, const char* to) {
    auto c = open();
    c.exec_script(std::string("ALTER TABLE ") + from + " RENAME TO " + to);
  };
  // Each case pairs a way to break the journal with the step that undoes it, so the same sequence
  // can run for both.
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::function<void()> mend;
  };
  const std::vector<Case> cases = {
      {"journal table gone under the kept connection", [&] { rename("event", "event_aside"); },
       [&] { rename("event_aside", "event"); }},
      {"database cannot be opened", [&] { break_database(); }, [&] { restore_database(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open().exec_script("DELETE FROM event");
    // The counters run on from one case and test to the next, so only differences are compared.
    const auto written = api::audit_written();
    const auto lost = api::audit_lost();
    audited("before");
    // Waiting here makes sure the first record is stored before the failure begins, and that the
    // writer has already used its connection.
    ASSERT_TRUE(api::audit_wait_drained());
    c.fail();
    audited("during");
    ASSERT_TRUE(api::audit_wait_drained());
    // The repair must come after the wait above, or the record in between might still be written
    // and not be lost.
    c.mend();
    audited("after");
    ASSERT_TRUE(api::audit_wait_drained());
    EXPECT_EQ(pages(), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(api::audit_written() - written, 2u);
    EXPECT_EQ(api::audit_lost() - lost, 1u);
  }
}

TEST_F(AuditJournal, ADatabaseFileReplacedUnderTheWriterGetsTheNextRecords) {
  audited("old file");
  ASSERT_TRUE(api::audit_wait_drained());
  // The side files go as well, because SQLite could otherwise apply an old write-ahead log to the
  // new file. On POSIX a removed file lives on for whoever still has it open, so rows sent through
  // an old connection would not show up in the new one.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir_ / (std::string("app.db") + suffix));
  auto c = open();
  st::seed(c);
  const auto lost = api::audit_lost();
  audited("new file");
  ASSERT_TRUE(api::audit_wait_drained());
  EXPECT_EQ(pages(), std::vector<std::string>{"new file"});
  EXPECT_EQ(api::audit_lost(), lost);
}

TEST_F(AuditJournal, ALockedDatabaseHoldsUpNoRequestAndRecordsWaitForTheLock) {
  const auto written = api::audit_written();
  const auto lost = api::audit_lost();
  // The insert below stays uncommitted until holder.commit(). SQLite allows one writer at a time,
  // so the audit writer is held up for as long as that takes.
  auto holder = open();
  holder.execute("INSERT INTO event (type, payload) VALUES ('wipe', '{}')");  // holds the write lock
  for (int i = 0; i < 100; ++i) audited("p" + std::to_string(i));
  // Every request above was answered while the writer could not commit anything.
  EXPECT_EQ(api::audit_written(), written);
  // A wait of zero only asks for the state now: the records are still pending, not dropped or
  // lost.
  EXPECT_FALSE(api::audit_wait_drained(std::chrono::milliseconds(0)));
  holder.commit();
  ASSERT_TRUE(api::audit_wait_drained());
  EXPECT_EQ(api::audit_written() - written, 100u);
  EXPECT_EQ(api::audit_lost(), lost);
  const auto got = pages();
  ASSERT_EQ(got.size(), 100u);
  // The records kept the order of their requests through the wait; the wipe row is not among them,
  // as pages reads only the api type.
  EXPECT_EQ(got.front(), "p0");
  EXPECT_EQ(got.back(), "p99");
}
