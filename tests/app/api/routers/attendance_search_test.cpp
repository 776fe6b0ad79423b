// The punch list's text search and its totals, held against the plain join with LIKE over
// every punch, on a real database file and through the changes that move its answer.
#include "attendance_fixture.hpp"
#include "app/service/collection/punch_store.hpp"

#include <atomic>
#include <functional>
#include <thread>

using talvo::test::Reply;

namespace {

using Ids = std::vector<long long>;

// Keeps the order of the reply, so comparing two lists checks the sorting as well as the matches.
Ids ids_of(const Reply& r) {
  Ids ids;
  for (const auto& row : r.json["rows"]) ids.push_back(row["id"].get<long long>());
  return ids;
}

// Every byte outside letters and digits as %XX.
std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values, and c >> 4 has to stay
  // within 0 to 15. The two bytes of "ö" in UTF-8 become %C3%B6.
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Seeds a small database whose names, PINs and terminals overlap on purpose-built texts, then
// compares replies with scan(), which answers the same question in plain SQL. A new kind of search
// belongs in check_all(), a new kind of change in the test's own table.
class AttendanceSearchTest : public talvo::test::AttendanceApp {
 protected:
  void SetUp() override {
    AttendanceApp::SetUp();
    add_device("DEV-A", "Front door");
    add_device("DEV-B", "Hall_1");
    add_device("DEV-C", "Köln Tor");
    add_employee("1", "Alice Smith");
    add_employee("12", "Bob 50% Jones");
    add_employee("123", "Zoë Ångström");
    add_employee("7", "alicia_b");
    add_employee("2050", "Émile");
    const char* serials[] = {"DEV-A", "DEV-B", "DEV-C", ""};
    const char* pins[] = {"1", "12", "123", "7", "2050", "99", "512", "A1"};  // 99, 512, A1: no employee
    // Serials repeat every 4 punches and PINs every 8, so each PIN gets eight punches and stays
    // with one terminal: i=0 is PIN 1 at DEV-A, i=5 is PIN 12 at DEV-B (25 % 8 = 1), i=7 is PIN 7
    // with no terminal. Every third punch, from i=0 on, has type 1.
    for (int i = 0; i < 64; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2024-05-%02d %02d:%02d:00", 1 + i % 5, 7 + i % 11, (i * 7) % 60);
      add_punch(serials[i % 4], pins[(i * 5) % 8], ts, i % 3 ? "0" : "1");
    }
  }

  // The rows and total of the plain scan for a search text and an extra condition.
  std::pair<Ids, long long> scan(const std::string& q, const std::string& extra, long long limit, long long offset) {
    // The text goes into the pattern unescaped, so % and _ typed by the user act as wildcards
    // here. A search for "50%" becomes "%50%%" and finds whatever contains 50.
    const std::string pattern = "%" + q + "%";
    // The left joins keep punches without employee or terminal; their names are NULL, which LIKE
    // never matches, so such a punch can still be found by its PIN. The parentheses matter because
    // extra is appended as a further AND.
    const std::string from =
        " FROM attendance a LEFT JOIN user u ON u.pin = a.pin LEFT JOIN device d ON d.serial = a.device_serial "
        "WHERE (a.pin LIKE ?1 OR u.name LIKE ?1 OR d.name LIKE ?1)" + extra;
    auto conn = open();
    Ids ids;
    // SQLite takes a negative LIMIT as no limit, which the case with limit -1 relies on.
    for (const auto& r : conn.query("SELECT a.id" + from + " ORDER BY a.timestamp DESC, a.id DESC LIMIT ?2 OFFSET ?3",
                                    {pattern, limit, offset}))
      ids.push_back(r.get<long long>(0));
    // The total is counted without LIMIT and OFFSET: it covers all matches, not the page.
    const long long total = conn.query_one("SELECT COUNT(*)" + from, {pattern})->get<long long>(0);
    return {ids, total};
  }

  // One search said twice, once for the route and once for the scan. params and extra must mean
  // the same filter, and limit and offset must repeat what params asks for; the default of 50
  // stands for a request that names no limit.
  struct Query {
    std::string q;
    std::string params;  // more of the query string
    std::string extra;   // the same as a condition of the scan
    long long limit = 50, offset = 0;
  };

  // Asks each query with and without a total and compares both replies with a fresh scan. The text
  // after names the latest change in failure messages.
  void check_all(const std::string& after) {
    const Query queries[] = {
        {"1", "", ""},                 // PIN digits: several PINs, names and a terminal
        {"12", "", ""},
        {"205", "", ""},               // a PIN of three digits, one employee
        {"99", "", ""},                // a PIN without employee
        {"a", "", ""},                 // one letter, any case
        {"li", "", ""},
        {"alice", "", ""},
        {"ALICE SMITH", "", ""},       // LIKE ignores the case of ASCII letters
        {"Ångström", "", ""},          // non-ASCII, exact case
        {"ångström", "", ""},          // not folded: no match
        {"ö", "", ""},
        {"Köln", "", ""},              // a terminal's name
        {"door", "", ""},
        {"50%", "", ""},               // % and _ are wildcards
        {"%", "", ""},
        {"_", "", ""},
        {"hall_", "", ""},
        {"a_i", "", ""},
        {"5%2", "", ""},
        {"nobody here", "", ""},       // an empty result
        {"Q", "", ""},
        {"1", "&limit=3&offset=2", "", 3, 2},
        {"i", "&limit=1&offset=0", "", 1, 0},
        {"i", "&limit=-1&offset=4", "", -1, 4},
        {"1", "&device_serial=DEV-A", " AND a.device_serial = 'DEV-A'"},
        {"e", "&from_d=2024-05-02&to_d=2024-05-03",
         " AND date(a.timestamp) >= '2024-05-02' AND date(a.timestamp) <= '2024-05-03'"},
        {"o", "&punch_type=1", " AND a.punch_type = '1'"},
    };
    for (const auto& c : queries) {
      // Blanks around the text do not count.
      Reply r = get("/api/attendance?q=%20" + encode(c.q) + "%20" + c.params, root_);
      ASSERT_EQ(r.status, 200) << after << ": " << c.q << " " << r.body;
      const auto [ids, total] = scan(c.q, c.extra, c.limit, c.offset);
      EXPECT_EQ(ids_of(r), ids) << after << ": q=" << c.q << c.params;
      EXPECT_EQ(r.json["total"].get<long long>(), total) << after << ": q=" << c.q << c.params;
      // Leaving out the total must not alter the rows; the total is then reported as 0, whatever
      // the number of matches.
      Reply untotalled = get("/api/attendance?with_total=false&q=" + encode(c.q) + c.params, root_);
      EXPECT_EQ(ids_of(untotalled), ids) << after << ": q=" << c.q << c.params << " without total";
      EXPECT_EQ(untotalled.json["total"], 0);
    }
  }
};

// The changes pile up in one database and run in table order, so each check also sees the effects
// of those before it. Searching after every step means that anything the application has kept from
// the last round meets the next change.
TEST_F(AttendanceSearchTest, SameAsScanningEveryPunch) {
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"nothing", [] {}},
      {"punches added", [&] {
         add_punch("DEV-A", "512", "2024-05-06 08:00:00");
         add_punch("", "1234", "2024-05-06 08:01:00");
         add_punch("DEV-C", "7", "2024-05-06 08:02:00");
       }},
      {"punches stored by the collection", [&] {
         // These punches go through PunchWriter instead of a plain INSERT. The inner block ends
         // the writer's life after finish() and before the commit on the connection it works with.
         auto conn = open();
         {
           talvo::app::service::collection::PunchWriter writer(conn, "DEV-B");
           writer.insert("123", "2024-05-07 09:00:00", 1, talvo::app::storage::Value("0"));
           writer.insert("42", "2024-05-07 09:01:00", 1, talvo::app::storage::Value("1"));
           writer.finish();
         }
         conn.commit();
       }},
      {"a punch deleted", [&] { sql("DELETE FROM attendance WHERE id = (SELECT MIN(id) FROM attendance WHERE pin='12')"); }},
      {"an employee renamed", [&] { sql("UPDATE user SET name='Ulla Berg' WHERE pin='1'"); }},
      {"a terminal renamed", [&] { sql("UPDATE device SET name='Side gate' WHERE serial='DEV-A'"); }},
      {"an employee for a PIN that had none", [&] { add_employee("99", "Nadia 99"); }},
      {"an employee removed", [&] { sql("DELETE FROM user WHERE pin='7'"); }},
      {"a terminal's punches left without terminal",
       [&] { sql("UPDATE attendance SET device_serial=NULL WHERE device_serial='DEV-C'"); }},
      {"a punch whose PIN is no text",
       [&] { sql("INSERT INTO attendance (device_serial, pin, timestamp, punch_type) VALUES ('DEV-B', X'3132FF', '2024-05-08 10:00:00', '0')"); }},
      {"punches added after it", [&] { add_punch("DEV-A", "8812", "2024-05-08 11:00:00"); }},
      {"every punch of a PIN deleted", [&] { sql("DELETE FROM attendance WHERE pin='A1'"); }},
  };
  for (const auto& c : changes) {
    c.apply();
    check_all(c.name);
  }
}

// Totals kept between requests and brought up to date by the rows added since: while a
// writer adds punches, each total lies between the counts before and after its request;
// after deletes too, they equal a fresh count.
TEST_F(AttendanceSearchTest, TotalsFollowConcurrentWrites) {
  // Each request target is paired with the SQL condition that selects the same punches; the two
  // halves must be changed together.
  const std::pair<std::string, std::string> filters[] = {
      {"/api/attendance", "1=1"},
      {"/api/attendance?q=1", "(a.pin LIKE '%1%' OR u.name LIKE '%1%' OR d.name LIKE '%1%')"},
      {"/api/attendance?device_serial=DEV-B", "a.device_serial = 'DEV-B'"},
      {"/api/attendance?q=alice&limit=1", "(a.pin LIKE '%alice%' OR u.name LIKE '%alice%' OR d.name LIKE '%alice%')"},
  };
  // Counts on the spot with the full joins, so it owes nothing to totals the application may have
  // kept.
  const auto truth = [&](const std::string& where) {
    return count("SELECT COUNT(*) FROM attendance a LEFT JOIN user u ON u.pin = a.pin "
                 "LEFT JOIN device d ON d.serial = a.device_serial WHERE " + where);
  };
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // Sixty punches, one per second from 10:00:00 to 10:00:59. Terminals alternate, and two of
    // three punches go to PIN 1, so all four filters see their totals grow during the run.
    for (int i = 0; i < 60; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2024-06-01 10:%02d:%02d", i / 60, i % 60);
      add_punch(i % 2 ? "DEV-B" : "DEV-A", i % 3 ? "1" : "77", ts);
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    readers.emplace_back([&, t] {
      int rounds = 0;
      // At least three rounds are made even if the writer is done early, so the readers also ask
      // when nothing changes any more.
      while (writing || rounds < 3) {
        for (std::size_t f = 0; f < std::size(filters); ++f) {
          // Each thread starts at a different filter: thread 3 goes through 3, 0, 1, 2. Different
          // totals are thus asked for at the same time.
          const auto& [target, where] = filters[(f + t) % std::size(filters)];
          const long long before = truth(where);
          Reply r = get(target, root_);
          const long long after = truth(where);
          const long long total = r.json["total"].get<long long>();
          // The bounds hold because the writer only inserts, so counts never fall. A delete or
          // rename running alongside would make this check wrong.
          if (r.status != 200 || total < before || total > after) ++failures;
        }
        ++rounds;
      }
    });
  }
  writer.join();
  // All threads are joined before failures is read and before the changes below, which need the
  // database to themselves.
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  // Deleting the newest punch and then adding another leaves the count where it was, and in a
  // SQLite table without AUTOINCREMENT the new row may even get the freed id. The rename touches
  // no punch at all, yet it takes the total for "alice" down to 0.
  const std::function<void()> changes[] = {
      [] {},
      [&] { sql("DELETE FROM attendance WHERE id = (SELECT MIN(id) FROM attendance WHERE pin='1')"); },
      [&] { add_punch("DEV-B", "1", "2024-06-02 08:00:00"); },
      [&] { sql("DELETE FROM attendance WHERE id = (SELECT MAX(id) FROM attendance)"); },
      [&] { add_punch("DEV-A", "12", "2024-06-02 08:00:00"); },
      [&] { sql("UPDATE user SET name='Someone else' WHERE pin='1'"); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    changes[i]();
    for (const auto& [target, where] : filters) {
      Reply r = get(target, root_);
      EXPECT_EQ(r.json["total"].get<long long>(), truth(where)) << target << " after change " << i;
    }
  }
}

}  // namespace
