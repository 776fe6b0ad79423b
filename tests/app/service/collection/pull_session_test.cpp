// Full and incremental pulls against fake terminals.
#include "app/service/collection/sync_loop.hpp"
#include "app/service/collection/pull_session.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/storage/devices.hpp"
#include "support/test_terminal.hpp"
#include "sync_fixture.hpp"
#include "zk/exception.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace talvo::test::sync {
namespace {

namespace sync = app::service::collection;
using Fault = FakeTerminal::Fault;
using Kind = FakeTerminal::FaultKind;
using json = nlohmann::ordered_json;

// Each buffered table read begins with this command, so a test picks the read to break by how many
// of these it lets pass first: 3 in the full pull and 2 in the incremental one both land on the
// punch log.
constexpr std::uint16_t kPrepareBuffer = zkwire::kPrepareBuffer;

// The uid is the terminal's own slot number and the PIN is the employee's key in the database.
// Template entries point at the uid, so the two must agree within one test: uid 1 is PIN 1001 in
// the usual contents.
std::string user(int uid, const std::string& pin, const std::string& name, int privilege = 0, std::uint32_t card = 0) {
  return zkrec::user72(static_cast<std::uint16_t>(uid), static_cast<std::uint8_t>(privilege), "", name, card, "", pin);
}
// Takes local time as "YYYY-MM-DD HH:MM:SS"; all six numbers must be present. `status` comes back
// as verify_method and `code` feeds punch_type. The uid is 1 whatever the PIN, so a 40-byte punch
// finds its employee by the PIN text alone.
std::string punch(const std::string& pin, const std::string& ts, int status = 1, int code = 0) {
  int y, mo, d, h, mi, s;
  std::sscanf(ts.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  return zkrec::punch40(1, pin, static_cast<std::uint8_t>(status), zkrec::packed_time(y, mo, d, h, mi, s),
                        static_cast<std::uint8_t>(code));
}

// Reads the 72-byte user records the terminal holds: PIN to name.
std::map<std::string, std::string> terminal_users(TestTerminal& t) {
  std::map<std::string, std::string> out;
  t.term.with_state([&](FakeTerminal::State& s) {
    for (const auto& r : s.users) {
      // Fields are padded with NUL. A field filled to its last byte has none, and then find gives
      // npos and substr keeps the whole field.
      auto cstr = [](const std::string& f) { return f.substr(0, f.find('\0')); };
      // The PIN lies at byte 48 and the name at byte 11, 24 bytes each. This fits 72-byte records
      // only: on a 28-byte one substr(48) throws. Of two records with one PIN the later name wins.
      out[cstr(r.substr(48, 24))] = cstr(r.substr(11, 24));
    }
  });
  return out;
}

// Gives each test a database with device S1 pointing at its own fake terminal, a clock the test
// moves by hand and a record of the log lines. The tests change the terminal's tables, move the
// clock, run a new session and then compare the database, the terminal and the log.
class Pull : public SyncDb {
 protected:
  Pull() : t1(10, 0, std::nullopt, "S1") {}
  void SetUp() override {
    SyncDb::SetUp();
    // The throttle state belongs to the process and not to a session, so times and counts left by
    // an earlier test would make a pull here skip its reads.
    sync::_reset_state();
    point("S1", t1);
  }
  void TearDown() override { sync::_reset_state(); }

  // Only updates, so the device row must exist already. The commit matters because a session is
  // given the database path and not conn_: other connections do not see uncommitted changes, and
  // an open write here would hold up theirs.
  void point(const std::string& serial, TestTerminal& t) {
    conn_.execute("UPDATE device SET ip=?, port=? WHERE serial=?", {t.ip(), t.port(), serial});
    conn_.commit();
  }
  // Reads the device row anew on each call, so a changed address takes effect with the next
  // session. What one pull remembers for the next is therefore in the database or the throttle
  // state, never in the session object.
  sync::PullSession session(const std::string& serial = "S1") {
    return sync::PullSession(*storage::get_device(conn_, serial), path_);
  }
  void set_users(TestTerminal& t, std::vector<std::string> records) {
    t.term.with_state([&](FakeTerminal::State& s) { s.users = std::move(records); });
  }
  void set_punches(TestTerminal& t, std::vector<std::string> records) {
    t.term.with_state([&](FakeTerminal::State& s) { s.punches = std::move(records); });
  }
  // Appends and leaves the older punches in place, so the next read of the log offers those again
  // and the pull has to pass over them.
  void add_punch(TestTerminal& t, const std::string& record) {
    t.term.with_state([&](FakeTerminal::State& s) { s.punches.push_back(record); });
  }
  void set_templates(TestTerminal& t, std::vector<std::string> entries) {
    t.term.with_state([&](FakeTerminal::State& s) { s.templates = std::move(entries); });
  }
  // One string for each row, columns joined by "|". A null shows as NULL and an empty text as
  // nothing, so Bob's missing card in "1002|Bob||0|S1|synced" is known to be an empty string.
  std::vector<std::string> strings(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& r : conn_.query(sql)) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + (r.at(i).is_null() ? "NULL" : r.at(i).as_text());
      out.push_back(line);
    }
    return out;
  }
  // The terminal's usual contents: two employees, one template, three punches.
  void standard_terminal() {
    set_users(t1, {user(1, "1001", "Ann", 14, 555), user(2, "1002", "Bob")});
    // The second entry belongs to uid 9, which no user record has. It is there to be read and
    // counted but not stored.
    set_templates(t1, {zkdev::template_entry(1, 6, 1, "TPL-ANN"), zkdev::template_entry(9, 0, 1, "ORPHAN")});
    set_punches(t1, {punch("1001", "2024-06-03 08:00:00"), punch("1001", "2024-06-03 17:00:00", 15),
                     punch("1002", "2024-06-03 09:00:00", 1, 1)});
  }

  FakeClock clock;
  TestTerminal t1;
  LogCapture log;
};

// ---------------------------------------------------------------- full pull

TEST_F(Pull, FullStoresEverythingAndNoMirror) {
  standard_terminal();
  auto counts = session().full();
  // Counts are of what was read, not of what was stored: two templates here, while the template
  // table below gets only Ann's, as uid 9 leads to no employee.
  EXPECT_EQ(counts.to_json().dump(), R"({"users":2,"templates":2,"attendance":3})");
  EXPECT_EQ(counts.str(), "{'users': 2, 'templates': 2, 'attendance': 3}");

  EXPECT_EQ(strings("SELECT pin, name, card_no, privilege, device_serial, enroll_status FROM user ORDER BY pin"),
            (std::vector<std::string>{"1001|Ann|555|14|S1|enrolled", "1002|Bob||0|S1|synced"}));
  EXPECT_EQ(strings("SELECT u.pin, t.device_serial, t.finger_id, t.template FROM template t JOIN user u ON u.id=t.user_id"),
            (std::vector<std::string>{"1001|S1|6|TPL-ANN"}));
  // Ann's second punch has code 0 but is stored as type 1: a code of 0 gives way to the punch's
  // place in the day, first 0, second 1. Bob's only punch has code 1 and keeps it.
  EXPECT_EQ(strings("SELECT pin, timestamp, verify_method, punch_type, site_id, punch_utc FROM attendance ORDER BY id"),
            (std::vector<std::string>{"1001|2024-06-03 08:00:00|1|0|1|2024-06-03T08:00:00Z",
                                      "1001|2024-06-03 17:00:00|15|1|1|2024-06-03T17:00:00Z",
                                      "1002|2024-06-03 09:00:00|1|1|1|2024-06-03T09:00:00Z"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_hash"), 3);
  // The row keeps its own address (not the one the terminal reports) and gets the description.
  EXPECT_EQ(strings("SELECT ip, protocol, model, firmware, platform, mac, fp_version, status, last_seen IS NOT NULL "
                    "FROM device WHERE serial='S1'"),
            (std::vector<std::string>{t1.ip() + "|pull|Test terminal|Ver 6.60 Apr 28 2017|ZMM220_TFT|00:17:61:00:00:01|10|online|1"}));
  // The mirror of the terminal's users is left to the incremental pull; a full pull fills only the
  // employee, template and punch tables.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_user"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM event"), 0);

  // A full pull also starts the throttle times, which is why later tests advance the clock before
  // they expect an incremental pull to read templates, or a log of unchanged count, again.
  auto th = sync::throttle_of("S1");
  EXPECT_EQ(th.last_meta, clock.now());
  EXPECT_EQ(th.last_records, 3);
  EXPECT_EQ(th.last_record_pull, clock.now());

  // Again, unchanged: the same counts, nothing new.
  EXPECT_EQ(session().full().str(), "{'users': 2, 'templates': 2, 'attendance': 3}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_hash"), 3);
}

TEST_F(Pull, FullFailureStoresNothing) {
  standard_terminal();
  // The punch log read breaks: users, templates and punches are all left unstored.
  t1.term.add_fault(Fault{Kind::Reset, kPrepareBuffer, 3});
  EXPECT_THROW(session().full(), zk::ZKNetworkError);
  // Users and templates had been read by the time the log broke, so finding none of them shows
  // that a full pull writes nothing until all its reads are done.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE pin IN ('1001','1002')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 0);
  // No count is remembered after the failure, so no later pull can take the log for one it has
  // already read.
  EXPECT_FALSE(sync::throttle_of("S1").last_records);
}

// ---------------------------------------------------------------- incremental pull

TEST_F(Pull, IncrementalMirrorsAdoptsAndReportsOnlyNewPunches) {
  standard_terminal();
  session().full();
  // New users (one PIN twice: the later one is mirrored), one new punch among the old ones.
  set_users(t1, {user(1, "1001", "Ann", 14, 555), user(2, "1002", "Bob"), user(3, "1003", "Cy", 2),
                 user(4, "1003", "Cy two", 0)});
  // This raises the terminal's count from 3 to 4, and a changed count is what makes the log due
  // after only five seconds.
  add_punch(t1, punch("1003", "2024-06-03 10:00:00", 4, 0));
  clock.advance(5);
  auto events = session().incremental();
  EXPECT_EQ(events.dump(),
            R"([{"serial":"S1","pin":"1003","timestamp":"2024-06-03 10:00:00","verify":4,"punch":0}])");
  // Privilege 14 makes Ann an admin in the mirror. For PIN 1003 the mirror shows the second
  // record, name and privilege 0 both.
  EXPECT_EQ(strings("SELECT device_serial, pin, name, is_admin FROM device_user ORDER BY pin"),
            (std::vector<std::string>{"S1|1001|Ann|1", "S1|1002|Bob|0", "S1|1003|Cy two|0"}));
  // The employee is created from the first of the two records and keeps that name, although the
  // mirror took the later one. It counts as synced at once, since it came from the terminal.
  EXPECT_EQ(strings("SELECT name, device_serial, synced_to_device FROM user WHERE pin='1003'"),
            (std::vector<std::string>{"Cy|S1|1"}));
  // Nothing new: an empty list once the log was read again.
  clock.advance(60);
  EXPECT_EQ(session().incremental().dump(), "[]");
}

TEST_F(Pull, NewPunchesCountTheDayStoredByEarlierPulls) {
  standard_terminal();
  session().full();
  // Later punches of a day whose first punches the full pull stored: the log is read whole
  // again, the old punches are passed over and the new ones continue the day's parity.
  add_punch(t1, punch("1002", "2024-06-03 18:00:00"));
  add_punch(t1, punch("1001", "2024-06-03 19:00:00"));
  add_punch(t1, punch("1001", "2024-06-03 20:00:00", 1, 4));
  clock.advance(60);
  EXPECT_EQ(session().incremental().size(), 3u);
  // Ann's day goes on from two stored punches: 19:00 is her third and gets 0, 20:00 her fourth and
  // gets 1, even with code 4. Bob's 18:00 is his second and gets 1. Counting only the punches of
  // this pull would give Ann's 19:00 the right type by chance but Bob's 18:00 a 0.
  EXPECT_EQ(strings("SELECT pin, timestamp, punch_type FROM attendance ORDER BY id"),
            (std::vector<std::string>{"1001|2024-06-03 08:00:00|0", "1001|2024-06-03 17:00:00|1",
                                      "1002|2024-06-03 09:00:00|1", "1002|2024-06-03 18:00:00|1",
                                      "1001|2024-06-03 19:00:00|0", "1001|2024-06-03 20:00:00|1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_hash"), 6);
}

TEST_F(Pull, TemplatesAreReadAtMostOncePerMinute) {
  standard_terminal();
  session().full();
  set_templates(t1, {zkdev::template_entry(1, 6, 1, "TPL-ANN"), zkdev::template_entry(2, 1, 1, "TPL-BOB")});
  // 59 seconds after the full pull the templates are not yet due, so Bob's new one stays unseen
  // and he stays synced.
  clock.advance(59);
  session().incremental();
  EXPECT_EQ(count("SELECT COUNT(*) FROM template"), 1);
  EXPECT_EQ(strings("SELECT enroll_status FROM user WHERE pin='1002'"), (std::vector<std::string>{"synced"}));
  // Now exactly 60 seconds since the full pull. The pull at 59 must not have moved last_meta, or
  // the wait would have begun again and this read would not happen.
  clock.advance(1);
  session().incremental();
  EXPECT_EQ(count("SELECT COUNT(*) FROM template"), 2);
  EXPECT_EQ(strings("SELECT enroll_status FROM user WHERE pin='1002'"), (std::vector<std::string>{"enrolled"}));
  EXPECT_EQ(sync::throttle_of("S1").last_meta, clock.now());
}

TEST_F(Pull, PunchLogIsSkippedWhileTheCountStaysWithinAMinute) {
  standard_terminal();
  session().full();
  // A punch arrives but the terminal still reports three records.
  t1.term.with_state([&](FakeTerminal::State& s) { s.counters["records"] = 3; });
  add_punch(t1, punch("1002", "2024-06-03 18:00:00"));
  // Both conditions for a skip hold: the reported count equals the remembered 3, and less than a
  // minute has passed. The fourth punch is therefore missed for now.
  clock.advance(59);
  EXPECT_EQ(session().incremental().dump(), "[]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 3);
  // At 60 seconds the log is read though the count still says 3, so a terminal with a wrong
  // counter delays a punch by a minute at most and does not lose it.
  clock.advance(1);
  EXPECT_EQ(session().incremental().size(), 1u);
  // A changed count reads the log at once.
  t1.term.with_state([&](FakeTerminal::State& s) { s.counters["records"] = 5; });
  add_punch(t1, punch("1002", "2024-06-03 19:00:00"));
  clock.advance(1);
  EXPECT_EQ(session().incremental().size(), 1u);
  // The remembered number is the count the terminal reported, since that is what the next pull
  // compares with.
  EXPECT_EQ(sync::throttle_of("S1").last_records, 5);
}

TEST_F(Pull, WatermarkKeepsSevenDaysBeforeTheNewestPastPunch) {
  session().full();  // an empty terminal
  // Only the first row may set the watermark: 2099 lies in the future and the 2024-06-30 punch
  // belongs to S2. Either of them would push the limit past the punches offered below.
  conn_.exec_script(R"(
    INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('S1', '5', '2024-06-10 12:00:00');
    INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('S1', '5', '2099-01-01 00:00:00');
    INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('S2', '5', '2024-06-30 00:00:00');
  )");
  set_users(t1, {user(1, "5", "Five")});
  set_punches(t1, {punch("5", "2024-06-03 11:59:59"), punch("5", "2024-06-03 12:00:00"),
                   punch("5", "2024-06-10 12:00:00"), punch("5", "2024-06-11 07:00:00")});
  // No clock step is needed, as the count went from 0 to 4. The limit is 2024-06-10 12:00:00 less
  // seven days, 2024-06-03 12:00:00, and includes that second: 11:59:59 is dropped, 12:00:00 and
  // 06-11 are new, and 06-10 is stored already.
  auto events = session().incremental();
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(e["timestamp"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"2024-06-03 12:00:00", "2024-06-11 07:00:00"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE timestamp='2024-06-03 11:59:59'"), 0);

  // Without any stored punch of the terminal every punch is offered.
  conn_.execute("DELETE FROM attendance WHERE device_serial='S1'");
  conn_.commit();
  // The count is still 4, so only the passed minute makes the log due. With no S1 punch left there
  // is no limit, and even 11:59:59 is stored; the row of S2 plays no part.
  clock.advance(60);
  EXPECT_EQ(session().incremental().size(), 4u);
}

TEST_F(Pull, DropDuringPunchReadKeepsFirstCommitOnly) {
  standard_terminal();
  session().full();
  set_users(t1, {user(1, "1001", "Ann", 14, 555), user(2, "1002", "Bob"), user(3, "1003", "Cy")});
  add_punch(t1, punch("1003", "2024-06-03 10:00:00"));
  clock.advance(5);
  const auto before = sync::throttle_of("S1");
  // Users read, users read again for the log, then the log itself: cut there.
  t1.term.add_fault(Fault{Kind::Reset, kPrepareBuffer, 2});
  EXPECT_THROW(session().incremental(), zk::ZKNetworkError);
  // An incremental pull commits twice, first the users with mirror and new employees, then the
  // punches. The break falls between them, so Cy is kept and his punch is not.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_user WHERE device_serial='S1'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE pin='1003'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE pin='1003'"), 0);
  // The throttle may move only once the punches are stored. Had it taken the new count of 4 here,
  // the next pull would skip the log and leave Cy's punch behind.
  const auto after = sync::throttle_of("S1");
  EXPECT_EQ(after.last_records, before.last_records);
  EXPECT_EQ(after.last_record_pull, before.last_record_pull);
  // The next pull reads the log again and stores the punch.
  EXPECT_EQ(session().incremental().size(), 1u);
}

TEST_F(Pull, MissingEmployeesArePushedWithTemplatesAndMarked) {
  standard_terminal();
  session().full();
  // One employee for each case: 2001 names no terminal and 2002 names S1, so both are due on S1,
  // while 2003 belongs to S2 and must stay away. Dee's template was taken on S2, yet it has to go
  // along with her.
  conn_.exec_script(R"(
    INSERT INTO user (pin, name, card_no, privilege, password, device_serial, synced_to_device)
      VALUES ('2001', '', '', NULL, '', '', 0), ('2002', 'Dee', '42', 2, 'pw', 'S1', 0), ('2003', 'Elsewhere', '', 0, '', 'S2', 0);
    INSERT INTO template (user_id, device_serial, finger_id, template)
      SELECT id, 'S2', 3, x'0102' FROM user WHERE pin='2002';
  )");
  clock.advance(5);
  session().incremental();
  auto on_terminal = terminal_users(t1);
  EXPECT_EQ(on_terminal["2001"], "2001");  // no name: the PIN stands in
  EXPECT_EQ(on_terminal["2002"], "Dee");
  EXPECT_EQ(on_terminal.count("2003"), 0u);
  // The terminal held two entries before the pull, for uid 1 and uid 9; the one sent with Dee
  // makes three.
  const int stored_templates = t1.term.with_state([](FakeTerminal::State& s) { return static_cast<int>(s.templates.size()); });
  EXPECT_EQ(stored_templates, 3);  // Ann's two and Dee's one
  EXPECT_EQ(strings("SELECT pin, synced_to_device FROM user WHERE pin LIKE '200%' ORDER BY pin"),
            (std::vector<std::string>{"2001|1", "2002|1", "2003|0"}));
  // Not yet in the mirror; the next pull mirrors them and writes no user again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_user WHERE pin LIKE '200%'"), 0);
  // Drops the commands of the first pull, whose user writes were wanted, so that the check below
  // sees only the second.
  t1.term.clear_received();
  clock.advance(5);
  session().incremental();
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_user WHERE pin LIKE '200%'"), 2);
  for (auto c : t1.term.commands()) EXPECT_NE(c, zkrec::kUserWrq);
}

TEST_F(Pull, RefusedEmployeeDoesNotStopCollection) {
  standard_terminal();
  session().full();
  // 3001 has a card the terminal cannot hold; 3002 is refused by the terminal once.
  conn_.exec_script(R"(
    INSERT INTO user (pin, name, card_no, device_serial) VALUES ('3001', 'Bad card', '12x', ''), ('3002', 'Gus', '', ''),
                                                               ('3003', 'Hal', '', '');
  )");
  // The fault strikes the first user write. It hits 3002 and not 3001, because the card "12x" is
  // turned down before any write command goes out.
  t1.term.add_fault(Fault{Kind::Refuse, zkrec::kUserWrq});
  add_punch(t1, punch("1002", "2024-06-03 18:00:00"));
  clock.advance(5);
  auto events = session().incremental();
  // Two employees failed in this pull, and still the punch was collected and 3003 written; a
  // refusal concerns one employee and not the session.
  EXPECT_EQ(events.size(), 1u);
  auto on_terminal = terminal_users(t1);
  EXPECT_EQ(on_terminal.count("3001"), 0u);
  EXPECT_EQ(on_terminal.count("3002"), 0u);
  EXPECT_EQ(on_terminal.count("3003"), 1u);
  EXPECT_EQ(strings("SELECT pin, synced_to_device FROM user WHERE pin LIKE '300%' ORDER BY pin"),
            (std::vector<std::string>{"3001|0", "3002|0", "3003|1"}));
  auto warnings = log.starting("WARNING sync S1: employee");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("employee 3001"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("employee 3002"), std::string::npos) << warnings[1];

  // Within 300 s the lasting refusal is not told again; 3002 now gets through.
  log.clear();
  // One second short of the 300: 3001 fails again but silently. 3002 succeeds because an employee
  // left unsynced is tried again in each pull and the fault was used up.
  clock.advance(299);
  session().incremental();
  EXPECT_TRUE(log.starting("WARNING sync S1: employee").empty());
  EXPECT_EQ(terminal_users(t1).count("3002"), 1u);
  clock.advance(1);
  session().incremental();
  EXPECT_EQ(log.starting("WARNING sync S1: employee 3001").size(), 1u);
}

TEST_F(Pull, BrokenSessionDuringPushEndsThePull) {
  standard_terminal();
  session().full();
  conn_.execute("INSERT INTO user (pin, name, device_serial) VALUES ('3002', 'Gus', '')");
  conn_.commit();
  add_punch(t1, punch("1002", "2024-06-03 18:00:00"));
  // A reset instead of a refusal: the connection itself is gone, so going on to the next employee
  // or to the log is not possible and the error has to leave the pull.
  t1.term.add_fault(Fault{Kind::Reset, zkrec::kUserWrq});
  clock.advance(5);
  EXPECT_THROW(session().incremental(), zk::ZKNetworkError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE timestamp='2024-06-03 18:00:00'"), 0);
  // Still unsynced, so the next pull will try to write the employee again.
  EXPECT_EQ(count("SELECT synced_to_device FROM user WHERE pin='3002'"), 0);
}

TEST_F(Pull, RefusedCloseAfterCommitIsOnlyAWarning) {
  standard_terminal();
  // The last two numbers let no close pass first and keep the fault in force for every later one,
  // so each pull in this test ends with a refused close.
  t1.term.add_fault(Fault{Kind::Refuse, zkwire::kExit, 0, -1});
  EXPECT_EQ(session().full().users, 2);
  add_punch(t1, punch("1002", "2024-06-03 18:00:00"));
  clock.advance(5);
  EXPECT_EQ(session().incremental().size(), 1u);
  // Under the skip rule too: the first commit is all the pull had to keep.
  clock.advance(5);
  EXPECT_EQ(session().incremental().dump(), "[]");
  // Three pulls, one full and two incremental, each with one warning. Their results were already
  // committed and are returned as usual.
  EXPECT_EQ(log.starting("WARNING sync S1: closing the terminal session failed").size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 4);

  // A pull that failed keeps its own error; the refused close after it adds nothing.
  t1.term.add_fault(Fault{Kind::Refuse, zkrec::kGetFreeSizes});
  clock.advance(60);
  log.clear();
  try {
    session().incremental();
    ADD_FAILURE() << "the pull did not fail";
  } catch (const zk::ZKErrorResponse& e) {
    // The error of the failed read must come through. If the close, which is refused as well,
    // threw its own, the caller would be told the wrong cause.
    EXPECT_STREQ(e.what(), "can't read sizes");
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Pull, EnrolledOnOneTerminalStaysEnrolledWhenAnotherRefreshes) {
  TestTerminal t2(11, 0, std::nullopt, "S2");
  point("S2", t2);
  standard_terminal();
  // Uid 1 is Zed here and Ann on S1, so a slot number means something only together with its
  // terminal.
  set_users(t2, {user(1, "5005", "Zed")});  // Ann is not on S2
  session("S1").full();
  EXPECT_EQ(strings("SELECT enroll_status FROM user WHERE pin='1001'"), (std::vector<std::string>{"enrolled"}));
  session("S2").full();
  // Makes the templates of S2 due, so that the enrolment status is worked out anew while S2 holds
  // no template of Ann; the one stored from S1 must still count.
  clock.advance(60);
  session("S2").incremental();
  EXPECT_EQ(strings("SELECT enroll_status FROM user WHERE pin='1001'"), (std::vector<std::string>{"enrolled"}));
}

// ---------------------------------------------------------------- odd tables

TEST_F(Pull, LogNoFormFillsIsReadByBytesPerPunchAndToldOnce) {
  // Ten 8-byte punches and a 5-byte tail: 85 bytes for a counter of 10.
  set_users(t1, {user(1, "1001", "Ann")});
  std::string body;
  // An 8-byte punch carries uid 1 and no PIN, so the pull must look the PIN up in the terminal's
  // user table to store it under 1001.
  for (int i = 0; i < 10; ++i) body += zkrec::punch8(1, 1, zkrec::packed_time(2024, 6, 3, 8, i, 0), 0);
  t1.term.with_state([&](FakeTerminal::State& s) {
    // 10 punches of 8 bytes would fill 80 bytes and of 40 bytes 400, and neither is 85. The whole
    // quotient 85 / 10 = 8 still gives the record size, and the five bytes left over are no punch.
    s.counters["records"] = 10;
    s.tables[{zkwire::kAttLogRrq, 0}] = zkwire::le32(85) + body + std::string(5, '\0');
  });
  EXPECT_EQ(session().full().attendance, 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE pin='1001' AND device_serial='S1'"), 10);
  // The count stays 10, so a minute must pass for the log to be read a second time; only then does
  // the test show that the warning is not repeated.
  clock.advance(60);
  EXPECT_TRUE(session().incremental().empty());
  const auto told = log.starting("WARNING sync S1: punch log of 85 bytes for 10 punches");
  EXPECT_EQ(told.size(), 1u) << "told once while the log keeps its size";
}

TEST_F(Pull, CountersWithEmptyTablesAreNoFailureAndChangeNoUser) {
  standard_terminal();
  session().full();
  clock.advance(5);
  session().incremental();
  // This employee is waiting to be written to S1. Without a readable user table the pull cannot
  // tell which slots are taken, so the write has to wait.
  conn_.execute("INSERT INTO user (pin, name, device_serial) VALUES ('3002', 'Gus', 'S1')");
  conn_.commit();
  // The terminal counts users, templates and punches, but every table comes back empty.
  t1.term.with_state([](FakeTerminal::State& s) {
    s.counters = {{"users", 2}, {"fingers", 1}, {"records", 3}};
    // A length prefix of zero and no records: a well-formed answer and not an error, which
    // contradicts the counters set above.
    for (auto command : {zkwire::kUserTempRrq, zkwire::kAttLogRrq, zkwire::kDbRrq})
      s.tables[{command, command == zkwire::kUserTempRrq ? zkwire::kFctUser : command == zkwire::kDbRrq ? zkwire::kFctFingerTmp : 0}] =
          zkwire::le32(0);
  });
  t1.term.clear_received();
  clock.advance(60);
  EXPECT_TRUE(session().incremental().empty());
  // The mirror stays; no user is written over a slot the read could not see.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_user WHERE device_serial='S1'"), 2);
  for (auto c : t1.term.commands()) EXPECT_NE(c, zkrec::kUserWrq);
  EXPECT_EQ(log.starting("WARNING sync S1: the terminal counts 2 users but its user table came back empty").size(), 1u);
  EXPECT_EQ(session().full().to_json().dump(), R"({"users":0,"templates":0,"attendance":0})");
}

TEST_F(Pull, TerminalOfAnotherSerialAtTheAddressGetsNothingAndGivesNothing) {
  standard_terminal();
  session().full();
  // Gives the pull something to write, so that the absence of a user write on the other terminal
  // proves something.
  conn_.execute("INSERT INTO user (pin, name, device_serial) VALUES ('3002', 'Gus', 'S1')");
  conn_.commit();
  // Another terminal now answers at S1's address.
  TestTerminal other(12, 0, std::nullopt, "S9");
  other.term.with_state([&](FakeTerminal::State& s) {
    s.users = {user(1, "7001", "Stranger")};
    s.punches = {punch("7001", "2024-06-04 08:00:00")};
  });
  point("S1", other);
  const std::int64_t punches = count("SELECT COUNT(*) FROM attendance");
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "incremental");
    // A full minute, so that no read is left out for being too recent and the refusal can come
    // only from the serial.
    clock.advance(60);
    try {
      // The two pulls return different types; casting both to void lets them share one conditional
      // expression.
      full ? (void)session().full() : (void)session().incremental();
      ADD_FAILURE() << "the pull did not fail";
    } catch (const app::service::terminals::SerialMismatch& e) {
      EXPECT_STREQ(e.what(), ("the terminal at " + other.ip() + " reports serial S9, not S1").c_str());
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), punches);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE pin='7001'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_user WHERE pin='7001'"), 0);
  EXPECT_EQ(terminal_users(other).count("3002"), 0u) << "no employee of S1 written to S9";
  for (auto c : other.term.commands()) EXPECT_NE(c, zkrec::kUserWrq);
}

// ---------------------------------------------------------------- one person, one record

TEST_F(Pull, NamesTheTerminalCutAreNoConflict) {
  const std::string a_umlaut = "\xC3\x84";
  std::string umlauts = "A";
  // One byte and 13 letters of two bytes make 27. In 24 bytes there is room for A and 11 whole
  // letters, 1 + 22 = 23; the 24th byte would be the first half of the twelfth, hence the
  // substr(0, 23) below.
  for (int i = 0; i < 13; ++i) umlauts += a_umlaut;  // 27 bytes: the 24-byte field keeps 23, never half a letter
  // `name` is what the database holds and `held` what the terminal gives back for it. A 72-byte
  // record keeps 24 bytes of a name, a 28-byte one only 8, so "Bartholomew" returns as "Bartholo".
  const struct {
    const char* what;
    std::string name;
    std::string held;
    bool short_record;
  } cases[] = {
      {"30 letters", "Bartholomew Alexander Smithson", "Bartholomew Alexander Sm", false},
      {"two-byte letters", umlauts, umlauts.substr(0, 23), false},
      {"short record", "Bartholomew", "Bartholo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conn_.execute("DELETE FROM user");
    conn_.execute("DELETE FROM event");
    conn_.execute("INSERT INTO user (pin, name, device_serial) VALUES ('1001', ?, 'S1')", {c.name});
    conn_.commit();
    set_users(t1, {c.short_record ? zkrec::user28(1, 0, "", c.held, 0, 0, 1001) : user(1, "1001", c.held)});
    // Repeated because a pull could itself change the stored name, and a conflict would then show
    // only in a later one.
    for (int i = 0; i < 10; ++i) session().full();
    EXPECT_EQ(count("SELECT COUNT(*) FROM event WHERE type='pin_conflict'"), 0);
  }
  // A name that differs within what the field keeps is still a conflict.
  set_users(t1, {zkrec::user28(1, 0, "", "Bartleby", 0, 0, 1001)});
  // The database still holds "Bartholomew" from the last case. "Bartleby" differs from it at the
  // fifth letter, well inside the 8 that are kept, so cutting cannot explain it.
  session().full();
  EXPECT_EQ(count("SELECT COUNT(*) FROM event WHERE type='pin_conflict'"), 1);
}

TEST_F(Pull, NumericPinsOfShortRecordsAreOnePerson) {
  // A terminal of 28-byte records keeps the PIN "0042" as the number 42.
  conn_.exec_script(R"(
    INSERT INTO user (pin, name, device_serial) VALUES ('0042', 'Zed', 'S1'), ('0077', 'Yan', 'S1');
  )");
  set_users(t1, {zkrec::user28(1, 0, "", "Zed", 0, 0, 42)});
  set_punches(t1, {zkrec::punch8(1, 1, zkrec::packed_time(2024, 6, 3, 8, 0, 0), 0)});
  session().full();
  // Ten passes of five seconds: if 0042 were not recognised as the terminal's 42, a pull would
  // write it to a second slot or create an employee 42, and the checks below would find it.
  for (int i = 0; i < 10; ++i) {
    clock.advance(5);
    session().incremental();
  }
  // One slot on the terminal, one employee, and its punches under its own PIN.
  EXPECT_EQ(t1.term.with_state([](FakeTerminal::State& s) { return s.users.size(); }), 1u);
  EXPECT_EQ(strings("SELECT pin FROM user ORDER BY pin"), (std::vector<std::string>{"0042", "0077"}));
  EXPECT_EQ(strings("SELECT pin FROM device_user"), (std::vector<std::string>{"0042"}));
  EXPECT_EQ(strings("SELECT pin FROM attendance"), (std::vector<std::string>{"0042"}));
  // "0077" is not on it and is refused, saying why.
  const auto refused = log.starting("WARNING sync S1: employee 0077 could not be written to the terminal: ");
  // One warning for all the passes, as their 50 seconds lie within the 300 in which a lasting
  // refusal is not repeated.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("PIN 0077 begins with 0, but this terminal keeps PINs as numbers and would hold it as 77"),
            std::string::npos)
      << refused[0];
  EXPECT_TRUE(log.starting("WARNING sync S1: employee 0042").empty());
}

TEST_F(Pull, EnrolledStaysEnrolledAcrossPasses) {
  standard_terminal();
  session().full();
  std::vector<std::string> seen;
  // 30 passes of 5 seconds cover 150 seconds, so some passes read the templates and most do not.
  // The status must survive both kinds.
  for (int i = 0; i < 30; ++i) {
    clock.advance(5);
    session().incremental();
    seen.push_back(strings("SELECT enroll_status FROM user WHERE pin='1001'").at(0));
    const auto devices = storage::list_devices(conn_);
    EXPECT_EQ(devices[0]["user_count"], 1) << "pass " << i;
  }
  EXPECT_EQ(seen, std::vector<std::string>(30, "enrolled"));
  // Its templates gone from every terminal: synced after the next template read.
  set_templates(t1, {});
  // The stored copies have to go as well as those on the terminal, since a template in the
  // database is enough to keep an employee enrolled.
  conn_.execute("DELETE FROM template");
  conn_.commit();
  clock.advance(60);
  session().incremental();
  EXPECT_EQ(strings("SELECT enroll_status FROM user WHERE pin='1001'"), (std::vector<std::string>{"synced"}));
}

}  // namespace
}  // namespace talvo::test::sync
