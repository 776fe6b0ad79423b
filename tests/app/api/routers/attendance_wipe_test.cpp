// The wipe of all attendance against fake terminals, and the punch ids after it.
#include "attendance_fixture.hpp"

#include "app/service/collection/sync_loop.hpp"
#include "app/service/collection/punch_store.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/service/terminals/restore.hpp"
#include "app/service/collection/sync_fixture.hpp"
#include "support/test_terminal.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

using nlohmann::ordered_json;
using talvo::test::FakeTerminal;
using talvo::test::Reply;
using talvo::test::TestTerminal;
namespace zkrec = talvo::test::zkrec;
namespace svc = talvo::app::service;
namespace st = talvo::app::storage;

using Punch = std::pair<std::string, std::string>;  // (pin, local time)

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Punch number n of a terminal: a distinct time on 2024-06-01, for PIN 1 + n % 3.
Punch nth_punch(int n) {
  return {std::to_string(1 + n % 3), "2024-06-01 " + two(8 + n / 3600) + ":" + two(n / 60 % 60) + ":" + two(n % 60)};
}
std::string record_of(int n) {
  return zkrec::punch40(1, nth_punch(n).first, 1, zkrec::packed_time(2024, 6, 1, 8 + n / 3600, n / 60 % 60, n % 60),
                        0);
}

class WipeTest : public talvo::test::AttendanceApp {
 protected:
  WipeTest() : term_a(40, 0, std::nullopt, "A") {}
  void SetUp() override {
    AttendanceApp::SetUp();
    saved_backups_ = svc::terminals::BACKUP_DIR;
    svc::terminals::BACKUP_DIR = dir_ / "backups";
    // Names order the terminals: A first.
    sql("INSERT INTO device (serial, site_id, name, ip, port) VALUES ('A', 1, 'a-front', ?, ?)",
        {term_a.ip(), static_cast<long long>(term_a.port())});
    // Nothing listens there: the connection is refused at once.
    sql("INSERT INTO device (serial, site_id, name, ip, port) VALUES ('B', 1, 'b-back', ?, 4370)",
        {talvo::test::loopback_block().host(251)});
  }
  void TearDown() override {
    svc::terminals::BACKUP_DIR = saved_backups_;
    AttendanceApp::TearDown();
  }

  // Stores a punch as a pull would, with its chain link.
  void store(const std::string& serial, const Punch& p) {
    auto c = open();
    svc::collection::_insert_attendance(c, serial, p.first, p.second, 1, st::Value(std::int64_t{0}));
    c.commit();
  }
  void on_terminal(const std::vector<int>& numbers) {
    term_a.term.with_state([&](FakeTerminal::State& s) {
      for (int n : numbers) s.punches.push_back(record_of(n));
    });
  }
  std::size_t punches_on_a() {
    return term_a.term.with_state([](FakeTerminal::State& s) { return s.punches.size(); });
  }
  // Every punch in the archives of a terminal.
  std::set<Punch> archived(const std::string& serial) {
    std::set<Punch> out;
    auto c = open();
    for (const auto& r : c.query("SELECT file_path FROM backup WHERE device_serial=?", {serial})) {
      std::ifstream in(r[0].as_text(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      for (const auto& rec : svc::terminals::parse_backup_zip(bytes.str()).attendance) {
        EXPECT_EQ(rec.value_or("device_serial"), serial);
        out.insert({rec.value_or("pin"), rec.value_or("timestamp")});
      }
    }
    return out;
  }
  Reply wipe(const ordered_json& body) { return post("/api/wipe-all-attendance", body, root_); }
  static ordered_json good_body() {
    return {{"confirm", "WIPE_ALL_ATTENDANCE"}, {"username", "root"}, {"password", "rootpass"}};
  }
  long long max_id() { return count("SELECT COALESCE(MAX(id), 0) FROM attendance"); }
  std::string config_db() const { return (dir_ / "app.db").string(); }

  TestTerminal term_a;
  std::filesystem::path saved_backups_;
};

TEST_F(WipeTest, RefusalsChangeNothing) {
  store("A", nth_punch(0));
  on_terminal({0, 1});
  add_operator("mgr", "mgrpass1", "manager");
  const std::string confirm = "Confirmation phrase 'WIPE_ALL_ATTENDANCE' required";
  const std::string password = "Operator password required";
  const std::string invalid = "Invalid credentials";
  struct Case {
    ordered_json body;
    std::string error;
  };
  const ordered_json phrase = "WIPE_ALL_ATTENDANCE";
  const Case cases[] = {
      {ordered_json::object(), confirm},
      {{{"confirm", "wipe_all_attendance"}, {"username", "root"}, {"password", "rootpass"}}, confirm},
      {{{"confirm", "WIPE_ALL_ATTENDANCE "}, {"username", "root"}, {"password", "rootpass"}}, confirm},
      {{{"confirm", {"WIPE_ALL_ATTENDANCE"}}, {"username", "root"}, {"password", "rootpass"}}, confirm},
      {{{"confirm", phrase}, {"username", "root"}}, password},
      {{{"confirm", phrase}, {"username", "root"}, {"password", nullptr}}, password},
      {{{"confirm", phrase}, {"username", "root"}, {"password", ""}}, password},
      {{{"confirm", phrase}, {"username", "root"}, {"password", 12345678}}, password},
      {{{"confirm", phrase}, {"password", "rootpass"}}, invalid},
      {{{"confirm", phrase}, {"username", nullptr}, {"password", "rootpass"}}, invalid},
      {{{"confirm", phrase}, {"username", "root"}, {"password", "rootpasS"}}, invalid},
      {{{"confirm", phrase}, {"username", "nobody"}, {"password", "rootpass"}}, invalid},
      {{{"confirm", phrase}, {"username", "mgr"}, {"password", "rootpass"}}, invalid},
  };
  for (const auto& c : cases) {
    Reply r = wipe(c.body);
    EXPECT_EQ(r.status, 200) << c.body.dump();
    EXPECT_EQ(r.body, ordered_json({{"ok", false}, {"error", c.error}}).dump()) << c.body.dump();
  }
  for (const char* body : {"[1]", "\"WIPE_ALL_ATTENDANCE\"", "12", "{bad"}) {
    Reply r = call("POST", "/api/wipe-all-attendance", body, root_);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_TRUE(r.json.contains("detail")) << body;
  }
  // Only administrators reach the wipe.
  Reply mgr = post("/api/wipe-all-attendance", good_body(), {{"x-admin-token", session("mgr")}});
  EXPECT_EQ(mgr.status, 403);

  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM event WHERE type='wipe'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup"), 0);
  EXPECT_EQ(term_a.term.tcp_connections(), 0);
  EXPECT_EQ(punches_on_a(), 2u);
}

// Terminal A answers and holds punches the database has not pulled; B cannot be reached.
TEST_F(WipeTest, ArchivesWhatTerminalsHoldClearsReachableOnesAndEmptiesTheTable) {
  store("A", nth_punch(0));
  store("B", {"7", "2024-06-01 07:00:00"});
  on_terminal({0, 1, 2});  // 1 and 2 not pulled yet
  const long long top_before = max_id();
  const auto links_before = count("SELECT COUNT(*) FROM record_hash");
  talvo::test::sync::LogCapture log("api.attendance");

  Reply r = wipe(good_body());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"talvo_cleared":true,"device_results":{"A":true,"B":false}})");

  EXPECT_EQ(archived("A"), (std::set<Punch>{nth_punch(0), nth_punch(1), nth_punch(2)}));
  EXPECT_EQ(archived("B"), (std::set<Punch>{{"7", "2024-06-01 07:00:00"}}));
  EXPECT_EQ(punches_on_a(), 0u);
  EXPECT_TRUE(term_a.term.with_state([](FakeTerminal::State& s) { return s.enabled; }));

  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 0);
  // The chain keeps every link, those of the punches stored by the wipe included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_hash"), links_before + 2);
  auto c = open();
  auto ev = c.query("SELECT device_serial, payload FROM event WHERE type='wipe'");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].is_null(0));
  EXPECT_EQ(ev[0][1].as_text(), R"({"action": "wipe_all_attendance", "device_results": {"A": true, "B": false}})");
  EXPECT_EQ(log.starting("WARNING WIPE_ALL_ATTENDANCE"),
            (std::vector<std::string>{"WARNING WIPE_ALL_ATTENDANCE executed on DB; 1 devices cleared, 1 failed (B)"}));
  EXPECT_TRUE(log.starting("INFO WIPE_ALL_ATTENDANCE").empty());

  // Punches stored after the wipe take fresh ids, each linked to the newest link.
  const long long top = std::max(top_before + 2, count("SELECT MAX(punch_id) FROM record_hash"));
  for (int n : {3, 4}) {
    const std::string newest = c.query_one("SELECT cur_hash FROM record_hash ORDER BY id DESC LIMIT 1")->get<std::string>(0);
    store("A", nth_punch(n));
    auto row = c.query_one("SELECT a.id, h.prev_hash FROM attendance a JOIN record_hash h ON h.punch_id=a.id "
                           "WHERE a.timestamp=?",
                           {nth_punch(n).second});
    ASSERT_TRUE(row) << n;
    EXPECT_GT(row->get<long long>(0), top);
    EXPECT_EQ(row->get<std::string>(1), newest);
  }

  // A restore of the archive takes fresh ids too.
  const long long before_restore = max_id();
  std::ifstream in(c.query_one("SELECT file_path FROM backup WHERE device_serial='A'")->get<std::string>(0),
                   std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const auto contents = svc::terminals::parse_backup_zip(bytes.str());
  auto added = svc::terminals::apply_restore(config_db(), contents.users, contents.attendance, nullptr, true);
  EXPECT_EQ(added["added_attendance"], 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE id > " + std::to_string(before_restore)), 3);
}

TEST_F(WipeTest, AllClearedLogsTheCount) {
  struct Case {
    bool with_terminal;
    std::string reply, line;
  };
  const Case cases[] = {
      {false, R"({"ok":true,"talvo_cleared":true,"device_results":{}})",
       "INFO WIPE_ALL_ATTENDANCE executed cleanly on DB and 0 devices"},
      {true, R"({"ok":true,"talvo_cleared":true,"device_results":{"A":true}})",
       "INFO WIPE_ALL_ATTENDANCE executed cleanly on DB and 1 devices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sql("DELETE FROM device WHERE serial IN ('A', 'B')");
    if (c.with_terminal)
      sql("INSERT INTO device (serial, site_id, name, ip, port) VALUES ('A', 1, 'a-front', ?, ?)",
          {term_a.ip(), static_cast<long long>(term_a.port())});
    add_punch("", "9", "2024-06-01 06:00:00");  // of a deleted terminal: wiped without archive
    talvo::test::sync::LogCapture log("api.attendance");
    Reply r = wipe(good_body());
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 0);
    EXPECT_EQ(log.starting(c.line.substr(0, c.line.find(' ') + 1) + "WIPE"), (std::vector<std::string>{c.line}));
  }
}

// A sync loop at a short interval pulls from A the whole time while punches keep arriving
// (only while the terminal is enabled, as on a real one): every punch the wipe cleared is
// in an archive.
TEST_F(WipeTest, SyncRunningThroughTheWipeLosesNothing) {
  sql("DELETE FROM device WHERE serial='B'");
  on_terminal({0, 1, 2, 3});
  std::atomic<double> virtual_time{1'700'000'000.0};
  svc::collection::set_clock({[&] { return virtual_time.load(); },
                        [&](double s) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(3));
                          virtual_time = virtual_time.load() + s;
                        }});
  svc::collection::_reset_state();
  svc::collection::set_scanner([](const std::string&, const std::vector<std::string>&) {
    return std::vector<svc::collection::Found>{};
  });
  const std::string db = config_db();
  auto stop = std::make_shared<talvo::platform::StopEvent>();
  std::thread loop([&] {
    svc::collection::sync_loop(
        [db](const std::string& sn) {
          auto c = st::connect(db);
          return st::get_device(c, sn);
        },
        db, "A", 1, [](const ordered_json&, const std::string&) {}, stop);
  });
  std::atomic<bool> arriving{true};
  std::atomic<int> next{4};
  std::thread people([&] {
    while (arriving) {
      term_a.term.with_state([&](FakeTerminal::State& s) {
        if (s.enabled) s.punches.push_back(record_of(next++));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  };
  ASSERT_TRUE(wait_for([&] { return count("SELECT COUNT(*) FROM attendance") >= 8; }));

  Reply r = wipe(good_body());
  EXPECT_EQ(r.body, R"({"ok":true,"talvo_cleared":true,"device_results":{"A":true}})");
  const int at_wipe_end = next;
  ASSERT_TRUE(wait_for([&] { return next > at_wipe_end + 5; }));
  arriving = false;
  people.join();
  stop->set();
  loop.join();
  svc::collection::set_clock({});
  svc::collection::set_scanner({});
  svc::collection::_reset_state();

  const int total = next;
  std::set<std::string> left;  // records still on the terminal
  term_a.term.with_state([&](FakeTerminal::State& s) { left.insert(s.punches.begin(), s.punches.end()); });
  const auto in_archive = archived("A");
  int cleared = 0;
  for (int n = 0; n < total; ++n) {
    if (left.count(record_of(n))) continue;
    ++cleared;
    EXPECT_TRUE(in_archive.count(nth_punch(n))) << "punch " << n << " cleared without a copy";
  }
  EXPECT_GE(cleared, 8);
}

}  // namespace
