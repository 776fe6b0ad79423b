/*
 * Checks what seed() makes of a new database file, of one already seeded, and of older, damaged or
 * newer ones. Old files are built from SQL text that accumulates from version 6 to 11 to 14,
 * stamped with a user_version, then opened with connect() and passed to seed(). The results are
 * compared with a freshly seeded file, a golden schema text or full row dumps. Several tests
 * reopen the file between steps, so they see what was really stored, and look for app.db.bak, the
 * snapshot taken before existing data is changed.
 */
#include "app/storage/db.hpp"
#include "app/storage/punches.hpp"
#include "app/storage/schema.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace talvo::app::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The 22 tables of a current file. A table missing from this list is not covered by the column
// comparison in expect_current_structure().
const char* const ALL_TABLES[] = {
    "organization", "site",     "device",        "department",      "user",
    "template",     "device_user", "device_assign", "attendance",   "event",
    "backup",       "firmware_pkg", "report",       "setting",         "operator",
    "recovery_code", "leave",   "leave_ledger",  "attendance_rule", "shift",
    "record_hash",  "connector_site_state"};

// What `sqlite3 app.db .schema` prints.
std::string dot_schema(Connection& conn) {
  // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have a NULL sql and are left out,
  // as is sqlite_sequence by its name. Ordering by rowid keeps the order of creation, so creating
  // the same objects in another order changes the text.
  std::string out;
  for (const auto& r : conn.query(
           "SELECT sql FROM sqlite_master WHERE sql NOT NULL AND name NOT LIKE 'sqlite_%' ORDER BY rowid"))
    out += r[0].as_text() + ";\n";
  return out;
}

// Every table's rows as text, for before/after comparisons.
std::string dump_all(Connection& conn) {
  std::string out;
  // Also lists sqlite_sequence where it exists, so a changed id counter shows up as a difference
  // too.
  for (const auto& r : conn.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    std::string t = r[0].as_text();
    out += "## " + t + "\n";
    // The name is quoted because it is pasted into the SQL; a table name cannot be a bound
    // parameter. Sorting by rowid gives a stable order but needs tables that have a rowid.
    for (const auto& row : conn.query("SELECT * FROM \"" + t + "\" ORDER BY rowid"))
      out += row.to_json().dump() + "\n";
  }
  // The version lives in the file header and not in a table, so it is added by hand.
  out += "version " + std::to_string(schema_version(conn)) + "\n";
  return out;
}

// Takes the reference column lists from a newly seeded file, so a new column needs no second list
// in these tests.
std::map<std::string, std::vector<std::string>> fresh_columns() {
  TempDir dir;
  Connection conn = connect(dir.file("app.db"));
  seed(conn);
  std::map<std::string, std::vector<std::string>> cols;
  for (const char* t : ALL_TABLES) cols[t] = table_columns(conn, t);
  return cols;
}

fs::path golden_path() {
  // The variable lets the tests run where the path compiled into __FILE__ does not lead to the
  // sources; without it the golden file is looked up beside this source file.
  if (const char* root = std::getenv("TALVO_TEST_SOURCE_DIR"))
    return fs::path(root) / "tests/app/storage/golden_schema.sql";
  return fs::path(__FILE__).parent_path() / "golden_schema.sql";
}

TEST(Schema, FreshFileMatchesGoldenText) {
  TempDir dir;
  Connection conn = connect(dir.file("app.db"));
  seed(conn);
  std::ifstream in(golden_path());
  // Stops here if the file cannot be opened; otherwise the schema would be compared with an empty
  // text and the real cause hidden.
  ASSERT_TRUE(in) << golden_path();
  std::stringstream golden;
  golden << in.rdbuf();
  std::string expected = golden.str();
  if (default_tz() != "UTC") {  // the build may choose another default zone
    auto pos = expected.find("DEFAULT 'UTC'");
    ASSERT_NE(pos, std::string::npos);
    // 13 is the length of DEFAULT 'UTC' with its quotes. Only the first occurrence is replaced, so
    // the golden text may hold this default just once.
    expected.replace(pos, 13, "DEFAULT '" + default_tz() + "'");
  }
  EXPECT_EQ(dot_schema(conn), expected);
}

TEST(Seed, FreshFile) {
  TempDir dir;
  Connection conn = connect(dir.file("app.db"));
  seed(conn);
  // seed() has to finish its own transaction: one left open would hold the write lock and lose the
  // rows when the connection closes.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(schema_version(conn), 19);
  // The 22 tables of ALL_TABLES plus sqlite_sequence, which SQLite adds for AUTOINCREMENT.
  EXPECT_EQ(conn.query("SELECT name FROM sqlite_master WHERE type='table'").size(), 23u);  // with sqlite_sequence
  for (const char* t : ALL_TABLES) EXPECT_FALSE(table_columns(conn, t).empty()) << t;

  auto shifts = conn.query("SELECT id, name, start, end, break_min, color, is_default FROM shift ORDER BY id");
  ASSERT_EQ(shifts.size(), 4u);
  EXPECT_EQ(shifts[0].to_json().dump(),
            R"({"id":1,"name":"General Shift","start":"09:00","end":"18:00","break_min":60,"color":"indigo","is_default":1})");
  EXPECT_EQ(shifts[2].get<std::string>("name"), "Night Shift");
  EXPECT_EQ(shifts[2].get<std::string>("end"), "05:00");
  EXPECT_EQ(shifts[3].get<std::string>("name"), "Flexible / Executive");

  auto depts = conn.query("SELECT name, color FROM department ORDER BY id");
  ASSERT_EQ(depts.size(), 7u);
  EXPECT_EQ(depts[0].get<std::string>("name"), "Management");
  EXPECT_EQ(depts[0].get<std::string>("color"), "#6366f1");
  EXPECT_EQ(depts[6].get<std::string>("name"), "Customer Support");

  auto org = conn.query_one("SELECT * FROM organization");
  EXPECT_EQ(org->get<int>("id"), 1);
  EXPECT_EQ(org->get<std::string>("name"), "Morvanta");
  auto site = conn.query_one("SELECT * FROM site");
  EXPECT_EQ(site->get<int>("id"), 1);
  EXPECT_EQ(site->get<int>("org_id"), 1);
  EXPECT_EQ(site->get<std::string>("name"), "Main Office");
  EXPECT_EQ(site->get<std::string>("tz"), default_tz());

  // Ordering by rowid gives the order of insertion, which the loop below compares position by
  // position with DEFAULT_SETTINGS.
  auto settings = conn.query("SELECT key, value FROM setting ORDER BY rowid");
  ASSERT_EQ(settings.size(), 30u);
  // Both sizes are asserted before the loop, since it indexes the two lists with the same counter.
  ASSERT_EQ(DEFAULT_SETTINGS.size(), 30u);
  for (std::size_t i = 0; i < settings.size(); ++i) {
    EXPECT_EQ(settings[i].get<std::string>("key"), DEFAULT_SETTINGS[i].first);
    EXPECT_EQ(settings[i].get<std::string>("value"), DEFAULT_SETTINGS[i].second);
  }
  // A new file has no earlier state worth keeping, so no snapshot is made.
  EXPECT_FALSE(fs::exists(dir.path() / "app.db.bak"));
}

TEST(Seed, SecondStartChangesNothingButRestoresDeletedSettings) {
  TempDir dir;
  std::string path = dir.file("app.db");
  {
    Connection conn = connect(path);
    seed(conn);
    // Changes a default value, to show that later starts fill in missing keys without overwriting
    // those present.
    conn.execute("UPDATE setting SET value='Acme' WHERE key='org_name'");
    conn.commit();
  }
  std::string before;
  {
    Connection conn = connect(path);
    // Taken before the second seed() on the same connection, so a difference afterwards can come
    // only from that call.
    before = dump_all(conn);
    std::string schema_before = dot_schema(conn);
    seed(conn);
    EXPECT_EQ(dump_all(conn), before);
    EXPECT_EQ(dot_schema(conn), schema_before);
    // Removes a key outright; the third start has to put it back, bringing the count to 30 again
    // while org_name keeps 'Acme'.
    conn.execute("DELETE FROM setting WHERE key='holidays'");
    conn.commit();
  }
  Connection conn = connect(path);
  seed(conn);
  EXPECT_EQ(conn.query_one("SELECT value FROM setting WHERE key='holidays'")->get<std::string>(0), "");
  EXPECT_EQ(conn.query_one("SELECT value FROM setting WHERE key='org_name'")->get<std::string>(0), "Acme");
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM setting")->get<int>(0), 30);
  EXPECT_FALSE(fs::exists(dir.path() / "app.db.bak"));
}

// ---------------------------------------------------------------- older files

// Tables as an install at schema version 6 had them.
const char* const V6 = R"(
CREATE TABLE organization (id INTEGER PRIMARY KEY, name TEXT NOT NULL, contact TEXT, address TEXT, logo_path TEXT);
CREATE TABLE site (id INTEGER PRIMARY KEY, org_id INTEGER REFERENCES organization(id), name TEXT NOT NULL, contact TEXT, address TEXT, tz TEXT DEFAULT 'UTC');
CREATE TABLE device (serial TEXT PRIMARY KEY, site_id INTEGER REFERENCES site(id), name TEXT, ip TEXT, port INTEGER DEFAULT 4370, protocol TEXT DEFAULT 'pull', model TEXT, firmware TEXT, platform TEXT, mac TEXT, fp_version TEXT, username TEXT DEFAULT '', password TEXT DEFAULT '', status TEXT DEFAULT 'unknown', last_seen TEXT);
CREATE TABLE user (id INTEGER PRIMARY KEY, site_id INTEGER REFERENCES site(id), pin TEXT NOT NULL UNIQUE, name TEXT, card_no TEXT, password TEXT DEFAULT '', privilege INTEGER DEFAULT 0, "group" TEXT DEFAULT '', tz TEXT DEFAULT '', monthly_salary REAL DEFAULT 0, shift_start TEXT DEFAULT '09:00', shift_end TEXT DEFAULT '18:00', enroll_status TEXT DEFAULT 'unknown', synced_to_device INTEGER DEFAULT 0, device_serial TEXT DEFAULT '', bank_name TEXT DEFAULT '', account_no TEXT DEFAULT '');
CREATE TABLE template (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES user(id), device_serial TEXT, finger_id INTEGER, template BLOB, UNIQUE(user_id, device_serial, finger_id));
CREATE TABLE device_user (device_serial TEXT, pin TEXT, name TEXT, is_admin INTEGER DEFAULT 0, UNIQUE(device_serial, pin));
CREATE TABLE attendance (id INTEGER PRIMARY KEY, device_serial TEXT REFERENCES device(serial), pin TEXT, timestamp TEXT NOT NULL, verify_method INTEGER, status_code INTEGER, punch_type TEXT, synced_at TEXT DEFAULT (datetime('now')), UNIQUE(device_serial, pin, timestamp));
CREATE TABLE event (id INTEGER PRIMARY KEY, device_serial TEXT, type TEXT, payload TEXT, ts TEXT DEFAULT (datetime('now')));
CREATE TABLE backup (id INTEGER PRIMARY KEY, device_serial TEXT, kind TEXT, file_path TEXT, created_at TEXT DEFAULT (datetime('now')), user_count INTEGER, attendance_count INTEGER);
CREATE TABLE firmware_pkg (id INTEGER PRIMARY KEY, device_model TEXT, version TEXT, file_path TEXT, status TEXT DEFAULT 'downloaded', downloaded_at TEXT);
CREATE TABLE report (id INTEGER PRIMARY KEY, kind TEXT, filters_json TEXT, format TEXT, file_path TEXT, version INTEGER, generated_by TEXT, created_at TEXT DEFAULT (datetime('now')));
CREATE TABLE setting (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE operator (username TEXT PRIMARY KEY, password_hash TEXT NOT NULL, role TEXT DEFAULT 'admin', active INTEGER DEFAULT 1, created_at TEXT DEFAULT (datetime('now')));
CREATE TABLE recovery_code (code_hash TEXT PRIMARY KEY, used INTEGER DEFAULT 0, created_at TEXT DEFAULT (datetime('now')));
CREATE TABLE leave (id INTEGER PRIMARY KEY, pin TEXT NOT NULL, date TEXT NOT NULL, type TEXT NOT NULL DEFAULT 'sick', note TEXT DEFAULT '', created_at TEXT DEFAULT (datetime('now')), UNIQUE(pin, date));
CREATE TABLE shift (id INTEGER PRIMARY KEY, name TEXT NOT NULL, start TEXT NOT NULL DEFAULT '09:00', end TEXT NOT NULL DEFAULT '18:00', break_min INTEGER DEFAULT 60, color TEXT DEFAULT 'indigo', is_default INTEGER DEFAULT 0, created_at TEXT DEFAULT (datetime('now')));
INSERT INTO organization (id, name) VALUES (1, 'Old Org');
INSERT INTO site (id, org_id, name, tz) VALUES (1, 1, 'Old Site', 'UTC');
INSERT INTO setting (key, value) VALUES ('org_name', 'Old Org');
)";

// Version 6 plus migrations 7 to 11.
const char* const V11_EXTRA = R"(
ALTER TABLE user ADD COLUMN exempt_late INTEGER DEFAULT 0;
ALTER TABLE user ADD COLUMN eligible_overtime INTEGER DEFAULT 1;
ALTER TABLE user ADD COLUMN shift_id INTEGER DEFAULT 1;
CREATE TABLE record_hash (id INTEGER PRIMARY KEY, punch_id INTEGER NOT NULL UNIQUE, prev_hash TEXT NOT NULL, cur_hash TEXT NOT NULL);
CREATE TABLE department (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, color TEXT DEFAULT 'indigo', created_at TEXT DEFAULT (datetime('now')));
ALTER TABLE user ADD COLUMN dept_id INTEGER DEFAULT NULL REFERENCES department(id);
ALTER TABLE operator ADD COLUMN dept_ids TEXT DEFAULT NULL;
)";

// Version 11 plus migrations 12 to 14.
const char* const V14_EXTRA = R"(
CREATE TABLE leave_ledger (id INTEGER PRIMARY KEY, pin TEXT NOT NULL, leave_type TEXT NOT NULL, change_amount REAL NOT NULL, reason TEXT NOT NULL DEFAULT '', reference_id TEXT DEFAULT '', created_at TEXT DEFAULT (datetime('now')));
CREATE INDEX idx_leave_ledger_pin ON leave_ledger(pin);
CREATE TABLE attendance_rule (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'Default Rules', grace_late_min INTEGER DEFAULT 15, grace_early_min INTEGER DEFAULT 0, late_fraction REAL DEFAULT 0.25, missed_out_fraction REAL DEFAULT 0.50, overtime_fraction REAL DEFAULT 1.50, holiday_rate REAL DEFAULT 2.00, days_per_month INTEGER DEFAULT 30, overtime_min_threshold INTEGER DEFAULT 30, effective_from TEXT NOT NULL DEFAULT '1970-01-01', effective_until TEXT NOT NULL DEFAULT '9999-12-31', created_at TEXT DEFAULT (datetime('now')));
ALTER TABLE report ADD COLUMN rule_hash TEXT DEFAULT '';
CREATE TABLE device_assign (device_serial TEXT, pin TEXT, UNIQUE(device_serial, pin));
)";

// Punches of a version-14 file: terminals in two sites (one with a zone that
// does not exist), one unregistered terminal, one unreadable time.
const char* const V14_PUNCHES = R"(
INSERT INTO site (id, org_id, name, tz) VALUES (2, 1, 'Berlin', 'Europe/Berlin');
INSERT INTO site (id, org_id, name, tz) VALUES (3, 1, 'Nowhere', 'Mars/Olympus');
INSERT INTO device (serial, site_id) VALUES ('BER', 2);
INSERT INTO device (serial, site_id) VALUES ('MARS', 3);
INSERT INTO device (serial, site_id) VALUES ('NOSITE', NULL);
INSERT INTO attendance (id, device_serial, pin, timestamp) VALUES (1, 'BER', '1', '2024-07-01 12:00:00');
INSERT INTO attendance (id, device_serial, pin, timestamp) VALUES (2, 'BER', '1', '2024-03-31 02:30:00');
INSERT INTO attendance (id, device_serial, pin, timestamp) VALUES (3, 'MARS', '1', '2024-07-01 12:00:00');
INSERT INTO attendance (id, device_serial, pin, timestamp) VALUES (4, 'NOSITE', '1', '2024-07-01T12:00:00');
INSERT INTO attendance (id, device_serial, pin, timestamp) VALUES (5, NULL, '1', '2024-07-01 12:00:00');
INSERT INTO attendance (id, device_serial, pin, timestamp) VALUES (6, 'BER', '1', 'yesterday');
)";

void make_fixture(const std::string& path, int version, const std::string& sql) {
  // Opens the file through the constructor and not through connect(), and does not call seed(), so
  // the old layout stays as written until the test itself starts the migration.
  Connection conn(path);
  conn.exec_script(sql + "PRAGMA user_version = " + std::to_string(version) + ";");
}

std::string fixture_sql(int version) {
  // Each part alters tables made by the part before it, so the order is fixed: version 14 gives
  // V6, V11_EXTRA and V14_EXTRA. A number in between, such as 12, would give the tables of version
  // 11 and must not be used.
  std::string sql = V6;
  if (version >= 11) sql += V11_EXTRA;
  if (version >= 14) sql += V14_EXTRA;
  return sql;
}

void expect_current_structure(Connection& conn) {
  // Built at the first call and then reused, so the reference file is seeded once per test
  // process.
  static const auto fresh = fresh_columns();
  // The lists are compared in order, so a migration must add columns in the same sequence as the
  // definition for new files. Column types and defaults are not compared here.
  for (const char* t : ALL_TABLES) EXPECT_EQ(table_columns(conn, t), fresh.at(t)) << t;
  // Indexes do not show in the column lists, so the ones expected in a current file are looked up
  // by name.
  for (const char* idx : {"idx_attendance_site_row", "idx_report_dept", "idx_user_linked",
                          "idx_attendance_date", "idx_leave_ledger_pin"})
    EXPECT_EQ(conn.query("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?", {idx}).size(), 1u)
        << idx;
}

TEST(Migrate, FromVersion6KeepsExistingShiftsAndSeedsDepartments) {
  TempDir dir;
  std::string path = dir.file("app.db");
  // The shift row matters: with an existing shift, the default shifts must not be added. The user
  // row is there to show which values the later columns give to existing rows.
  make_fixture(path, 6, fixture_sql(6) + "INSERT INTO shift (name) VALUES ('Own Shift');"
                                          "INSERT INTO user (pin, name) VALUES ('1', 'Ann');");
  Connection conn = connect(path);
  seed(conn);
  EXPECT_EQ(schema_version(conn), 19);
  expect_current_structure(conn);
  // group_concat joins the names of all rows, so this equality also proves that no other shift was
  // added.
  EXPECT_EQ(conn.query_one("SELECT group_concat(name) FROM shift")->get<std::string>(0), "Own Shift");
  // The version 6 tables include no department table, so the migration creates it and fills it
  // with the seven defaults.
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM department")->get<int>(0), 7);
  auto ann = conn.query_one("SELECT exempt_late, eligible_overtime, shift_id, dept_id, linked_to FROM user");
  EXPECT_EQ(ann->to_json().dump(),
            R"({"exempt_late":0,"eligible_overtime":1,"shift_id":1,"dept_id":null,"linked_to":null})");
  // An existing organisation row: no first-run rows, site 1 untouched.
  EXPECT_EQ(conn.query_one("SELECT name FROM site WHERE id=1")->get<std::string>(0), "Old Site");
  EXPECT_EQ(conn.query_one("SELECT value FROM setting WHERE key='org_name'")->get<std::string>(0), "Old Org");
  // The fixture brings one setting, org_name; the other 29 are filled in and the existing one is
  // kept.
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM setting")->get<int>(0), 30);
  EXPECT_TRUE(fs::exists(dir.path() / "app.db.bak"));
}

TEST(Migrate, FromVersion11KeepsExistingDepartments) {
  TempDir dir;
  std::string path = dir.file("app.db");
  // The department table already exists at version 11, so the user's single row must survive
  // without the seven defaults joining it.
  make_fixture(path, 11, fixture_sql(11) + "INSERT INTO department (name) VALUES ('Kitchen');");
  Connection conn = connect(path);
  seed(conn);
  EXPECT_EQ(schema_version(conn), 19);
  expect_current_structure(conn);
  EXPECT_EQ(conn.query_one("SELECT group_concat(name) FROM department")->get<std::string>(0), "Kitchen");
  // Migration 7 already ran on this file: its empty shift table stays empty.
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM shift")->get<int>(0), 0);
}

TEST(Migrate, FromVersion14SnapshotsThenBackfillsSiteAndUtc) {
  TempDir dir;
  std::string path = dir.file("app.db");
  make_fixture(path, 14, fixture_sql(14) + V14_PUNCHES);
  Connection conn = connect(path);
  seed(conn);
  EXPECT_EQ(schema_version(conn), 19);
  expect_current_structure(conn);

  // The snapshot holds the file as it was before the migration.
  ASSERT_TRUE(fs::exists(dir.path() / "app.db.bak"));
  {
    // Opened without seed(), which would migrate the snapshot and destroy the state being checked.
    Connection bak((dir.path() / "app.db.bak").string());
    EXPECT_EQ(schema_version(bak), 14);
    EXPECT_EQ(bak.query_one("SELECT COUNT(*) FROM attendance")->get<int>(0), 6);
    // Shows that the copy is a complete, readable database and not a partly written file.
    EXPECT_EQ(bak.query_one("PRAGMA integrity_check")->get<std::string>(0), "ok");
  }

  auto rows = conn.query("SELECT id, site_id, punch_utc FROM attendance ORDER BY id");
  ASSERT_EQ(rows.size(), 6u);
  // The null entries stand for rows whose fields are checked one by one further down, among them
  // the row whose UTC text depends on the build's default zone.
  const char* expected[] = {
      R"({"id":1,"site_id":2,"punch_utc":"2024-07-01T10:00:00Z"})",  // Europe/Berlin, summer
      R"({"id":2,"site_id":2,"punch_utc":"2024-03-31T01:30:00Z"})",  // skipped hour
      nullptr,                                                        // unknown zone: default zone
      nullptr,                                                        // terminal without site: site 1
      nullptr,                                                        // unregistered terminal: site 1
      R"({"id":6,"site_id":2,"punch_utc":null})",                     // unreadable time
  };
  // Rows with a null entry must stay out of this loop, since comparing a std::string with a null
  // pointer is undefined.
  for (int i : {0, 1, 5}) EXPECT_EQ(rows[i].to_json().dump(), expected[i]);
  // A zone that cannot be resolved does not cost the punch its site: it keeps site 3, and just the
  // conversion falls back.
  EXPECT_EQ(rows[2].get<int>("site_id"), 3);
  // The backfill differs from site_punch_utc here: that call gives no site for a terminal without
  // one, whereas old punches are assigned to site 1 and converted in its zone.
  EXPECT_EQ(rows[3].get<int>("site_id"), 1);
  EXPECT_EQ(rows[4].get<int>("site_id"), 1);
  // Site 1 of this fixture keeps UTC; the unknown zone falls back to the default zone.
  EXPECT_EQ(rows[3].get<std::string>("punch_utc"), "2024-07-01T12:00:00Z");
  EXPECT_EQ(rows[4].get<std::string>("punch_utc"), "2024-07-01T12:00:00Z");
  // Read as an optional because local_to_utc's result is compared as it is, and that may be empty.
  EXPECT_EQ(rows[2].get<std::optional<std::string>>("punch_utc"),
            local_to_utc("2024-07-01 12:00:00", date::locate_zone(default_tz())));
}

std::string attendance_sql(Connection& conn) {
  // Returns the CREATE TABLE text as stored, which is where AUTOINCREMENT can be seen. The table
  // must exist, because the row is read without a check.
  return conn.query_one("SELECT sql FROM sqlite_master WHERE name='attendance'")->get<std::string>(0);
}

std::string punch_rows(Connection& conn) {
  std::string out;
  // Selects all columns, so a rebuild that loses or swaps a value changes the text.
  for (const auto& r : conn.query("SELECT * FROM attendance ORDER BY id")) out += r.to_json().dump() + "\n";
  return out;
}

// Every punch id ever given, or linked in the chain, stays taken after the punches are deleted.
TEST(PunchIds, FreshFileNeverReusesIds) {
  TempDir dir;
  Connection conn = connect(dir.file("app.db"));
  seed(conn);
  EXPECT_NE(attendance_sql(conn).find("AUTOINCREMENT"), std::string::npos);
  conn.execute("INSERT INTO device (serial) VALUES ('A')");
  // The minute changes with i because terminal, pin and timestamp together must be unique.
  for (int i = 0; i < 3; ++i)
    conn.execute("INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('A', '1', ?)",
                 {"2024-05-01 08:0" + std::to_string(i) + ":00"});
  // Empties the table on purpose: a plain INTEGER PRIMARY KEY would start again at 1, whereas
  // AUTOINCREMENT goes on from the stored counter, so the next id is 4. A reused id would meet the
  // link of the deleted punch in record_hash, where punch_id is unique.
  conn.execute("DELETE FROM attendance");
  conn.execute("INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('A', '1', '2024-05-02 08:00:00')");
  EXPECT_EQ(conn.last_insert_rowid(), 4);
  conn.commit();
}

TEST(PunchIds, OldDefinitionIsRebuiltWithRowsIndexesAndIdsThenLeftAlone) {
  struct Case {
    int version;
    bool migrated;  // the snapshot before migrating also covers the rebuild
  };
  // The first case reaches the rebuild through the numbered migrations; the second already has the
  // current version, so the rebuild must be triggered by the table's definition and not by the
  // version.
  for (const Case c : {Case{14, true}, Case{19, false}}) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    std::string path = dir.file("app.db");
    std::string before;
    if (c.version == 14) {
      // The link for punch 9 lies above the highest punch id, 6, so the new counter has to take
      // the chain into account as well.
      make_fixture(path, 14, fixture_sql(14) + V14_PUNCHES +
                                 "INSERT INTO record_hash (punch_id, prev_hash, cur_hash) VALUES (9, 'p', 'c');");
    } else {
      // A current file whose table still has the old definition.
      {
        Connection conn = connect(path);
        seed(conn);
        conn.execute("INSERT INTO device (serial) VALUES ('A')");
        // Ids 3 and 7 leave gaps, which a rebuild that renumbered rows would close. The link added
        // below is for id 5, so this time the punches hold the highest id.
        conn.execute("INSERT INTO attendance (id, device_serial, pin, timestamp) VALUES (3, 'A', '1', 'x'), "
                     "(7, 'A', '2', 'y')");
        conn.execute("INSERT INTO record_hash (punch_id, prev_hash, cur_hash) VALUES (5, 'p', 'c')");
        conn.commit();
        // Edits the stored definition directly, since ALTER TABLE cannot remove AUTOINCREMENT. The
        // counter row is deleted too, so that the rebuild has to work it out again from the rows.
        conn.exec_script("PRAGMA writable_schema=ON;"
                         "UPDATE sqlite_master SET sql=replace(sql, ' AUTOINCREMENT', '') WHERE name='attendance';"
                         "DELETE FROM sqlite_sequence;"
                         "PRAGMA writable_schema=OFF;");
      }
      // A new connection is needed because the earlier one had already parsed the old schema text;
      // this one reads the edited definition.
      Connection conn = connect(path);
      // Guards the setup: if the edit had no effect, the checks below would pass without a
      // rebuild.
      ASSERT_EQ(attendance_sql(conn).find("AUTOINCREMENT"), std::string::npos);
      before = punch_rows(conn);
    }
    Connection conn = connect(path);
    seed(conn);
    EXPECT_EQ(schema_version(conn), 19);
    expect_current_structure(conn);
    EXPECT_NE(attendance_sql(conn).find("AUTOINCREMENT"), std::string::npos);
    EXPECT_EQ(conn.query_one("PRAGMA integrity_check")->get<std::string>(0), "ok");
    // A rebuilt table could lose its reference to device, which the column comparison would not
    // notice.
    EXPECT_TRUE(conn.query("PRAGMA foreign_key_list(attendance)").size() >= 1);
    EXPECT_EQ(conn.query_one("PRAGMA foreign_keys")->get<int>(0), 1);  // switched on again
    // Stays empty for version 14, where the migration fills in site and UTC and so changes the
    // rows; at version 19 they must come through unchanged.
    if (!before.empty()) EXPECT_EQ(punch_rows(conn), before);
    // The higher of the largest punch id and the largest linked id: max(6, 9) = 9 for version 14
    // and max(7, 5) = 7 for version 19.
    const int top = c.version == 14 ? 9 : 7;
    EXPECT_EQ(conn.query_one("SELECT seq FROM sqlite_sequence WHERE name='attendance'")->get<int>(0), top);
    // A snapshot exists and still holds the old definition.
    {
      Connection bak((dir.path() / "app.db.bak").string());
      // The snapshot must predate the rebuild, so it is recognised by the missing keyword and by
      // its original version.
      EXPECT_EQ(attendance_sql(bak).find("AUTOINCREMENT"), std::string::npos);
      EXPECT_EQ(schema_version(bak), c.version);
    }
    // A second start changes nothing.
    const std::string all = dump_all(conn), schema = dot_schema(conn);
    // The definition is now current, so a repeated rebuild would be an error; rows, counter and
    // schema text are all compared with the state before this call.
    seed(conn);
    EXPECT_EQ(dump_all(conn), all);
    EXPECT_EQ(dot_schema(conn), schema);
    conn.execute("DELETE FROM attendance");
    conn.execute("INSERT INTO attendance (device_serial, pin, timestamp) VALUES (NULL, '1', 'z')");
    // With the table emptied, the id can come only from the counter: 10 in the first case and 8 in
    // the second.
    EXPECT_EQ(conn.last_insert_rowid(), top + 1);
    conn.commit();
  }
}

TEST(Migrate, FromVersion20IsLeftAlone) {
  TempDir dir;
  std::string path = dir.file("app.db");
  {
    Connection conn = connect(path);
    seed(conn);
    // The dropped index is a marker: if seed() ran the numbered steps on a version newer than 19,
    // it would come back.
    conn.execute("DROP INDEX idx_user_linked");
    conn.execute("PRAGMA user_version = 20");
  }
  Connection conn = connect(path);
  seed(conn);
  // The higher number must stay: setting it back to 19 would misstate what the file contains.
  EXPECT_EQ(schema_version(conn), 20);
  EXPECT_FALSE(fs::exists(dir.path() / "app.db.bak"));
  // No numbered step ran: the index that only migration 18 makes stays missing.
  EXPECT_TRUE(conn.query("SELECT 1 FROM sqlite_master WHERE name='idx_user_linked'").empty());
}

TEST(Migrate, SelfHealingRestoresDroppedCursorTable) {
  TempDir dir;
  std::string path = dir.file("app.db");
  {
    Connection conn = connect(path);
    seed(conn);
    // The version stays at 19, so no numbered step is due at the next start; the table and the
    // index can come back only through a check that runs regardless of the version.
    conn.execute("DROP TABLE connector_site_state");
    conn.execute("DROP INDEX idx_attendance_site_row");
  }
  Connection conn = connect(path);
  seed(conn);
  EXPECT_EQ(schema_version(conn), 19);
  expect_current_structure(conn);
}

TEST(Migrate, InterruptedStepResumesAtNextStart) {
  TempDir dir;
  std::string path = dir.file("app.db");
  // Step 15 fails at its first data change while the trigger is in place.
  make_fixture(path, 14,
               fixture_sql(14) + V14_PUNCHES +
                   "CREATE TABLE fail_switch (on_ INTEGER);"
                   "INSERT INTO fail_switch VALUES (1);"
                   "CREATE TRIGGER fail_backfill BEFORE UPDATE ON attendance "
                   "WHEN (SELECT on_ FROM fail_switch) = 1 BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");
  {
    Connection conn = connect(path);
    // FAIL() records the failure and returns without throwing, so the handler below cannot swallow
    // it.
    try {
      seed(conn);
      FAIL() << "seed should have failed";
    } catch (const DbError& e) {
      // The text raised by the trigger has to arrive unchanged, which proves that the planned
      // failure stopped seed() and not some other error.
      EXPECT_STREQ(e.what(), "disk on fire");
    }
  }
  {
    Connection conn = connect(path);
    // The version is raised only when a step has finished, so the next start runs step 15 again.
    // This connection does not call seed(), so it sees the file as the failure left it.
    EXPECT_EQ(schema_version(conn), 14);
    auto cols = table_columns(conn, "attendance");
    EXPECT_EQ(cols.back(), "punch_utc");  // made before the first data change
    // The table also outlives the failure, so the repeated step must cope with columns and tables
    // that are already there.
    EXPECT_EQ(conn.query("SELECT 1 FROM sqlite_master WHERE name='connector_site_state'").size(), 1u);
    // No punch may be half filled: the failed update leaves every site_id NULL.
    EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM attendance WHERE site_id IS NOT NULL")->get<int>(0), 0);
    // Turning the switch off disarms the trigger, so the same step can now succeed on the same
    // file.
    conn.execute("UPDATE fail_switch SET on_ = 0");
    conn.commit();
  }
  // Removes the snapshot of the failed attempt; otherwise its presence would say nothing about the
  // second one.
  fs::remove(dir.path() / "app.db.bak");
  Connection conn = connect(path);
  seed(conn);
  EXPECT_TRUE(fs::exists(dir.path() / "app.db.bak"));  // a new snapshot before the retry
  EXPECT_EQ(schema_version(conn), 19);
  expect_current_structure(conn);
  // The retry must reach all punches, including those without a terminal or with an unreadable
  // time, which still get a site.
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM attendance WHERE site_id IS NULL")->get<int>(0), 0);
  // Berlin is at +2 in July, so 12:00 local becomes 10:00Z, the same result as in an uninterrupted
  // migration.
  EXPECT_EQ(conn.query_one("SELECT punch_utc FROM attendance WHERE id=1")->get<std::string>(0),
            "2024-07-01T10:00:00Z");
}

}  // namespace
}  // namespace talvo::app::storage
