/*
 * Checks the way from the bytes of a backup archive back to rows in the database: CSV text,
 * lenient field decoding, the limits on an archive, and the restore itself. Parser tests build
 * archives in memory with make_zip, and some then alter the bytes to imitate damage or a false
 * size. The Restore tests send CSV text through parse_backup_zip first, so apply_restore receives
 * records as the parser makes them. Results are mostly compared as JSON text, which makes key
 * order and the difference between a number and a string part of what is checked. The round trip
 * test starts from make_backup and compares two databases.
 */
#include "app/service/terminals/restore.hpp"

#include "app/service/terminals/backup_archive.hpp"
#include "app/service/terminals/archive_csv.hpp"
#include "app/service/terminals/push.hpp"
#include "app/storage/punches.hpp"
#include "backup_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace talvo::test {
namespace {

namespace svc = app::service::terminals;
using app::storage::Value;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// ---- CSV ----------------------------------------------------------------------------------

TEST(BackupCsv, WriterQuotesOnlyWhereNeeded) {
  // A comma, a quote, CR or LF forces quoting, and inner quotes are doubled. Outer spaces and
  // non-ASCII letters do not, so they pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},         {"", ""},
      {"a,b", "\"a,b\""},         {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
      {" spaced ", " spaced "},   {"Zoë", "Zoë"}};
  for (const auto& [in, want] : cases) {
    std::string out;
    svc::csv_append_field(out, in);
    EXPECT_EQ(out, want) << in;
  }
  std::string rec;
  svc::csv_append_record(rec, {"a", "", "b,c"});
  // An empty field is written as nothing between its commas, and the record closes with CRLF.
  EXPECT_EQ(rec, "a,,\"b,c\"\r\n");
}

TEST(BackupCsv, ReaderTable) {
  struct Case {
    std::string name, bytes;
    std::vector<std::vector<std::string>> rows;  // data records as read
  };
  // Blank lines vanish, even before the header, but a line holding just a comma or an empty pair
  // of quotes is a record. Text after a closing quote is joined to the field, so "q"r reads as qr.
  // Records keep their own length: nothing is padded or cut to fit the header.
  const std::vector<Case> cases = {
      {"crlf with bom", "\xEF\xBB\xBFpin,name\r\n1,A\r\n2,B\r\n", {{"1", "A"}, {"2", "B"}}},
      {"lf", "pin,name\n1,A\n2,B", {{"1", "A"}, {"2", "B"}}},
      {"cr", "pin,name\r1,A\r2,B\r", {{"1", "A"}, {"2", "B"}}},
      {"blank lines", "\r\npin,name\r\n\r\n1,A\n\n\r2,B\r\n\r\n", {{"1", "A"}, {"2", "B"}}},
      {"quoted breaks", "pin,name\r\n1,\"x,\"\"y\"\"\r\nz\"\r\n", {{"1", "x,\"y\"\r\nz"}}},
      {"stray quotes", "pin,name\r\n1,ab\"c\r\n2,\"q\"r\r\n", {{"1", "ab\"c"}, {"2", "qr"}}},
      {"short and long", "pin,name,card\r\n1\r\n2,B,C,D\r\n", {{"1"}, {"2", "B", "C", "D"}}},
      {"empty fields", "pin,name\r\n,\r\n\"\"\r\n", {{"", ""}, {""}}},
      {"header only", "pin,name\r\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recs = svc::parse_csv("users.csv", c.bytes);
    // Must stop here on a mismatch, since the loop below indexes both lists with the same counter.
    ASSERT_EQ(recs.size(), c.rows.size());
    for (std::size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].fields(), c.rows[i]);
  }
  const auto recs = svc::parse_csv("users.csv", "name,pin,name\r\n1,2,3\r\n4\r\n");
  EXPECT_EQ(recs[0].get("pin"), "2");
  EXPECT_EQ(recs[0].get("name"), "3");  // the last column of a repeated name
  // The record 4 ends before the pin column. A column that is not reached gives nullopt, which
  // callers can tell apart from an empty field.
  EXPECT_EQ(recs[1].get("pin"), std::nullopt);
  EXPECT_EQ(recs[0].to_json().dump(), R"({"name":"3","pin":"2"})");

  // An unclosed quote, then three kinds of invalid UTF-8: bytes that never occur in it, an encoded
  // surrogate (U+D800), and an overlong form of the slash.
  for (const std::string bad : {std::string("pin\r\n\"open"), std::string("pin\r\n\xff\xfe"),
                                std::string("pin\r\n\xed\xa0\x80"), std::string("pin\r\n\xc0\xaf")}) {
    EXPECT_THROW(svc::parse_csv("users.csv", bad), svc::CsvError);
  }
}

TEST(BackupCsv, LenientBase64AndPunchTimes) {
  // Characters outside the alphabet are skipped, even between padding signs, and decoding ends
  // once the padding is complete. AQ== gives the 6-bit values 0 and 16, hence the single byte 01.
  // An unfinished last group yields nothing instead of a partial byte. The explicit length 7 is
  // needed because the expected bytes contain a NUL.
  const std::vector<std::pair<std::string, std::string>> b64 = {
      {"AQL/ABD77w==", std::string("\x01\x02\xff\x00\x10\xfb\xef", 7)},
      {"AQL/\r\nABD7 7w==", std::string("\x01\x02\xff\x00\x10\xfb\xef", 7)},
      {"AQ==trailing", "\x01"},
      {"AQ*=*=", "\x01"},
      {"AQL", ""},   // a dangling group
      {"A", ""},
      {"AQ==é", "\x01"},  // the text ends at its padding
      {"éAQ==", ""},      // outside ASCII
      {"", ""},
      {"!!!", ""}};
  for (const auto& [in, want] : b64) EXPECT_EQ(svc::_lenient_base64(in), want) << in;

  // The shape is strict: zero-padded parts, a space between date and time, seconds present,
  // nothing after them. The date must also exist, so 29 February passes in 2024 and fails in 2023,
  // and 31 April, hour 24 and year 0000 are refused.
  const std::vector<std::pair<std::string, bool>> times = {
      {"2026-03-01 08:00:00", true},  {"2024-02-29 23:59:59", true},  {"2023-02-29 10:00:00", false},
      {"2026-13-01 08:00:00", false}, {"2026-03-01 24:00:00", false}, {"2026-03-01T08:00:00", false},
      {"2026-3-1 8:00:00", false},    {"2026-03-01 08:00", false},    {"2026-03-01 08:00:00 ", false},
      {"", false},                    {"0000-01-01 00:00:00", false}, {"2026-04-31 08:00:00", false}};
  for (const auto& [in, ok] : times) EXPECT_EQ(svc::_is_punch_time(in), ok) << in;
}

// ---- parsing archives -----------------------------------------------------------------------

const std::string kUsers = "\xEF\xBB\xBFpin,name,card_no,privilege\r\n7,Ann,C7,0\r\n9,Bob,,14\r\n";

TEST(ParseBackupZip, Table) {
  struct Case {
    std::string name;
    std::string zip;
    std::string users_json;  // records_to_json of users
    // Kept as JSON values because the parser hands on what meta.json holds without converting it:
    // a serial of 42 stays a number and a scope may be an array.
    ojson serial, scope;
  };
  // Keys follow the order of the CSV header, and Bob's empty card number stays as an empty string
  // instead of being dropped.
  const std::string ann = R"([{"pin":"7","name":"Ann","card_no":"C7","privilege":"0"},)"
                          R"({"pin":"9","name":"Bob","card_no":"","privilege":"14"}])";
  // A meta.json that is absent, cannot be parsed or nests too deeply falls back to an empty serial
  // and the scope "all", while users.csv is still read. Member names must match exactly, including
  // case and folder; other members are not checked, so the invalid UTF-8 in other.bin does no
  // harm.
  const std::vector<Case> cases = {
      {"no meta", make_zip({{"users.csv", kUsers}}), ann, "", "all"},
      {"meta not json", make_zip({{"users.csv", kUsers}, {"meta.json", "{{"}}), ann, "", "all"},
      {"meta not utf-8", make_zip({{"meta.json", "{\"serial\": \"\xff\"}"}}), "[]", "", "all"},
      {"meta values unchanged", make_zip({{"meta.json", R"({"serial": 42, "scope": ["x"]})"}}), "[]", 42,
       ojson::array({"x"})},
      {"meta nested too deep", make_zip({{"meta.json", "{\"serial\": " + std::string(100, '[') + std::string(100, ']') + "}"}}),
       "[]", "", "all"},
      {"meta only", make_zip({{"meta.json", R"({"serial": "A1", "scope": "users"})"}}), "[]", "A1", "users"},
      {"lf, no bom", make_zip({{"users.csv", "pin,name,card_no,privilege\n7,Ann,C7,0\n9,Bob,,14\n"}}), ann, "",
       "all"},
      {"cr ends", make_zip({{"users.csv", "pin,name,card_no,privilege\r7,Ann,C7,0\r9,Bob,,14"}}), ann, "", "all"},
      {"reordered and short",
       make_zip({{"users.csv", "privilege,name,pin\r\n3,Cy,5\r\n4\r\n"}}),
       R"([{"privilege":"3","name":"Cy","pin":"5"},{"privilege":"4"}])", "", "all"},
      {"stored, not deflated", make_zip({{"users.csv", kUsers}}, false), ann, "", "all"},
      {"nested and other names ignored",
       make_zip({{"x/users.csv", kUsers}, {"Users.csv", kUsers}, {"other.bin", "\xff"}}), "[]", "", "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = svc::parse_backup_zip(c.zip);
    EXPECT_EQ(svc::records_to_json(got.users).dump(), c.users_json);
    EXPECT_TRUE(got.templates.empty());
    EXPECT_TRUE(got.attendance.empty());
    EXPECT_EQ(got.serial, c.serial);
    EXPECT_EQ(got.scope, c.scope);
  }

  const auto t = svc::parse_backup_zip(
      make_zip({{"templates.csv", "\xEF\xBB\xBFpin,finger_id,template\r\n7,0,AQI=\r\n"}}));
  ASSERT_EQ(t.templates.size(), 1u);
  // Parsing leaves the template as base64 text. Decoding waits until apply_restore, which can then
  // pass over one bad record without refusing the archive.
  EXPECT_EQ(t.templates[0].get("template"), "AQI=");
}

TEST(ParseBackupZip, FailuresWithReadableTexts) {
  std::string huge = make_zip({{"users.csv", kUsers}});
  // The member really holds a few dozen bytes, so it is the recorded size alone that gets this
  // archive refused.
  set_recorded_size(huge, "users.csv", 1u << 30);
  // Declares a few bytes, inflates to 8 MiB.
  std::string lying = make_zip({{"attendance.csv", std::string(8u << 20, 'a')}});
  // A recorded size of 10 passes the size limits, so the refusal has to come while the data is
  // being inflated.
  set_recorded_size(lying, "attendance.csv", 10);
  std::string together = make_zip({{"users.csv", "a"}, {"templates.csv", "b"}, {"attendance.csv", "c"}});
  // Each member at 50 MiB is under the 96 MiB limit for one member; the sum of 150 MiB is over the
  // 112 MiB limit for the three together.
  for (const char* n : {"users.csv", "templates.csv", "attendance.csv"}) set_recorded_size(together, n, 50u << 20);

  std::string damaged = make_zip({{"users.csv", kUsers + std::string(500, 'x')}});
  // A local zip header takes 30 bytes and the name users.csv 9 more, so these bytes lie inside the
  // compressed data. The directory at the end stays intact, and the archive opens before the
  // damage is met.
  for (std::size_t i = 45; i < 60; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  struct Case {
    // Matched as a part of the message, so the text around it may differ.
    std::string name, zip, error_part;
  };
  // Unlike a meta.json that cannot be parsed, one that parses to something other than an object is
  // an error. The archive cut at 40 bytes has lost the directory that a zip keeps at its end, so
  // it counts as no zip.
  const std::vector<Case> cases = {
      {"not a zip", "hello, this is not an archive", "Not a zip archive"},
      {"empty", "", "Not a zip archive"},
      {"cut short", make_zip({{"users.csv", kUsers}}).substr(0, 40), "Not a zip archive"},
      {"meta an array", make_zip({{"meta.json", "[1, 2]"}}), "meta.json is not a JSON object"},
      {"invalid utf-8", make_zip({{"users.csv", "pin,name\r\n7,\xc3\x28\r\n"}}), "users.csv is not valid UTF-8"},
      {"open quote", make_zip({{"attendance.csv", "pin\r\n\"7\r\n"}}), "attendance.csv: a quoted field"},
      {"declares 1 GiB", huge, "users.csv is larger than 96 MiB uncompressed"},
      {"lies about its size", lying, "attendance.csv holds more data than its recorded size"},
      {"damaged", damaged, "error"},
      {"encrypted", make_zip({{"users.csv", kUsers}}, true, "secret"), "No password provided"},
      {"150 MiB together", together, "larger than 112 MiB uncompressed together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      svc::parse_backup_zip(c.zip);
      // Records the failure and lets the loop go on, so the remaining cases still run.
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
  }
}

// The largest archive a terminal makes is read whole; one of a million and a half short rows
// (a few hundred kilobytes packed) is refused once its rows pass the archive's row limit.
TEST(ParseBackupZip, RowAndByteBudget) {
  std::string users = "pin,name,card_no,privilege\r\n", templates = "pin,finger_id,template\r\n",
              punches = "device_serial,pin,timestamp,verify_method,punch_type\r\n";
  const std::string tmpl(2730, 'Q');  // a 2 KiB template in base64
  for (int u = 1; u <= 3000; ++u) {
    const std::string pin = std::to_string(u);
    users += pin + ",Employee " + pin + ",,0\r\n";
    for (int f = 0; f < 10; ++f) templates += pin + "," + std::to_string(f) + "," + tmpl + "\r\n";
  }
  // Together with 3000 employees and 30000 templates this makes 133000 rows, under the limit of
  // 200000. The templates take about 78 MiB, which also fits both byte limits.
  for (int i = 0; i < 100000; ++i)
    punches += "T1," + std::to_string(i % 3000 + 1) + ",2024-05-06 08:00:00,1,0\r\n";
  const auto largest = svc::parse_backup_zip(
      make_zip({{"users.csv", users}, {"templates.csv", templates}, {"attendance.csv", punches}}));
  EXPECT_EQ(largest.users.size(), 3000u);
  EXPECT_EQ(largest.templates.size(), 30000u);
  EXPECT_EQ(largest.attendance.size(), 100000u);

  std::string many = "device_serial,pin,timestamp,verify_method,punch_type\r\n";
  many.reserve(48u << 20);
  // A row is 29 bytes, so the member comes to about 41 MiB. That is within the byte limits, which
  // leaves the row limit as the reason for refusal.
  for (int i = 0; i < 1500000; ++i) many += "T,1,2024-01-01 08:00:00,1,0\r\n";
  try {
    svc::parse_backup_zip(make_zip({{"attendance.csv", many}}));
    ADD_FAILURE() << "parsed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the archive holds more than 200000 rows, more than any terminal's backup");
  }
  // The limit counts the members together.
  std::string half = "pin,name\r\n", rest = "pin,finger_id,template\r\n";
  for (int i = 0; i < 100000; ++i) half += "1,A\r\n";
  // One row more than the employees: 200001 together, just past the limit, although neither member
  // passes it alone.
  for (int i = 0; i < 100001; ++i) rest += "1,0,AQI=\r\n";
  EXPECT_THROW(svc::parse_backup_zip(make_zip({{"users.csv", half}, {"templates.csv", rest}})), std::runtime_error);
  // Cuts off the last row, leaving exactly 200000. That number is still accepted, and the header
  // lines do not count.
  rest.resize(rest.size() - std::string("1,0,AQI=\r\n").size());
  EXPECT_EQ(svc::parse_backup_zip(make_zip({{"users.csv", half}, {"templates.csv", rest}})).templates.size(), 100000u);
}

// ---- restoring ------------------------------------------------------------------------------

class Restore : public ::testing::Test {
 protected:
  // A1 has an address and NOADDR has none, which decides whether punches may be restored onto
  // them. The Karachi zone is five hours ahead of UTC, so the expected punch_utc values differ
  // from the local times. The commit matters because apply_restore is given the database by path
  // and must find these rows there.
  void SetUp() override {
    auto c = root_.conn();
    c.execute("UPDATE site SET tz = 'Asia/Karachi' WHERE id = 1");
    c.execute("INSERT INTO device (serial, site_id, ip) VALUES ('A1', 1, '10.0.0.5'), ('NOADDR', 1, '')");
    c.commit();
  }
  // An empty argument leaves its member out of the archive altogether, so a test can supply just
  // the kinds of record it needs.
  svc::BackupContents contents(const std::string& users, const std::string& templates,
                               const std::string& attendance) {
    std::vector<std::pair<std::string, std::string>> m;
    if (!users.empty()) m.push_back({"users.csv", users});
    if (!templates.empty()) m.push_back({"templates.csv", templates});
    if (!attendance.empty()) m.push_back({"attendance.csv", attendance});
    return svc::parse_backup_zip(make_zip(m));
  }
  // The order of the selected columns becomes the key order of the JSON, so a query and its
  // expected text must change together.
  std::string dump(const std::string& sql) { return app::storage::rows_to_json(root_.conn().query(sql)).dump(); }
  // Builds the summary apply_restore returns, in the same key order. The ordered JSON type keeps
  // that order, which the text comparison depends on.
  static std::string counts(int u, int t, int a, int s) {
    return ojson({{"added_users", u}, {"added_templates", t}, {"added_attendance", a}, {"skipped_attendance", s}})
        .dump();
  }

  DataRoot root_;
  // PIN 9 has no name and is stored under its PIN instead; the record without a PIN is passed
  // over. This text therefore yields two employees.
  const std::string users_ = "pin,name,card_no,privilege\r\n7,Ann,C7,0\r\n9,,,14\r\n,Nobody,,0\r\n";
  // Two usable templates, then one whose text decodes to nothing and one for PIN 42, which no
  // employee has.
  const std::string templates_ = "pin,finger_id,template\r\n7,0,AQI=\r\n9,1,AwQ=\r\n9,2,!!\r\n42,0,BQY=\r\n";
  const std::string attendance_ =
      "device_serial,pin,timestamp,verify_method,punch_type\r\n"
      " A1 ,7,2026-03-01 08:00:00,1,0\r\n"
      "A1,9,2026-03-01 17:00:00,,1\r\n"
      "B9,7,2026-03-02 08:00:00,1,0\r\n"
      "A1,,2026-03-02 09:00:00,1,0\r\n"
      "A1,7,2026-03-02T09:00:00,1,0\r\n"
      "A1,7,garbage,1,0\r\n";
};

TEST_F(Restore, SelectionByPinsAsTextsOrNumbers) {
  const auto b = contents(users_, "", "");
  struct Case {
    json pins;
    std::string names;
  };
  // An empty list and null both select everybody, whereas a list that matches nobody restores
  // nobody. PINs given as numbers are compared by their text, so 7 selects "7".
  const std::vector<Case> cases = {{json::array(), R"([{"pin":"7","name":"Ann"},{"pin":"9","name":"9"}])"},
                                   {nullptr, R"([{"pin":"7","name":"Ann"},{"pin":"9","name":"9"}])"},
                                   {json::array({"7"}), R"([{"pin":"7","name":"Ann"}])"},
                                   {json::array({7}), R"([{"pin":"7","name":"Ann"}])"},
                                   {json::array({"8"}), "[]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pins.dump());
    auto conn = root_.conn();
    // Empties the table so that the names read below come from this case's restore. It is
    // committed at once because SQLite allows one writer at a time, and apply_restore is about to
    // write.
    conn.execute("DELETE FROM user");
    conn.commit();
    svc::apply_restore(root_.db(), b.users, b.attendance, c.pins, false);
    EXPECT_EQ(dump("SELECT pin, name FROM user ORDER BY pin"), c.names);
  }
}

TEST_F(Restore, EmployeesNewAndExisting) {
  auto conn = root_.conn();
  conn.execute("INSERT INTO department (name) VALUES ('Ops')");
  // Every column gets a value the archive does not carry, so the query below shows which ones a
  // restore overwrites: name, card number and privilege. Enrolment state, sync flag, terminal and
  // department survive.
  conn.execute("INSERT INTO user (pin, name, card_no, privilege, enroll_status, synced_to_device, device_serial, dept_id) "
               "VALUES ('7', 'Old', 'X', 2, 'enrolled', 0, 'A1', (SELECT id FROM department WHERE name='Ops'))");
  conn.commit();
  const auto b = contents(users_, "", "");
  EXPECT_EQ(svc::apply_restore(root_.db(), b.users, b.attendance, json::array(), false).dump(), counts(2, 0, 0, 0));
  // The count of 2 above covers the updated employee as well as the new one. PIN 9, being new,
  // starts as synced and belongs to no terminal or department.
  EXPECT_EQ(dump("SELECT pin, name, card_no, privilege, enroll_status, synced_to_device, device_serial, "
                 "dept_id IS NOT NULL AS dept FROM user ORDER BY pin"),
            R"([{"pin":"7","name":"Ann","card_no":"C7","privilege":0,"enroll_status":"enrolled","synced_to_device":0,"device_serial":"A1","dept":1},)"
            R"({"pin":"9","name":"9","card_no":"","privilege":14,"enroll_status":"synced","synced_to_device":1,"device_serial":"","dept":0}])");
  // Restoring an employee does not assign them to a terminal.
  EXPECT_EQ(root_.conn().query_one("SELECT COUNT(*) FROM device_assign")->get<int>(0), 0);
}

TEST_F(Restore, BadWholeNumbersRollBackEverything) {
  // The good row stands before the bad one, so PIN 7 would stay behind if rows were committed one
  // by one.
  const auto users = contents("pin,name,privilege\r\n7,Ann,0\r\n8,Bo,x\r\n", "", "").users;
  const auto tmpl = contents("", "pin,finger_id,template\r\n7,x,AQI=\r\n", "").templates;
  const auto att = contents("", "", attendance_).attendance;
  const std::string before = dump("SELECT * FROM user");
  // Punches are asked for as well, to show that a bad privilege leaves none of them in the
  // database either.
  EXPECT_THROW(svc::apply_restore(root_.db(), users, att, json::array(), true), std::runtime_error);
  EXPECT_EQ(dump("SELECT * FROM user"), before);
  EXPECT_EQ(dump("SELECT COUNT(*) AS n FROM attendance"), R"([{"n":0}])");

  const auto good = contents("pin,name,privilege\r\n7,Ann,0\r\n", "", "").users;
  try {
    // Here the employee is valid and the template's finger number is not. Employees and templates
    // must succeed or fail together, so PIN 7 may not remain.
    svc::apply_restore(root_.db(), good, {}, json::array(), false, std::nullopt, tmpl);
    ADD_FAILURE() << "restored";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("finger_id"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dump("SELECT * FROM user"), before);
}

TEST_F(Restore, TemplatesWithAndWithoutTarget) {
  const auto b = contents(users_, templates_, "");
  // Undecodable and employee-less records are passed over.
  EXPECT_EQ(svc::apply_restore(root_.db(), b.users, {}, json::array(), false, std::nullopt, b.templates).dump(),
            counts(2, 2, 0, 0));
  // Without a target the templates are stored under an empty device serial. AQI= decodes to 01 02
  // and AwQ= to 03 04.
  EXPECT_EQ(dump("SELECT u.pin, t.device_serial, t.finger_id, hex(t.template) AS t FROM template t "
                 "JOIN user u ON u.id = t.user_id ORDER BY u.pin"),
            R"([{"pin":"7","device_serial":"","finger_id":0,"t":"0102"},{"pin":"9","device_serial":"","finger_id":1,"t":"0304"}])");

  EXPECT_EQ(svc::apply_restore(root_.db(), b.users, {}, json::array({"7"}), false, "A1", b.templates).dump(),
            counts(1, 1, 0, 0));
  // The same PIN, finger and target as the restore before, with other bytes. No employee records
  // are passed this time, so the employee is found in the database.
  const auto again = contents("", "pin,finger_id,template\r\n7,0,CQk=\r\n", "");
  EXPECT_EQ(svc::apply_restore(root_.db(), {}, {}, json::array(), false, "A1", again.templates).dump(),
            counts(0, 1, 0, 0));
  // The second restore onto A1 replaced the bytes there with 09 09, while the row with the empty
  // serial kept its own. Employee, terminal and finger together decide which row is replaced.
  EXPECT_EQ(dump("SELECT t.device_serial, hex(t.template) AS t FROM template t JOIN user u ON u.id = t.user_id "
                 "WHERE u.pin = '7' ORDER BY t.device_serial"),
            R"([{"device_serial":"","t":"0102"},{"device_serial":"A1","t":"0909"}])");
}

TEST_F(Restore, PunchesOntoTerminalsWithAnAddress) {
  // Punches outside the selected PINs count neither as added nor as skipped. Selecting 7 for
  // NOADDR below therefore gives 4 skipped, the four rows with PIN 7, and leaves out the row for 9
  // and the one without a PIN.
  const auto b = contents(users_, "", attendance_);
  // " A1 " trimmed lands on A1; B9 unregistered; empty PIN, "T" and garbage times skipped.
  EXPECT_EQ(svc::apply_restore(root_.db(), {}, b.attendance, json::array(), true).dump(), counts(0, 0, 2, 4));
  // punch_utc is worked out from the local time and the site's zone: 08:00 in Karachi is 03:00Z.
  // An empty verify_method stays empty and does not turn into 0.
  EXPECT_EQ(dump("SELECT device_serial, site_id, pin, timestamp, punch_utc, verify_method, punch_type "
                 "FROM attendance ORDER BY id"),
            R"([{"device_serial":"A1","site_id":1,"pin":"7","timestamp":"2026-03-01 08:00:00","punch_utc":"2026-03-01T03:00:00Z","verify_method":1,"punch_type":"0"},)"
            R"({"device_serial":"A1","site_id":1,"pin":"9","timestamp":"2026-03-01 17:00:00","punch_utc":"2026-03-01T12:00:00Z","verify_method":"","punch_type":"1"}])");
  // Restored punches leave no entry in record_hash.
  EXPECT_EQ(dump("SELECT COUNT(*) AS n FROM record_hash"), R"([{"n":0}])");

  // The same punches again: neither added nor skipped; employees still counted.
  EXPECT_EQ(svc::apply_restore(root_.db(), b.users, b.attendance, json::array({"9"}), true).dump(),
            counts(1, 0, 0, 0));
  // Onto a target without an address: every selected punch skipped.
  EXPECT_EQ(svc::apply_restore(root_.db(), {}, b.attendance, json::array({"7"}), true, "NOADDR").dump(),
            counts(0, 0, 0, 4));
  // Not asked for: nothing read.
  EXPECT_EQ(svc::apply_restore(root_.db(), {}, b.attendance, json::array(), false).dump(), counts(0, 0, 0, 0));
}

TEST_F(Restore, RoundTripIntoAFreshDatabase) {
  auto src = root_.conn();
  // The name holds a comma, quotes and a line break, so it survives just if the CSV writer and
  // reader agree on quoting.
  src.execute("INSERT INTO user (pin, name, card_no, privilege) VALUES (?, ?, 'C1', 0), ('9', 'Zoë', '', 14)",
              {"10", "Smith, \"Jo\"\nJr"});
  const auto id10 = src.query_one("SELECT id FROM user WHERE pin='10'")->get<std::int64_t>(0);
  // The first template contains a zero byte, which would cut it short if it were handled as a C
  // string anywhere on the way.
  src.execute("INSERT INTO template (user_id, device_serial, finger_id, template) VALUES (?, 'A1', 0, x'00ff10'), "
              "(?, 'A1', 6, x'2a')",
              {id10, id10});
  for (auto [pin, ts, vm, pt] : std::vector<std::tuple<const char*, const char*, int, const char*>>{
           {"10", "2026-03-01 08:00:00", 1, "0"}, {"9", "2026-03-01 17:30:00", 15, "1"}}) {
    // The source rows get their site and UTC time from the helper, so the comparison at the end
    // tests that a restore derives the same values.
    auto site = app::storage::site_punch_utc(src, "A1", ts);
    src.execute("INSERT INTO attendance (device_serial, site_id, pin, timestamp, punch_utc, verify_method, punch_type) "
                "VALUES ('A1', ?, ?, ?, ?, ?, ?)",
                {Value(site.site_id), pin, ts, Value(site.punch_utc), vm, pt});
  }
  // make_backup is given the database by path, so the rows must be committed before it reads them.
  src.commit();

  const auto made = svc::make_backup("A1", root_.db(), "all");
  ASSERT_TRUE(made["ok"].get<bool>());
  const auto b = svc::parse_backup_zip(read_file(root_.backups() / made["file"].get<std::string>()));
  EXPECT_EQ(b.serial, "A1");
  EXPECT_EQ(b.scope, "all");

  const std::string fresh = root_.other_db("fresh");
  {
    auto c = app::storage::connect(fresh);
    // The zone must equal the source's, or the same local times would give other punch_utc values.
    // A1 is registered with an address so that its punches are accepted.
    c.execute("UPDATE site SET tz = 'Asia/Karachi' WHERE id = 1");
    c.execute("INSERT INTO device (serial, site_id, ip) VALUES ('A1', 1, '10.0.0.5')");
    c.commit();
  }
  EXPECT_EQ(svc::apply_restore(fresh, b.users, b.attendance, json::array(), true, "A1", b.templates).dump(),
            counts(2, 2, 2, 0));
  auto rows = [](const std::string& db, const std::string& sql) {
    auto c = app::storage::connect(db);
    return app::storage::rows_to_json(c.query(sql)).dump();
  };
  // Employees are matched by PIN and row ids are left out, since ids are given out separately in
  // each database and need not agree.
  for (const char* sql :
       {"SELECT pin, name, card_no, privilege FROM user ORDER BY pin",
        "SELECT u.pin, t.device_serial, t.finger_id, hex(t.template) FROM template t JOIN user u ON u.id=t.user_id "
        "ORDER BY u.pin, t.finger_id",
        "SELECT device_serial, site_id, pin, timestamp, punch_utc, verify_method, punch_type FROM attendance "
        "ORDER BY timestamp"}) {
    EXPECT_EQ(rows(fresh, sql), rows(root_.db(), sql)) << sql;
  }
  EXPECT_EQ(rows(fresh, "SELECT COUNT(*) FROM record_hash"), "[{\"COUNT(*)\":0}]");
  EXPECT_EQ(svc::templates_for(fresh), svc::templates_for(root_.db()));
}

TEST_F(Restore, TemplatesForListsEveryStoredRow) {
  auto c = root_.conn();
  c.execute("INSERT INTO device (serial, ip) VALUES ('B2', '10.0.0.6')");
  c.execute("INSERT INTO user (pin, name) VALUES ('7', 'Ann'), ('8', 'Bo')");
  c.execute("INSERT INTO template (user_id, device_serial, finger_id, template) VALUES "
            "((SELECT id FROM user WHERE pin='7'), 'A1', 5, x'01'), ((SELECT id FROM user WHERE pin='7'), 'B2', 5, x'02')");
  c.commit();
  // One finger can appear more than once under a PIN, because each terminal stores its own row.
  // The value is a list for that reason; keying it by finger would lose one of the two.
  const svc::TemplateMap all = {{"7", {{5, "\x01"}, {5, "\x02"}}}};
  EXPECT_EQ(svc::templates_for(root_.db()), all);
  EXPECT_EQ(svc::templates_for(root_.db(), "7"), all);
  EXPECT_TRUE(svc::templates_for(root_.db(), "8").empty());
  // PINs are compared as text, so a leading zero makes a different PIN.
  EXPECT_TRUE(svc::templates_for(root_.db(), "07").empty());
}

}  // namespace
}  // namespace talvo::test
