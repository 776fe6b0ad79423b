/*
 * Checks punch tagging on its own through a table of cases, then the punch list, today's
 * statistics and the event journal through requests to the application. Every request test starts
 * from the small database that AttendanceApiTest seeds. Expected results are either worked out
 * from those seeds or read afresh with plain SQL on a separate connection. Where totals or counts
 * may be kept between requests, a test changes the database, asks again and compares, so its steps
 * build on each other and their order matters.
 */
#include "attendance_fixture.hpp"
#include "app/service/attendance/today.hpp"
#include "app/storage/kept.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace att = talvo::app::service::attendance;
using nlohmann::ordered_json;
using talvo::test::Reply;

namespace {
using Ids = std::vector<long long>;
using OptText = std::optional<std::string>;

// Needs a "rows" array in the reply, since the const lookup does not create a missing key; call it
// on a reply that succeeded.
Ids ids_of(const Reply& r) {
  Ids ids;
  for (const auto& row : r.json["rows"]) ids.push_back(row["id"].get<long long>());
  return ids;
}
}  // namespace

TEST(PunchTag, Table) {
  struct Case {
    // Optional texts let a case tell NULL from empty. For the punch type both are read as a
    // punch-in, as the 09:15 and 09:16 cases show.
    OptText ts, type, start, end;
    OptText tag;
  };
  const OptText none;
  // Both grace values are 15 minutes and seconds are dropped before comparing. With a shift end of
  // 18:00, 18:00:59 still counts as 18:00 and is early-out, 17:45 is exactly 15 minutes before and
  // also early-out, and 17:44:59 counts as 17:44, one minute too soon. On the way in, 09:15 gets
  // no tag and 09:16 is late-in.
  const Case cases[] = {
      {"2024-05-01 18:00:59", "1", "09:00", "18:00", "early-out"},
      {"2024-05-01 18:01:00", "1", "09:00", "18:00", "late-out"},
      {"2024-05-01 17:45:00", "1", "09:00", "18:00", "early-out"},
      {"2024-05-01 17:44:59", "1", "09:00", "18:00", "during-shift-out"},
      {"2024-05-01 08:59:59", "0", "09:00", "18:00", "early-in"},
      {"2024-05-01 09:00:00", "0", "09:00", "18:00", none},
      {"2024-05-01 09:15:00", none, "09:00", "18:00", none},
      {"2024-05-01 09:16:00", "", "09:00", "18:00", "late-in"},
      {"2024-05-01 09:30:00", "0", "9:00", "18:00", none},    // one-digit hour reads as nothing
      {"2024-05-01 18:30:00", "1", "09:00", "9:00", none},
      {"2024-05-01 09:30:00", "0", none, "18:00", none},      // null shift
      {"2024-05-01 18:30:00", "1", "09:00", none, none},
      {"2024-05-01 09:3", "0", "09:00", "18:00", none},        // short time
      {"2024-05-01", "0", "09:00", "18:00", none},
      {"", "0", "09:00", "18:00", none},
      {none, "0", "09:00", "18:00", none},
      {"2024-05-01 xx:30:00", "0", "09:00", "18:00", none},
      {"2024-05-01 23:30:00", "1", "22:00", "06:00", "late-out"},  // no wrap at midnight
  };
  for (const auto& c : cases) {
    EXPECT_EQ(att::_punch_tag(c.ts, c.type, c.start, c.end, 15, 15), c.tag)
        << c.ts.value_or("<null>") << " " << c.type.value_or("<null>");
  }
}

// Two employees with shifts, one without, two terminals and six punches. The tests below rely on
// these exact rows, so a change here shifts expected tags, counts and orders in many of them.
class AttendanceApiTest : public talvo::test::AttendanceApp {
 protected:
  void SetUp() override {
    AttendanceApp::SetUp();
    // Department 103 gets no employees; a manager limited to it has a scope that matches nobody.
    sql("INSERT INTO department (id, name) VALUES (101, 'Ops'), (102, 'Sales'), (103, 'Empty')");
    add_device("DEV-A", "Front door");
    // The status "unknown" and the stored key are there for the statistics test, which expects
    // this terminal to count as offline and its key to be masked.
    add_device("DEV-B", "Back door", "unknown", "1234");
    add_employee("1", "Alice", 101);
    add_employee("2", "Bob", 102, "08:00", "17:00");
    // No shift times, so Carol's punches can never be tagged, and a percent sign in the name for
    // the wildcard search.
    add_employee("3", "Carol 50%", 101, std::nullopt, std::nullopt);
    a1 = add_punch("DEV-A", "1", "2024-05-01 08:50:00");
    a2 = add_punch("DEV-A", "1", "2024-05-01 17:50:00", "1");
    b1 = add_punch("DEV-B", "2", "2024-05-01 08:50:00");  // same time as a1: the higher id first
    b2 = add_punch("DEV-B", "2", "2024-05-02 09:30:00");
    c1 = add_punch("DEV-A", "3", "2024-05-02 10:00:00");
    x1 = add_punch("DEV-B", "99", "2024-05-03 07:00:00");  // a PIN without employee
  }
  // Ids of the seeded punches, rising in the order of insertion from a1 to x1, which decides the
  // order of punches with equal times.
  long long a1, a2, b1, b2, c1, x1;
};

// Sends each query string to the route and compares rows, their order and the total with the SQL
// condition written next to it.
TEST_F(AttendanceApiTest, FilterTable) {
  const std::string cols = "SELECT a.id FROM attendance a LEFT JOIN user u ON u.pin=a.pin "
                           "LEFT JOIN device d ON d.serial=a.device_serial WHERE ";
  const std::string order = " ORDER BY a.timestamp DESC, a.id DESC";
  struct Case {
    std::string query;
    std::string where;  // the equivalent condition
    bool scoped = false;
  };
  // An empty from_d gives way to date_from, while a filled one wins: 05-02 against 05-03 is
  // expected to filter from 05-02. An unreadable date matches nothing but is no error. When q is
  // given, pin is not applied, so q=ali&pin=2 finds Alice's punches although her PIN is 1.
  const Case cases[] = {
      {"", "1=1"},
      {"?q=%20door%20", "(a.pin LIKE '%door%' OR u.name LIKE '%door%' OR d.name LIKE '%door%')"},
      {"?q=ali&pin=2", "u.name LIKE '%ali%'"},
      {"?q=50%25", "u.name LIKE '%50%%'"},  // wildcards are not escaped
      {"?pin=%202%20", "a.pin='2'"},
      {"?from_d=&date_from=2024-05-02", "date(a.timestamp) >= '2024-05-02'"},
      {"?from_d=2024-05-02&date_from=2024-05-03", "date(a.timestamp) >= '2024-05-02'"},
      {"?to_d=2024-05-01", "date(a.timestamp) <= '2024-05-01'"},
      {"?date_to=2024-05-02&from_d=2024-05-02", "date(a.timestamp) = '2024-05-02'"},
      {"?from_d=garbage", "0"},
      {"?device_serial=DEV-B", "a.device_serial='DEV-B'"},
      {"?punch_type=", "1=1"},
      {"?punch_type=1", "a.punch_type='1'"},
      {"?limit=2&offset=1", "1=1"},
      {"?limit=-1&offset=2", "1=1"},
      {"?pin=99", "a.pin='99'"},
      {"", "a.pin IN ('1','3')", true},
      {"?device_serial=DEV-A&q=carol", "a.pin='3'", true},
  };
  // Department 101 holds Alice and Carol, hence the PINs 1 and 3 in the scoped conditions.
  auto scope = scoped("mia", {101});
  for (const auto& c : cases) {
    Reply r = get("/api/attendance" + c.query, c.scoped ? scope : root_);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    // The expected page is chosen by looking for the limit in the query text, so a case with any
    // other limit needs a branch of its own here. Without one, all rows are expected, which works
    // because the six punches fit on a default page.
    std::string limit = " LIMIT -1";
    if (c.query.find("limit=2") != std::string::npos) limit = " LIMIT 2 OFFSET 1";
    if (c.query.find("limit=-1") != std::string::npos) limit = " LIMIT -1 OFFSET 2";
    // The scoped case with a terminal names only Carol's PIN in its condition, so the terminal
    // filter is added here.
    std::string full_where = c.where + (c.query.find("device_serial=DEV-A") != std::string::npos && c.scoped
                                            ? " AND a.device_serial='DEV-A'"
                                            : "");
    if (c.scoped) full_where += " AND a.pin IN ('1','3')";
    Ids want;
    {
      auto conn = open();
      for (const auto& row : conn.query(cols + full_where + order + limit)) want.push_back(row.get<long long>(0));
    }
    EXPECT_EQ(ids_of(r), want) << c.query;
    // Counted without order and limit: with limit=2&offset=1 the reply has two rows but a total of
    // 6.
    long long total = count("SELECT COUNT(*) FROM attendance a LEFT JOIN user u ON u.pin=a.pin "
                            "LEFT JOIN device d ON d.serial=a.device_serial WHERE " + full_where);
    EXPECT_EQ(r.json["total"], total) << c.query;
  }
}

// Totals may be kept between requests; after any change, by whatever route, the next
// total is the true count again.
TEST_F(AttendanceApiTest, TotalsFollowEveryChange) {
  // This must be the very file the application has open, since some cases below change or replace
  // it from outside.
  const std::string path = (dir_ / "app.db").string();
  // Another program: a connection of its own, not opened by connect().
  const auto elsewhere = [](const std::string& file, const std::string& text) {
    talvo::app::storage::Connection c(file);
    c.execute(text);
    c.commit();
  };
  struct Query {
    std::string target;
    std::string where;
    bool scoped = false;
  };
  // The conditions use only columns of the punch itself, so no joins are needed to count. One
  // query asks for a single row, to show that its total is not the page size.
  const Query queries[] = {
      {"", "1=1"},
      {"?from_d=2024-05-02&to_d=2024-05-02", "date(timestamp) = '2024-05-02'"},
      {"?device_serial=DEV-A&limit=1", "device_serial = 'DEV-A'"},
      {"?pin=2&punch_type=0", "pin = '2' AND punch_type = '0'"},
      {"?date_from=2024-05-01", "pin IN ('1', '3') AND date(timestamp) >= '2024-05-01'", true},
  };
  const auto scope = scoped("mia", {101});
  // Besides comparing, each round asks for every total again, so the next change meets totals that
  // may have been kept a moment ago.
  const auto check = [&](const std::string& after) {
    for (const auto& q : queries) {
      Reply r = get("/api/attendance" + q.target, q.scoped ? scope : root_);
      ASSERT_EQ(r.status, 200) << after << ": " << q.target << " " << r.body;
      EXPECT_EQ(r.json["total"], count("SELECT COUNT(*) FROM attendance WHERE " + q.where))
          << "after " << after << ": " << q.target;
    }
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The cases run in this order on one database. The total of all punches goes from 6 to 7 with
  // the insert, stays there for the two moves, falls to 6 with the delete and stays there for the
  // rollback. The next two inserts make it 8, deleting the newest makes it 7, the replaced file 6,
  // the wipe 0 and the last insert 1.
  const Case cases[] = {
      {"an insert", [&] { add_punch("DEV-A", "2", "2024-05-02 12:00:00"); }},
      {"a punch moved to another day", [&] { sql("UPDATE attendance SET timestamp='2024-05-03 09:00:00' WHERE id=?", {b2}); }},
      {"a punch moved to another terminal", [&] { sql("UPDATE attendance SET device_serial='DEV-A' WHERE id=?", {x1}); }},
      {"a delete", [&] { sql("DELETE FROM attendance WHERE id=?", {a2}); }},
      {"a rolled-back delete",
       [&] {
         // The delete is undone before the connection closes, so the totals must come out as if it
         // had never been tried.
         auto c = open();
         c.execute("DELETE FROM attendance WHERE pin='2'");
         c.rollback();
       }},
      {"an insert on another thread",
       [&] { std::thread([&] { add_punch("DEV-B", "1", "2024-05-02 13:00:00", "1"); }).join(); }},
      {"an insert by another program",
       [&] {
         elsewhere(path, "INSERT INTO attendance (device_serial, pin, timestamp, punch_type) "
                         "VALUES ('DEV-B', '2', '2024-05-02 14:00:00', '0')");
       }},
      {"the newest punch deleted by another program",
       [&] { elsewhere(path, "DELETE FROM attendance WHERE id=(SELECT MAX(id) FROM attendance)"); }},
      {"another file put at the path",
       [&] {
         // VACUUM INTO writes a complete copy and refuses a target that already has content. The
         // copy then loses Carol's one punch, so a total carried over from the old file would be
         // one too high.
         const std::string copy = (dir_ / "restored.db").string();
         elsewhere(path, "VACUUM INTO '" + copy + "'");
         elsewhere(copy, "DELETE FROM attendance WHERE pin='3'");  // not the newest punch
         // As a restore does: no connection left open on the old file and its log.
         talvo::app::storage::keep_connections_on_this_thread(false);
         // The rename puts the copy in the place of the old file; from here on, the path leads to
         // different content without any statement having been run on the old database.
         std::filesystem::rename(copy, path);
       }},
      {"the wipe", [&] { sql("DELETE FROM attendance"); }},
      {"an insert after the wipe", [&] { add_punch("DEV-A", "1", "2024-05-02 15:00:00"); }},
  };
  // Asked once before any change, so that the first case already has earlier totals to prove
  // outdated.
  check("nothing");
  for (const auto& c : cases) {
    c.change();
    check(c.name);
  }
}

// Pins the shape of a reply row, key by key, and the tags of the seeded punches. The total is 0
// because with_total is off, in capitals here to show that case does not matter.
TEST_F(AttendanceApiTest, RowsAndTags) {
  Reply r = get("/api/attendance?with_total=FALSE", root_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"rows", "total"}));
  EXPECT_EQ(r.json["total"], 0);
  // Newest first. The last two share the time 08:50 on 05-01, where b1 comes before a1 for its
  // higher id. The indexes used below follow this order: rows[0] is x1, rows[2] is b2 and rows[5]
  // is a1.
  EXPECT_EQ(ids_of(r), (Ids{x1, c1, b2, a2, b1, a1}));
  const auto& rows = r.json["rows"];
  std::vector<std::string> keys;
  // ordered_json keeps keys as they were written, so this checks their order too and not only
  // their presence.
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "device_serial", "pin", "name", "device_name", "timestamp",
                                            "verify_method", "punch_type", "shift_start", "shift_end", "tag"}));
  // The PIN without employee.
  EXPECT_TRUE(rows[0]["name"].is_null());
  EXPECT_TRUE(rows[0]["shift_start"].is_null());
  EXPECT_TRUE(rows[0]["tag"].is_null());
  EXPECT_EQ(rows[0]["device_name"], "Back door");
  EXPECT_EQ(rows[0]["verify_method"], 1);
  EXPECT_EQ(rows[2]["tag"], "late-in");      // Bob 09:30 against 08:00
  EXPECT_EQ(rows[3]["tag"], "early-out");    // Alice out at 17:50, within the 15 minutes before 18:00
  // The same clock time gives two tags: 08:50 is 50 minutes after Bob's start at 08:00, but 10
  // minutes before Alice's at 09:00.
  EXPECT_EQ(rows[4]["tag"], "late-in");
  EXPECT_EQ(rows[5]["tag"], "early-in");
  EXPECT_TRUE(rows[1]["shift_start"].is_null());  // Carol has no shift times
  // A scope without employees sees nothing, not even the terminals.
  auto none = scoped("ned", {103});
  // Compared as raw text, so key order and the empty arrays count as well.
  EXPECT_EQ(get("/api/attendance", none).body, R"({"rows":[],"total":0})");
  EXPECT_EQ(get("/api/stats/today", none).body,
            R"({"punched":0,"punches":0,"users":0,"late":0,"devices":[],"offline":0})");
}

// Alice's punch-out is 10 minutes before her shift ends. With 5 grace minutes that is too far off
// for early-out and becomes during-shift-out; with the fallback of 15 it is early-out. A missing,
// empty or non-numeric setting must all lead to that fallback.
TEST_F(AttendanceApiTest, GraceSettings) {
  struct Case {
    std::optional<std::string> value;  // none: key absent
    std::optional<std::string> tag;    // of Alice's 17:50 punch-out
  };
  const Case cases[] = {{"5", "during-shift-out"}, {std::nullopt, "early-out"}, {"abc", "early-out"}, {"", "early-out"}};
  for (const auto& c : cases) {
    // Removing the key first gives the case without a value its absent key, and lets the others
    // insert without meeting an old row.
    sql("DELETE FROM setting WHERE key='salary_early_grace_min'");
    if (c.value) sql("INSERT INTO setting (key, value) VALUES ('salary_early_grace_min', ?)", {*c.value});
    Reply r = get("/api/attendance?pin=1", root_);
    ASSERT_EQ(r.status, 200) << c.value.value_or("<absent>");
    // The first row for PIN 1 is the newest one, the 17:50 punch-out. A default-made ordered_json
    // is null and stands for no tag.
    EXPECT_EQ(r.json["rows"][0]["tag"], c.tag ? ordered_json(*c.tag) : ordered_json()) << c.value.value_or("<absent>");
    // The statistics must also answer under each of these values, readable or not.
    EXPECT_EQ(get("/api/stats/today", root_).status, 200);
  }
  sql("UPDATE setting SET value='x' WHERE key='salary_grace_min'");
  EXPECT_EQ(get("/api/stats/today", root_).status, 200);
}

// A value of the wrong type is refused with 422 and a detail entry instead of being replaced by a
// default. That includes an empty limit, unlike an empty from_d, which is ignored.
TEST_F(AttendanceApiTest, QueryTypes) {
  const char* bad[] = {"/api/attendance?limit=ten", "/api/attendance?offset=1.5", "/api/attendance?limit=",
                       "/api/attendance?with_total=maybe", "/api/attendance?with_total=", "/api/events?status=x",
                       "/api/events?limit=5a"};
  for (const char* t : bad) {
    Reply r = get(t, root_);
    EXPECT_EQ(r.status, 422) << t;
    EXPECT_TRUE(r.json.contains("detail")) << t << " " << r.body;
  }
  // "%2B3" arrives as "+3" and is accepted as a whole number; a bare plus would have been decoded
  // to a blank. Switches take words such as Yes and off as well as 1.
  const char* good[] = {"/api/attendance?with_total=Yes", "/api/attendance?with_total=off", "/api/attendance?with_total=1",
                        "/api/attendance?limit=%2B3", "/api/events?status=0"};
  for (const char* t : good) EXPECT_EQ(get(t, root_).status, 200) << t;
}

// Looks at SQLite's query plan instead of at results. The statements are written out here and not
// taken from the route, so the test speaks only for this text; when the route's SQL changes,
// change it here too.
TEST_F(AttendanceApiTest, PagesAreServedInIndexOrder) {
  auto conn = open();
  const std::string select =
      "SELECT a.id FROM attendance a LEFT JOIN user u ON u.pin = a.pin LEFT JOIN device d ON d.serial = "
      "a.device_serial";
  const std::string order = " ORDER BY a.timestamp DESC, a.id DESC LIMIT 50 OFFSET 0";
  struct Case {
    std::string where;
    bool range;  // the day bounds narrow the index walk
  };
  // The bounds appear in two forms. An index on timestamp can serve the plain comparisons, but not
  // date(a.timestamp), which has to be computed for each row. For one day, the plain pair runs
  // from 05-02 up to but not including 05-03.
  const Case cases[] = {
      {"", false},
      {" WHERE a.timestamp >= date('2024-05-02') AND date(a.timestamp) >= date('2024-05-02') AND "
       "a.timestamp < date('2024-05-02', '+1 day') AND date(a.timestamp) <= date('2024-05-02')",
       true},
  };
  for (const auto& c : cases) {
    std::string plan;
    for (const auto& row : conn.query("EXPLAIN QUERY PLAN " + select + c.where + order))
      plan += row.get<std::string>("detail") + "\n";
    // SQLite names a temporary B-tree in the plan when it must collect and sort rows first.
    // Without one, the walk along the index already gives the order and can stop after the 50 rows
    // of a page.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_NE(plan.find("idx_attendance_timestamp"), std::string::npos) << plan;
    // This text in the plan shows that both bounds limit the walk, not just the later check of
    // each row.
    if (c.range) EXPECT_NE(plan.find("timestamp>? AND timestamp<?"), std::string::npos) << plan;
  }
}

// Moves seeded punches to the current local day, since the route counts only today. In SQLite
// substr counts from 1, so position 11 of "2024-05-01 08:50:00" is the blank, and " 08:50:00" is
// put behind today's date.
TEST_F(AttendanceApiTest, TodayStatistics) {
  sql("UPDATE attendance SET timestamp = date('now', 'localtime') || substr(timestamp, 11) WHERE id IN (?, ?, ?, ?)",
      {a1, a2, b1, x1});
  // Added with an empty time first and given today's date by the next statement, so that the
  // database's own clock supplies the day.
  long long b3 = add_punch("DEV-B", "2", "");
  sql("UPDATE attendance SET timestamp = date('now', 'localtime') || ' 09:45:00' WHERE id = ?", {b3});
  Reply all = get("/api/stats/today", root_);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.keys(), (std::vector<std::string>{"punched", "punches", "users", "late", "devices", "offline"}));
  // Five punches fall on today: two of Alice, two of Bob and one of PIN 99. That makes three
  // different PINs, the one without employee included, while users counts the three employees and
  // so includes Carol, who has not punched.
  EXPECT_EQ(all.json["punched"], 3);
  EXPECT_EQ(all.json["punches"], 5);
  EXPECT_EQ(all.json["users"], 3);
  EXPECT_EQ(all.json["late"], 2);  // two late punch-ins of Bob
  EXPECT_EQ(all.json["offline"], 1);  // "unknown" counts
  ASSERT_EQ(all.json["devices"].size(), 2u);
  // The terminal added second is listed first. Its key is shown only as a marker, and a terminal
  // without a key keeps an empty text, so a client can tell the two apart.
  EXPECT_EQ(all.json["devices"][0]["name"], "Back door");
  EXPECT_EQ(all.json["devices"][0]["password"], "<set>");
  EXPECT_EQ(all.json["devices"][1]["password"], "");

  // Within department 101 only Alice punched today, twice and never late, and the employees are
  // Alice and Carol. The terminals are not narrowed by this scope: both are still listed.
  Reply ops = get("/api/stats/today", scoped("mia", {101}));
  EXPECT_EQ(ops.json["punched"], 1);
  EXPECT_EQ(ops.json["punches"], 2);
  EXPECT_EQ(ops.json["users"], 2);
  EXPECT_EQ(ops.json["late"], 0);
  EXPECT_EQ(ops.json["devices"].size(), 2u);
}

// "Late" is the reports' own: the grace minutes of the rule in force on the punch's day,
// the settings standing in on a day no stored rule covers.
TEST_F(AttendanceApiTest, LateFollowsTheRuleInForceOnTheDay) {
  // The setting says 5 minutes and the rule, valid today only, says 25, so each expected tag shows
  // which of the two was used.
  sql("INSERT OR REPLACE INTO setting (key, value) VALUES ('salary_grace_min', '5')");
  sql("INSERT INTO attendance_rule (effective_from, effective_until, grace_late_min) "
      "VALUES (date('now', 'localtime'), date('now', 'localtime'), 25)");
  // Builds the time from the database's local date, the same source as the dates of the rule, so
  // both agree on which day is today.
  const auto day = [&](const char* shift, const char* time) {
    auto c = open();
    return c.query_one("SELECT date('now', 'localtime', ?) || ' ' || ?", {shift, time})->get<std::string>(0);
  };
  struct Case {
    std::string ts;
    OptText tag;
  };
  // Seconds are dropped again: 09:25:59 is 25 minutes late and within the rule, 09:42 is beyond
  // it. Yesterday 09:05 is just within the 5 minutes and 09:06 is not, though today's rule would
  // have allowed it.
  const Case cases[] = {
      {day("+0 days", "09:20:00"), std::nullopt},  // within the rule's 25 minutes
      {day("+0 days", "09:25:59"), std::nullopt},
      {day("+0 days", "09:42:00"), "late-in"},
      {day("-1 days", "09:06:00"), "late-in"},  // no rule that day: the settings' 5 minutes
      {day("-1 days", "09:05:00"), std::nullopt},
      {day("-2 days", "09:06:00"), "late-in"},  // a second day of the settings
      {day("-2 days", "09:04:00"), std::nullopt},
  };
  std::map<long long, OptText> want;
  // Keyed by id, because the reply comes sorted by time and not in the order of the table.
  for (const auto& c : cases) want[add_punch("DEV-A", "1", c.ts)] = c.tag;
  Reply log = get("/api/attendance?pin=1&limit=-1", root_);
  ASSERT_EQ(log.status, 200) << log.body;
  std::size_t seen = 0;
  for (const auto& row : log.json["rows"]) {
    auto it = want.find(row["id"].get<long long>());
    // Alice's two seeded punches are in the reply as well and are passed over.
    if (it == want.end()) continue;
    ++seen;
    EXPECT_EQ(row["tag"], it->second ? ordered_json(*it->second) : ordered_json()) << row["timestamp"];
  }
  // The loop checks only rows it finds; without this count, a punch missing from the reply would
  // go unnoticed.
  EXPECT_EQ(seen, want.size());
  Reply today = get("/api/stats/today", root_);
  ASSERT_EQ(today.status, 200) << today.body;
  // Of today's three punches only the one at 09:42 exceeds the rule. The late ones of earlier days
  // must not be counted.
  EXPECT_EQ(today.json["late"], 1);
}

// Today's counts are kept between requests and brought up to date: after each change they
// must equal the counts read afresh from the punches, for everyone and for a scope.
TEST_F(AttendanceApiTest, TodayStatisticsFollowEachChange) {
  // Read once, so that all steps and the fresh counts use the same day.
  const std::string today = [&] {
    auto c = open();
    return c.query_one("SELECT date('now', 'localtime')")->get<std::string>(0);
  }();
  const auto at = [&](const char* time) { return today + " " + time; };
  // The counts read afresh, with the route's own tagging.
  const auto expected = [&](const std::string& scope_cond) {
    auto c = open();
    long long grace_in = 15, grace_out = 15;
    for (const auto& r : c.query("SELECT key, value FROM setting WHERE key IN ('salary_grace_min', 'salary_early_grace_min')")) {
      const auto v = talvo::base::parse_whole_number(r.get<std::string>(1));
      // A setting that is no whole number leaves the 15 minutes in place, just as a missing one
      // does.
      if (!v) continue;
      (r.get<std::string>(0) == "salary_grace_min" ? grace_in : grace_out) = *v;
    }
    const auto counts = c.query_one("SELECT COUNT(DISTINCT pin), COUNT(*) FROM attendance a WHERE date(timestamp) = ?" +
                                        scope_cond,
                                    {today});
    long long late = 0;
    for (const auto& r : c.query("SELECT a.timestamp, a.punch_type, u.shift_start, u.shift_end FROM attendance a "
                                 "LEFT JOIN user u ON u.pin = a.pin WHERE date(a.timestamp) = ?" + scope_cond,
                                 {today})) {
      // Keeps NULL apart from empty text. A punch without employee has NULL shift times through
      // the left join and so never counts as late.
      const auto text = [&](int i) { return r[i].is_null() ? OptText() : OptText(r[i].as_text()); };
      // Uses the grace minutes of the settings for every punch, which fits here because the test
      // stores no attendance_rule.
      if (att::_punch_tag(text(0), text(1), text(2), text(3), grace_in, grace_out) == OptText("late-in")) ++late;
    }
    return std::vector<long long>{counts->get<long long>(0), counts->get<long long>(1), late};
  };
  auto scope = scoped("mia", {101});
  // Filled in when the second step runs and read by the later delete through the captured
  // reference, so those two steps must keep their order.
  long long bob_today = 0;
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // With 15 grace minutes, the first punches give 3 PINs, 3 punches and 2 late. Yesterday's
  // changes nothing; the next two make it 4, 5 and 3. Bob's later shift leaves 2 late, and
  // deleting his punch leaves 3 PINs and 4 punches. Moving a1 to today gives 5 punches and 3 late,
  // 60 grace minutes bring late to 0, and the punch at 11:00 ends with 6 punches and 1 late.
  const Step steps[] = {
      {"nothing today yet", [] {}},
      {"punches of today added", [&] {
         add_punch("DEV-A", "1", at("09:40:00"));
         bob_today = add_punch("DEV-B", "2", at("08:30:00"));
         add_punch("DEV-A", "3", at("10:00:00"));
       }},
      {"a punch of yesterday added", [&] { sql("INSERT INTO attendance (device_serial, pin, timestamp, verify_method, "
                                              "punch_type) VALUES ('DEV-A', '1', date('now', 'localtime', '-1 day') "
                                              "|| ' 09:50:00', 1, '0')"); }},
      {"a late punch and one of a PIN without employee", [&] {
         add_punch("DEV-A", "1", at("09:55:00"));
         add_punch("DEV-B", "77", at("09:55:00"));
       }},
      {"Bob's shift starts later", [&] { sql("UPDATE user SET shift_start = '10:00' WHERE pin = '2'"); }},
      {"Bob's punch of today deleted", [&] { sql("DELETE FROM attendance WHERE id = ?", {bob_today}); }},
      {"a punch moved to today", [&] { sql("UPDATE attendance SET timestamp = ? WHERE id = ?", {at("09:59:00"), a1}); }},
      {"the grace minutes changed", [&] {
         sql("INSERT OR REPLACE INTO setting (key, value) VALUES ('salary_grace_min', '60')");
       }},
      {"one more punch after all that", [&] { add_punch("DEV-A", "1", at("11:00:00")); }},
  };
  for (const auto& step : steps) {
    step.change();
    for (int round = 0; round < 2; ++round) {  // counted, then kept
      Reply all = get("/api/stats/today", root_);
      ASSERT_EQ(all.status, 200) << step.what << " " << all.body;
      EXPECT_EQ((std::vector<long long>{all.json["punched"], all.json["punches"], all.json["late"]}), expected(""))
          << step.what;
      // The scoped counts are asked right after those for everyone, so neither answer may be
      // served in place of the other.
      Reply ops = get("/api/stats/today", scope);
      EXPECT_EQ((std::vector<long long>{ops.json["punched"], ops.json["punches"], ops.json["late"]}),
                expected(" AND a.pin IN ('1', '3')"))
          << step.what << " (scoped)";
    }
  }
}

TEST_F(AttendanceApiTest, EventJournal) {
  // Stores one request record as JSON in the payload and returns its id. The insert ran on a
  // connection inside sql() that is gone by now, so the id is read as the highest one, which holds
  // while nothing else writes events.
  auto audit = [&](const std::string& how, int status, const std::string& where, const std::string& what,
                   const std::string& who, const std::string& ts) {
    ordered_json p{{"who", who}, {"where", where}, {"what", what}, {"how", how}, {"status", status}};
    sql("INSERT INTO event (type, payload, ts) VALUES ('api', ?, ?)", {p.dump(), ts});
    return count("SELECT max(id) FROM event");
  };
  long long e1 = audit("GET", 200, "dash", "/api/attendance?limit=5", "chrome", "2024-05-01 10:00:00");
  long long e2 = audit("POST", 403, "users", "/api/users", "firefox", "2024-05-01 23:59:59");
  long long e3 = audit("DELETE", 200, "dash", "/api/devices/X", "curl", "2024-05-02 00:00:00");
  // This event has an empty payload and the next one NULL. Neither is a JSON object, and the list
  // must cope with both.
  sql("INSERT INTO event (type, payload, ts) VALUES ('wipe', '', '2024-05-02 01:00:00')");
  long long e4 = count("SELECT max(id) FROM event");
  sql("INSERT INTO event (type, payload, ts) VALUES ('enroll', NULL, '2024-05-03 01:00:00')");
  long long e5 = count("SELECT max(id) FROM event");
  struct Case {
    std::string query;
    Ids want;
  };
  // Results come newest first. The method is matched without regard to case, page looks at the
  // payload's "where", and q finds text in "who" as well as in "what". A status of 0 means no
  // filter, so even the events without a status appear. Day bounds are inclusive: 23:59:59 on
  // 05-01 still belongs to to_d=2024-05-01, and midnight starts the next day.
  const Case cases[] = {
      {"", {e5, e4, e3, e2, e1}},
      {"?method=post", {e2}},
      {"?status=200", {e3, e1}},
      {"?status=0", {e5, e4, e3, e2, e1}},
      {"?page=dash", {e3, e1}},
      {"?q=fire", {e2}},
      {"?q=attendance", {e1}},
      {"?from_d=2024-05-02", {e5, e4, e3}},
      {"?to_d=2024-05-01", {e2, e1}},
      {"?limit=2&offset=1", {e4, e3}},
  };
  for (const auto& c : cases) {
    Reply r = get("/api/events" + c.query, root_);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(ids_of(r), c.want) << c.query;
  }
  Reply r = get("/api/events?limit=2", root_);
  // The total covers all five events although only two are on the page.
  EXPECT_EQ(r.json["total"], 5);
  // The two newest events are those with the NULL and the empty payload; both are served as an
  // empty object, so a client can read keys without a check for null.
  EXPECT_EQ(r.json["rows"][0]["payload"], ordered_json::object());
  EXPECT_EQ(r.json["rows"][1]["payload"], ordered_json::object());
  // The third row is the DELETE request, which shows that a stored payload comes back as an object
  // and not as a text.
  EXPECT_EQ(get("/api/events?limit=3", root_).json["rows"][2]["payload"]["how"], "DELETE");
  // Administrators only.
  EXPECT_EQ(get("/api/events", scoped("mia", {101})).status, 403);
}
