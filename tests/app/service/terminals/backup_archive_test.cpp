/*
 * Runs make_backup on a seeded, throw-away database and checks three results against each other:
 * the returned JSON, the archive on disk and the row in the backup table. Python's zipfile and csv
 * modules and the unzip tool read the archives, so the checks do not rely on the server's own
 * reader. The fixture fixes the clock and the time zone, which makes file names and member bytes
 * exactly predictable. Tests that need other data change and commit it before they call
 * make_backup, which opens the database by its path.
 */
#include "app/service/terminals/backup_archive.hpp"

#include "app/service/terminals/driver.hpp"
#include "backup_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace talvo::test {
namespace {

namespace svc = app::service::terminals;
using app::storage::Blob;
using app::storage::Value;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Reads an archive with Python's zipfile and csv: member names, methods and dates, the raw
// bytes of each member, the CSV rows, and the base64 templates decoded to hex.
constexpr const char* kReader = R"PY(
import base64, csv, io, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = {"names": z.namelist(), "methods": [], "dates": [], "raw": {}, "rows": {}, "templates_hex": []}
for i in z.infolist():
    out["methods"].append(i.compress_type)
    out["dates"].append(list(i.date_time))
    b = z.read(i.filename)
    out["raw"][i.filename] = b.hex()
    if i.filename.endswith(".csv"):
        rows = list(csv.reader(io.StringIO(b.decode("utf-8-sig"), newline="")))
        out["rows"][i.filename] = rows
        if i.filename == "templates.csv":
            out["templates_hex"] = [base64.b64decode(r[2]).hex() for r in rows[1:]]
print(json.dumps(out))
)PY";

// The bytes of a member from the reader's hex text.
std::string raw(const json& z, const std::string& member) {
  const std::string hex = z["raw"][member].get<std::string>();
  std::string out;
  // Two hex digits make one byte, so "0aff" gives 0x0a and 0xff. Members travel as hex because
  // JSON text cannot carry arbitrary bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::time_t utc_time(int y, int mo, int d, int h, int mi, int s) {
  // timegm reads the fields as UTC whatever TZ says, which matters because the fixture changes TZ.
  // Years count from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return ::timegm(&tm);
}

// Holds two terminals, two employees, and templates and punches spread over both terminals, so
// that a backup of one terminal can be seen to leave out the other's data.
class BackupArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = root_.conn();
    // An empty table first, so that the settings in meta.json depend only on the rows inserted
    // below.
    c.execute("DELETE FROM setting");
    // Only the first three of these belong in an archive. They cover plain text, NULL and a
    // non-ASCII value; the other five must be left out.
    for (auto [k, v] : std::vector<std::pair<const char*, Value>>{{"backup_retention_days", "30"},
                                                                  {"note", nullptr},
                                                                  {"site_label", "Zoë"},
                                                                  {"admin_token", "a"},
                                                                  {"cloud_token", "b"},
                                                                  {"security_pin_hash", "c"},
                                                                  {"breakglass_nonce", "d"},
                                                                  {"breakglass_ts", "e"}})
      c.execute("INSERT INTO setting (key, value) VALUES (?, ?)", {k, v});
    // A1 has no status, so its backups report device_status as null, while B2 reports "online".
    c.execute("INSERT INTO device (serial, name, ip, status) VALUES ('A1', 'Front', '10.0.0.5', NULL), "
              "('B2', 'Back', '10.0.0.6', 'online')");
    // The first name holds a comma, quotes and a line break, which forces CSV quoting. The second
    // has a non-ASCII letter and a NULL card number.
    c.execute("INSERT INTO user (pin, name, card_no, privilege, password, \"group\") VALUES (?, ?, 'C1', 0, '', ''), "
              "('9', 'Zoë', NULL, 15, '4711', '3')",
              {"10", "Smith, \"Jo\"\nJr"});
    // Templates refer to a user by row id but are exported by PIN, so the ids are looked up here
    // instead of assumed.
    const auto id10 = c.query_one("SELECT id FROM user WHERE pin='10'")->get<std::int64_t>(0);
    const auto id9 = c.query_one("SELECT id FROM user WHERE pin='9'")->get<std::int64_t>(0);
    // A1 owns the first two templates, one of them NULL. The third belongs to B2 and the fourth
    // has an empty serial, so neither may appear in a backup of A1.
    c.execute("INSERT INTO template (user_id, device_serial, finger_id, template) VALUES "
              "(?, 'A1', 0, ?), (?, 'A1', 1, NULL), (?, 'B2', 2, x'0102'), (?, '', 3, x'0304')",
              {id10, tmpl_, id9, id10, id9});
    // The later A1 punch goes in first, while the expected CSV lists the earlier one first.
    // Insertion order alone would therefore not pass.
    c.execute("INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type) VALUES "
              "('A1', '10', '2026-03-01 08:00:00', 1, '0'), ('A1', '9', '2026-02-28 17:00:00', 15, '1'), "
              "('B2', '10', '2026-03-01 09:00:00', 1, '0')");
    c.commit();
    // The clock function captures this fixture and reads clock_ at each call, so it must be
    // removed before the fixture is destroyed.
    svc::_set_backup_clock([this] { return clock_; });
  }
  // A null function brings back the real clock, and the next test cannot call into a destroyed
  // fixture.
  void TearDown() override { svc::_set_backup_clock(nullptr); }

  json read_with_python(const fs::path& zip) {
    // The script goes beside the backups folder, not into it, because some tests count the entries
    // of that folder or expect it to be empty.
    const fs::path script = root_.backups().parent_path() / "read_zip.py";
    std::ofstream(script) << kReader;
    auto [rc, out] = run_command("python3 " + script.string() + " '" + zip.string() + "'");
    EXPECT_EQ(rc, 0) << out;
    // Output that is not JSON makes parse throw, so a reader that failed also ends the test here.
    return json::parse(out);
  }
  void clear_backups() {
    // Files and rows are cleared together. With the clock fixed, a second backup of the same scope
    // would otherwise find its name taken and get a numbered one. make_backup creates the folder
    // again.
    fs::remove_all(root_.backups());
    auto c = root_.conn();
    c.execute("DELETE FROM backup");
    c.commit();
  }

  DataRoot root_;
  ScopedTz tz_{"Etc/GMT-5"};  // five hours ahead of UTC
  // 04:15 UTC is 09:15 in the zone set above, hence the 091500 in the expected file names.
  std::time_t clock_ = utc_time(2026, 3, 15, 4, 15, 0);
  // The bytes include a zero, so the template must be handled as binary and not as a C string.
  // Seven bytes encode to twelve base64 characters, the last two being padding.
  Blob tmpl_{0x01, 0x02, 0xff, 0x00, 0x10, 0xfb, 0xef};
};

TEST_F(BackupArchive, GoldenArchivePerScope) {
  // The expected file starts with a UTF-8 byte order mark and ends its records with CRLF, but the
  // line break inside the quoted name stays a bare LF. Quotes are doubled, and NULL and empty text
  // both become an empty field.
  const std::string users_csv =
      "\xEF\xBB\xBFpin,name,card_no,privilege,password,group\r\n10,\"Smith, \"\"Jo\"\"\nJr\",C1,0,,\r\n"
      "9,Zoë,,15,4711,3\r\n";
  // This member carries no byte order mark, unlike the other two CSV files. The NULL template is
  // an empty last field.
  const std::string templates_csv = "pin,finger_id,template\r\n10,0,AQL/ABD77w==\r\n9,1,\r\n";
  const std::string attendance_csv =
      "\xEF\xBB\xBF" "device_serial,pin,timestamp,verify_method,punch_type\r\n"
      "A1,9,2026-02-28 17:00:00,15,1\r\nA1,10,2026-03-01 08:00:00,1,0\r\n";
  // The text is compared byte for byte, so key order and spacing count. Non-ASCII letters are
  // escaped here, while the CSV files hold them as raw UTF-8.
  auto meta = [](const std::string& scope, int users, int attendance, int templates) {
    return "{\"serial\": \"A1\", \"created\": \"20260315-091500\", \"scope\": \"" + scope +
           "\", \"settings\": {\"backup_retention_days\": \"30\", \"note\": null, \"site_label\": \"Zo\\u00eb\"}, "
           "\"users\": " + std::to_string(users) + ", \"attendance\": " + std::to_string(attendance) +
           ", \"device_status\": null, \"templates\": " + std::to_string(templates) + "}";
  };
  struct Case {
    std::string scope, effective;
    std::vector<std::string> names;
    int users, attendance, templates;
  };
  // Scope names are case-sensitive, and an unrecognised or empty one falls back to "all". The user
  // count covers every employee, but only two of the three punches belong to A1.
  const std::vector<Case> cases = {
      {"users", "users", {"users.csv", "templates.csv", "meta.json"}, 2, 0, 2},
      {"attendance", "attendance", {"attendance.csv", "meta.json"}, 0, 2, 0},
      {"all", "all", {"users.csv", "templates.csv", "attendance.csv", "meta.json"}, 2, 2, 2},
      {"Users", "all", {"users.csv", "templates.csv", "attendance.csv", "meta.json"}, 2, 2, 2},
      {"", "all", {"users.csv", "templates.csv", "attendance.csv", "meta.json"}, 2, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("scope '" + c.scope + "'");
    clear_backups();
    const auto result = svc::make_backup("A1", root_.db(), c.scope);
    const std::string file = "A1-" + c.effective + "-20260315-091500.zip";
    // Comparing the dumps checks the order of the keys as well as their values.
    EXPECT_EQ(result.dump(), ojson({{"ok", true}, {"file", file}, {"scope", c.effective}, {"users", c.users},
                                   {"attendance", c.attendance}, {"device_status", nullptr}})
                                 .dump());
    const fs::path path = root_.backups() / file;
    ASSERT_TRUE(fs::exists(path));

    auto conn = root_.conn();
    const auto rows = conn.query("SELECT device_serial, kind, file_path, user_count, attendance_count FROM backup");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].to_json().dump(), ojson({{"device_serial", "A1"}, {"kind", c.effective},
                                              {"file_path", path.string()}, {"user_count", c.users},
                                              {"attendance_count", c.attendance}})
                                            .dump());

    // unzip -t extracts each member and checks its CRC, a second opinion next to Python's.
    auto [rc, out] = run_command("unzip -tq '" + path.string() + "'");
    EXPECT_EQ(rc, 0) << out;

    const json z = read_with_python(path);
    EXPECT_EQ(z["names"], json(c.names));
    for (const auto& m : z["methods"]) EXPECT_EQ(m, 8);  // DEFLATE
    // Member dates are in local time like the file name. ZIP keeps times in steps of two seconds,
    // and the fixed clock's second 0 survives that exactly.
    for (const auto& d : z["dates"]) EXPECT_EQ(d, json({2026, 3, 15, 9, 15, 0}));
    // Holds the text of every possible member. The loop below looks up only those that the scope
    // should contain.
    const std::map<std::string, std::string> want = {{"users.csv", users_csv},
                                                     {"templates.csv", templates_csv},
                                                     {"attendance.csv", attendance_csv},
                                                     {"meta.json", meta(c.effective, c.users, c.attendance, c.templates)}};
    for (const auto& n : c.names)
      EXPECT_EQ(raw(z, n), want.at(n)) << n;
    // A nonzero user count marks the scopes that also hold templates.csv. Parsing the rows shows
    // that the quoted name comes back whole.
    if (c.users) {
      EXPECT_EQ(z["rows"]["users.csv"], json({{"pin", "name", "card_no", "privilege", "password", "group"},
                                               {"10", "Smith, \"Jo\"\nJr", "C1", "0", "", ""},
                                               {"9", "Zoë", "", "15", "4711", "3"}}));
      EXPECT_EQ(z["templates_hex"], json({"0102ff0010fbef", ""}));
    }
  }
}

TEST_F(BackupArchive, SecretSettingsStayOut) {
  // Matching ignores case and finds the word anywhere in the key, as Cloud_TOKEN_old and MySecret
  // show. security_pin is kept although security_pin_hash is not.
  const std::vector<std::pair<std::string, bool>> keys = {
      {"admin_token", false},     {"cloud_token", false},     {"Cloud_TOKEN_old", false},
      {"smtp_password", false},   {"MySecret", false},        {"api_credentials", false},
      {"security_pin_hash", false}, {"breakglass_nonce", false}, {"breakglass_ts", false},
      {"security_pin", true},     {"tz", true},               {"backup_retention_days", true}};
  {
    auto c = root_.conn();
    c.execute("DELETE FROM setting");
    for (const auto& [k, kept] : keys) c.execute("INSERT INTO setting (key, value) VALUES (?, 'v')", {k});
    // make_backup receives only the database path, so it could not see these rows before the
    // commit.
    c.commit();
  }
  // The smallest scope will do, since every archive has a meta.json with the settings.
  const auto result = svc::make_backup("A1", root_.db(), "attendance");
  ASSERT_TRUE(result["ok"].get<bool>());
  const json z = read_with_python(root_.backups() / result["file"].get<std::string>());
  const json meta = json::parse(raw(z, "meta.json"));
  for (const auto& [k, kept] : keys) EXPECT_EQ(meta["settings"].contains(k), kept) << k;
}

TEST_F(BackupArchive, OnlyThisTerminalsTemplatesAndPunches) {
  const auto result = svc::make_backup("B2", root_.db(), "all");
  EXPECT_EQ(result["device_status"], "online");
  const json z = read_with_python(root_.backups() / result["file"].get<std::string>());
  EXPECT_EQ(z["rows"]["users.csv"].size(), 3u);  // every employee, with the header
  // AQI= is the two bytes 01 02 stored for B2. The template with the empty serial is not taken
  // along here either.
  EXPECT_EQ(z["rows"]["templates.csv"], json({{"pin", "finger_id", "template"}, {"10", "2", "AQI="}}));
  EXPECT_EQ(z["rows"]["attendance.csv"],
            json({{"device_serial", "pin", "timestamp", "verify_method", "punch_type"},
                  {"B2", "10", "2026-03-01 09:00:00", "1", "0"}}));
}

TEST_F(BackupArchive, LocalStampBesideUtcRow) {
  // Goes back to the real clock, so that the stamp in the name can be compared with the created_at
  // of the row.
  svc::_set_backup_clock(nullptr);
  const auto result = svc::make_backup("A1", root_.db(), "users");
  const std::string file = result["file"];
  std::tm local{};
  // "A1-users-" is 9 characters long, and the stamp after it, as in 20260315-091500, is 15.
  ASSERT_NE(::strptime(file.substr(9, 15).c_str(), "%Y%m%d-%H%M%S", &local), nullptr) << file;
  auto conn = root_.conn();
  std::tm utc{};
  const std::string created = conn.query_one("SELECT created_at FROM backup")->get<std::string>(0);
  ASSERT_NE(::strptime(created.c_str(), "%Y-%m-%d %H:%M:%S", &utc), nullptr);
  // Both times are converted as if they were UTC, so their difference is the zone offset: 5 hours
  // or 18,000 seconds, with a minute allowed for the run.
  const double ahead = std::difftime(::timegm(&local), ::timegm(&utc));
  EXPECT_NEAR(ahead, 5 * 3600, 60) << file << " vs " << created;
}

TEST_F(BackupArchive, FileNamesStayInsideTheFolder) {
  struct Case {
    std::string serial, name_part;
  };
  // A slash, space or tab becomes an underscore, and so does the two-byte letter ë, which gives
  // one underscore and not two. Dots stay, so "..." remains a usable name.
  const std::vector<Case> cases = {{"a/b", "a_b"}, {"../up", ".._up"}, {"x y\t", "x_y_"}, {"Zoë-1", "Zo_-1"},
                                   {"...", "..."}};
  auto conn = root_.conn();
  for (const auto& c : cases) conn.execute("INSERT INTO device (serial, ip) VALUES (?, '')", {c.serial});
  // Both serials exist as devices, so the refusal below comes from the name check and not from a
  // failed device lookup.
  conn.execute("INSERT INTO device (serial, ip) VALUES ('.', ''), ('..', '')");
  conn.commit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const auto result = svc::make_backup(c.serial, root_.db(), "users");
    ASSERT_TRUE(result["ok"].get<bool>()) << result.dump();
    const std::string file = c.name_part + "-users-20260315-091500.zip";
    EXPECT_EQ(result["file"], file);
    EXPECT_TRUE(fs::is_regular_file(root_.backups() / file));
    auto row = conn.query_one("SELECT file_path FROM backup WHERE device_serial = ?", {c.serial});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get<std::string>(0), (root_.backups() / file).string());
    const json z = read_with_python(root_.backups() / file);
    // Only the file name is altered; meta.json keeps the serial as it is in the database.
    EXPECT_EQ(json::parse(raw(z, "meta.json"))["serial"], c.serial);
  }
  // A default-constructed iterator marks the end, so the distance is the number of entries in the
  // folder.
  const auto files_before = std::distance(fs::directory_iterator(root_.backups()), fs::directory_iterator());
  for (const std::string serial : {".", ".."}) {
    EXPECT_EQ(svc::make_backup(serial, root_.db(), "all").dump(),
              ojson({{"ok", false}, {"error", "serial cannot name a backup file"}}).dump());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.backups()), fs::directory_iterator()), files_before);
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM backup WHERE device_serial IN ('.', '..')")->get<int>(0), 0);
  // Nothing at all lands outside the folder.
  EXPECT_FALSE(fs::exists(root_.backups().parent_path() / "up-users-20260315-091500.zip"));
}

TEST_F(BackupArchive, TwoBackupsInOneSecondGetTwoFiles) {
  // The fixed clock gives both calls the same stamp. The second gets a -1 before the extension
  // instead of overwriting the first, and each row must point to its own file.
  const auto first = svc::make_backup("A1", root_.db(), "all");
  const auto second = svc::make_backup("A1", root_.db(), "all");
  EXPECT_EQ(first["file"], "A1-all-20260315-091500.zip");
  EXPECT_EQ(second["file"], "A1-all-20260315-091500-1.zip");
  auto conn = root_.conn();
  const auto rows = conn.query("SELECT file_path FROM backup ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get<std::string>(0), (root_.backups() / first["file"].get<std::string>()).string());
  EXPECT_EQ(rows[1].get<std::string>(0), (root_.backups() / second["file"].get<std::string>()).string());
  EXPECT_TRUE(fs::exists(rows[0].get<std::string>(0)));
  EXPECT_TRUE(fs::exists(rows[1].get<std::string>(0)));
}

TEST_F(BackupArchive, UnknownSerial) {
  EXPECT_EQ(svc::make_backup("NOPE", root_.db(), "all").dump(),
            ojson({{"ok", false}, {"error", "device not found"}}).dump());
  // The folder is created even when the serial is unknown, but nothing is put into it.
  EXPECT_TRUE(fs::is_directory(root_.backups()));
  EXPECT_TRUE(fs::is_empty(root_.backups()));
  EXPECT_EQ(root_.conn().query_one("SELECT COUNT(*) FROM backup")->get<int>(0), 0);
}

TEST_F(BackupArchive, AFailedArchiveLeavesNoFileAndNoRow) {
  {
    auto c = root_.conn();
    // Scope "all" reads the punches, so without this table the archive cannot be completed. The
    // error must reach the caller, and neither a partial file nor a row may remain.
    c.execute("ALTER TABLE attendance RENAME TO attendance_away");
    c.commit();
  }
  EXPECT_THROW(svc::make_backup("A1", root_.db(), "all"), std::exception);
  EXPECT_TRUE(fs::is_empty(root_.backups()));
  EXPECT_EQ(root_.conn().query_one("SELECT COUNT(*) FROM backup")->get<int>(0), 0);
}

TEST_F(BackupArchive, PruneFailureAfterTheRowIsKeptIsOnlyLogged) {
  // A directory that is not empty takes the place of an old backup file, so that deleting it
  // fails.
  const fs::path stuck = root_.backups() / "stuck";
  fs::create_directories(stuck / "inside");
  {
    auto c = root_.conn();
    // At 40 days old the row is past the 30-day retention set in SetUp, so the next backup tries
    // to prune it.
    c.execute("INSERT INTO backup (device_serial, kind, file_path, created_at) "
              "VALUES ('A1', 'all', ?, datetime('now', '-40 days'))",
              {stuck.string()});
    c.commit();
  }
  // The log size is noted first, so that only text written by this backup is searched.
  const auto before = root_.app_log().size();
  const auto result = svc::make_backup("A1", root_.db(), "all");
  EXPECT_TRUE(result["ok"].get<bool>()) << result.dump();
  EXPECT_TRUE(fs::exists(root_.backups() / result["file"].get<std::string>()));
  EXPECT_TRUE(fs::exists(stuck / "inside"));
  // The new row and the old one: an entry whose file could not be deleted keeps its row.
  EXPECT_EQ(root_.conn().query_one("SELECT COUNT(*) FROM backup")->get<int>(0), 2);
  const std::string log = root_.app_log().substr(before);
  EXPECT_NE(log.find("[WARNING]"), std::string::npos) << log;
  EXPECT_NE(log.find("stuck"), std::string::npos) << log;
}

}  // namespace
}  // namespace talvo::test

