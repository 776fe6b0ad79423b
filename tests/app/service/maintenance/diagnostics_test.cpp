// The members of the diagnostics bundle.

#include "app/service/maintenance/diagnostics.hpp"

#include "app/service/terminals/backup_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace talvo::test {
namespace {

namespace mt = app::service::maintenance;
using ojson = nlohmann::ordered_json;

// Holds the sources of a bundle and rebuilds it on request. A test changes the database, the log
// files or registry_ and then calls members() again to see the effect.
class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() {
    src_.db_path = root_.db();
    src_.data_dir = app::runtime::DATA_DIR;
    src_.work_dir = app::runtime::DATA_DIR / "work";
    fs::create_directories(src_.work_dir);
    // The lambda reads registry_ when it is called, so entries a test adds after construction
    // reach the next bundle. It returns a copy.
    src_.sync_errors = [this] { return registry_; };
    src_.now = 1741338902;  // 2025-03-07 09:15:02 UTC
    // The application log of the data root is attached to this folder; the tests write their own.
    fs::remove(app::runtime::DATA_DIR / "app.log");
  }
  // The map gives access by name but sorts its keys, so names_ records the order in which the
  // members were produced. Each call clears names_ first, which leaves it describing the latest
  // bundle only.
  std::map<std::string, std::string> members() {
    std::map<std::string, std::string> out;
    names_.clear();
    for (auto& m : mt::diagnostics_members(src_)) {
      names_.push_back(m.name);
      out[m.name] = m.data;
    }
    return out;
  }
  // Builds a whole new bundle on each call and replaces names_ as well. at() throws when the
  // member is missing, so that fails the test instead of parsing an empty text.
  ojson member_json(const std::string& name) { return ojson::parse(members().at(name)); }
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // the next bundle is built. Existing content is replaced.
  void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  DataRoot root_;
  mt::BundleSources src_;
  mt::SyncErrors registry_;
  std::vector<std::string> names_;
};

TEST_F(Diagnostics, MembersInOrderEachJsonParses) {
  auto m = members();
  EXPECT_EQ(names_, (std::vector<std::string>{"system.json", "database.json", "devices.json", "logs/api_errors.json",
                                              "health.json", "logs/sync_errors.json", "logs/app.log"}));
  for (const auto& name : names_) {
    if (!name.ends_with(".json")) continue;
    SCOPED_TRACE(name);
    // With exceptions turned off, a syntax error gives a discarded value, and the loop can go on
    // to report the remaining members.
    EXPECT_FALSE(ojson::parse(m[name], nullptr, false).is_discarded());
    EXPECT_NE(m[name].back(), '\n');
  }
  EXPECT_EQ(m["devices.json"], "[]");
  EXPECT_EQ(m["logs/sync_errors.json"], "{}");
  // The fixture removed app.log and the work folder has none either, so the stand-by line with the
  // bundle's timestamp takes its place.
  EXPECT_EQ(m["logs/app.log"], "[20250307_091502Z] Talvicor operational. No critical error logs recorded in app.log.");

  const auto sys = ojson::parse(m["system.json"]);
  EXPECT_EQ(sys["os"], "Linux");
  EXPECT_EQ(sys["timestamp_utc"], "20250307_091502Z");
  EXPECT_TRUE(std::regex_match(sys["runtime_version"].get<std::string>(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
  ASSERT_TRUE(sys["disk"].contains("total_gb"));
  EXPECT_GT(sys["disk"]["total_gb"].get<double>(), 0);
  EXPECT_LE(sys["disk"]["free_gb"].get<double>(), sys["disk"]["total_gb"].get<double>());
  // A folder that cannot be examined gives an empty object, not zeros or an exception.
  EXPECT_EQ(mt::disk_figures("/no/such/folder").dump(), "{}");

  const auto db = ojson::parse(m["database.json"]);
  std::vector<std::string> keys;
  for (auto it = db["record_counts"].begin(); it != db["record_counts"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "user", "attendance", "department", "shift", "leave", "backup",
                                            "event"}));
  EXPECT_EQ(db["integrity_check"], "ok");
  EXPECT_EQ(db["foreign_key_violations"], 0);
  EXPECT_EQ(db["db_size_bytes"].get<std::uintmax_t>(), fs::file_size(root_.db()));
  EXPECT_GT(db["schema_version"].get<int>(), 0);

  const auto health = ojson::parse(m["health.json"]);
  EXPECT_EQ(health.dump(), ojson({{"status", "healthy"}, {"db_integrity", "ok"}, {"devices_total", 0},
                                  {"devices_online", 0}, {"devices_offline", 0}, {"devices_with_errors", 0},
                                  {"recent_api_errors_count", 0}, {"generated_at", "20250307_091502Z"}})
                               .dump());

  // With a previous log there are eight members.
  write(src_.data_dir / "app.log.1", "older\n");
  // Called only to refresh names_; the returned map is not needed.
  members();
  ASSERT_EQ(names_.size(), 8u);
  EXPECT_EQ(names_.back(), "logs/app.log.1");
}

TEST_F(Diagnostics, JsonLayout) {
  EXPECT_EQ(mt::bundle_json(ojson({{"a", ojson::array()}, {"b", ojson::object()}, {"c", {1, "Zo\xC3\xAB"}}})),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    \"Zo\\u00eb\"\n  ]\n}");
  // An invalid UTF-8 byte becomes U+FFFD; the default error handling of dump() would throw
  // instead.
  EXPECT_EQ(mt::bundle_json(ojson("bad \xff")), "\"bad \\ufffd\"");
}

TEST_F(Diagnostics, FailedRequestsNewestHundredValidPayloadsOnly) {
  {
    auto c = root_.conn();
    // Odd values of i get status 400 and even ones 399, which makes 75 failed requests with n from
    // 1 to 149.
    for (int i = 0; i < 150; ++i)
      c.execute("INSERT INTO event (type, payload) VALUES ('api', ?)",
                {ojson({{"who", "x"}, {"status", i % 2 ? 400 : 399}, {"n", i}}).dump()});
    for (int i = 0; i < 120; ++i)
      c.execute("INSERT INTO event (type, payload) VALUES ('api', ?)", {ojson({{"status", 500}, {"n", 150 + i}}).dump()});
    // These three rows are newer than the valid ones but carry no readable status: broken JSON,
    // NULL and an array. They must neither appear in the list nor take up places in the hundred.
    c.execute("INSERT INTO event (type, payload) VALUES ('api', '{\"status\": 500, broken')");
    c.execute("INSERT INTO event (type, payload) VALUES ('api', NULL)");
    c.execute("INSERT INTO event (type, payload) VALUES ('api', '[500]')");
    c.commit();
  }
  const auto failed = member_json("logs/api_errors.json");
  ASSERT_EQ(failed.size(), 100u);
  // The 120 rows with status 500 have n from 150 to 269. The newest hundred therefore run from 269
  // down to 170, and none of the earlier rows with status 400 gets in.
  EXPECT_EQ(failed[0]["payload"]["n"], 269);
  EXPECT_EQ(failed[99]["payload"]["n"], 170);
  for (std::size_t i = 1; i < failed.size(); ++i) EXPECT_LT(failed[i]["id"], failed[i - 1]["id"]);
  std::vector<std::string> keys;
  for (auto it = failed[0].begin(); it != failed[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "payload"}));
  EXPECT_EQ(member_json("health.json")["recent_api_errors_count"], 100);

  // Status 400 counts, 399 does not.
  {
    auto c = root_.conn();
    // json_valid comes first because json_extract raises an error on malformed text, and the
    // broken row is still in the table.
    c.execute("DELETE FROM event WHERE json_valid(payload) AND json_extract(payload, '$.status') = 500");
    c.commit();
  }
  const auto few = member_json("logs/api_errors.json");
  // With the 500s gone, the 75 rows of status 400 are what remains, fewer than the cap of one
  // hundred.
  ASSERT_EQ(few.size(), 75u);
  for (const auto& e : few) EXPECT_EQ(e["payload"]["status"], 400);
}

TEST_F(Diagnostics, TerminalsAndTheHealthMatrix) {
  {
    auto c = root_.conn();
    c.execute("INSERT INTO device (serial, name, ip, port, status, password, username) VALUES "
              "('A', 'Gate', '10.0.0.9', 4370, 'online', 'secret-key', 'u'), "
              "('B', 'Back', NULL, 4370, 'offline', NULL, NULL), ('C', 'Dock', '10.0.0.7', 4370, NULL, NULL, NULL), "
              "('D', 'Yard', '10.0.0.8', 4370, 'unknown', NULL, NULL)");
    c.commit();
  }
  // B belongs to a terminal in the table, while GONE has no row there. This separates what is
  // matched by serial from what is merely counted.
  registry_["B"] = ojson({{"serial", "B"}, {"name", "Back"}, {"ip", ""}, {"error", "timed out"},
                          {"error_type", "ZKNetworkError"}, {"timestamp", "2025-03-07 09:10:00"}});
  registry_["GONE"] = ojson({{"serial", "GONE"}, {"name", "x"}, {"ip", ""}, {"error", "e"}, {"error_type", "Error"},
                             {"timestamp", "2025-03-07 09:11:00"}});
  auto m = members();
  const auto devices = ojson::parse(m["devices.json"]);
  ASSERT_EQ(devices.size(), 4u);
  std::vector<std::string> keys;
  for (auto it = devices[0].begin(); it != devices[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"serial", "name", "ip", "port", "model", "firmware", "platform", "mac",
                                            "fp_version", "status", "last_seen", "last_error", "last_error_time"}));
  // The search covers the whole text, so the password would be found under any key, not just in
  // the first entry checked above.
  EXPECT_EQ(m["devices.json"].find("secret-key"), std::string::npos);
  EXPECT_TRUE(devices[0]["last_error"].is_null());
  EXPECT_EQ(devices[1]["last_error"], "timed out");
  EXPECT_EQ(devices[1]["last_error_time"], "2025-03-07 09:10:00");
  // The address comes from the device row, where it is NULL, and not from the empty string in the
  // registry entry.
  EXPECT_TRUE(devices[1]["ip"].is_null());

  const auto health = ojson::parse(m["health.json"]);
  EXPECT_EQ(health["status"], "warning");
  EXPECT_EQ(health["devices_total"], 4);
  EXPECT_EQ(health["devices_online"], 1);
  // Every status other than online counts as offline: B is offline, C has NULL and D is unknown.
  EXPECT_EQ(health["devices_offline"], 3);
  // The count is taken from the registry, so GONE is included although it is not among the four
  // terminals.
  EXPECT_EQ(health["devices_with_errors"], 2);
  const auto sync = ojson::parse(m["logs/sync_errors.json"]);
  EXPECT_EQ(sync.size(), 2u);
  EXPECT_EQ(sync["GONE"]["error_type"], "Error");

  registry_.clear();
  // Three terminals are still not online, so the warning came from the sync errors and not from
  // the offline count.
  EXPECT_EQ(member_json("health.json")["status"], "healthy");
}

TEST_F(Diagnostics, LogTail) {
  struct Case {
    std::string name, bytes, tail;
  };
  // CRLF and a lone CR count as line breaks, the tail is joined with LF, and the final break is
  // dropped. Blank lines inside the text stay. Of the invalid bytes only the bad ones go: \xc3\xa9
  // is a complete character and is kept, while the \xc3 before the line break is cut short and is
  // removed.
  const std::vector<Case> cases = {
      {"three lines", "a\nb\nc\n", "a\nb\nc"},
      {"no final break", "a\nb", "a\nb"},
      {"crlf and cr", "a\r\nb\rc\r\n", "a\nb\nc"},
      {"blank lines kept", "a\n\n\nb\n", "a\n\n\nb"},
      {"invalid bytes dropped", "ok \xff\xfe\xc3\xa9t\xc3\n", "ok \xc3\xa9t"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mt::log_tail(c.bytes), c.tail) << c.name;
  EXPECT_EQ(mt::log_tail("1\n2\n3\n4\n", 2), "3\n4");

  std::string big, want;
  for (int i = 1; i <= 2000; ++i) {
    big += "line " + std::to_string(i) + "\r\n";
    // Without an explicit limit the tail is 500 lines, so of 2000 lines those from 1501 to 2000
    // are expected.
    if (i > 1500) want += (want.empty() ? "" : "\n") + ("line " + std::to_string(i));
  }
  write(src_.data_dir / "app.log", big);
  EXPECT_EQ(members()["logs/app.log"], want);
}

TEST_F(Diagnostics, LogFallbacks) {
  // Only blank lines: the operational line.
  write(src_.data_dir / "app.log", "\n  \r\n\t\n");
  EXPECT_EQ(members()["logs/app.log"], "[20250307_091502Z] Talvicor operational. No critical error logs recorded in app.log.");
  // No log in the data folder: the working folder's.
  fs::remove(src_.data_dir / "app.log");
  // The working folder is consulted only now that the data folder has no app.log; a blank log
  // there led to the operational line instead.
  write(src_.work_dir / "app.log", "from work\n");
  EXPECT_EQ(members()["logs/app.log"], "from work");
  // A log that cannot be read says why; an unreadable previous log is left out.
  fs::create_directories(src_.data_dir / "app.log");
  // A directory in place of the file exists but cannot be read as a log, which forces the error.
  // The readable log in the working folder is not used in its place, and app.log.1 is skipped, so
  // seven members remain.
  fs::create_directories(src_.data_dir / "app.log.1");
  auto m = members();
  EXPECT_TRUE(m["logs/app.log"].starts_with("Error reading app.log: ")) << m["logs/app.log"];
  EXPECT_EQ(names_.size(), 7u);
}

}  // namespace
}  // namespace talvo::test
