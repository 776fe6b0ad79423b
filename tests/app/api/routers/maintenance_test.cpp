// Backups, the database snapshot, restore, firmware files and the diagnostics bundle through
// the request gate.
#include "maintenance_fixture.hpp"

#include "app/service/terminals/backup_fixture.hpp"
#include "support/test_terminal.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace talvo::test {
namespace {

using ojson = nlohmann::ordered_json;
namespace mr = app::api::routers::maintenance;

// Sends requests through the gate to the maintenance routes and checks both the reply and what is
// left in the database, the folders or a fake terminal. The usual path is to seed rows, have the
// backup and download routes produce an archive, hand it to preview, and spend the returned
// preview_id in confirm. Business refusals come back as status 200 with ok false and an error
// text, malformed input as 422, and callers without the rights as 401 or 403. The snapshot and
// bundle tests fix the clock and the time zone, because both show up in the download's file name.
const std::string kExpired = "preview expired \xE2\x80\x94 re-upload the backup zip";
// The three escaped bytes are the UTF-8 form of a dash. The space after them matters: a hex escape
// swallows every hex digit that follows, and the next word starts with one.
const std::string kNoTarget = "target device not registered \xE2\x80\x94 add it to the talvo first";

// Text in a terminal record is padded with NUL bytes, so it ends at the first one; a field filled
// to its full width has none and is kept whole.
std::string cstr(const std::string& field) { return field.substr(0, field.find('\0')); }

class Maintenance : public MaintenanceApp {
 protected:
  // Works on a connection of its own and commits before closing it, so the next request sees the
  // change.
  void sql(const std::string& text, const app::storage::Params& params = {}) {
    auto c = open();
    c.execute(text, params);
    c.commit();
  }
  // A terminal with three employees, two templates and three punches in the database.
  void seed_source(const std::string& serial = "SRC") {
    // The status given here is what a backup reply returns as device_status.
    sql("INSERT INTO device (serial, name, ip, port, status) VALUES (?, 'Front', '10.9.9.9', 4370, 'online')", {serial});
    // User 9 has no name on purpose: the preview then shows the PIN in its place. The privileges 0
    // and 14 tell an ordinary user from a terminal administrator.
    sql("INSERT INTO user (pin, name, card_no, privilege) VALUES ('7', 'Ann', '1001', 0), ('8', 'Bob', '', 14), "
        "('9', '', '', 0)");
    // Templates refer to users by row id, which is looked up from the PIN, so the users have to be
    // inserted first.
    sql("INSERT INTO template (user_id, device_serial, finger_id, template) VALUES "
        "((SELECT id FROM user WHERE pin='7'), ?, 1, x'0a0b0c'), ((SELECT id FROM user WHERE pin='8'), ?, 2, x'0d0e')",
        {serial, serial});
    // The punches belong to 7 and 8 only; a restore limited to those two PINs therefore still
    // brings back all three.
    sql("INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type) VALUES "
        "(?, '7', '2025-03-01 09:00:00', 1, 'in'), (?, '8', '2025-03-01 09:05:00', 1, 'in'), "
        "(?, '7', '2025-03-01 18:00:00', 1, 'out')",
        {serial, serial, serial});
  }
  // A backup archive of the terminal, as the download route sends it.
  std::string archive_of(const std::string& serial) {
    Reply made = post("/api/devices/" + serial + "/backup", ojson::object(), admin_);
    // EXPECT is used because a fatal gtest assertion cannot stand in a function that returns a
    // value.
    EXPECT_TRUE(made.ok()) << made.body;
    // The list starts with the newest backup, so a limit of 1 gives the one just made.
    auto list = get("/api/backups?limit=1", admin_).json;
    web::Response res = raw("GET", "/api/backups/" + list[0]["id"].dump() + "/download", admin_);
    return reply_bytes(res);
  }
  // Each accepted archive takes a place in the staging area, which holds few, so extra calls can
  // push out an older preview.
  Reply preview(const std::string& bytes) { return upload("/api/restore/preview", {file_part(bytes, "b.zip")}, admin_); }
  Reply confirm(const ojson& body) { return post("/api/restore", body, admin_); }
  std::set<std::string> temp_files() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) out.insert(e.path().filename().string());
    return out;
  }
  // A table name cannot be a bound parameter, so it is quoted and joined into the text.
  long long rows(const std::string& table) { return count("SELECT COUNT(*) FROM \"" + table + "\""); }
};

TEST_F(Maintenance, RoleMatrix) {
  sql("INSERT INTO device (serial, name) VALUES ('T1', 'Gate')");
  struct Case {
    std::string method, target;
    // The order of these four matches the callers list and the want array, which are read with the
    // same index.
    int admin, pin_admin, manager, viewer;  // the status each caller gets
  };
  // Archives carry the whole company's fingerprints: only administrators list, fetch or
  // delete them; managers may still take one.
  const std::vector<Case> cases = {
      {"POST", "/api/devices/T1/backup", 200, 200, 200, 403},
      {"GET", "/api/backups", 200, 200, 403, 403},
      {"GET", "/api/backups/1/download", 200, 200, 403, 403},
      {"DELETE", "/api/backups/1", 200, 200, 403, 403},
      {"GET", "/api/database/snapshot", 403, 200, 403, 403},
      {"POST", "/api/restore", 200, 200, 403, 403},
      {"GET", "/api/firmware", 200, 200, 403, 403},
      {"DELETE", "/api/firmware/1", 200, 200, 403, 403},
      {"GET", "/api/diagnostics/bundle", 403, 200, 403, 403},
  };
  const std::vector<std::pair<std::string, Headers>> callers = {
      {"admin", admin_}, {"admin with PIN", with_pin("adm")}, {"manager", manager_}, {"viewer", viewer_}};
  // The cases share one database and build on each other: backup 1 comes from the first case and
  // is gone once the first administrator deletes it. The second administrator still gets 200,
  // since a missing backup is reported in the body and the status shows only that the gate let the
  // call through.
  for (const auto& c : cases) {
    const int want[] = {c.admin, c.pin_admin, c.manager, c.viewer};
    for (std::size_t i = 0; i < callers.size(); ++i) {
      SCOPED_TRACE(c.method + " " + c.target + " as " + callers[i].first);
      // Restore needs a JSON object; with an empty body it would answer 422 and hide what the gate
      // decided. The id is unknown, so nothing is restored.
      web::Response res = raw(c.method, c.target, callers[i].second, {},
                              c.target == "/api/restore" ? std::string(R"({"preview_id":"x"})") : std::string());
      EXPECT_EQ(res.status, want[i]);
      if (res.status == 403) {
        const auto error = ojson::parse(res.body)["error"];
        // Index 0 is the administrator without a PIN, who has the role and lacks only the second
        // step; the other refused callers lack the role itself.
        EXPECT_EQ(error, i == 0 ? "security pin required" : "forbidden");
      }
    }
  }
  // The upload routes take form parts and so do not fit the table above.
  for (const auto& h : {manager_, viewer_}) {
    EXPECT_EQ(upload("/api/restore/preview", {file_part("x")}, h).status, 403);
    EXPECT_EQ(upload("/api/firmware", {file_part("x")}, h).status, 403);
  }
  // No session at all is 401, unlike a known caller without the rights, who gets 403.
  EXPECT_EQ(get("/api/backups", {}).status, 401);
}

TEST_F(Maintenance, BackupScopesAndReplies) {
  seed_source("T1");
  struct Case {
    std::string body;
    std::string scope;
  };
  // A missing, unknown or non-text scope falls back to a full backup instead of failing. Only a
  // body that is not an object, such as the array sent at the end, is refused.
  const std::vector<Case> cases = {{"", "all"},
                                   {"{}", "all"},
                                   {R"({"scope":"bogus"})", "all"},
                                   {R"({"scope":5})", "all"},
                                   {R"({"scope":"users"})", "users"},
                                   {R"({"scope":"attendance"})", "attendance"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = call("POST", "/api/devices/T1/backup", c.body, manager_);
    ASSERT_TRUE(r.ok()) << r.body;
    // The keys are compared as a list, so their order in the reply counts too.
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"ok", "file", "scope", "users", "attendance", "device_status"}));
    EXPECT_EQ(r.json["scope"], c.scope);
    EXPECT_EQ(r.json["file"].get<std::string>().find('/'), std::string::npos);
    EXPECT_EQ(r.json["device_status"], "online");
    // A users backup holds no punches; the other two scopes hold the three that were seeded.
    EXPECT_EQ(r.json["attendance"], c.scope == "users" ? 0 : 3);
  }
  // One row for each of the six cases. The count is taken again after the unknown terminal to show
  // that a refused backup records nothing.
  EXPECT_EQ(rows("backup"), 6);
  Reply none = post("/api/devices/NOPE/backup", ojson::object(), admin_);
  EXPECT_EQ(none.body, R"({"ok":false,"error":"device not found"})");
  EXPECT_EQ(rows("backup"), 6);
  EXPECT_EQ(call("POST", "/api/devices/T1/backup", "[1]", admin_).status, 422);
}

TEST_F(Maintenance, BackupListDownloadAndDelete) {
  seed_source("T1");
  ASSERT_TRUE(post("/api/devices/T1/backup", ojson::object(), admin_).ok());
  ASSERT_TRUE(post("/api/devices/T1/backup", ojson({{"scope", "users"}}), admin_).ok());

  Reply list = get("/api/backups", admin_);
  ASSERT_EQ(list.json.size(), 2u);
  // Neither the column that holds the path nor the data folder itself may appear in the reply.
  EXPECT_EQ(list.body.find("file_path"), std::string::npos);
  EXPECT_EQ(list.body.find(dir_.string()), std::string::npos);
  // Newest first: the users backup was made second and stands at index 0, so index 1 below is the
  // full one.
  EXPECT_EQ(list.json[0]["kind"], "users");
  EXPECT_EQ(list.json[0]["device_name"], "Front");
  // Zero is taken as a real limit and returns nothing, while -1 returns both rows.
  EXPECT_EQ(get("/api/backups?limit=0", admin_).body, "[]");
  EXPECT_EQ(get("/api/backups?limit=-1", admin_).json.size(), 2u);
  EXPECT_EQ(get("/api/backups?limit=abc", admin_).status, 422);

  // The download: the stored file under its own name, a sound archive.
  const auto id = list.json[1]["id"].dump();
  web::Response res = raw("GET", "/api/backups/" + id + "/download", admin_);
  ASSERT_EQ(res.status, 200);
  // The reply hides the stored path, so it is read from the database to learn the expected file
  // name.
  const std::string file = open().query_one("SELECT file_path FROM backup WHERE id=?", {std::stoll(id)})->get<std::string>(0);
  const std::string name = std::filesystem::path(file).filename().string();
  EXPECT_EQ(res.headers.get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/zip");
  const auto copy = tmp_ / "copy.zip";
  { std::ofstream(copy, std::ios::binary) << reply_bytes(res); }
  // unzip -t checks the checksum of each member. The temporary stream above is closed at the end
  // of its statement, so the whole file is written by now.
  EXPECT_EQ(run_command("unzip -tq '" + copy.string() + "'").first, 0);
  std::filesystem::remove(copy);

  // The name follows the terminal; a terminal gone shows none.
  sql("UPDATE device SET name='Side' WHERE serial='T1'");
  // The new name shows on a backup made before the change, so it is looked up at listing time and
  // not stored with the backup.
  EXPECT_EQ(get("/api/backups", admin_).json[0]["device_name"], "Side");
  sql("DELETE FROM attendance");
  sql("DELETE FROM device WHERE serial='T1'");
  EXPECT_TRUE(get("/api/backups", admin_).json[0]["device_name"].is_null());

  // Removed by hand: the download says so, the delete still succeeds, twice finds nothing.
  std::filesystem::remove(file);
  EXPECT_EQ(get("/api/backups/" + id + "/download", admin_).body, R"({"ok":false,"error":"backup file missing"})");
  // Deleting has to work without the file, or a row whose archive is gone could not be cleared
  // through the route.
  EXPECT_EQ(del("/api/backups/" + id, admin_).body, R"({"ok":true})");
  EXPECT_EQ(del("/api/backups/" + id, admin_).body, R"({"ok":false,"error":"backup not found"})");
  EXPECT_EQ(get("/api/backups/" + id + "/download", admin_).body, R"({"ok":false,"error":"backup not found"})");
  // The last value has 20 digits and exceeds the largest signed 64-bit number,
  // 9223372036854775807; it must be refused and not wrapped to some other id.
  for (const std::string bad : {"abc", "1.5", "99999999999999999999"}) {
    EXPECT_EQ(get("/api/backups/" + bad + "/download", admin_).status, 422) << bad;
    EXPECT_EQ(del("/api/backups/" + bad, admin_).status, 422) << bad;
    EXPECT_EQ(del("/api/firmware/" + bad, admin_).status, 422) << bad;
  }
}

TEST_F(Maintenance, DatabaseSnapshot) {
  ScopedTz tz("Asia/Karachi");
  // This moment is 09:15:02 UTC on 7 March 2025. Karachi is five hours ahead, which gives the
  // 141502 in the file name.
  mr::set_clock([] { return std::time_t{1741338902}; });
  seed_source();
  web::Response res = raw("GET", "/api/database/snapshot", with_pin("adm"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type"), "application/x-sqlite3");
  EXPECT_EQ(res.headers.get("Content-Disposition"), "attachment; filename=\"morvanta_talvo_backup_20250307_141502.db\"");
  EXPECT_EQ(temp_files().size(), 1u);  // the copy lives while the reply does
  // Written beside the temporary folder, not in it, so that it does not count among the snapshot
  // copies.
  const auto copy = dir_ / "downloaded.db";
  { std::ofstream(copy, std::ios::binary) << reply_bytes(res); }
  // Replacing the response destroys the old one and with it the hold on the copy, so the bytes
  // have to be read before this line.
  res = web::Response();
  EXPECT_TRUE(temp_files().empty());
  const auto [rc, out] = run_command("sqlite3 '" + copy.string() +
                                     "' 'PRAGMA integrity_check; SELECT COUNT(*) FROM user; "
                                     "SELECT COUNT(*) FROM attendance; SELECT COUNT(*) FROM operator'");
  EXPECT_EQ(rc, 0);
  // The integrity check's ok, then three users, three punches and the fixture's three operators.
  EXPECT_EQ(out, "ok\n3\n3\n3\n");

  // A damaged database is not handed out, and leaves no copy.
  sql("CREATE TABLE t1 (a INTEGER)");
  sql("CREATE INDEX t1_a ON t1(a)");
  sql("INSERT INTO t1 (a) VALUES (1), (2), (3)");
  {
    // The index entry is pointed at the root page of the operator table, so the index no longer
    // matches t1 and the integrity check reports it. writable_schema is what permits the edit of
    // sqlite_master, and the block closes the connection before the next request.
    app::storage::Connection raw_conn((dir_ / "app.db").string());
    raw_conn.exec_script(
        "PRAGMA writable_schema=ON;"
        "UPDATE sqlite_master SET rootpage=(SELECT rootpage FROM sqlite_master WHERE name='operator') "
        "WHERE name='t1_a';");
  }
  Reply bad = get("/api/database/snapshot", with_pin("adm"));
  EXPECT_EQ(bad.body, R"({"ok":false,"error":"database snapshot integrity check failed"})");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(Maintenance, RestorePreviewRefusals) {
  const std::string too_large = R"j({"ok":false,"error":"backup file too large (100MB max)"})j";
  // Over the form's limit: the route answers with its own text.
  {
    // Built by hand because raw has no way to set body_error, the mark for a body that was refused
    // while being read.
    web::Request req;
    req.method = "POST";
    req.target = req.path = "/api/restore/preview";
    req.client_host = "127.0.0.1";
    for (const auto& [k, v] : admin_) req.headers.add(k, v);
    req.headers.add("content-type", "multipart/form-data; boundary=x");
    req.body_error = {413, "Request body too large"};
    web::Response res = app_.handle(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, too_large);
  }
  web::FormPart big = file_part("PK");
  // Only the stated size is raised while the data stays two bytes long, so the check goes by the
  // size field. One past the maximum is the first refused value.
  big.size = mr::RESTORE_MAX_BYTES + 1;
  EXPECT_EQ(upload("/api/restore/preview", {big}, admin_).body, too_large);

  Reply text = preview("just some text");
  EXPECT_FALSE(text.ok());
  EXPECT_TRUE(text.error().starts_with("not a valid backup zip: ")) << text.body;
  EXPECT_TRUE(preview("").error().starts_with("not a valid backup zip: "));

  // A member that claims to inflate past the limit is refused before it is inflated.
  std::string bomb = make_zip({{"users.csv", "pin,name\r\n1,A\r\n"}});
  // The header now claims 4026531840 bytes for a member that really holds a few.
  set_recorded_size(bomb, "users.csv", 0xF0000000u);
  EXPECT_TRUE(preview(bomb).error().starts_with("not a valid backup zip: ")) << preview(bomb).body;

  // The form must hold exactly one part called file: none, one under another name, or two are each
  // malformed.
  EXPECT_EQ(upload("/api/restore/preview", {}, admin_).status, 422);
  EXPECT_EQ(upload("/api/restore/preview", {file_part("a", "a.zip", "other")}, admin_).status, 422);
  EXPECT_EQ(upload("/api/restore/preview", {file_part("a"), file_part("b")}, admin_).status, 422);
  // Not one of the refused uploads above was staged.
  EXPECT_EQ(app::service::maintenance::restore_staging().size(), 0u);

  // Odd but harmless archives: a member outside the root is never looked at or written, and
  // a deeply nested meta.json does not bring the server down.
  // (Another program may have its own "x" beside the data root; only a new one would be ours.)
  const bool had_outside = std::filesystem::exists(dir_.parent_path() / "x");
  Reply outside = preview(make_zip({{"../x", "bytes"}, {"users.csv", "pin,name\r\n5,\r\n"}}));
  ASSERT_TRUE(outside.ok()) << outside.body;
  // The row "5," has an empty name, so the PIN stands in for it.
  EXPECT_EQ(outside.json["users"].dump(), R"([{"pin":"5","name":"5"}])");
  EXPECT_EQ(std::filesystem::exists(dir_.parent_path() / "x"), had_outside);
  // 100000 nested arrays would exhaust the stack of a parser that recurses once per level. Only
  // the status is checked, so whether the archive is accepted is left open.
  Reply deep = preview(make_zip({{"meta.json", std::string(100000, '[') + std::string(100000, ']')}}));
  EXPECT_EQ(deep.status, 200);

  // An archive with no member the restore knows is still accepted and described with defaults:
  // empty serial, scope all, no users and zero counts.
  Reply empty = preview(make_zip({{"other.txt", "x"}}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.keys(), (std::vector<std::string>{"ok", "preview_id", "serial", "scope", "users", "attendance_count",
                                                    "template_count"}));
  EXPECT_TRUE(std::regex_match(empty.json["preview_id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(empty.json["serial"], "");
  EXPECT_EQ(empty.json["scope"], "all");
  EXPECT_EQ(empty.json["users"], ojson::array());
  EXPECT_EQ(empty.json["attendance_count"], 0);
  EXPECT_EQ(empty.json["template_count"], 0);
}

TEST_F(Maintenance, RestoreStagingAndConfirmRules) {
  seed_source();
  // The archive is made once and previewed several times; each preview gets its own id.
  const std::string archive = archive_of("SRC");
  Reply p = preview(archive);
  ASSERT_TRUE(p.ok()) << p.body;
  EXPECT_EQ(p.json["serial"], "SRC");
  // User 9 was seeded without a name and is listed under the PIN.
  EXPECT_EQ(p.json["users"].dump(), R"([{"pin":"7","name":"Ann"},{"pin":"8","name":"Bob"},{"pin":"9","name":"9"}])");
  EXPECT_EQ(p.json["attendance_count"], 3);
  EXPECT_EQ(p.json["template_count"], 2);

  // Four uploads: the first goes, the other three stay.
  std::vector<std::string> ids{p.json["preview_id"]};
  // With the one above this makes four previews. Three are kept, so ids[0] is dropped and
  // confirming it reads like an expired one.
  for (int i = 0; i < 3; ++i) ids.push_back(preview(archive).json["preview_id"]);
  EXPECT_EQ(confirm({{"preview_id", ids[0]}}).body, ojson({{"ok", false}, {"error", kExpired}}).dump());

  // A target that is not registered keeps the preview; the corrected request works once.
  EXPECT_EQ(confirm({{"preview_id", ids[1]}, {"target_serial", " NOPE "}}).body,
            ojson({{"ok", false}, {"error", kNoTarget}}).dump());
  // Templates go first because they point at user rows. With both tables empty, the counts below
  // must come from the archive.
  sql("DELETE FROM template");
  sql("DELETE FROM user");
  Reply done = confirm({{"preview_id", ids[1]}, {"include_attendance", false}});
  ASSERT_TRUE(done.ok()) << done.body;
  EXPECT_EQ(done.keys(), (std::vector<std::string>{"ok", "added_users", "added_templates", "added_attendance",
                                                   "skipped_attendance", "pushed_to_device"}));
  EXPECT_EQ(done.json["added_users"], 3);
  EXPECT_EQ(done.json["added_templates"], 2);
  EXPECT_EQ(done.json["added_attendance"], 0);
  // Punches that were not asked for are not counted as skipped; compare the terminal without an
  // address further down, where they were asked for and three are reported.
  EXPECT_EQ(done.json["skipped_attendance"], 0);
  // No target was named, so nothing is pushed and the field is null, not a failed push.
  EXPECT_TRUE(done.json["pushed_to_device"].is_null());
  // A successful restore uses up its preview, so the same id cannot be applied twice.
  EXPECT_EQ(confirm({{"preview_id", ids[1]}}).body, ojson({{"ok", false}, {"error", kExpired}}).dump());

  // Malformed choices are refused before the preview is used.
  for (const auto& body : {ojson({{"preview_id", ids[2]}, {"pins", "7"}}), ojson({{"preview_id", ids[2]}, {"pins", {1.5}}}),
                           ojson({{"preview_id", ids[2]}, {"target_serial", 5}})}) {
    // Refused in turn: pins that are not a list, a PIN with a fraction, and a serial that is a
    // number. ids[2] is confirmed further down, which works only because these calls leave it
    // staged.
    EXPECT_EQ(confirm(body).status, 422) << body.dump();
  }
  EXPECT_EQ(call("POST", "/api/restore", "[1]", admin_).status, 422);
  EXPECT_EQ(call("POST", "/api/restore", "", admin_).status, 422);
  // A numeric preview_id is not malformed input; it simply matches no preview.
  EXPECT_EQ(confirm({{"preview_id", 12}}).body, ojson({{"ok", false}, {"error", kExpired}}).dump());

  // PINs as numbers choose what the same PINs as texts choose.
  sql("DELETE FROM template");
  sql("DELETE FROM user");
  // Only Ann and her single template are chosen, so each count is 1.
  Reply by_number = confirm({{"preview_id", ids[2]}, {"pins", {7}}});
  EXPECT_EQ(by_number.json["added_users"], 1);
  EXPECT_EQ(by_number.json["added_templates"], 1);
  sql("DELETE FROM template");
  sql("DELETE FROM user");
  // Needs another preview because the numeric request used up ids[2], and emptied tables so that
  // both replies can match to the byte.
  Reply by_text = confirm({{"preview_id", ids[3]}, {"pins", {"7"}}});
  EXPECT_EQ(by_text.body, by_number.body);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE pin='7' AND name='Ann'"), 1);
  EXPECT_EQ(rows("user"), 1);
}

TEST_F(Maintenance, RestoreOfAFieldThatCannotBeStoredIsRefusedReadably) {
  // The privilege column holds a word where a number belongs. The preview takes it, and the
  // failure comes only when the row is to be stored.
  const std::string archive = make_zip({{"users.csv", "pin,name,card_no,privilege\r\n7,Ann,,admin\r\n"}});
  Reply r = confirm({{"preview_id", preview(archive).json["preview_id"]}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("restore failed: ")) << r.body;
  // The failed restore leaves no user behind.
  EXPECT_EQ(rows("user"), 0);
}

TEST_F(Maintenance, RestoreWithPunchesAndPushOntoAnotherTerminal) {
  seed_source();
  TestTerminal dst(61, 0, std::nullopt, "DST");
  // The row takes the address and port of the fake terminal, which is how the push below reaches
  // it.
  sql("INSERT INTO device (serial, name, ip, port) VALUES ('DST', 'New', ?, ?)",
      {dst.ip(), static_cast<int>(dst.port())});
  sql("INSERT INTO device (serial, name) VALUES ('NOADDR', 'No address')");
  const std::string archive = archive_of("SRC");

  // Onto a terminal without an address: employees and templates come back, punches are skipped.
  Reply skipped = confirm({{"preview_id", preview(archive).json["preview_id"]}, {"include_attendance", true},
                           {"target_serial", "NOADDR"}});
  ASSERT_TRUE(skipped.ok()) << skipped.body;
  EXPECT_EQ(skipped.json["skipped_attendance"], 3);
  EXPECT_EQ(skipped.json["added_attendance"], 0);
  // The push has an ok of its own: the restore as a whole succeeds although the terminal could not
  // be reached.
  EXPECT_FALSE(skipped.json["pushed_to_device"]["ok"].get<bool>());

  // The archive made by this server, restored onto the second terminal and pushed there.
  sql("DELETE FROM template");
  // The punches are cleared too this time, so all three can be counted as added.
  sql("DELETE FROM attendance");
  sql("DELETE FROM user");
  // A flag of 1 counts as true, and PINs may mix texts and numbers. Leaving out 9 gives two users,
  // while all three punches belong to the two chosen.
  Reply r = confirm({{"preview_id", preview(archive).json["preview_id"]}, {"include_attendance", 1},
                     {"target_serial", "DST"}, {"pins", {"7", 8}}});
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.json["added_users"], 2);
  EXPECT_EQ(r.json["added_templates"], 2);
  EXPECT_EQ(r.json["added_attendance"], 3);
  EXPECT_EQ(r.json["skipped_attendance"], 0);
  const auto& pushed = r.json["pushed_to_device"];
  ASSERT_TRUE(pushed["ok"].get<bool>()) << pushed.dump();
  EXPECT_EQ(pushed["result"]["pushed"], 2);
  EXPECT_EQ(pushed["result"]["failed"], 0);
  EXPECT_EQ(pushed["result"]["pushed_pins"].dump(), R"(["7","8"])");
  // The archive was taken from SRC, but the restored punches and templates are filed under the
  // target's serial.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE device_serial='DST'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM template WHERE device_serial='DST'"), 2);
  std::map<std::string, std::string> on_terminal;
  dst.term.with_state([&](FakeTerminal::State& s) {
    // In a 72-byte user record the name fills the 24 bytes from offset 11 and the PIN the 24 bytes
    // from offset 48.
    for (const auto& u : s.users)
      if (u.size() == 72) on_terminal[cstr(u.substr(48, 24))] = cstr(u.substr(11, 24));
  });
  EXPECT_EQ(on_terminal, (std::map<std::string, std::string>{{"7", "Ann"}, {"8", "Bob"}}));
}

// A user disabled on the source terminal stays disabled on the one restored to, and keeps
// the password and group the archive holds; a terminal administrator stays one.
TEST_F(Maintenance, RestoreOntoATerminalWritesUsersAsTheArchiveHoldsThem) {
  TestTerminal dst(62, 0, std::nullopt, "DST");
  sql("INSERT INTO device (serial, name, ip, port) VALUES ('SRC', 'Old', '10.9.9.9', 4370), ('DST', 'New', ?, ?)",
      {dst.ip(), static_cast<int>(dst.port())});
  // The three privileges cover a disabled user, an administrator and a value that is not a known
  // type.
  sql("INSERT INTO user (pin, name, card_no, privilege, password, \"group\") VALUES "
      "('7', 'Ann', '', 1, '4711', '3'), ('8', 'Bob', '', 14, '', '1'), ('9', 'Cy', '', 5, '12', '')");
  // The new terminal already holds Bob, with a password of its own.
  dst.term.with_state([&](FakeTerminal::State& s) { s.users.push_back(zkrec::user72(1, 0, "9999", "Bob", 0, "5", "8")); });
  const std::string archive = archive_of("SRC");

  // The users are still in the database, unlike in the test before, and all three must be pushed
  // nonetheless.
  Reply r = confirm({{"preview_id", preview(archive).json["preview_id"]}, {"target_serial", "DST"}});
  ASSERT_TRUE(r.ok()) << r.body;
  ASSERT_EQ(r.json["pushed_to_device"]["result"]["pushed"], 3) << r.body;

  struct Kept {
    int privilege;
    std::string password, group;
    bool operator==(const Kept&) const = default;
  };
  std::map<std::string, Kept> on_terminal;
  dst.term.with_state([&](FakeTerminal::State& s) {
    // The privilege is byte 2, the password the 8 bytes from offset 3 and the group the 7 bytes
    // from offset 40. The cast keeps a byte above 127 from turning negative.
    for (const auto& u : s.users)
      if (u.size() == 72)
        on_terminal[cstr(u.substr(48, 24))] = {static_cast<unsigned char>(u[2]), cstr(u.substr(3, 8)),
                                               cstr(u.substr(40, 7))};
  });
  // The lowest bit marks a disabled user. 5 is binary 101: the unknown 4 is dropped and the 1
  // remains. 14 is binary 1110, so that bit is clear and the value passes unchanged.
  const std::map<std::string, Kept> want = {
      {"7", {1, "4711", "3"}},  // disabled, as on the source
      {"8", {14, "", "1"}},     // the archive's empty password replaces the terminal's
      {"9", {1, "12", ""}},     // an unknown user type becomes an ordinary user; the disabled bit stays
  };
  for (const auto& [pin, kept] : want) {
    SCOPED_TRACE(pin);
    // Stops before at() could throw for a PIN that is not on the terminal.
    ASSERT_EQ(on_terminal.count(pin), 1u);
    EXPECT_EQ(on_terminal.at(pin).privilege, kept.privilege);
    EXPECT_EQ(on_terminal.at(pin).password, kept.password);
    EXPECT_EQ(on_terminal.at(pin).group, kept.group);
  }
}

TEST_F(Maintenance, FirmwareRoutes) {
  const std::string too_large = R"j({"ok":false,"error":"firmware file too large (50MB max)"})j";
  web::FormPart over = file_part("x", "X100-1.bin");
  // The part claims one byte past the limit but holds a single one, so the refusal rests on the
  // stated size.
  over.size = app::service::maintenance::FIRMWARE_MAX_BYTES + 1;
  EXPECT_EQ(upload("/api/firmware", {over}, admin_).body, too_large);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "firmware" / "X100-1.bin"));

  // The name is dl, one backslash, then the file; the folder part is cut although the separator is
  // not the one used on Linux.
  Reply first = upload("/api/firmware", {file_part("v1", "dl\\X100-6.60.bin")}, admin_);
  EXPECT_EQ(first.body, R"({"ok":true,"id":1,"name":"X100-6.60.bin"})");
  Reply again = upload("/api/firmware", {file_part("v2", "X100-6.60.bin")}, admin_);
  // A second upload under the same name replaces the content and keeps the row, so the reply
  // repeats id 1.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(read_file(dir_ / "firmware" / "X100-6.60.bin"), "v2");
  // An empty name gets a fixed default, while a name of two dots is refused and adds no row: the
  // count stays at 2.
  Reply unnamed = upload("/api/firmware", {file_part("z", "")}, admin_);
  EXPECT_EQ(unnamed.json["name"], "firmware.bin");
  Reply bad = upload("/api/firmware", {file_part("z", "..")}, admin_);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(rows("firmware_pkg"), 2);

  // Newest first again. The model is the part of the name before the dash, X100 here; a name
  // without a dash is taken whole.
  Reply list = get("/api/firmware", admin_);
  EXPECT_EQ(list.body,
            R"([{"id":2,"device_model":"firmware.bin","version":"","status":"downloaded","downloaded_at":null,)"
            R"("file_name":"firmware.bin"},{"id":1,"device_model":"X100","version":"","status":"downloaded",)"
            R"("downloaded_at":null,"file_name":"X100-6.60.bin"}])");
  EXPECT_EQ(del("/api/firmware/1", admin_).body, R"({"ok":true})");
  EXPECT_EQ(del("/api/firmware/1", admin_).body, R"({"ok":false,"error":"firmware not found"})");
  // As with backups, a file removed by hand does not stop its row from being deleted.
  std::filesystem::remove(dir_ / "firmware" / "firmware.bin");
  EXPECT_EQ(del("/api/firmware/2", admin_).body, R"({"ok":true})");
  EXPECT_EQ(get("/api/firmware", admin_).body, "[]");
}

TEST_F(Maintenance, DiagnosticsBundle) {
  // The same moment as in the snapshot test, written with dashes in this file name.
  mr::set_clock([] { return std::time_t{1741338902}; });
  ScopedTz tz("Asia/Karachi");
  seed_source();
  web::Response res = raw("GET", "/api/diagnostics/bundle", with_pin("adm"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(res.headers.get("Content-Disposition"), "attachment; filename=\"Talvicor-Diagnostics-20250307-141502.zip\"");
  const auto zip = tmp_ / "bundle.zip";
  { std::ofstream(zip, std::ios::binary) << reply_bytes(res); }
  EXPECT_EQ(run_command("unzip -tq '" + zip.string() + "'").first, 0);
  // unzip -Z1 prints one name per line in archive order, so this fixes the order of the members as
  // well as the set.
  EXPECT_EQ(run_command("unzip -Z1 '" + zip.string() + "'").second,
            "system.json\ndatabase.json\ndevices.json\nlogs/api_errors.json\nhealth.json\nlogs/sync_errors.json\n"
            "logs/app.log\n");
  const auto devices = ojson::parse(run_command("unzip -p '" + zip.string() + "' devices.json").second);
  // The device file is a list, with one entry for the single seeded terminal.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["serial"], "SRC");
  EXPECT_EQ(get("/api/diagnostics/bundle", admin_).error(), "security pin required");
}

}  // namespace
}  // namespace talvo::test
