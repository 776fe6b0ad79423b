// Adoption of terminal users, the employees a terminal lacks, and punch insertion.
#include "app/service/collection/punch_store.hpp"
#include "app/storage/punches.hpp"
#include "sync_fixture.hpp"
#include "zk/attendance.hpp"
#include "zk/user.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace talvo::test::sync {
namespace {

namespace sync = app::service::collection;
using storage::Value;

// ================================================================ adoption

class Adoption : public SyncDb {
 protected:
  // Takes Value rather than text for name, card and privilege so that a test can store SQL NULL in
  // them. Columns not named here keep whatever the schema gives them.
  void add_employee(const std::string& pin, Value name, Value card, Value privilege = 0) {
    conn_.execute("INSERT INTO user (pin, name, card_no, privilege) VALUES (?, ?, ?, ?)", {pin, name, card, privilege});
  }
  // Returns events of every type, oldest first, each flattened to "serial type payload". An empty
  // result therefore rules out any event, and comparing one string checks terminal, type and
  // payload text together.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const auto& r : conn_.query("SELECT device_serial, type, payload FROM event ORDER BY id"))
      out.push_back(r.get<std::string>(0) + " " + r.get<std::string>(1) + " " + r.get<std::string>(2));
    return out;
  }
  LogCapture log_;
};

// Card 0 from the terminal is stored as the empty string, while 4242 for the second user becomes
// the text "4242". The repeated call must see the stored '' and the terminal's 0 as equal, or
// every later pull would report a conflict.
TEST_F(Adoption, NewPinBecomesEmployeeOfItsTerminal) {
  zk::User ann(3, "Ann", 14, "secret", "1", "1001", 0);
  sync::_upsert_user(conn_, ann, "S1");
  auto row = conn_.query_one(
      "SELECT name, card_no, privilege, \"group\", tz, enroll_status, synced_to_device, device_serial, password, "
      "shift_start FROM user WHERE pin='1001'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("name"), "Ann");
  EXPECT_EQ(row->get<std::string>("card_no"), "");
  EXPECT_EQ(row->get<int>("privilege"), 14);
  EXPECT_EQ(row->get<std::string>("group"), "1");
  EXPECT_EQ(row->get<std::string>("tz"), "");
  EXPECT_EQ(row->get<std::string>("enroll_status"), "synced");
  EXPECT_EQ(row->get<int>("synced_to_device"), 1);
  EXPECT_EQ(row->get<std::string>("device_serial"), "S1");
  EXPECT_EQ(row->get<std::string>("password"), "");  // the terminal's password is not taken
  EXPECT_EQ(row->get<std::string>("shift_start"), "09:00");
  // The next pull of the same user is no conflict.
  sync::_upsert_user(conn_, ann, "S1");
  EXPECT_TRUE(payloads().empty());
  EXPECT_TRUE(log_.lines().empty());

  sync::_upsert_user(conn_, zk::User(4, "Bob", 0, "", "", "1002", 4242), "S2");
  EXPECT_EQ(conn_.query_one("SELECT card_no FROM user WHERE pin='1002'")->get<std::string>(0), "4242");
}

// One stored employee against one terminal user. The stored fields are Value because the server's
// side may be NULL; the terminal's card is a number, with 0 for no card. The test branches on
// payload alone, so payload and warning must be both empty or both filled.
struct ConflictCase {
  const char* name;
  Value stored_name;
  Value stored_card;
  std::string device_name;
  std::int64_t device_card;
  // Empty: no conflict. Else the exact payload and warning.
  std::string payload;
  // Given without the level, which the test puts in front. The quoting is that of Python's repr:
  // single quotes, None for NULL, and double quotes once the name itself holds an apostrophe, as
  // in O'Neil.
  std::string warning;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConflictCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

class ConflictTable : public Adoption, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ConflictTable, ComparesTrimmedAndExact) {
  const auto& c = GetParam();
  // Privilege 2 is stored while the terminal reports 0, so the last check of this test also shows
  // that an upsert does not lower it.
  add_employee("7", c.stored_name, c.stored_card, 2);
  sync::_upsert_user(conn_, zk::User(1, c.device_name, 0, "", "", "7", c.device_card), "S1");
  auto events = payloads();
  if (c.payload.empty()) {
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(log_.lines().empty());
  } else {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "S1 pin_conflict " + c.payload);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARNING " + c.warning});
  }
  // The server's name and card never change; enroll status and privilege are still written.
  auto row = conn_.query_one("SELECT name, card_no, enroll_status, privilege FROM user WHERE pin='7'");
  // Compared as Value since the case may hold NULL. The stored " Ann " must come back with its
  // blanks: trimming serves the comparison only and is not written back.
  EXPECT_EQ(row->at("name"), c.stored_name);
  EXPECT_EQ(row->at("card_no"), c.stored_card);
  EXPECT_EQ(row->get<std::string>("enroll_status"), "synced");
  EXPECT_EQ(row->get<int>("privilege"), 2);
}

// Names are compared after trimming but with case, so " Ann " equals "Ann" and differs from "ann".
// Cards are compared as text, where NULL, '' and the terminal's 0 all mean no card: "012345"
// therefore conflicts with 12345. One differing field is enough, and the payload then shows both
// fields with the server's values untrimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConflictTable,
    ::testing::Values(
        ConflictCase{"BlanksAroundStoredName", " Ann ", nullptr, "Ann", 0, "", ""},
        ConflictCase{"NullCardAgainstZero", "Ann", nullptr, "Ann", 0, "", ""},
        ConflictCase{"EmptyCardAgainstZero", "Ann", "", "Ann", 0, "", ""},
        ConflictCase{"SameCard", "Ann", "12345", "Ann", 12345, "", ""},
        ConflictCase{"CaseCounts", " Ann ", "12345", "ann", 12345,
                     R"({"pin": "7", "talvo_name": " Ann ", "device_name": "ann", "talvo_card": "12345", "device_card": "12345"})",
                     "pin_conflict pin=7 device=S1 talvo=' Ann ' device='ann'"},
        ConflictCase{"CardOnTerminalOnly", "Ann", "", "Ann", 777,
                     R"({"pin": "7", "talvo_name": "Ann", "device_name": "Ann", "talvo_card": "", "device_card": "777"})",
                     "pin_conflict pin=7 device=S1 talvo='Ann' device='Ann'"},
        ConflictCase{"LeadingZeroCard", "Ann", "012345", "Ann", 12345,
                     R"({"pin": "7", "talvo_name": "Ann", "device_name": "Ann", "talvo_card": "012345", "device_card": "12345"})",
                     "pin_conflict pin=7 device=S1 talvo='Ann' device='Ann'"},
        ConflictCase{"NullNameAndNonAscii", nullptr, nullptr, "Ä😀 O'Neil", 0,
                     R"({"pin": "7", "talvo_name": null, "device_name": "\u00c4\ud83d\ude00 O'Neil", "talvo_card": null, "device_card": ""})",
                     "pin_conflict pin=7 device=S1 talvo=None device=\"Ä😀 O'Neil\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The higher of the stored and the reported privilege wins, and NULL gives way to the terminal's
// value: 14 against 0 stays 14, NULL against 3 becomes 3, and 2 against 14 becomes 14.
TEST_F(Adoption, PrivilegeOnlyRises) {
  add_employee("1", "A", "", 14);
  add_employee("2", "B", "", nullptr);
  add_employee("3", "C", "", 2);
  sync::_upsert_user(conn_, zk::User(1, "A", 0, "", "", "1", 0), "S1");
  sync::_upsert_user(conn_, zk::User(2, "B", 3, "", "", "2", 0), "S1");
  sync::_upsert_user(conn_, zk::User(3, "C", 14, "", "", "3", 0), "S1");
  std::vector<int> got;
  for (const auto& r : conn_.query("SELECT privilege FROM user WHERE pin IN ('1','2','3') ORDER BY pin"))
    got.push_back(r.get<int>(0));
  EXPECT_EQ(got, (std::vector<int>{14, 3, 14}));
}

TEST_F(Adoption, LastingConflictIsWrittenOnceAndEachChangeAgain) {
  add_employee("7", "Ann", "100");
  // The uid, the PIN and the terminal's privilege stay fixed, so the serial, name and card passed
  // in are all that can make one pull differ from another.
  auto pull = [&](const std::string& serial, const std::string& name, std::int64_t card) {
    sync::_upsert_user(conn_, zk::User(1, name, 0, "", "", "7", card), serial);
  };
  for (int i = 0; i < 20; ++i) pull("S1", "Bob", 100);
  EXPECT_EQ(payloads().size(), 1u);
  pull("S1", "Bob", 200);  // card changed
  pull("S1", "Bob", 200);
  pull("S1", "Rob", 200);  // name changed
  pull("S2", "Rob", 200);  // the same conflict on another terminal is its own
  pull("S1", "Bob", 100);  // back to the first: differs from the newest row
  pull("S1", "Ann", 100);  // resolved: nothing
  pull("S1", "Bob", 100);  // the newest row already tells this one
  // 27 pulls leave five rows. Each conflict is compared with the newest one of the same terminal,
  // not with its whole history, which is why the first and last rows may be equal. The S2 row in
  // between does not disturb the comparison for S1.
  std::vector<std::string> want = {
      R"(S1 pin_conflict {"pin": "7", "talvo_name": "Ann", "device_name": "Bob", "talvo_card": "100", "device_card": "100"})",
      R"(S1 pin_conflict {"pin": "7", "talvo_name": "Ann", "device_name": "Bob", "talvo_card": "100", "device_card": "200"})",
      R"(S1 pin_conflict {"pin": "7", "talvo_name": "Ann", "device_name": "Rob", "talvo_card": "100", "device_card": "200"})",
      R"(S2 pin_conflict {"pin": "7", "talvo_name": "Ann", "device_name": "Rob", "talvo_card": "100", "device_card": "200"})",
      R"(S1 pin_conflict {"pin": "7", "talvo_name": "Ann", "device_name": "Bob", "talvo_card": "100", "device_card": "100"})",
  };
  EXPECT_EQ(payloads(), want);
  // The log is held back by the same rule as the table: one warning for each stored event, so a
  // lasting conflict does not fill the log either.
  EXPECT_EQ(log_.lines().size(), want.size());
  // A server-side edit of the name is a new conflict, even with the same terminal values.
  conn_.execute("UPDATE user SET name='Anna' WHERE pin='7'");
  // The terminal's values equal those of the newest S1 row. Only talvo_name has moved from "Ann"
  // to "Anna", so the comparison has to include the server's side as well.
  pull("S1", "Bob", 100);
  EXPECT_EQ(payloads().size(), want.size() + 1);
}

// ================================================================ pushable employees

TEST_F(SyncDb, PushableUsersFollowAssignmentRules) {
  // An employee's device_serial of '' means any terminal, a serial means that terminal, and NULL
  // means none. Rows in device_assign outrank that column, and a row in device_user marks an
  // employee the terminal already holds, who is not pushed again.
  conn_.exec_script(R"(
    INSERT INTO user (pin, name, card_no, privilege, "group", password, device_serial) VALUES
      ('open', 'Open', '5', 2, 'g', 'pw', ''),
      ('only2', 'Only S2', '', 0, '', '', 'S2'),
      ('assigned', 'Assigned', '', 0, '', '', 'S1'),
      ('nowhere', 'Null serial', '', 0, '', '', NULL),
      ('mirrored', 'On S1', '', 0, '', '', '');
    INSERT INTO device_assign (device_serial, pin) VALUES ('S2', 'assigned'), ('S3', 'assigned');
    INSERT INTO device_user (device_serial, pin, name) VALUES ('S1', 'mirrored', 'On S1'), ('S3', 'open', 'Open');
  )");
  // Collecting into a set makes the checks independent of row order, but it would also hide an
  // employee returned twice. The later check for exactly one row covers that for S1.
  auto pins = [&](const std::string& serial) {
    std::set<std::string> out;
    for (const auto& r : sync::_pushable_users(conn_, serial)) out.insert(r.get<std::string>("pin"));
    return out;
  };
  // The other four drop out for different reasons: "only2" is tied to S2, "assigned" has rows for
  // S2 and S3 that override its own S1, "nowhere" has a NULL serial, and "mirrored" is on S1
  // already.
  EXPECT_EQ(pins("S1"), (std::set<std::string>{"open"}));
  EXPECT_EQ(pins("S2"), (std::set<std::string>{"open", "only2", "assigned", "mirrored"}));
  // "open" is missing because S3 already holds it, and "assigned" comes in through its second
  // device_assign row.
  EXPECT_EQ(pins("S3"), (std::set<std::string>{"assigned", "mirrored"}));
  EXPECT_EQ(pins("S9"), (std::set<std::string>{"open", "mirrored"}));  // a terminal added later

  auto rows = sync::_pushable_users(conn_, "S1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>("name"), "Open");
  EXPECT_EQ(rows[0].get<std::string>("card_no"), "5");
  EXPECT_EQ(rows[0].get<int>("privilege"), 2);
  EXPECT_EQ(rows[0].get<std::string>("group"), "g");
  EXPECT_EQ(rows[0].get<std::string>("password"), "pw");
}

// ================================================================ punches

// Both ways of storing punches: one call per punch, and the writer of a whole pull.
enum class Path { PerPunch, Writer };

// Lets one test body run against both ways of storing. The result is true when a row was stored
// and false for a duplicate. Tests query the table while the writers here are still alive, so they
// rely on the writer's default mode making each row visible on the connection at once.
struct Inserter {
  storage::Connection& conn;
  Path path;
  // One writer for each serial, kept as long as the Inserter, so that whatever a writer remembers
  // between punches is exercised. With two serials, two writers take turns on one connection and
  // must still extend the same chain and see each other's punches.
  std::map<std::string, std::unique_ptr<sync::PunchWriter>> writers;
  bool operator()(const std::string& serial, const std::string& pin, const std::string& ts, std::int64_t status,
                  const Value& punch) {
    if (path == Path::PerPunch) return sync::_insert_attendance(conn, serial, pin, ts, status, punch);
    auto& w = writers[serial];
    if (!w) w = std::make_unique<sync::PunchWriter>(conn, serial);
    return w->insert(pin, ts, status, punch);
  }
};

// One punch of PIN 9 with the punches already stored before it. The code is a Value because it may
// come as a number or as text, and both must lead to the same type.
struct TypeCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> before;  // (serial, timestamp) already stored for PIN 9
  std::string timestamp;
  Value punch;
  std::string want;
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class PunchType : public SyncDb, public ::testing::WithParamInterface<std::tuple<TypeCase, Path>> {};

// Code 1 gives type "1" whatever the day holds. The other codes tested take the parity of the
// PIN's punches already stored for that day on all terminals: none gives "0", one gives "1", two
// give "0" again. So code 4 after one earlier punch becomes "1", and code 255 on an empty day
// becomes "0".
TEST_P(PunchType, FollowsCodeOrDayParity) {
  const auto& [c, path] = GetParam();
  // The earlier punches go in by plain SQL with the type 'x', so the result can only come from how
  // many there are, not from the type of the last one.
  for (const auto& [serial, ts] : c.before)
    conn_.execute("INSERT INTO attendance (device_serial, pin, timestamp, punch_type) VALUES (?, '9', ?, 'x')",
                  {serial, ts});
  // Another PIN's punch on the same day never counts.
  conn_.execute("INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('S1', '8', '2024-01-05 07:00:00')");
  Inserter insert{conn_, path};
  ASSERT_TRUE(insert("S1", "9", c.timestamp, 1, c.punch));
  auto row = conn_.query_one("SELECT punch_type FROM attendance WHERE device_serial='S1' AND pin='9' AND timestamp=?",
                             {c.timestamp});
  EXPECT_EQ(row->get<std::string>(0), c.want);
}

using Before = std::vector<std::pair<std::string, std::string>>;
// Twelve cases on two paths give 24 tests. LaterPunchesOfTheDayCount fixes that parity follows the
// order of storing, not the clock: a 14:00 punch stored first turns the 08:00 one into "1".
// OtherDayDoesNot puts its punches right at both edges, one second before midnight and at the next
// midnight.
INSTANTIATE_TEST_SUITE_P(
    Cases, PunchType,
    ::testing::Combine(
        ::testing::Values(
            TypeCase{"CodeOneOnEvenCount", Before{{"S1", "2024-01-05 08:00:00"}, {"S1", "2024-01-05 12:00:00"}},
                     "2024-01-05 17:00:00", 1, "1"},
            TypeCase{"CodeOneAsText", Before{}, "2024-01-05 17:00:00", "1", "1"},
            TypeCase{"CodeZeroFirst", Before{}, "2024-01-05 08:00:00", 0, "0"},
            TypeCase{"CodeZeroSecond", Before{{"S1", "2024-01-05 08:00:00"}}, "2024-01-05 17:00:00", 0, "1"},
            TypeCase{"CodeZeroThird", Before{{"S1", "2024-01-05 08:00:00"}, {"S1", "2024-01-05 12:00:00"}},
                     "2024-01-05 17:00:00", 0, "0"},
            TypeCase{"OtherTerminalCounts", Before{{"S2", "2024-01-05 08:00:00"}}, "2024-01-05 17:00:00", 0, "1"},
            TypeCase{"LaterPunchesOfTheDayCount", Before{{"S1", "2024-01-05 14:00:00"}}, "2024-01-05 08:00:00", 0, "1"},
            TypeCase{"OtherDayDoesNot", Before{{"S1", "2024-01-04 23:59:59"}, {"S1", "2024-01-06 00:00:00"}},
                     "2024-01-05 08:00:00", 0, "0"},
            TypeCase{"CodeFour", Before{{"S1", "2024-01-05 08:00:00"}}, "2024-01-05 17:00:00", 4, "1"},
            TypeCase{"Code255", Before{}, "2024-01-05 17:00:00", 255, "0"},
            TypeCase{"TextCodeZero", Before{{"S1", "2024-01-05 08:00:00"}}, "2024-01-05 17:00:00", "0", "1"},
            TypeCase{"TInTheTime", Before{{"S2", "2024-01-05T08:00:00"}}, "2024-01-05T17:00:00", 0, "1"}),
        ::testing::Values(Path::PerPunch, Path::Writer)),
    [](const auto& info) {
      // Each case runs once for each path, so the path has to be part of the name: GoogleTest
      // requires unique names made of letters, digits and underscores.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Path::PerPunch ? "PerPunch" : "Writer");
    });

class Punches : public SyncDb, public ::testing::WithParamInterface<Path> {};

TEST_P(Punches, DuplicateIsStoredOnceWithOneLink) {
  Inserter insert{conn_, GetParam()};
  EXPECT_TRUE(insert("S1", "5", "2024-01-05 08:00:00", 1, 0));
  // Serial, PIN and time alone decide what a duplicate is. A different verify method and code do
  // not make it a new punch, and the refused one must not add a link to the chain.
  EXPECT_FALSE(insert("S1", "5", "2024-01-05 08:00:00", 15, 1));
  EXPECT_TRUE(insert("S2", "5", "2024-01-05 08:00:00", 1, 0));  // another terminal: its own row
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_hash"), 2);
  // The first row keeps its values; the second terminal's punch is the day's second.
  auto rows = conn_.query("SELECT device_serial, verify_method, punch_type, site_id FROM attendance ORDER BY id");
  EXPECT_EQ(rows[0].get<int>("verify_method"), 1);
  EXPECT_EQ(rows[0].get<std::string>("punch_type"), "0");
  EXPECT_EQ(rows[1].get<std::string>("punch_type"), "1");
  EXPECT_EQ(rows[1].get<int>("site_id"), 1);
}

// The chain runs over all terminals in the order of storing, so the 09:00 punch of S2 links to the
// 17:30 punch of S1. The punch type is part of the digest: the three must come out as "0", "1" and
// "0", or the hashes differ.
TEST_P(Punches, ChainMatchesIndependentDigest) {
  Inserter insert{conn_, GetParam()};
  ASSERT_TRUE(insert("S1", "1001", "2024-03-04 08:00:00", 1, 0));
  ASSERT_TRUE(insert("S1", "1001", "2024-03-04 17:30:00", 15, 0));
  ASSERT_TRUE(insert("S2", "Ä7", "2024-03-04 09:00:00", 4, 0));
  // Computed with Python's hashlib over serial+pin+time+verify+type+previous.
  std::vector<std::pair<std::string, std::string>> want = {
      {"7f35429833130bcbd21cfd77aa7503cb86b85a525f48d7b407a8f1e5c7a86238",
       "15fdcb605f10545b359296171857af0508afd7d447a716d6cf77d1c9755637f4"},
      {"15fdcb605f10545b359296171857af0508afd7d447a716d6cf77d1c9755637f4",
       "55077e4c7957f89c4640949cbf500dcf3df413180c8a3f29a4d2cc03c581e74f"},
      {"55077e4c7957f89c4640949cbf500dcf3df413180c8a3f29a4d2cc03c581e74f",
       "86d9f5bd59bdc7744470386a2db3ff4177252515d2417a1bfe4d774613c3e19c"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : conn_.query(
           "SELECT prev_hash, cur_hash FROM record_hash r JOIN attendance a ON a.id=r.punch_id ORDER BY r.id"))
    got.emplace_back(r.get<std::string>(0), r.get<std::string>(1));
  EXPECT_EQ(got, want);
  EXPECT_EQ(storage::verify_attendance_chain(conn_), std::make_pair(true, std::int64_t{-1}));
}

// The failure has to surface as an exception from the insert call itself on both paths. A plain
// false would look like a duplicate, and the punch would be lost unnoticed. The message is checked
// so that some other database error does not pass for this one.
TEST_P(Punches, UnregisteredTerminalFailsOnForeignKey) {
  Inserter insert{conn_, GetParam()};
  try {
    insert("GHOST", "5", "2024-01-05 08:00:00", 1, 0);
    FAIL() << "stored a punch of an unregistered terminal";
  } catch (const storage::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("FOREIGN KEY"), std::string::npos) << e.what();
  }
}

// 30 February does not exist, so no UTC time can be derived, yet the punch is kept with punch_utc
// NULL and still gets its type, site and link. 29 February is valid in the leap year 2024 and
// converts normally.
TEST_P(Punches, UnreadableTimeStillGetsTypeAndLink) {
  Inserter insert{conn_, GetParam()};
  ASSERT_TRUE(insert("S1", "5", "2024-02-30 10:00:00", 1, 0));
  ASSERT_TRUE(insert("S1", "5", "2024-02-29 10:00:00", 1, 0));
  auto rows = conn_.query("SELECT punch_utc, punch_type, site_id FROM attendance ORDER BY id");
  EXPECT_TRUE(rows[0].is_null("punch_utc"));
  EXPECT_EQ(rows[0].get<std::string>("punch_type"), "0");
  EXPECT_EQ(rows[0].get<int>("site_id"), 1);
  EXPECT_EQ(rows[1].get<std::string>("punch_utc"), "2024-02-29T10:00:00Z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_hash"), 2);
}

// The day count is what the table holds, also around times of other forms: one whose
// date() reads as nothing, and a month SQLite does not read at all.
TEST_P(Punches, DayCountFollowsTheTableForTimesOfEveryForm) {
  Inserter insert{conn_, GetParam()};
  // The 12:00:00x punch still finds the 08:00 one on its day and gets "1". It is not counted
  // itself, so 17:00 also sees one punch and gets "1", not "0". With month 13 no earlier punch is
  // found, hence "0" both times.
  const std::vector<std::pair<std::string, std::string>> seq = {
      {"2024-01-05 08:00:00", "0"}, {"2024-01-05 12:00:00x", "1"}, {"2024-01-05 17:00:00", "1"},
      {"2024-13-05 08:00:00", "0"}, {"2024-13-05 17:00:00", "0"}};
  for (const auto& [ts, want] : seq) {
    ASSERT_TRUE(insert("S1", "5", ts, 1, 0)) << ts;
    auto row = conn_.query_one("SELECT punch_type FROM attendance WHERE pin='5' AND timestamp=?", {ts});
    EXPECT_EQ(row->get<std::string>(0), want) << ts;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Punches, ::testing::Values(Path::PerPunch, Path::Writer),
                         [](const auto& info) { return info.param == Path::PerPunch ? "PerPunch" : "Writer"; });

// One log stored punch by punch and through the writer gives the same tables and chain.
TEST_F(SyncDb, WriterMatchesPerPunchInsertion) {
  // Declared before the connection to the copy, so it is destroyed after it and the directory
  // outlives the open database.
  auto other = storage::testing::TempDir();
  const std::string other_path = other.file("app.db");
  std::filesystem::copy_file(path_, other_path);
  auto conn_b = storage::connect(other_path);
  // Same history in both: punches of S2 and a chain already started.
  for (auto* c : {&conn_, &conn_b}) {
    // PINs 3 and 4 also occur in the random log on these days, so the parity for S1 must take in
    // punches of S2, and the writer has to continue a chain it did not start.
    sync::_insert_attendance(*c, "S2", "3", "2024-05-01 08:00:00", 1, 0);
    sync::_insert_attendance(*c, "S2", "4", "2024-05-02 09:00:00", 1, 0);
    c->commit();
  }
  conn_.execute("UPDATE site SET tz='Europe/Berlin' WHERE id=1");
  conn_b.execute("UPDATE site SET tz='Europe/Berlin' WHERE id=1");

  // A fixed seed makes a failure repeatable. Few PINs, days and distinct seconds are drawn on
  // purpose below, so that many punches share a PIN and day and some collide outright.
  std::mt19937 rng(42);
  std::vector<zk::Attendance> log;
  for (int i = 0; i < 3000; ++i) {
    zk::DateTime t{2024, 5, 1 + static_cast<int>(rng() % 5), static_cast<int>(rng() % 24),
                   static_cast<int>(rng() % 60), static_cast<int>(rng() % 3) * 20};
    const int codes[] = {0, 1, 4, 255, 0, 2};
    log.emplace_back(std::to_string(1 + rng() % 12), t, static_cast<int>(rng() % 16), codes[rng() % 6]);
    if (i % 50 == 0) log.push_back(log[rng() % log.size()]);  // a punch read twice
  }
  // Berlin clocks jump from 02:00 to 03:00 on this date, so 02:30 has no exact UTC time. The test
  // asks only that both paths treat it alike.
  log.emplace_back("3", zk::DateTime{2024, 3, 31, 2, 30, 0}, 1, 0);  // a local time the zone skips

  int stored_a = 0, stored_b = 0;
  for (const auto& a : log) stored_a += sync::_insert_attendance(conn_, "S1", a.user_id, a.timestamp.str(), a.status, a.punch);
  {
    // The writer's scope ends before the commit below, so anything it does on destruction still
    // belongs to the committed transaction.
    sync::PunchWriter w(conn_b, "S1");
    for (const auto& a : log) stored_b += w.insert(a);
  }
  conn_.commit();
  conn_b.commit();
  EXPECT_EQ(stored_a, stored_b);
  // Guards against both sides agreeing because they stored next to nothing. The log holds 3061
  // punches: 3000 drawn, 60 repeated and the one in the skipped hour.
  EXPECT_GT(stored_a, 2500);

  // The LEFT JOIN keeps a punch without a link in the output, with NULLs, where an inner join
  // would hide it. Row ids are included, so both paths must also number punches and links alike.
  auto dump = [](storage::Connection& c) {
    std::vector<std::string> out;
    for (const auto& r : c.query(
             "SELECT a.id, a.device_serial, a.site_id, a.pin, a.timestamp, a.punch_utc, a.verify_method, "
             "a.status_code, a.punch_type, r.id, r.prev_hash, r.cur_hash "
             "FROM attendance a LEFT JOIN record_hash r ON r.punch_id=a.id ORDER BY a.id"))
      out.push_back(r.to_json().dump());
    return out;
  };
  EXPECT_EQ(dump(conn_), dump(conn_b));
  EXPECT_EQ(storage::verify_attendance_chain(conn_b), std::make_pair(true, std::int64_t{-1}));
}

// A log read again after an earlier pull stored part of it, with gaps, on the same days:
// the writer passes over what is stored and gives the same rows and chain as punch-by-punch
// insertion of the whole log.
TEST_F(SyncDb, WriterAfterAnEarlierPullMatchesPerPunchInsertion) {
  std::mt19937 rng(7);
  std::vector<zk::Attendance> log;
  for (int i = 0; i < 1500; ++i) {
    zk::DateTime t{2024, 5, 1 + static_cast<int>(rng() % 3), static_cast<int>(rng() % 24),
                   static_cast<int>(rng() % 60), static_cast<int>(rng() % 60)};
    log.emplace_back(std::to_string(1 + rng() % 8), t, 1, static_cast<int>(rng() % 5 == 0 ? 1 : 0));
  }
  // The earlier pull stored every other punch of the first two thirds of the log.
  for (std::size_t i = 0; i < log.size() * 2 / 3; i += 2)
    sync::_insert_attendance(conn_, "S1", log[i].user_id, log[i].timestamp.str(), log[i].status, log[i].punch);
  conn_.commit();
  auto other = storage::testing::TempDir();
  const std::string other_path = other.file("app.db");
  {
    // The copy below takes only the main database file, while SQLite in WAL mode may still hold
    // committed rows in a separate file. The checkpoint moves them over. It must follow the commit
    // and precede the copy; the row counts are compared afterwards to prove nothing was left
    // behind.
    auto c = storage::connect(path_);
    c.exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::filesystem::copy_file(path_, other_path);
  auto conn_b = storage::connect(other_path);
  ASSERT_EQ(count("SELECT COUNT(*) FROM attendance"),
            conn_b.query_one("SELECT COUNT(*) FROM attendance")->get<std::int64_t>(0));

  int stored_a = 0, stored_b = 0;
  for (const auto& a : log) stored_a += sync::_insert_attendance(conn_, "S1", a.user_id, a.timestamp.str(), a.status, a.punch);
  {
    // The table already holds punches that come later in the log, and these count towards a day's
    // parity from the start. The writer must take its counts from the table, not only from what it
    // has passed so far.
    sync::PunchWriter w(conn_b, "S1");
    for (const auto& a : log) stored_b += w.insert(a);
  }
  conn_.commit();
  conn_b.commit();
  EXPECT_EQ(stored_a, stored_b);
  // The earlier pull covered indexes 0 to 998 in steps of two, at most 500 punches. About 1000 of
  // the 1500 remain, less chance repeats.
  EXPECT_GT(stored_a, 900);

  auto dump = [](storage::Connection& c) {
    std::vector<std::string> out;
    for (const auto& r : c.query(
             "SELECT a.id, a.pin, a.timestamp, a.punch_utc, a.punch_type, r.prev_hash, r.cur_hash "
             "FROM attendance a LEFT JOIN record_hash r ON r.punch_id=a.id ORDER BY a.id"))
      out.push_back(r.to_json().dump());
    return out;
  };
  EXPECT_EQ(dump(conn_), dump(conn_b));
  EXPECT_EQ(storage::verify_attendance_chain(conn_b), std::make_pair(true, std::int64_t{-1}));
}

// ================================================================ enroll status

TEST_F(SyncDb, EnrollStatusLooksAtTemplatesFromEveryTerminal) {
  conn_.exec_script(R"(
    INSERT INTO user (id, pin, name, enroll_status) VALUES
      (1, 'onA', 'A', 'enrolled'), (2, 'none', 'N', 'enrolled'), (3, 'onB', 'B', 'synced'), (4, 'plain', 'P', 'unknown');
    INSERT INTO template (user_id, device_serial, finger_id, template) VALUES (1, 'S1', 0, x'01'), (3, 'S2', 6, x'02');
  )");
  // The refresh is asked for S2, yet "onA", whose only template came from S1, must stay enrolled.
  // An enrolled user with no template falls back to synced, a synced one with a template becomes
  // enrolled, and "unknown" without a template is left alone.
  sync::_refresh_enroll_status(conn_, "S2");
  std::map<std::string, std::string> got;
  for (const auto& r : conn_.query("SELECT pin, enroll_status FROM user WHERE id <= 4"))
    got[r.get<std::string>(0)] = r.get<std::string>(1);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"onA", "enrolled"}, {"none", "synced"}, {"onB", "enrolled"}, {"plain", "unknown"}}));
}

TEST_F(SyncDb, TemplateUpsertReplacesAndSkipsUnknownPins) {
  conn_.execute("INSERT INTO user (pin, name) VALUES ('5', 'E')");
  sync::TemplateWriter w(conn_);
  w.upsert("S1", 3, std::string("\x01\x02"), "5");
  // Same terminal, finger and employee as the call before, so the bytes are replaced and no second
  // row appears. The same finger on S2 gets its own row.
  w.upsert("S1", 3, "\x09", "5");
  w.upsert("S2", 3, "\x07", "5");
  // Neither this PIN nor the next has a user row to attach a template to. Both calls must pass
  // without throwing and leave the table as it was, hence two rows in the end.
  w.upsert("S1", 3, "\x04", "");
  w.upsert("S1", 3, "\x04", "unknown");
  auto rows = conn_.query("SELECT device_serial, hex(template) FROM template ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get<std::string>(1), "09");
  EXPECT_EQ(rows[1].get<std::string>(0), "S2");
}

}  // namespace
}  // namespace talvo::test::sync
