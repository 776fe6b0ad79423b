/*
 * Tests the SQLite connection wrapper on real files in temporary folders: what connect sets up,
 * when a statement opens a transaction by itself, which constraint errors come through, and how
 * rows turn into values and JSON. The transaction and constraint rules are tables of cases, each
 * run by one parameterised test body on a database of its own. What survives a close is judged
 * through a fresh connection, since the writing connection would also see its own uncommitted
 * work. The JSON tests compare exact text, so member order and escaping count.
 */
#include "app/storage/db.hpp"
#include "app/storage/json_value.hpp"
#include "app/storage/schema.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

namespace talvo::app::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Connect, CreatesFoldersAndAppliesSettings) {
  // Declared before the connections, so it is destroyed after them and the database is closed by
  // the time the folder's own clean-up runs.
  TempDir dir;
  std::string path = (dir.path() / "nested" / "data" / "app.db").string();
  {
    Connection conn = connect(path);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::is_directory(dir.path() / "nested" / "data" / "branding"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "nested" / "data" / "branding"));
    // WAL mode is recorded in the database file, while the next three settings belong to the
    // connection and must be applied on each open.
    EXPECT_EQ(conn.query_one("PRAGMA journal_mode")->get<std::string>(0), "wal");
    EXPECT_EQ(conn.query_one("PRAGMA foreign_keys")->get<int>(0), 1);
    // In milliseconds: a statement that meets a lock retries for up to 15 seconds before it fails
    // as busy.
    EXPECT_EQ(conn.query_one("PRAGMA busy_timeout")->get<int>(0), 15000);
    EXPECT_EQ(conn.query_one("PRAGMA synchronous")->get<int>(0), 1);  // NORMAL
    EXPECT_FALSE(conn.in_transaction());
  }
  // A second call on the same path succeeds.
  Connection again = connect(path);
  EXPECT_EQ(again.query_one("PRAGMA journal_mode")->get<std::string>(0), "wal");
}

// SQLite counts what it holds, so what its caches take can be read beside the process's figures.
TEST(Connect, SqliteCountsItsMemory) {
  TempDir dir;
  Connection conn = connect((dir.path() / "app.db").string());
  conn.execute("CREATE TABLE t (v TEXT)");
  conn.execute("INSERT INTO t VALUES (?)", {std::string(100000, 'x')});
  // SQLite reports zero here when its memory statistics are switched off, so this fails if the
  // library is set up without them.
  EXPECT_GT(sqlite3_memory_used(), 0);
  // The argument 0 reads the peak without resetting it, so the peak cannot be below the present
  // use.
  EXPECT_GE(sqlite3_memory_highwater(0), sqlite3_memory_used());
}

// ---------------------------------------------------------------- implicit transactions

struct TxCase {
  const char* name;
  std::function<void(Connection&)> work;  // runs on a connection that is then closed
  // Counts only rows whose v is not NULL. The test starts from one such row, 'a'.
  int rows_after;                         // rows of t seen by a fresh connection
  bool table_x_after;                     // whether table x exists afterwards
};

// Holds no state of its own; it ties the parameter type to the suite, and the test body builds the
// database.
class ImplicitTransaction : public ::testing::TestWithParam<TxCase> {};

TEST_P(ImplicitTransaction, WhatSurvivesClose) {
  TempDir dir;
  std::string path = dir.file("app.db");
  {
    Connection setup = connect(path);
    // A script's statements commit as they run, so the table and its first row are in the file
    // before the case opens its own connection.
    setup.exec_script("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t (v) VALUES ('a');");
  }
  {
    Connection conn = connect(path);
    GetParam().work(conn);
  }  // closed without commit
  Connection check = connect(path);
  // Leaving out NULLs makes lost and kept updates differ: had "UPDATE t SET v=NULL" been
  // committed, the count would be 0, but discarded it stays 1. The REPLACE case works in the same
  // way.
  EXPECT_EQ(check.query_one("SELECT COUNT(*) FROM t WHERE v IS NOT NULL")->get<int>(0),
            GetParam().rows_after);
  // sqlite_master lists the schema's objects, so one row named x means that the CREATE TABLE
  // reached the file.
  EXPECT_EQ(check.query("SELECT name FROM sqlite_master WHERE name='x'").size() == 1,
            GetParam().table_x_after);
}

// The rule under test: INSERT, UPDATE, DELETE and REPLACE open a transaction that only a commit
// makes lasting, and closing discards it. Reads open none, and a schema statement joins an open
// transaction or else takes effect at once. A script first commits what is pending and then runs
// outside any transaction.
INSTANTIATE_TEST_SUITE_P(
    Rule, ImplicitTransaction,
    ::testing::Values(
        TxCase{"InsertThenClose", [](Connection& c) { c.execute("INSERT INTO t (v) VALUES ('b')"); }, 1,
               false},
        TxCase{"InsertThenCommit",
               [](Connection& c) {
                 c.execute("INSERT INTO t (v) VALUES ('b')");
                 c.commit();
               },
               2, false},
        TxCase{"UpdateThenClose", [](Connection& c) { c.execute("UPDATE t SET v=NULL"); }, 1, false},
        TxCase{"DeleteThenClose", [](Connection& c) { c.execute("DELETE FROM t"); }, 1, false},
        TxCase{"ReplaceThenClose",
               [](Connection& c) { c.execute("REPLACE INTO t (id, v) VALUES (1, NULL)"); }, 1, false},
        TxCase{"InsertThenRollback",
               [](Connection& c) {
                 c.execute("INSERT INTO t (v) VALUES ('b')");
                 c.rollback();
               },
               1, false},
        TxCase{"ScriptCommitsPendingWork",
               [](Connection& c) {
                 // This row is pending when the script starts, and the script commits it. With 'a'
                 // that makes 2 rows, and 'c' is lost at the close because it opened a new
                 // transaction.
                 c.execute("INSERT INTO t (v) VALUES ('b')");
                 c.exec_script("CREATE TABLE x (a); CREATE TABLE y (b);");
                 EXPECT_FALSE(c.in_transaction());
                 c.execute("INSERT INTO t (v) VALUES ('c')");  // discarded by the close
               },
               2, true},
        TxCase{"ScriptStatementsRunInAutocommit",
               [](Connection& c) { c.exec_script("INSERT INTO t (v) VALUES ('b'); CREATE TABLE x (a);"); },
               2, true},
        TxCase{"SchemaStatementOutsideTransactionIsImmediate",
               [](Connection& c) { c.execute("CREATE TABLE x (a)"); }, 1, true},
        TxCase{"SchemaStatementInsideTransactionIsDiscarded",
               [](Connection& c) {
                 // The insert opens the transaction and the CREATE TABLE joins it without
                 // committing, so closing discards both: the count stays 1 and x does not exist.
                 c.execute("INSERT INTO t (v) VALUES ('b')");
                 c.execute("CREATE TABLE x (a)");
                 EXPECT_TRUE(c.in_transaction());
               },
               1, false},
        TxCase{"ReadsBeginNothing",
               [](Connection& c) {
                 c.query("SELECT * FROM t");
                 EXPECT_FALSE(c.in_transaction());
               },
               1, false},
        TxCase{"CommentedInsertStillBegins",
               [](Connection& c) {
                 // Deciding whether a statement writes must skip leading comments of both kinds
                 // and ignore letter case; looking only at the first characters would miss this
                 // insert.
                 c.execute("-- note\n /* more */ insert into t (v) values ('b')");
                 EXPECT_TRUE(c.in_transaction());
               },
               1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImplicitTransactionWal, OtherConnectionSeesOnlyCommittedWork) {
  TempDir dir;
  std::string path = dir.file("app.db");
  Connection a = connect(path);
  a.exec_script("CREATE TABLE t (v TEXT);");
  Connection b = connect(path);
  // Opens a's transaction, which stays open across b's first read. In WAL mode that read uses the
  // last committed state, so it gives 0 without waiting for a.
  a.execute("INSERT INTO t VALUES ('x')");
  EXPECT_EQ(b.query_one("SELECT COUNT(*) FROM t")->get<int>(0), 0);  // reader not blocked
  a.commit();
  // The commit is visible because b's first read left no transaction open; one still open would
  // hold b to the older state.
  EXPECT_EQ(b.query_one("SELECT COUNT(*) FROM t")->get<int>(0), 1);
}

// ---------------------------------------------------------------- foreign keys and uniqueness

struct FkCase {
  const char* name;
  const char* setup;       // script run after seeding
  const char* statement;   // the statement under test
  // Compared with the whole message, so the wrapper has to pass SQLite's text on without adding to
  // it.
  const char* error;       // expected error text, or "" for success
  const char* check;       // query giving one integer after the statement
  std::int64_t expected;
};

class ForeignKeys : public ::testing::TestWithParam<FkCase> {};

TEST_P(ForeignKeys, Behaviour) {
  TempDir dir;
  Connection conn = connect(dir.file("app.db"));
  seed(conn);
  // Runs outside the try block, so a broken setup fails the test instead of being taken for the
  // expected error. An empty setup is allowed.
  conn.exec_script(GetParam().setup);
  // Stays empty when the statement succeeds, which is how a case with error "" expects success.
  std::string error;
  try {
    conn.execute(GetParam().statement);
  } catch (const DbError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, GetParam().error);
  // Uses the same connection, so it sees the statement's effect before any commit: once its
  // punches are cleared, the deleted device counts as 0. After an error it shows that the refused
  // statement changed nothing.
  EXPECT_EQ(conn.query_one(GetParam().check)->get<std::int64_t>(0), GetParam().expected);
}

// A delete is refused while a punch or report still names the row, but deleting a linked employee
// only clears linked_to. The same punch twice from terminal 'A' breaks the unique rule over
// serial, pin and timestamp. With a NULL serial both rows stay, because SQLite treats NULLs in a
// unique index as different from each other, so that rule gives no protection against repeats
// there.
INSTANTIATE_TEST_SUITE_P(
    Schema, ForeignKeys,
    ::testing::Values(
        FkCase{"DeviceStillNamedByPunch",
               "INSERT INTO device (serial, site_id) VALUES ('A', 1);"
               "INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('A', '1', '2024-01-01 08:00:00');",
               "DELETE FROM device WHERE serial='A'", "FOREIGN KEY constraint failed",
               "SELECT COUNT(*) FROM device", 1},
        FkCase{"DevicePunchesClearedFirst",
               "INSERT INTO device (serial, site_id) VALUES ('A', 1);"
               "INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('A', '1', '2024-01-01 08:00:00');"
               "UPDATE attendance SET device_serial=NULL;",
               "DELETE FROM device WHERE serial='A'", "", "SELECT COUNT(*) FROM device", 0},
        FkCase{"LinkedEmployeeDeletedSetsNull",
               "INSERT INTO user (id, pin) VALUES (1, '1');"
               "INSERT INTO user (id, pin, linked_to) VALUES (2, '2', 1);",
               "DELETE FROM user WHERE id=1", "",
               "SELECT COUNT(*) FROM user WHERE id=2 AND linked_to IS NULL", 1},
        FkCase{"TemplateOfMissingEmployee", "",
               "INSERT INTO template (user_id, device_serial, finger_id) VALUES (99, 'A', 0)",
               "FOREIGN KEY constraint failed", "SELECT COUNT(*) FROM template", 0},
        FkCase{"DepartmentNamedByReport",
               "INSERT INTO department (id, name) VALUES (50, 'Night');"
               "INSERT INTO report (kind, dept_id) VALUES ('users', 50);",
               "DELETE FROM department WHERE id=50", "FOREIGN KEY constraint failed",
               "SELECT COUNT(*) FROM department WHERE id=50", 1},
        FkCase{"DuplicatePunch",
               "INSERT INTO device (serial, site_id) VALUES ('A', 1);"
               "INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('A', '1', '2024-01-01 08:00:00');",
               "INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('A', '1', '2024-01-01 08:00:00')",
               "UNIQUE constraint failed: attendance.device_serial, attendance.pin, attendance.timestamp",
               "SELECT COUNT(*) FROM attendance", 1},
        FkCase{"PunchesWithoutTerminalNeverCollide",
               "INSERT INTO attendance (device_serial, pin, timestamp) VALUES (NULL, '1', '2024-01-01 08:00:00');",
               "INSERT INTO attendance (device_serial, pin, timestamp) VALUES (NULL, '1', '2024-01-01 08:00:00')",
               "", "SELECT COUNT(*) FROM attendance", 2},
        FkCase{"DuplicatePin", "INSERT INTO user (pin) VALUES ('7');",
               "INSERT INTO user (pin) VALUES ('7')", "UNIQUE constraint failed: user.pin",
               "SELECT COUNT(*) FROM user", 1},
        FkCase{"PunchSiteMustExist", "",
               "INSERT INTO attendance (pin, timestamp, site_id) VALUES ('1', '2024-01-01 08:00:00', 42)",
               "FOREIGN KEY constraint failed", "SELECT COUNT(*) FROM attendance", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rows, AddressableByNameAndPositionAndAsOrderedJson) {
  TempDir dir;
  Connection conn = connect(dir.file("app.db"));
  conn.exec_script("CREATE TABLE r (z TEXT, a INTEGER, m REAL, b BLOB, n TEXT);");
  // Names may be given with or without their prefix: "z" fills :z and ":a" fills :a, while bare
  // "m" and "b" also reach @m and $b.
  conn.execute("INSERT INTO r VALUES (:z, :a, @m, $b, :n)",
               NamedParams{{"z", "zed"}, {":a", 7}, {"m", 1.5}, {"b", Blob{0x00, 0xff}}, {"n", nullptr}});
  auto row = conn.query_one("SELECT * FROM r");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("z"), "zed");
  // Positions count from zero in column order, so 1 is a, with the value 7.
  EXPECT_EQ(row->get<int>(1), 7);
  // The column is called m; names are matched without regard to case.
  EXPECT_DOUBLE_EQ(row->get<double>("M"), 1.5);
  EXPECT_EQ(row->get<Blob>("b"), (Blob{0x00, 0xff}));
  EXPECT_TRUE(row->is_null("n"));
  EXPECT_EQ(row->get<std::optional<std::string>>("n"), std::nullopt);
  // An unknown name is an error and not a null, so a misspelt column cannot pass for an empty one.
  EXPECT_THROW((*row)["missing"], DbError);
  // Members follow the column order, z before a, where a sorted JSON object would turn them round.
  // The blob's bytes 0x00 and 0xff become the hex text "00ff".
  EXPECT_EQ(row->to_json().dump(), R"({"z":"zed","a":7,"m":1.5,"b":"00ff","n":null})");
}

// The members a row writes straight into a reply's text are those of its JSON object as the
// reply's writer dumps it, byte for byte, whatever the values hold.
TEST(Rows, DirectTextIsTheDumpOfTheRowsJsonObject) {
  TempDir dir;
  Connection conn = connect(dir.file("app.db"));
  // Column v has no declared type, so SQLite converts nothing on the way in and each value keeps
  // its own kind.
  conn.exec_script("CREATE TABLE r (k INTEGER, v);");
  // Three kinds of broken UTF-8: a byte that is never valid, a two-byte lead followed by "(", and
  // a three-byte sequence cut off at the end.
  const std::string invalid_utf8 = std::string("ab\xff\xc3(z\xe2\x82", 8);
  // The smallest 64-bit integer is written as a subtraction because its digits alone do not fit a
  // long long literal. The string with an inner NUL needs an explicit length, or it would end
  // after "nul"; its 11 takes in the literal's closing NUL as well.
  const std::vector<Value> values = {
      nullptr, 0, -1, 9223372036854775807LL, static_cast<long long>(-9223372036854775807LL - 1),
      0.1, -2.5, 3.0, 1e300, -0.0, 123456789.125, 1e-7,
      "", "plain text", "2024-05-01 08:59:30", "quote \" and backslash \\", "tab\tnew line\ncr\r",
      std::string("nul\0and\x01\x1f\x7f", 11), "\xc3\x84nne \xe2\x80\x94 \xf0\x9f\x98\x80", invalid_utf8,
      "</script>", Blob{}, Blob{0x00, 0x7f, 0xff}};
  // k is the index in values, so the row number in a failure message leads straight to the value
  // at fault.
  for (std::size_t i = 0; i < values.size(); ++i) conn.execute("INSERT INTO r VALUES (?, ?)", {static_cast<long long>(i), values[i]});
  // Columns named by the query itself too, with characters a name needs escaped.
  const auto rows = conn.query("SELECT k, v, v AS \"na\"\"me \xc3\xa9\", length(v) AS len FROM r ORDER BY k");
  ASSERT_EQ(rows.size(), values.size());
  for (const Row& row : rows) {
    std::string direct = "{";
    // Adds the members without braces, so the caller supplies both; this lets a row's members sit
    // inside a larger object.
    append_json_members(direct, row);
    direct += "}";
    // Dumps compactly, leaves non-ASCII characters unescaped and puts U+FFFD in place of invalid
    // UTF-8. With the default error handler the broken string above would make dump throw.
    EXPECT_EQ(direct, row.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << "row " << row.get<long long>(0);
  }
}

}  // namespace
}  // namespace talvo::app::storage
