// The shared data-access operations: terminals, settings, departments,
// employees and their assignment sets.
#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/settings.hpp"
#include "app/storage/departments.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/users.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

namespace talvo::app::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// A seeded database per test, copied from one seeded once for the suite, with
// the first-run departments removed so that each test sees only its own.
class Ops : public ::testing::Test {
 protected:
  // GoogleTest runs this once per suite, and CommitRule and Assignment inherit it, so each of
  // those suites seeds a file of its own. The local connection is destroyed on return, before a
  // test copies the file. The explicit commit is needed because a delete left pending would be
  // missing from the copies.
  static void SetUpTestSuite() {
    seeded_ = new TempDir;
    Connection conn = connect(seeded_->file("app.db"));
    seed(conn);
    conn.execute("DELETE FROM department");
    conn.commit();
  }
  static void TearDownTestSuite() {
    delete seeded_;
    // The pointer is shared by the fixtures derived from Ops, so it is cleared here and set again
    // when the next suite starts.
    seeded_ = nullptr;
  }
  // Commits made by a test land in its own copy, so tests stay independent of their order. The
  // copy must exist before the connection is opened, or the test would not start from the seeded
  // data.
  void SetUp() override {
    path_ = dir_.file("app.db");
    fs::copy_file(seeded_->file("app.db"), path_);
    conn_ = connect(path_);
  }

  // A second connection sees only what was committed.
  std::int64_t committed_count(const std::string& sql, const Params& params = {}) {
    // The connection is opened afresh on each call and dropped on return, so this also works after
    // conn_ was closed. The result is dereferenced unchecked: the SQL must yield a row, which
    // COUNT(*) does even when nothing matches.
    Connection other = connect(path_);
    return other.query_one(sql, params)->get<std::int64_t>(0);
  }
  void add_devices(const std::vector<std::string>& serials) {
    // The address is built from the serial, so "A" gets "10.0.0.A". Distinct serials thus get
    // distinct addresses, and no terminal in the list takes the address of another. The commit
    // that follows also keeps whatever else was pending on conn_.
    for (const auto& s : serials) upsert_device(conn_, {{"serial", s}, {"ip", "10.0.0." + s}});
    conn_.commit();
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite. Tests only copy
  // from its file.
  static inline TempDir* seeded_ = nullptr;
  // Members are destroyed in reverse order, so conn_ goes before the directory object that holds
  // its file. Keep dir_ declared ahead of conn_.
  TempDir dir_;
  std::string path_;
  Connection conn_;
};

// Turns an expected failure into text that can be compared exactly. An exception of another type
// is not caught and fails the test, and a call that does not throw yields "(no error)", which
// makes the mismatch readable.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const DbError& e) {
    return e.what();
  }
  return "(no error)";
}

std::vector<std::string> column_names(const Row& r) { return r.columns(); }

// ---------------------------------------------------------------- commit rules

// Each operation runs after a pending write of the caller on the same
// connection, which is then closed without a commit of its own.
struct CommitCase {
  // Becomes the last part of the test name, so it must be unique in the list and made of letters,
  // digits and underscores.
  const char* name;
  // Runs on the test's own connection with the marker still pending. It can rely on terminal A,
  // the user with PIN 7 (id 1, the first row of an empty table), one department and the assignment
  // of A to PIN 7.
  std::function<void(Connection&)> op;
  bool commits;  // whether the caller's pending write survives the close
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

class CommitRule : public Ops, public ::testing::WithParamInterface<CommitCase> {};

// Commit behaviour is observed from outside: a marker row is written, the operation runs, the
// connection closes, and a second connection counts the events. An operation that commits carries
// the marker with it, giving a difference of 1; otherwise the close discards it, giving 0. An
// operation that wrote event rows itself would upset this sum.
TEST_P(CommitRule, PendingWriteSurvivesOnlyACommittingOperation) {
  upsert_device(conn_, {{"serial", "A"}, {"ip", "10.0.0.1"}});
  add_user(conn_, "7", "Seven");
  create_department(conn_, "Ops");  // commits the two above as well
  // This commits too, so no transaction is open when the marker is inserted, and PIN 7 holds
  // exactly terminal A, which the assignment cases build on.
  set_assigns(conn_, "7", std::vector<std::string>{"A"});
  // Taken before the marker and subtracted later, so events that are already in the file do not
  // matter.
  std::int64_t events_before = committed_count("SELECT COUNT(*) FROM event");

  conn_.execute("INSERT INTO event (type, payload) VALUES ('marker', '{}')");
  GetParam().op(conn_);
  conn_.close();

  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM event") - events_before,
            GetParam().commits ? 1 : 0);
}

// Terminal writes and add_user leave the commit to their caller, as do calls that find no row, are
// refused or have nothing editable to write. The other writes commit at once, together with
// anything the caller had pending. Note remove_assignment: PIN 7 holds only A, so taking away B
// changes nothing, yet it still commits.
INSTANTIATE_TEST_SUITE_P(
    Operations, CommitRule,
    ::testing::Values(
        CommitCase{"upsert_device",
                   [](Connection& c) { upsert_device(c, {{"serial", "B"}, {"ip", "10.0.0.2"}}); },
                   false},
        CommitCase{"touch_device",
                   [](Connection& c) { touch_device(c, "A", {{"ip", "10.0.0.9"}}); }, false},
        CommitCase{"add_user", [](Connection& c) { add_user(c, "8", "Eight"); }, false},
        CommitCase{"update_user_without_editable_field",
                   [](Connection& c) { update_user(c, 1, {{"pin", "99"}}); }, false},
        CommitCase{"update_department_missing",
                   [](Connection& c) { update_department(c, 999, "X", "red"); }, false},
        CommitCase{"delete_department_refused",
                   [](Connection& c) { delete_department(c, 999); }, false},
        CommitCase{"delete_user_missing", [](Connection& c) { delete_user(c, 999); }, false},
        CommitCase{"set_setting", [](Connection& c) { set_setting(c, "k", "v"); }, true},
        CommitCase{"create_department", [](Connection& c) { create_department(c, "Two"); },
                   true},
        CommitCase{"update_department",
                   [](Connection& c) {
                     // The setup leaves a single department, so the query needs no filter to find
                     // it.
                     update_department(c, c.query_one("SELECT id FROM department")->get<std::int64_t>(0),
                                       "Ops2", "red");
                   },
                   true},
        CommitCase{"delete_department",
                   [](Connection& c) {
                     // The employee in the setup has no department, so this deletion is not
                     // refused and gets as far as its commit.
                     delete_department(c, c.query_one("SELECT id FROM department")->get<std::int64_t>(0));
                   },
                   true},
        CommitCase{"update_user", [](Connection& c) { update_user(c, 1, {{"name", "S"}}); }, true},
        CommitCase{"delete_user", [](Connection& c) { delete_user(c, 1); }, true},
        CommitCase{"set_assigns",
                   [](Connection& c) { set_assigns(c, "7", std::vector<std::string>{"A"}); }, true},
        CommitCase{"remove_assignment_without_change",
                   [](Connection& c) { remove_assignment(c, "7", "B"); }, true},
        CommitCase{"can_remove_assignment",
                   [](Connection& c) { can_remove_assignment(c, "7", "A"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ops, NonCommittingWritesAreGoneAfterCloseWithoutCommit) {
  upsert_device(conn_, {{"serial", "A"}, {"ip", "10.0.0.1"}});
  add_user(conn_, "7", "Seven");
  // The two writes opened a transaction and left it open. The close below then drops both rows,
  // which the counts of 0 confirm.
  EXPECT_TRUE(conn_.in_transaction());
  conn_.close();
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM device"), 0);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM user"), 0);

  // touch_device on a committed row: the refresh alone is discarded.
  conn_ = connect(path_);
  // Commits a row with address "10.0.0.A" and no model, which gives the touch below known values
  // to overwrite.
  add_devices({"A"});
  touch_device(conn_, "A", {{"ip", "10.9.9.9"}, {"model", "M"}});
  conn_.close();
  // Both old values are tested in one query, so the count is 1 only if neither the new address nor
  // the new model reached the file.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM device WHERE ip='10.0.0.A' AND model IS NULL"), 1);
}

// ---------------------------------------------------------------- terminals

TEST_F(Ops, UpsertRegistersNewTerminalWithDefaults) {
  // Covers the values a first registration fills in: the serial stands in as the name, the port is
  // 4370, the protocol "pull", the site 1 and the status "online". The unknown key "extra" is
  // dropped without an error.
  upsert_device(conn_, {{"serial", "SN1"}, {"ip", "10.0.0.5"}, {"model", "F22"}, {"name", ""},
                        {"password", ""}, {"extra", "ignored"}});
  auto d = get_device(conn_, "SN1");
  ASSERT_TRUE(d);
  // The whole list is compared in order, so adding, dropping or moving a column of the result
  // fails here.
  EXPECT_EQ(column_names(*d),
            (std::vector<std::string>{"serial", "site_id", "name", "ip", "port", "protocol", "model",
                                      "firmware", "platform", "mac", "fp_version", "username",
                                      "password", "status", "last_seen", "info_json"}));
  EXPECT_EQ(d->get<std::string>("name"), "SN1");
  EXPECT_EQ(d->get<std::int64_t>("site_id"), 1);
  EXPECT_EQ(d->get<std::string>("ip"), "10.0.0.5");
  EXPECT_EQ(d->get<std::int64_t>("port"), 4370);
  EXPECT_EQ(d->get<std::string>("protocol"), "pull");
  EXPECT_EQ(d->get<std::string>("model"), "F22");
  EXPECT_TRUE(d->is_null("firmware"));
  EXPECT_TRUE(d->is_null("password"));  // NULL, not the empty text
  EXPECT_EQ(d->get<std::string>("status"), "online");
  // regex_match must cover the whole text, so a "T" separator, fractions of a second or a zone
  // suffix would fail. The current time is not compared, only its shape.
  EXPECT_TRUE(std::regex_match(d->get<std::string>("last_seen"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_TRUE(d->is_null("info_json"));
}

TEST_F(Ops, UpsertOfKnownSerialKeepsNamePortAndStoredKey) {
  conn_.execute("INSERT INTO site (id, org_id, name) VALUES (2, 1, 'Branch')");
  upsert_device(conn_, {{"serial", "SN1"}, {"ip", "10.0.0.5"}, {"name", "Gate"}, {"port", 4371},
                        {"password", "123"}, {"model", "old"}, {"firmware", "f1"}});
  // Written by plain SQL to tell two groups apart: the next upsert must overwrite status, but
  // leave info_json and username as they are.
  conn_.execute("UPDATE device SET status='offline', info_json='{}', username='u' WHERE serial='SN1'");

  // New address, name, port and site; an empty key keeps the stored one.
  upsert_device(conn_, {{"serial", "SN1"}, {"ip", "10.0.0.6"}, {"name", "New"}, {"port", 5000},
                        {"password", ""}, {"model", "new"}},
                2);
  auto d = get_device(conn_, "SN1");
  EXPECT_EQ(d->get<std::string>("name"), "Gate");
  EXPECT_EQ(d->get<std::int64_t>("port"), 4371);
  EXPECT_EQ(d->get<std::string>("password"), "123");
  EXPECT_EQ(d->get<std::string>("ip"), "10.0.0.6");
  EXPECT_EQ(d->get<std::int64_t>("site_id"), 2);
  EXPECT_EQ(d->get<std::string>("model"), "new");
  EXPECT_TRUE(d->is_null("firmware"));  // details are replaced, absent ones by NULL
  EXPECT_EQ(d->get<std::string>("status"), "online");
  EXPECT_EQ(d->get<std::string>("info_json"), "{}");
  EXPECT_EQ(d->get<std::string>("username"), "u");

  // A missing key keeps it too; a new non-empty key replaces it.
  upsert_device(conn_, {{"serial", "SN1"}, {"ip", "10.0.0.6"}});
  EXPECT_EQ(get_device(conn_, "SN1")->get<std::string>("password"), "123");
  // The key is given as a number here and read back as the text "777".
  upsert_device(conn_, {{"serial", "SN1"}, {"ip", "10.0.0.6"}, {"password", 777}});
  EXPECT_EQ(get_device(conn_, "SN1")->get<std::string>("password"), "777");
  // Every upsert above ran in one open transaction. conn_ sees the row, while a second connection
  // still counts no terminal.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM device"), 0);
}

TEST_F(Ops, UpsertTakesTheAddressFromAnotherTerminal) {
  add_devices({"A", "C"});
  conn_.execute("UPDATE device SET ip='10.0.0.50' WHERE serial='A'");
  conn_.commit();

  // A again at the address it already holds: nobody else changes.
  upsert_device(conn_, {{"serial", "A"}, {"ip", "10.0.0.50"}});
  EXPECT_EQ(get_device(conn_, "C")->get<std::string>("ip"), "10.0.0.C");
  EXPECT_EQ(get_device(conn_, "C")->get<std::string>("status"), "online");

  upsert_device(conn_, {{"serial", "B"}, {"ip", "10.0.0.50"}});
  auto a = get_device(conn_, "A");
  ASSERT_TRUE(a);  // stays registered
  // The freed address becomes an empty text, not NULL: reading it as a string succeeds.
  EXPECT_EQ(a->get<std::string>("ip"), "");
  EXPECT_EQ(a->get<std::string>("status"), "offline");
  EXPECT_EQ(get_device(conn_, "B")->get<std::string>("ip"), "10.0.0.50");
  EXPECT_EQ(get_device(conn_, "C")->get<std::string>("status"), "online");
}

// The missing key must be noticed before any SQL runs. add_devices has committed, so an open
// transaction after a failed call would mean that a statement had started. The final checks
// confirm that B was not added and that A did not get the model.
TEST_F(Ops, TerminalWritesNeedTheirKeysAndWriteNothingWithout) {
  add_devices({"A"});
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"upsert without serial", [&] { upsert_device(conn_, {{"ip", "10.0.0.50"}}); }},
      {"upsert without ip", [&] { upsert_device(conn_, {{"serial", "B"}}); }},
      {"upsert of a non-object", [&] { upsert_device(conn_, json::array()); }},
      {"touch without ip", [&] { touch_device(conn_, "A", {{"model", "M"}}); }},
  };
  for (const auto& [name, fn] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(fn(), DbError);
    EXPECT_FALSE(conn_.in_transaction());  // no statement ran
  }
  EXPECT_EQ(get_devices(conn_).size(), 1u);
  EXPECT_TRUE(get_device(conn_, "A")->is_null("model"));
}

// Unlike upsert_device, touch_device ignores the name and port it is given, and keeps the site,
// the key and info_json. It does replace the details as a group: mac is absent from the input, so
// the stored "aa" becomes NULL, while model and firmware take their new values.
TEST_F(Ops, TouchDeviceRefreshesOnlyItsColumnsAndNeverInserts) {
  conn_.execute("INSERT INTO site (id, org_id, name) VALUES (2, 1, 'Branch')");
  upsert_device(conn_, {{"serial", "A"}, {"ip", "10.0.0.1"}, {"name", "Gate"}, {"port", 4371},
                        {"password", "9"}, {"model", "m0"}, {"mac", "aa"}},
                2);
  upsert_device(conn_, {{"serial", "B"}, {"ip", "10.0.0.2"}});
  conn_.execute("UPDATE device SET status='offline', info_json='{}' WHERE serial='A'");

  touch_device(conn_, "A", {{"ip", "10.0.0.2"}, {"model", "m1"}, {"firmware", "f"}, {"port", 1},
                            {"name", "x"}});
  auto a = get_device(conn_, "A");
  EXPECT_EQ(a->get<std::string>("ip"), "10.0.0.2");
  EXPECT_EQ(a->get<std::string>("model"), "m1");
  EXPECT_EQ(a->get<std::string>("firmware"), "f");
  EXPECT_TRUE(a->is_null("mac"));
  EXPECT_EQ(a->get<std::string>("status"), "online");
  EXPECT_EQ(a->get<std::string>("name"), "Gate");
  EXPECT_EQ(a->get<std::int64_t>("port"), 4371);
  EXPECT_EQ(a->get<std::int64_t>("site_id"), 2);
  EXPECT_EQ(a->get<std::string>("password"), "9");
  EXPECT_EQ(a->get<std::string>("info_json"), "{}");
  // The address is not freed on the other terminal.
  EXPECT_EQ(get_device(conn_, "B")->get<std::string>("ip"), "10.0.0.2");

  // An unknown serial is not an error: the update matches no row, and no terminal is created in
  // its place.
  EXPECT_NO_THROW(touch_device(conn_, "GONE", {{"ip", "10.0.0.3"}}));
  EXPECT_FALSE(get_device(conn_, "GONE"));
  EXPECT_EQ(get_devices(conn_).size(), 2u);
}

TEST_F(Ops, DevicesComeByNameBytewiseNamelessFirst) {
  EXPECT_TRUE(get_devices(conn_).empty());
  EXPECT_FALSE(get_device(conn_, "nope"));
  // Names go in unsorted and double as addresses, which keeps the addresses distinct so that no
  // upsert clears another's. By byte value the order is B (0x42), Z (0x5A), a (0x61), b (0x62),
  // then the two-byte character starting with 0xC3; a case-insensitive sort would put a before B
  // or Z.
  for (const char* name : {"b", "Z", "\xc3\xa9", "B", "a"})
    upsert_device(conn_, {{"serial", std::string("S-") + name}, {"ip", name}, {"name", name}});
  upsert_device(conn_, {{"serial", "S-null"}, {"ip", "x"}});
  // NULL has to be written directly, because an upsert without a name does not leave the column
  // NULL.
  conn_.execute("UPDATE device SET name=NULL WHERE serial='S-null'");
  std::vector<std::string> serials;
  for (const auto& d : get_devices(conn_)) serials.push_back(d.get<std::string>("serial"));
  EXPECT_EQ(serials, (std::vector<std::string>{"S-null", "S-B", "S-Z", "S-a", "S-b", "S-\xc3\xa9"}));
  // The serial matches exactly.
  EXPECT_FALSE(get_device(conn_, "s-a"));
}

// ---------------------------------------------------------------- settings

TEST_F(Ops, SettingsReadAllAndReplaceInPlace) {
  auto seeded = get_settings(conn_);
  // Seeding writes one row per default and nothing more, so net_access, which has no default, is
  // absent rather than empty.
  EXPECT_EQ(seeded.size(), DEFAULT_SETTINGS.size());
  EXPECT_EQ(seeded.at("sync_interval_s"), "5");
  EXPECT_EQ(seeded.count("net_access"), 0u);

  // The rowid shows how the write was done. An update keeps it, while a delete followed by an
  // insert would normally assign a new one, although the stored value would look the same.
  auto rowid = [&] {
    return conn_.query_one("SELECT rowid FROM setting WHERE key='holidays'")->get<std::int64_t>(0);
  };
  std::int64_t before = rowid();
  set_setting(conn_, "holidays", "2024-01-01, 2024-12-25");
  set_setting(conn_, "new_key", "");
  EXPECT_EQ(rowid(), before);  // updated, not deleted and inserted again
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM setting WHERE key='holidays' AND "
                            "value='2024-01-01, 2024-12-25'"),
            1);
  auto now = get_settings(conn_);
  EXPECT_EQ(now.at("holidays"), "2024-01-01, 2024-12-25");
  EXPECT_EQ(now.at("new_key"), "");

  conn_.execute("DELETE FROM setting");
  // get_settings returns just the stored rows; with the table emptied, the defaults are not filled
  // in by the read.
  EXPECT_TRUE(get_settings(conn_).empty());
}

// ---------------------------------------------------------------- departments

TEST_F(Ops, DepartmentsListByNameWithEnrolledCount) {
  std::int64_t sales = create_department(conn_, "Sales");
  std::int64_t admin = create_department(conn_, "Admin", "emerald");
  std::int64_t empty = create_department(conn_, "admin");  // names are case-sensitive
  // The department is the last parameter of add_user, so the defaults before it must be spelled
  // out to reach it.
  add_user(conn_, "1", "A", "", 0, "", "", "", 0, 1, 1, 0, "09:00", "18:00", sales);
  add_user(conn_, "2", "B", "", 0, "", "", "", 0, 1, 1, 0, "09:00", "18:00", sales);
  add_user(conn_, "3", "C", "", 0, "", "", "", 0, 1, 1, 0, "09:00", "18:00", admin);
  add_user(conn_, "4", "D");
  // PIN 3 stays pending and PIN 4 is enrolled without a department. Neither may add to a count,
  // which leaves 2 for Sales and 0 for Admin.
  conn_.execute("UPDATE user SET enroll_status='enrolled' WHERE pin IN ('1', '2', '4')");

  auto list = list_departments(conn_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(column_names(list[0]),
            (std::vector<std::string>{"id", "name", "color", "created_at", "user_count"}));
  std::vector<std::tuple<std::int64_t, std::string, std::string, std::int64_t>> got;
  for (const auto& d : list)
    got.emplace_back(d.get<std::int64_t>("id"), d.get<std::string>("name"),
                     d.get<std::string>("color"), d.get<std::int64_t>("user_count"));
  // Order follows byte values: "Admin" (A is 0x41), "Sales" (0x53), "admin" (0x61). Departments
  // without enrolled employees must still be listed with 0, and those created without a color show
  // "indigo".
  EXPECT_EQ(got, (decltype(got){{admin, "Admin", "emerald", 0},
                                {sales, "Sales", "indigo", 2},
                                {empty, "admin", "indigo", 0}}));
  EXPECT_FALSE(list[0].is_null("created_at"));
}

// The message of SQLite is passed on unchanged, for creating as well as for renaming, so code that
// matches on this text depends on it.
TEST_F(Ops, DepartmentWritesKeepSqliteUniquenessText) {
  std::int64_t ops = create_department(conn_, "Ops");
  std::int64_t hr = create_department(conn_, "HR");
  // Stays pending across both failures. If either of them committed, the row would survive the
  // close and be counted below.
  conn_.execute("INSERT INTO event (type) VALUES ('pending')");

  EXPECT_EQ(error_of([&] { create_department(conn_, "Ops"); }),
            "UNIQUE constraint failed: department.name");
  EXPECT_EQ(error_of([&] { update_department(conn_, hr, "Ops", "red"); }),
            "UNIQUE constraint failed: department.name");
  conn_.close();  // nothing was committed by the failures
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM event WHERE type='pending'"), 0);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM department"), 2);

  conn_ = connect(path_);
  // An id that matches no row is reported as false, not as an error.
  EXPECT_FALSE(update_department(conn_, 999, "X", "red"));
  EXPECT_TRUE(update_department(conn_, ops, "Operations", "rose"));
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM department WHERE id=? AND name='Operations' AND "
                            "color='rose'",
                            {ops}),
            1);
}

// Shows two kinds of refusal. Assigned employees or an unknown id come back as a pair of false and
// a message, while a report that refers to the department surfaces as a DbError from the foreign
// key.
TEST_F(Ops, DeleteDepartmentRefusals) {
  std::int64_t one = create_department(conn_, "One");
  std::int64_t two = create_department(conn_, "Two");
  std::int64_t free_ = create_department(conn_, "Free");
  std::int64_t reported = create_department(conn_, "Reported");
  add_user(conn_, "1", "A", "", 0, "", "", "", 0, 1, 1, 0, "09:00", "18:00", one);  // pending
  add_user(conn_, "2", "B", "", 0, "", "", "", 0, 1, 1, 0, "09:00", "18:00", two);
  add_user(conn_, "3", "C", "", 0, "", "", "", 0, 1, 1, 0, "09:00", "18:00", two);
  // Department Two now has one enrolled and one pending employee and must report 2. The refusal
  // thus counts by assignment, unlike user_count in list_departments, which counts enrolled
  // employees.
  conn_.execute("UPDATE user SET enroll_status='enrolled' WHERE pin='2'");
  conn_.execute(
      "INSERT INTO report (kind, format, file_path, version, generated_by, dept_id) "
      "VALUES ('attendance', 'csv', '/r.csv', 1, 'admin', ?)",
      {reported});
  conn_.commit();

  struct Case {
    std::int64_t id;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {one, false, "1 user(s) are assigned to this department — reassign them first"},
      {two, false, "2 user(s) are assigned to this department — reassign them first"},
      {999, false, "department not found"},
      {free_, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(delete_department(conn_, c.id), std::make_pair(c.ok, c.error));
  }
  // Four were created and only Free could be deleted, which leaves three.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM department"), 3);

  // A report that names the department: the database refuses, nothing is kept.
  EXPECT_EQ(error_of([&] { delete_department(conn_, reported); }), "FOREIGN KEY constraint failed");
  conn_.close();
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM department WHERE id=?", {reported}), 1);
}

// ---------------------------------------------------------------- employees

TEST_F(Ops, UsersAllRecordAndOrder) {
  std::int64_t dept = create_department(conn_, "Sales");
  // The flags and the shift are the opposite of what add_user assumes by default (1, 0 and 2
  // against 0, 1 and 1), so a value that was lost and replaced by a default would show.
  add_user(conn_, "1", "Adam", "C1", 0, "", "Bank", "ACC", 1, 0, 2, 1200.5, "08:00", "16:00", dept);
  add_user(conn_, "2", "Zed", "", 14);
  add_user(conn_, "3", "Bob", "", 12);
  add_user(conn_, "4", "Amy");
  add_user(conn_, "5", "Nil");
  add_user(conn_, "6", "NoName");
  // NULL is written directly to get rows that add_user with its defaults does not produce: one
  // without privilege, one without name and one without flags or shift.
  conn_.execute("UPDATE user SET privilege=NULL WHERE pin='5'");
  conn_.execute("UPDATE user SET name=NULL WHERE pin='6'");
  conn_.execute(
      "UPDATE user SET exempt_late=NULL, eligible_overtime=NULL, shift_id=NULL WHERE pin='4'");
  std::int64_t adam = conn_.query_one("SELECT id FROM user WHERE pin='1'")->get<std::int64_t>(0);
  // Two terminals with three fingers give six templates. Adam also has two assignments, so a query
  // that joined both tables and counted the combined rows would report 12 instead of 6.
  for (const char* serial : {"A", "B"})
    for (int finger = 0; finger < 3; ++finger)
      conn_.execute(
          "INSERT INTO template (user_id, device_serial, finger_id, template) VALUES (?, ?, ?, ?)",
          {adam, serial, finger, Blob{1, 2, 3}});
  set_assigns(conn_, "1", std::vector<std::string>{"B", "A"});
  conn_.execute("UPDATE user SET linked_to=? WHERE pin='5'", {adam});  // a group member is listed too

  auto users = get_users_all(conn_);
  std::vector<std::string> pins;
  for (const auto& u : users) pins.push_back(u.get<std::string>("pin"));
  // privilege >= 12 first, then below 12 (nameless first), then no privilege.
  EXPECT_EQ(pins, (std::vector<std::string>{"3", "2", "6", "1", "4", "5"}));

  const Row& a = users[3];
  EXPECT_EQ(column_names(a),
            (std::vector<std::string>{
                "id", "pin", "name", "card_no", "privilege", "enroll_status", "synced_to_device",
                "monthly_salary", "shift_start", "shift_end", "device_serial", "bank_name",
                "account_no", "exempt_late", "eligible_overtime", "shift_id", "dept_id",
                "linked_to", "dept_name", "assigns", "templates"}));
  EXPECT_EQ(a.get<std::int64_t>("templates"), 6);
  EXPECT_EQ(a.get<std::string>("dept_name"), "Sales");
  auto assigns = a.get<std::string>("assigns");
  // The order inside the joined text is not part of the contract, so both are accepted.
  EXPECT_TRUE(assigns == "A,B" || assigns == "B,A") << assigns;
  EXPECT_EQ(a.get<std::string>("enroll_status"), "pending");
  EXPECT_EQ(a.get<std::int64_t>("synced_to_device"), 0);
  EXPECT_DOUBLE_EQ(a.get<double>("monthly_salary"), 1200.5);
  EXPECT_EQ(a.get<std::int64_t>("exempt_late"), 1);
  EXPECT_EQ(a.get<std::int64_t>("eligible_overtime"), 0);
  EXPECT_EQ(a.get<std::int64_t>("shift_id"), 2);
  EXPECT_EQ(a.get<std::string>("shift_start"), "08:00");

  const Row& amy = users[4];
  EXPECT_EQ(amy.get<std::int64_t>("templates"), 0);
  EXPECT_TRUE(amy.is_null("dept_id"));
  EXPECT_TRUE(amy.is_null("dept_name"));
  EXPECT_TRUE(amy.is_null("assigns"));
  EXPECT_TRUE(amy.is_null("linked_to"));
  EXPECT_EQ(amy.get<std::int64_t>("exempt_late"), 0);        // NULL reads as 0
  EXPECT_EQ(amy.get<std::int64_t>("eligible_overtime"), 1);  // NULL reads as 1
  EXPECT_EQ(amy.get<std::int64_t>("shift_id"), 1);           // NULL reads as 1
  EXPECT_EQ(users[5].get<std::int64_t>("linked_to"), adam);
  EXPECT_TRUE(users[5].is_null("privilege"));
}

TEST_F(Ops, AddUserDefaultsAndRefusals) {
  add_user(conn_, "7", "Seven");
  auto u = conn_.query_one("SELECT * FROM user WHERE pin='7'");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->get<std::string>("card_no"), "");
  EXPECT_EQ(u->get<std::int64_t>("privilege"), 0);
  EXPECT_EQ(u->get<std::string>("enroll_status"), "pending");
  EXPECT_EQ(u->get<std::int64_t>("synced_to_device"), 0);
  EXPECT_EQ(u->get<std::string>("shift_start"), "09:00");
  EXPECT_EQ(u->get<std::string>("shift_end"), "18:00");
  EXPECT_EQ(u->get<std::int64_t>("eligible_overtime"), 1);
  EXPECT_EQ(u->get<std::int64_t>("shift_id"), 1);
  EXPECT_TRUE(u->is_null("dept_id"));
  EXPECT_TRUE(u->is_null("site_id"));
  EXPECT_TRUE(u->is_null("linked_to"));
  EXPECT_EQ(u->get<std::string>("group"), "");
  EXPECT_EQ(u->get<std::string>("password"), "");

  EXPECT_EQ(error_of([&] { add_user(conn_, "7", "Again"); }), "UNIQUE constraint failed: user.pin");
  EXPECT_EQ(error_of([&] {
              add_user(conn_, "8", "Eight", "", 0, "", "", "", 0, 1, 1, 0, "09:00", "18:00", 999);
            }),
            "FOREIGN KEY constraint failed");
  // Read through conn_, because the first employee is still uncommitted. Each failed insert undoes
  // only itself and leaves the open transaction with that row intact.
  EXPECT_EQ(conn_.query_one("SELECT COUNT(*) FROM user")->get<int>(0), 1);
}

TEST_F(Ops, UpdateUserWritesOnlyEditableFields) {
  std::int64_t dept = create_department(conn_, "Sales");
  add_user(conn_, "7", "Seven", "C7", 0, "SN", "", "", 0, 1, 1, 100);
  // Settles the employee first, so that the event inserted below is the sole pending write when
  // the update without editable fields runs.
  conn_.commit();
  std::int64_t id = conn_.query_one("SELECT id FROM user WHERE pin='7'")->get<std::int64_t>(0);

  EXPECT_FALSE(update_user(conn_, 999, {{"name", "X"}}));

  // Only a PIN: nothing written, nothing committed, the row as it stands.
  conn_.execute("INSERT INTO event (type) VALUES ('pending')");
  auto same = update_user(conn_, id, {{"pin", "8"}, {"enroll_status", "enrolled"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get<std::string>("pin"), "7");
  EXPECT_EQ(same->get<std::string>("enroll_status"), "pending");
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM event WHERE type='pending'"), 0);

  // Editable and protected fields are mixed on purpose. pin and device_serial are skipped silently
  // while the rest is written: null is stored as NULL and true as 1.
  auto row = update_user(conn_, id,
                         {{"pin", "8"}, {"name", "Sven"}, {"card_no", nullptr},
                          {"monthly_salary", 250.25}, {"dept_id", dept}, {"device_serial", "X"},
                          {"exempt_late", true}});
  ASSERT_TRUE(row);
  // Compared with the live table, so the check follows the schema when a column is added.
  EXPECT_EQ(column_names(*row), table_columns(conn_, "user"));  // the whole row
  EXPECT_EQ(row->get<std::string>("pin"), "7");
  EXPECT_EQ(row->get<std::string>("name"), "Sven");
  EXPECT_TRUE(row->is_null("card_no"));
  EXPECT_DOUBLE_EQ(row->get<double>("monthly_salary"), 250.25);
  EXPECT_EQ(row->get<std::int64_t>("dept_id"), dept);
  EXPECT_EQ(row->get<std::int64_t>("exempt_late"), 1);
  EXPECT_EQ(row->get<std::string>("device_serial"), "SN");
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM user WHERE name='Sven' AND pin='7'"), 1);
  // This update did write, so its commit also took the event that had been pending since before
  // the previous call.
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM event WHERE type='pending'"), 1);
}

// Deletion follows the employee's own data: templates by user id and assignments by PIN are
// removed, and group members stay with their link cleared. Attendance, the terminal's user list
// and leave survive under the PIN. PIN 3 has the same kinds of rows as PIN 1 and guards against
// deleting too much.
TEST_F(Ops, DeleteUserRemovesItsRowsAndUnlinksItsGroup) {
  add_devices({"A"});
  add_user(conn_, "1", "Primary");
  add_user(conn_, "2", "Member");
  add_user(conn_, "3", "Other");
  auto id_of = [&](const char* pin) {
    return conn_.query_one("SELECT id FROM user WHERE pin=?", {pin})->get<std::int64_t>(0);
  };
  std::int64_t primary = id_of("1"), other = id_of("3");
  conn_.execute("UPDATE user SET linked_to=? WHERE pin='2'", {primary});
  for (auto [uid, finger] : std::vector<std::pair<std::int64_t, int>>{{primary, 0}, {primary, 1}, {other, 0}})
    conn_.execute("INSERT INTO template (user_id, device_serial, finger_id) VALUES (?, 'A', ?)",
                  {uid, finger});
  set_assigns(conn_, "1", std::vector<std::string>{"A"});
  set_assigns(conn_, "3", std::vector<std::string>{"A"});
  conn_.execute(
      "INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('A', '1', '2024-01-01 09:00:00')");
  conn_.execute("INSERT INTO device_user (device_serial, pin, name) VALUES ('A', '1', 'Primary')");
  conn_.execute("INSERT INTO leave (pin, date) VALUES ('1', '2024-01-02')");
  conn_.commit();

  EXPECT_FALSE(delete_user(conn_, 999));
  EXPECT_TRUE(delete_user(conn_, primary));
  // Closed without a commit, so the counts below hold only because delete_user committed by
  // itself.
  conn_.close();

  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM user WHERE pin='1'"), 0);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM user WHERE pin='2' AND linked_to IS NULL"), 1);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM template WHERE user_id=?", {primary}), 0);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM template WHERE user_id=?", {other}), 1);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM device_assign WHERE pin='1'"), 0);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM device_assign WHERE pin='3'"), 1);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM attendance WHERE pin='1'"), 1);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM device_user WHERE pin='1'"), 1);
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM leave WHERE pin='1'"), 1);
}

// ---------------------------------------------------------------- assignment sets

TEST_F(Ops, SetAssignsReplacesTheSet) {
  using S = std::vector<std::string>;
  // Duplicates collapse into one row and reading returns the serials sorted, so the input order is
  // lost.
  set_assigns(conn_, "7", S{"B", "A", "A"});
  EXPECT_EQ(get_assigns(conn_, "7"), (S{"A", "B"}));
  // The second form accepts mixed values. The number 5 is stored as the text "5", and giving it
  // twice still leaves one row, hence two rows in total.
  set_assigns(conn_, "7", std::vector<Value>{Value(5), Value("C"), Value(5)});
  EXPECT_EQ(get_assigns(conn_, "7"), (S{"5", "C"}));
  EXPECT_EQ(committed_count("SELECT COUNT(*) FROM device_assign WHERE pin='7'"), 2);
  set_assigns(conn_, "8", S{"Z"});
  // An empty list removes the rows of PIN 7 and leaves PIN 8 alone. Reading gives the same empty
  // result as for a PIN that never had rows.
  set_assigns(conn_, "7", S{});
  EXPECT_TRUE(get_assigns(conn_, "7").empty());
  EXPECT_EQ(get_assigns(conn_, "8"), (S{"Z"}));
  EXPECT_TRUE(get_assigns(conn_, "nobody").empty());
}

// One starting state, the terminal to take away and the outcome of both calls. An empty set is an
// open one: remove_assignment treats a PIN without rows as if it had every registered terminal.
struct AssignCase {
  const char* name;
  std::vector<std::string> set;         // the PIN's rows before
  std::vector<std::string> registered;  // the terminal registry
  std::string serial;                   // the terminal taken away
  // No value means that the removal is allowed; otherwise it holds the exact message.
  std::optional<std::string> refusal;   // can_remove_assignment
  std::vector<std::string> after;       // get_assigns after remove_assignment
};

void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

const std::string kOnlyAssigned =
    "this is the user's only assigned device — delete the user from the talvo instead";
const std::string kOnlyRegistered =
    "only one device registered — delete the user from the talvo instead";

class Assignment : public Ops, public ::testing::WithParamInterface<AssignCase> {};

// The check has to run first, since the removal changes the rows it judges. remove_assignment does
// not enforce the refusal: it is called in refused cases too and still removes and commits.
// Callers must ask can_remove_assignment beforehand, because removing the last row leaves an empty
// set, which counts as open again.
TEST_P(Assignment, CheckThenRemove) {
  const auto& c = GetParam();
  add_devices(c.registered);
  if (!c.set.empty()) set_assigns(conn_, "7", c.set);
  // Also commits, so a transaction found open after the check could only come from the check
  // itself.
  set_assigns(conn_, "8", std::vector<std::string>{"A"});  // another employee is never touched

  EXPECT_EQ(can_remove_assignment(conn_, "7", c.serial), c.refusal);
  EXPECT_FALSE(conn_.in_transaction());  // the check only reads

  remove_assignment(conn_, "7", c.serial);
  EXPECT_FALSE(conn_.in_transaction());  // committed in every case
  EXPECT_EQ(get_assigns(conn_, "7"), c.after);
  EXPECT_EQ(get_assigns(conn_, "8"), std::vector<std::string>{"A"});
}

// With rows present, the registry does not matter: X can leave {X, Y} although neither is
// registered. Without rows, the registry is written out minus the terminal, so {A, B, C} without B
// becomes {A, C}. If nothing would remain, as with {B} or no terminal at all, the check refuses.
// Taking B from {A} is allowed even though it is the only assignment, since B is not in the set.
INSTANTIATE_TEST_SUITE_P(
    Sets, Assignment,
    ::testing::Values(
        AssignCase{"only_assigned", {"A"}, {"A", "B"}, "A", kOnlyAssigned, {}},
        AssignCase{"single_other", {"A"}, {"A", "B"}, "B", std::nullopt, {"A"}},
        AssignCase{"one_of_two", {"A", "B"}, {"A", "B"}, "A", std::nullopt, {"B"}},
        AssignCase{"unregistered_in_set", {"X", "Y"}, {}, "X", std::nullopt, {"Y"}},
        AssignCase{"open_set_materialised", {}, {"A", "B", "C"}, "B", std::nullopt, {"A", "C"}},
        AssignCase{"open_set_only_that_terminal", {}, {"B"}, "B", kOnlyRegistered, {}},
        AssignCase{"open_set_no_terminal", {}, {}, "B", kOnlyRegistered, {}},
        AssignCase{"open_set_other_than_unregistered", {}, {"A"}, "B", std::nullopt, {"A"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvo::app::storage
