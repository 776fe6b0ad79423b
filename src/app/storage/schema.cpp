/*
 * Builds the database structure as SQL text and brings a database file up to it. The table texts
 * are joined once into SCHEMA; seed reads the stored version, takes a snapshot of an older file,
 * runs that script, then the numbered steps above the stored version, then repairs and first-run
 * rows, and commits before the punch table is rebuilt. Tables that already exist are untouched by
 * the script, so a column added to a table text also needs a numbered step. The version lives in
 * SQLite's user_version, and the snapshot result travels from seed into the rebuild.
 */
#include "app/storage/schema.hpp"

#include "app/storage/punches.hpp"
#include "app/storage/snapshot.hpp"
#include "base/text.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <map>
#include <optional>
#include <regex>

// Two levels are needed: the outer macro expands its argument before the inner one applies #. One
// level alone would give the text TALVO_DEFAULT_TZ instead of its value.
#define TALVO_STRINGIFY_(x) #x
#define TALVO_STRINGIFY(x) TALVO_STRINGIFY_(x)

namespace talvo::app::storage {

namespace {

std::string build_default_tz() {
#ifdef TALVO_DEFAULT_TZ
  std::string s = TALVO_STRINGIFY(TALVO_DEFAULT_TZ);
  // The definition may arrive quoted ("Europe/Berlin") or bare (Europe/Berlin).
  while (!s.empty() && (s.front() == '"' || s.front() == '\\' || s.front() == '\''))
    s.erase(s.begin());
  while (!s.empty() && (s.back() == '"' || s.back() == '\\' || s.back() == '\'')) s.pop_back();
  if (!s.empty()) return s;
#endif
  return "UTC";
}

// Makes an SQL text literal by doubling inner quotes: O'Brien becomes 'O''Brien'. Needed for the
// column default in t_site, since CREATE TABLE takes no bound parameters.
std::string sql_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// ---------------------------------------------------------------- table texts

const char* const T_ORGANIZATION = R"(CREATE TABLE IF NOT EXISTS organization (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    contact TEXT,
    address TEXT,
    logo_path TEXT
);
)";

// The zone default is fixed in the file when the table is created; a later build with another zone
// leaves it as it was.
std::string t_site() {
  return R"(CREATE TABLE IF NOT EXISTS site (
    id INTEGER PRIMARY KEY,
    org_id INTEGER REFERENCES organization(id),
    name TEXT NOT NULL,
    contact TEXT,
    address TEXT,
    tz TEXT DEFAULT )" +
         sql_quote(default_tz()) + R"(
);
)";
}

const char* const T_DEVICE = R"(CREATE TABLE IF NOT EXISTS device (
    serial TEXT PRIMARY KEY,
    site_id INTEGER REFERENCES site(id),
    name TEXT,
    ip TEXT,
    port INTEGER DEFAULT 4370,
    protocol TEXT DEFAULT 'pull',
    model TEXT,
    firmware TEXT,
    platform TEXT,
    mac TEXT,
    fp_version TEXT,
    username TEXT DEFAULT '',
    password TEXT DEFAULT '',
    status TEXT DEFAULT 'unknown',
    last_seen TEXT,
    info_json TEXT
);
)";

const char* const T_DEPARTMENT = R"(CREATE TABLE IF NOT EXISTS department (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    color TEXT DEFAULT 'indigo',
    created_at TEXT DEFAULT (datetime('now'))
);
)";

// The pin is unique over all sites, not per site. "group" is quoted because it is an SQL keyword.
// shift_id defaults to 1, the first row of SEED_SHIFTS in an empty shift table, and is no foreign
// key.
const char* const T_USER = R"(CREATE TABLE IF NOT EXISTS user (
    id INTEGER PRIMARY KEY,
    site_id INTEGER REFERENCES site(id),
    pin TEXT NOT NULL UNIQUE,
    name TEXT,
    card_no TEXT,
    password TEXT DEFAULT '',
    privilege INTEGER DEFAULT 0,
    "group" TEXT DEFAULT '',
    tz TEXT DEFAULT '',
    monthly_salary REAL DEFAULT 0,
    shift_start TEXT DEFAULT '09:00',
    shift_end TEXT DEFAULT '18:00',
    enroll_status TEXT DEFAULT 'unknown',
    synced_to_device INTEGER DEFAULT 0,
    device_serial TEXT DEFAULT '',
    bank_name TEXT DEFAULT '',
    account_no TEXT DEFAULT '',
    exempt_late INTEGER DEFAULT 0,
    eligible_overtime INTEGER DEFAULT 1,
    shift_id INTEGER DEFAULT 1,
    dept_id INTEGER DEFAULT NULL REFERENCES department(id),
    linked_to INTEGER DEFAULT NULL REFERENCES user(id) ON DELETE SET NULL
);
)";

const char* const T_TEMPLATE = R"(CREATE TABLE IF NOT EXISTS template (
    id INTEGER PRIMARY KEY,
    user_id INTEGER REFERENCES user(id),
    device_serial TEXT,
    finger_id INTEGER,
    template BLOB,
    UNIQUE(user_id, device_serial, finger_id)
);
)";

const char* const T_DEVICE_USER = R"(CREATE TABLE IF NOT EXISTS device_user (
    device_serial TEXT,
    pin TEXT,
    name TEXT,
    is_admin INTEGER DEFAULT 0,
    UNIQUE(device_serial, pin)
);
)";

const char* const T_DEVICE_ASSIGN = R"(CREATE TABLE IF NOT EXISTS device_assign (
    device_serial TEXT,
    pin TEXT,
    UNIQUE(device_serial, pin)
);
)";

// The key has no AUTOINCREMENT here, and site_id and punch_utc are absent: a new file gets the
// columns in migration 15 and the key in the rebuild at the end of seed. The UNIQUE rule refuses
// the same punch twice from one terminal, but SQLite treats NULLs as distinct, so rows without a
// pin are not caught by it.
const char* const T_ATTENDANCE = R"(CREATE TABLE IF NOT EXISTS attendance (
    id INTEGER PRIMARY KEY,
    device_serial TEXT REFERENCES device(serial),
    pin TEXT,
    timestamp TEXT NOT NULL,
    verify_method INTEGER,
    status_code INTEGER,
    punch_type TEXT,
    synced_at TEXT DEFAULT (datetime('now')),
    UNIQUE(device_serial, pin, timestamp)
);
)";

const char* const T_EVENT = R"(CREATE TABLE IF NOT EXISTS event (
    id INTEGER PRIMARY KEY,
    device_serial TEXT,
    type TEXT,
    payload TEXT,
    ts TEXT DEFAULT (datetime('now'))
);
)";

const char* const T_BACKUP = R"(CREATE TABLE IF NOT EXISTS backup (
    id INTEGER PRIMARY KEY,
    device_serial TEXT,
    kind TEXT,
    file_path TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    user_count INTEGER,
    attendance_count INTEGER
);
)";

const char* const T_FIRMWARE_PKG = R"(CREATE TABLE IF NOT EXISTS firmware_pkg (
    id INTEGER PRIMARY KEY,
    device_model TEXT,
    version TEXT,
    file_path TEXT,
    status TEXT DEFAULT 'downloaded',
    downloaded_at TEXT
);
)";

const char* const T_REPORT = R"(CREATE TABLE IF NOT EXISTS report (
    id INTEGER PRIMARY KEY,
    kind TEXT,
    filters_json TEXT,
    format TEXT,
    file_path TEXT,
    version INTEGER,
    generated_by TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    rule_hash TEXT DEFAULT '',
    dept_id INTEGER DEFAULT NULL REFERENCES department(id),
    generated_by_id INTEGER DEFAULT NULL
);
)";

const char* const T_SETTING = R"(CREATE TABLE IF NOT EXISTS setting (
    key TEXT PRIMARY KEY,
    value TEXT
);
)";

const char* const T_OPERATOR = R"(CREATE TABLE IF NOT EXISTS operator (
    username TEXT PRIMARY KEY,
    password_hash TEXT NOT NULL,
    role TEXT DEFAULT 'admin',
    active INTEGER DEFAULT 1,
    created_at TEXT DEFAULT (datetime('now')),
    dept_ids TEXT DEFAULT NULL
);
)";

const char* const T_RECOVERY_CODE = R"(CREATE TABLE IF NOT EXISTS recovery_code (
    code_hash TEXT PRIMARY KEY,
    used INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);
)";

// Runs with SCHEMA, before the numbered steps, so it may name only columns an old file already
// has; an index on a later column belongs in that column's step.
const char* const I_ATTENDANCE = R"(CREATE INDEX IF NOT EXISTS idx_attendance_timestamp ON attendance(timestamp);
CREATE INDEX IF NOT EXISTS idx_attendance_pin_timestamp ON attendance(pin, timestamp);
CREATE INDEX IF NOT EXISTS idx_attendance_dev_ts ON attendance(device_serial, timestamp);
CREATE INDEX IF NOT EXISTS idx_attendance_date ON attendance(date(timestamp));
CREATE INDEX IF NOT EXISTS idx_event_ts ON event(ts);
)";

const char* const T_LEAVE = R"(CREATE TABLE IF NOT EXISTS leave (
    id INTEGER PRIMARY KEY,
    pin TEXT NOT NULL,
    date TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'sick',
    note TEXT DEFAULT '',
    created_at TEXT DEFAULT (datetime('now')),
    UNIQUE(pin, date)
);
)";

const char* const T_LEAVE_LEDGER = R"(CREATE TABLE IF NOT EXISTS leave_ledger (
    id INTEGER PRIMARY KEY,
    pin TEXT NOT NULL,
    leave_type TEXT NOT NULL,
    change_amount REAL NOT NULL,
    reason TEXT NOT NULL DEFAULT '',
    reference_id TEXT DEFAULT '',
    created_at TEXT DEFAULT (datetime('now'))
);
)";

const char* const I_LEAVE_LEDGER = R"(CREATE INDEX IF NOT EXISTS idx_leave_ledger_pin ON leave_ledger(pin);
)";

// The dates are ISO text, which sorts in date order, so the defaults 1970-01-01 to 9999-12-31
// leave a rule open at both ends.
const char* const T_ATTENDANCE_RULE = R"(CREATE TABLE IF NOT EXISTS attendance_rule (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL DEFAULT 'Default Rules',
    grace_late_min INTEGER DEFAULT 15,
    grace_early_min INTEGER DEFAULT 0,
    late_fraction REAL DEFAULT 0.25,
    missed_out_fraction REAL DEFAULT 0.50,
    overtime_fraction REAL DEFAULT 1.50,
    holiday_rate REAL DEFAULT 2.00,
    days_per_month INTEGER DEFAULT 30,
    overtime_min_threshold INTEGER DEFAULT 30,
    effective_from TEXT NOT NULL DEFAULT '1970-01-01',
    effective_until TEXT NOT NULL DEFAULT '9999-12-31',
    created_at TEXT DEFAULT (datetime('now'))
);
)";

const char* const T_SHIFT = R"(CREATE TABLE IF NOT EXISTS shift (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    start TEXT NOT NULL DEFAULT '09:00',
    end TEXT NOT NULL DEFAULT '18:00',
    break_min INTEGER DEFAULT 60,
    color TEXT DEFAULT 'indigo',
    is_default INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);
)";

// punch_id is no foreign key, so a link can outlast its punch. That is why the rebuild reads this
// table too when it sets the id sequence.
const char* const T_RECORD_HASH = R"(CREATE TABLE IF NOT EXISTS record_hash (
    id INTEGER PRIMARY KEY,
    punch_id INTEGER NOT NULL UNIQUE,
    prev_hash TEXT NOT NULL,
    cur_hash TEXT NOT NULL
);
)";

const char* const T_CONNECTOR_SITE_STATE = R"(CREATE TABLE IF NOT EXISTS connector_site_state (
    external_site_id TEXT PRIMARY KEY,
    last_rowid INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT
);
)";

// Serves the search for a site's punches above an id, as the unpushed count in site_summaries
// makes it. It stays out of SCHEMA because attendance has no site_id until migration 15 adds it,
// and the script would fail on it.
const char* const I_ATTENDANCE_SITE_ROW =
    "CREATE INDEX IF NOT EXISTS idx_attendance_site_row ON attendance(site_id, id);\n";

// The list order is the order of execution. An index text has to follow the tables it names:
// I_ATTENDANCE also indexes event, so it comes after both.
std::string build_schema() {
  std::string s;
  for (const std::string& part :
       {std::string(T_ORGANIZATION), t_site(), std::string(T_DEVICE), std::string(T_DEPARTMENT),
        std::string(T_USER), std::string(T_TEMPLATE), std::string(T_DEVICE_USER),
        std::string(T_DEVICE_ASSIGN), std::string(T_ATTENDANCE), std::string(T_EVENT),
        std::string(T_BACKUP), std::string(T_FIRMWARE_PKG), std::string(T_REPORT),
        std::string(T_SETTING), std::string(T_OPERATOR), std::string(T_RECOVERY_CODE),
        std::string(I_ATTENDANCE), std::string(T_LEAVE), std::string(T_LEAVE_LEDGER),
        std::string(I_LEAVE_LEDGER), std::string(T_ATTENDANCE_RULE), std::string(T_SHIFT),
        std::string(T_RECORD_HASH)}) {
    s += part;
  }
  return s;
}

struct ShiftSeed {
  const char* name;
  const char* start;
  const char* end;
  int break_min;
  const char* color;
  int is_default;
};

// Order matters: in an empty table the first row gets id 1, which user.shift_id defaults to. An
// end before the start falls on the next day: 20:00 to 05:00 is nine hours, eight without the 60
// minute break.
constexpr ShiftSeed SEED_SHIFTS[] = {
    {"General Shift", "09:00", "18:00", 60, "indigo", 1},
    {"Morning Shift", "08:00", "17:00", 60, "emerald", 0},
    {"Night Shift", "20:00", "05:00", 60, "purple", 0},
    {"Flexible / Executive", "09:00", "18:00", 60, "amber", 0},
};

constexpr std::pair<const char*, const char*> SEED_DEPARTMENTS[] = {
    {"Management", "#6366f1"},        {"Administration & HR", "#ec4899"},
    {"Accounts & Finance", "#10b981"}, {"Sales & Marketing", "#f59e0b"},
    {"IT & Engineering", "#06b6d4"},   {"Operations", "#8b5cf6"},
    {"Customer Support", "#14b8a6"},
};

// Dereferences the row unchecked, so pass only queries that return one row whatever the data, such
// as an aggregate without GROUP BY.
std::int64_t count_rows(Connection& conn, const char* sql) {
  return conn.query_one(sql)->get<std::int64_t>(0);
}

void set_version(Connection& conn, int v) {
  conn.execute("PRAGMA user_version = " + std::to_string(v));
}

// Looks in the built-in list, not in the setting table; an unknown key gives an empty text.
std::string default_setting(const char* key) {
  for (const auto& [k, v] : DEFAULT_SETTINGS)
    if (k == key) return v;
  return {};
}

// Migration 15: site and UTC time of the punches stored before those columns.
void migrate_punch_site_time(Connection& conn) {
  add_column_if_missing(conn, "attendance", "site_id INTEGER REFERENCES site(id)");
  add_column_if_missing(conn, "attendance", "punch_utc TEXT");
  conn.exec_script(std::string(T_CONNECTOR_SITE_STATE) + I_ATTENDANCE_SITE_ROW);
  // The subquery gives NULL both for an unregistered terminal and for one without a site, so both
  // kinds of punch go to site 1.
  conn.execute(
      "UPDATE attendance SET site_id = COALESCE((SELECT d.site_id FROM device d WHERE d.serial = "
      "attendance.device_serial), 1) WHERE site_id IS NULL");

  auto punches = conn.query(
      "SELECT id, timestamp, device_serial, site_id FROM attendance WHERE punch_utc IS NULL AND "
      "timestamp IS NOT NULL AND timestamp != ''");
  if (!punches.empty()) {
    std::map<std::int64_t, std::optional<std::string>> site_tz;
    for (const auto& r : conn.query("SELECT id, tz FROM site"))
      site_tz[r.get<std::int64_t>("id")] = r.get<std::optional<std::string>>("tz");
    std::map<std::string, const date::time_zone*> zones;

    for (const auto& p : punches) {
      std::string name;
      if (!p.is_null("site_id")) {
        auto it = site_tz.find(p.get<std::int64_t>("site_id"));
        if (it != site_tz.end() && it->second) name = *it->second;
      }
      // No site row, a NULL zone and an empty zone all end up here.
      if (name.empty()) name = default_tz();
      auto z = zones.find(name);
      if (z == zones.end()) z = zones.emplace(name, load_zone_or_default(name)).first;
      try {
        // The stored timestamp is taken as the site's local time: 09:00 in January under
        // Europe/Berlin is 08:00 UTC. Without a result the column stays NULL, and site_summaries
        // leaves such a punch out of its unpushed count.
        auto utc = local_to_utc(p["timestamp"].as_text(), z->second);
        if (!utc) continue;
        conn.execute("UPDATE attendance SET punch_utc=? WHERE id=?", {*utc, p["id"]});
      } catch (const std::exception&) {
        // A punch that cannot be converted keeps NULL.
      }
    }
  }
  set_version(conn, 15);
}

std::shared_ptr<spdlog::logger> api_logger() {
  // spdlog::get gives null for a name nobody registered; the default logger then takes the
  // messages.
  auto lg = spdlog::get("api");
  return lg ? lg : spdlog::default_logger();
}

// Punch ids must never come back after the punches were deleted: the hash chain keys its
// links by punch id and the cloud cursor remembers the last id it pushed. A table whose
// key lacks AUTOINCREMENT is rebuilt with it: same columns in the same order, same indexes,
// ids kept, the sequence starting above every punch id and every chain link's punch id.
// Runs at every start and does nothing once the table has it.
// `snapshot`: true when this start already took the snapshot before migrating (it then
// predates the rebuild too), false when it tried and failed, none when it took none.
void ensure_attendance_autoincrement(Connection& conn, std::optional<bool> snapshot) {
  // sqlite_master holds the CREATE text including columns added by ALTER TABLE, so the rebuilt
  // table gets site_id and punch_utc without naming them here.
  auto def = conn.query_one("SELECT sql FROM sqlite_master WHERE type='table' AND name='attendance'");
  if (!def || def->is_null(0)) return;
  const std::string sql = def->get<std::string>(0);
  const std::string up = base::upper(sql);
  if (up.find("AUTOINCREMENT") != std::string::npos) return;
  static const std::regex key(R"(\bid\s+INTEGER\s+PRIMARY\s+KEY\b)", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(sql, m, key)) {
    api_logger()->warn("attendance table has an unexpected definition; punch ids are left as they are");
    return;
  }
  std::string rebuilt = m.prefix().str() + m.str() + " AUTOINCREMENT" + m.suffix().str();
  // The new table under a temporary name: only the first occurrence of the name changes.
  static const std::regex name(R"(^\s*CREATE\s+TABLE\s+(IF\s+NOT\s+EXISTS\s+)?("?attendance"?))", std::regex::icase);
  std::smatch nm;
  if (!std::regex_search(rebuilt, nm, name)) {
    api_logger()->warn("attendance table has an unexpected definition; punch ids are left as they are");
    return;
  }
  // nm points into rebuilt; the right side copies the suffix before the assignment replaces the
  // text. "CREATE TABLE attendance (id INTEGER PRIMARY KEY, ..." has now become "CREATE TABLE
  // attendance_rebuild (id INTEGER PRIMARY KEY AUTOINCREMENT, ...".
  rebuilt = "CREATE TABLE attendance_rebuild" + nm.suffix().str();

  // An unset optional equals neither true nor false: with no snapshot yet, this test lets it in
  // and the inner one takes a snapshot now. After a failed one no second try is made. An empty
  // table, as in a new file, is rebuilt without a snapshot.
  if (count_rows(conn, "SELECT COUNT(*) FROM attendance") > 0 && snapshot != true) {
    auto main_db = conn.query("PRAGMA database_list");
    std::string file = main_db.empty() || main_db[0].is_null(2) ? "" : main_db[0][2].as_text();
    if (snapshot == false || file.empty() || !backup_db(file)) {
      api_logger()->warn("database snapshot before rebuilding the attendance table failed; punch ids are left as "
                         "they are until the next start");
      return;
    }
  }

  std::vector<std::string> indexes;  // and triggers: dropped with the table
  // sql is NULL for the index SQLite makes itself for the UNIQUE rule; that one comes back with
  // the new table. The written statements are read now because DROP TABLE removes them.
  for (const auto& r : conn.query("SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name='attendance' "
                                  "AND sql IS NOT NULL ORDER BY rowid"))
    indexes.push_back(r.get<std::string>(0));
  // Gives a list such as "id","device_serial","pin", used on both sides of the copy so that values
  // are matched by name and ids carry over.
  std::string cols;
  for (const auto& c : table_columns(conn, "attendance")) cols += (cols.empty() ? "\"" : ",\"") + c + "\"";

  conn.commit();
  // Ignored inside a transaction, so switched off around it.
  conn.execute("PRAGMA foreign_keys=OFF");
  try {
    conn.execute("BEGIN");
    conn.execute(rebuilt);
    // With foreign keys enforced this copy would fail on a punch whose terminal is not in device;
    // such rows are kept and only reported further down.
    conn.execute("INSERT INTO attendance_rebuild (" + cols + ") SELECT " + cols + " FROM attendance");
    conn.execute("DROP TABLE attendance");
    conn.execute("ALTER TABLE attendance_rebuild RENAME TO attendance");
    // Only after the drop and the rename: the statements name attendance, and until the drop their
    // own names are still taken.
    for (const auto& ix : indexes) conn.execute(ix);
    // The larger of the two highest ids, 0 when both tables are empty: with punches up to 40 and
    // links up to 57 the sequence is set to 57 and the next punch gets 58.
    const auto top = count_rows(conn,
                                "SELECT MAX(COALESCE((SELECT MAX(id) FROM attendance), 0), "
                                "COALESCE((SELECT MAX(punch_id) FROM record_hash), 0))");
    // sqlite_sequence has no unique key on name, so an entry left by the copy is deleted under
    // either name before the new one goes in.
    conn.execute("DELETE FROM sqlite_sequence WHERE name IN ('attendance', 'attendance_rebuild')");
    conn.execute("INSERT INTO sqlite_sequence (name, seq) VALUES ('attendance', ?)", {top});
    if (!conn.query("PRAGMA foreign_key_check(attendance)").empty())
      api_logger()->warn("attendance rows refer to terminals that are not registered");
    conn.commit();
  } catch (...) {
    // Foreign keys can be switched on again only once the transaction is gone, so the rollback
    // comes first. The empty catch keeps a second failure from replacing the original error, which
    // is rethrown below.
    try {
      conn.rollback();
      conn.execute("PRAGMA foreign_keys=ON");
    } catch (...) {
    }
    throw;
  }
  conn.execute("PRAGMA foreign_keys=ON");
}

}  // namespace

const std::string& default_tz() {
  // Built on first use, so it is ready for SCHEMA and DEFAULT_SETTINGS, which call it while
  // globals are still being initialised.
  static const std::string tz = build_default_tz();
  return tz;
}

const std::string SCHEMA = build_schema();

// seed inserts these with OR IGNORE, so a new key reaches existing files at their next start,
// while a changed value reaches only files that lack the key.
const std::vector<std::pair<std::string, std::string>> DEFAULT_SETTINGS = {
    {"org_name", "Morvanta"},
    {"org_contact", ""},
    {"org_address", ""},
    {"site_name", "Main Office"},
    {"site_contact", ""},
    {"site_address", ""},
    {"tz", default_tz()},
    {"sync_interval_s", "5"},
    {"default_port", "4370"},
    {"scan_subnet", "192.168.1.0/24"},
    {"salary_days_per_month", "26"},
    {"salary_grace_min", "15"},
    {"salary_missed_punchout_fraction", "0.5"},
    {"salary_late_fraction", "0.25"},
    {"salary_early_grace_min", "15"},
    {"salary_overtime_after_min", "0"},
    {"salary_overtime_fraction", "1.5"},
    {"salary_shift_gap_hours", "6"},
    {"holiday_work_rate", "2.0"},
    {"holidays", ""},
    {"backup_retention_days", "30"},
    {"leave_sick_days", "10"},
    {"leave_casual_days", "10"},
    {"leave_annual_days", "14"},
    {"auto_print_enabled", "0"},
    {"auto_print_time", "18:00"},
    {"auto_print_days", "Mon,Tue,Wed,Thu,Fri"},
    {"auto_print_printer", ""},
    {"auto_print_pins", ""},
    {"auto_print_device", ""},
};

std::vector<std::string> table_columns(Connection& conn, std::string_view table) {
  std::vector<std::string> cols;
  // Column 1 of table_info is the column name. An unknown table gives no rows, hence an empty list
  // instead of an error.
  auto st = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  while (st.step()) cols.push_back(st.row()[1].as_text());
  return cols;
}

void add_column_if_missing(Connection& conn, std::string_view table, std::string_view definition) {
  // The name ends at the first space: "site_id INTEGER REFERENCES site(id)" gives site_id. It is
  // compared exactly, case and quotes included, so pass it unquoted and spelled as in the table.
  // SQLite cannot add a PRIMARY KEY or UNIQUE column this way, and under enforced foreign keys a
  // REFERENCES column must default to NULL.
  std::string name(definition.substr(0, definition.find(' ')));
  for (const auto& c : table_columns(conn, table))
    if (c == name) return;
  conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(definition));
}

int schema_version(Connection& conn) {
  return static_cast<int>(conn.query_one("PRAGMA user_version")->get<std::int64_t>(0));
}

void seed(Connection& conn) {
  // Read before anything is changed, since the snapshot and the choice of steps depend on it. A
  // new file reports 0 and starts at step 1.
  const int v = schema_version(conn);

  std::optional<bool> snapshot;
  // Version 0 takes no snapshot here, and the optional stays unset when no migration is due or the
  // database has no file. A failure is only logged and the migration goes on, but false makes the
  // rebuild at the end hold back if there are punches.
  if (v > 0 && v < LATEST_SCHEMA) {
    auto main_db = conn.query("PRAGMA database_list");
    std::string file = main_db.empty() || main_db[0].is_null(2) ? "" : main_db[0][2].as_text();
    if (!file.empty()) snapshot = backup_db(file).has_value();
    if (snapshot == false) {
      api_logger()->warn(
          "database snapshot before migrating from schema {} failed; the previous snapshot is "
          "kept",
          v);
    }
  }

  conn.exec_script(SCHEMA);
  conn.execute("CREATE INDEX IF NOT EXISTS idx_attendance_date ON attendance(date(timestamp))");

  // A file at version 17 runs steps 18 and 19 only. In a new file the script above has already
  // made tables and columns that the steps also make, so a step has to tolerate finding its work
  // done.
  for (int step = 1; step <= LATEST_SCHEMA; ++step) {
    if (v >= step) continue;
    switch (step) {
      case 2:
        add_column_if_missing(conn, "user", "device_serial TEXT DEFAULT ''");
        break;
      case 4:
        add_column_if_missing(conn, "user", "bank_name TEXT DEFAULT ''");
        add_column_if_missing(conn, "user", "account_no TEXT DEFAULT ''");
        break;
      case 5:
        conn.exec_script(T_LEAVE);
        break;
      case 6:
        conn.exec_script(T_SHIFT);
        break;
      case 7:
        add_column_if_missing(conn, "user", "exempt_late INTEGER DEFAULT 0");
        add_column_if_missing(conn, "user", "eligible_overtime INTEGER DEFAULT 1");
        add_column_if_missing(conn, "user", "shift_id INTEGER DEFAULT 1");
        // Shifts already in the file are kept as they are; the defaults go only into an empty
        // table.
        if (count_rows(conn, "SELECT COUNT(*) FROM shift") == 0) {
          for (const auto& s : SEED_SHIFTS)
            conn.execute(
                "INSERT INTO shift (name, start, end, break_min, color, is_default) VALUES "
                "(?, ?, ?, ?, ?, ?)",
                {s.name, s.start, s.end, s.break_min, s.color, s.is_default});
        }
        break;
      case 9:
        conn.exec_script(T_RECORD_HASH);
        break;
      case 10:
        conn.exec_script(T_DEPARTMENT);
        add_column_if_missing(conn, "user", "dept_id INTEGER DEFAULT NULL REFERENCES department(id)");
        break;
      case 11:
        add_column_if_missing(conn, "operator", "dept_ids TEXT DEFAULT NULL");
        break;
      case 12:
        if (count_rows(conn, "SELECT COUNT(*) FROM department") == 0) {
          for (const auto& [name, color] : SEED_DEPARTMENTS)
            conn.execute("INSERT OR IGNORE INTO department (name, color) VALUES (?, ?)",
                         {name, color});
        }
        break;
      case 13:
        conn.exec_script(std::string(T_LEAVE_LEDGER) + I_LEAVE_LEDGER + T_ATTENDANCE_RULE);
        add_column_if_missing(conn, "report", "rule_hash TEXT DEFAULT ''");
        break;
      case 14:
        conn.exec_script(T_DEVICE_ASSIGN);
        break;
      case 15:
        migrate_punch_site_time(conn);
        continue;  // sets its own version
      case 16:
        add_column_if_missing(conn, "report", "dept_id INTEGER DEFAULT NULL REFERENCES department(id)");
        // Made here and not in the script, which runs while an older file's report table still
        // lacks dept_id.
        conn.execute("CREATE INDEX IF NOT EXISTS idx_report_dept ON report(dept_id)");
        break;
      case 17:
        add_column_if_missing(conn, "device", "info_json TEXT");
        break;
      case 18:
        add_column_if_missing(
            conn, "user", "linked_to INTEGER DEFAULT NULL REFERENCES user(id) ON DELETE SET NULL");
        conn.execute("CREATE INDEX IF NOT EXISTS idx_user_linked ON user(linked_to)");
        break;
      case 19:
        // The creator of a report by its operator id; older rows keep only the name.
        add_column_if_missing(conn, "report", "generated_by_id INTEGER DEFAULT NULL");
        break;
      default:
        break;  // steps 1, 3 and 8 only record their number
    }
    // Recorded after the step's work, so the number does not get ahead of the structure.
    set_version(conn, step);
  }

  // Self-healing: files whose version number is ahead of their structure.
  add_column_if_missing(conn, "user", "dept_id INTEGER DEFAULT NULL REFERENCES department(id)");
  add_column_if_missing(conn, "operator", "dept_ids TEXT DEFAULT NULL");
  add_column_if_missing(conn, "report", "rule_hash TEXT DEFAULT ''");
  add_column_if_missing(conn, "attendance", "site_id INTEGER REFERENCES site(id)");
  add_column_if_missing(conn, "attendance", "punch_utc TEXT");
  bool has_state_table = false;
  for (const auto& r : conn.query("SELECT name FROM sqlite_master WHERE type='table'"))
    if (r[0].as_text() == "connector_site_state") has_state_table = true;
  if (!has_state_table) {
    // The index needs attendance.site_id, which the repairs above have just ensured.
    conn.execute(T_CONNECTOR_SITE_STATE);
    conn.execute(I_ATTENDANCE_SITE_ROW);
  }

  // The organization goes in first because the site refers to it. The site gets id 1 explicitly,
  // the id that migration 15 and the user count in site_summaries fall back on.
  if (count_rows(conn, "SELECT COUNT(*) FROM organization") == 0) {
    conn.execute("INSERT INTO organization (id, name, contact, address) VALUES (1, ?, ?, ?)",
                 {default_setting("org_name"), default_setting("org_contact"),
                  default_setting("org_address")});
    conn.execute(
        "INSERT INTO site (id, org_id, name, contact, address, tz) VALUES (1, 1, ?, ?, ?, ?)",
        {default_setting("site_name"), default_setting("site_contact"),
         default_setting("site_address"), default_setting("tz")});
  }

  for (const auto& [key, value] : DEFAULT_SETTINGS)
    conn.execute("INSERT OR IGNORE INTO setting (key, value) VALUES (?, ?)", {key, value});

  // Committed first so that the migrations stay even if the rebuild throws. The rebuild comes last
  // because it copies the table's final definition and columns.
  conn.commit();
  ensure_attendance_autoincrement(conn, snapshot);
}

}  // namespace talvo::app::storage
