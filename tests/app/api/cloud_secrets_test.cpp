// The connector token after a real push cycle of the server program: it reaches the receiver
// and nothing else — not the application log, the server log, the event journal, the settings
// and status replies, a backup archive, the diagnostics bundle or any file of the data root in
// the clear; and the server's stop ends the cloud auto-sync thread promptly.
#include "app/storage/db.hpp"
#include "support/fake_receiver.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/server_process.hpp"
#include "support/zip_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using talvo::test::HttpClient;
using talvo::test::ServerProcess;

namespace {

constexpr const char* kSecret = "Zq7-secret-connector-token-5521";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The standard output of a shell command.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

bool holds(const std::string& text) { return text.find(kSecret) != std::string::npos; }

}  // namespace

TEST(CloudSecrets, TheTokenReachesTheReceiverAndNothingElse) {
  TALVO_IN_NETNS();
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("talvo-secrets-" + std::to_string(rd()) + std::to_string(rd()));
  const fs::path data = root / "Talvicor";
  fs::create_directories(root);
  talvo::test::FakeReceiver rx;

  const std::uint16_t port = talvo::test::free_port();
  ServerProcess server({
      .env = talvo::test::plain_server_env(root, port),
      .output = talvo::test::ChildOutput::ToFile,
      .output_file = root / "server.err",
  });
  ASSERT_TRUE(server.wait_healthy(port, 15s)) << read_file(root / "server.err");
  HttpClient c(port, 30s);
  auto r = c.post_json("/api/auth/bootstrap", {{"username", "chief"}, {"password", "chief-pass-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const talvo::test::HeaderList admin = {{"x-admin-token", r.json()["token"].get<std::string>()}};
  r = c.post_json("/api/security/pin/set", {{"pin", "246810"}}, admin);
  ASSERT_EQ(r.json().value("ok", false), true) << r.body;
  talvo::test::HeaderList with_pin = admin;
  with_pin.emplace_back("x-security-pin", r.json()["proof"].get<std::string>());

  r = c.request("PUT", "/api/settings", {admin[0], {"Content-Type", "application/json"}},
                json{{"cloud_server_url", rx.url() + "/"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  r = c.post_json("/api/cloud/token", {{"token", std::string("  ") + kSecret + " "}}, admin);
  EXPECT_EQ(r.body, R"({"ok":true,"cloud_token_set":true})");
  {
    auto db = talvo::app::storage::connect((data / "data" / "app.db").string());
    db.execute("INSERT INTO device (serial, site_id, name, ip, status) VALUES ('T1', 1, 'Door', '', 'online')");
    db.execute("INSERT INTO user (pin, name) VALUES ('7', 'Ann')");
    for (int i = 0; i < 3; ++i)
      db.execute(
          "INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type, site_id, punch_utc) "
          "VALUES ('T1', '7', ?, 1, '0', 1, ?)",
          {"2026-03-01 08:0" + std::to_string(i) + ":00", "2026-03-01T06:0" + std::to_string(i) + ":00Z"});
    db.commit();
  }

  // A probe, a good cycle, and a cycle the receiver refuses with a message that repeats the token.
  r = c.post_json("/api/cloud/test", json::object(), admin);
  EXPECT_EQ(r.json().value("ok", false), true) << r.body;
  r = c.post_json("/api/cloud/sync", json::object(), admin);
  EXPECT_EQ(r.json().value("pushed", 0), 3) << r.body;
  rx.queue(json::array({{{"status", 200}, {"auto", true}},
                        {{"status", 403},
                         {"json", {{"error", {{"code", "denied"}, {"message", std::string("bad token ") + kSecret}}}}}}}));
  r = c.post_json("/api/cloud/sync", json::object(), admin);
  EXPECT_EQ(r.json().value("ok", true), false) << r.body;
  const auto seen = rx.requests();
  ASSERT_EQ(seen.size(), 7u);  // probe; health and three pushes; health and the refused push
  for (const auto& q : seen) EXPECT_EQ(q.header("Authorization"), std::string("Bearer ") + kSecret) << q.path;

  // Everything an operator or a support person can get hold of.
  r = c.post_json("/api/devices/T1/backup", json::object(), admin);
  ASSERT_EQ(r.json().value("ok", false), true) << r.body;
  std::vector<std::pair<std::string, std::string>> replies;
  for (const char* path : {"/api/settings", "/api/cloud/status", "/api/cloud/sites/summary", "/api/events?limit=500"}) {
    r = c.get(path, admin);
    EXPECT_EQ(r.status, 200) << path << r.body;
    replies.emplace_back(path, r.body);
  }
  r = c.request("GET", "/api/diagnostics/bundle", with_pin, {}, true);
  ASSERT_EQ(r.status, 200) << r.body;
  std::ofstream(root / "bundle.zip", std::ios::binary) << r.body;
  EXPECT_NE(output_of("unzip -Z1 '" + (root / "bundle.zip").string() + "'"), "");
  EXPECT_NE(replies[0].second.find(R"("cloud_token_set":"1")"), std::string::npos) << replies[0].second;

  // The server's stop: the cloud thread is joined, and the process ends well within its grace.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  for (const auto& [path, body] : replies) EXPECT_FALSE(holds(body)) << path;
  std::size_t files = 0;
  bool saw_app_log = false, saw_server_log = false, saw_archive = false;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const fs::path& p = e.path();
    saw_app_log |= p.filename() == "app.log";
    saw_server_log |= p.filename() == "morvanta-talvo.log";
    saw_archive |= p.parent_path().filename() == "backups" && p.extension() == ".zip";
    EXPECT_FALSE(holds(talvo::test::readable_bytes(p))) << p;
  }
  EXPECT_TRUE(saw_app_log && saw_server_log && saw_archive) << files;
  EXPECT_NE(read_file(data / "data" / "app.log").find("push site 1: 403 denied"), std::string::npos);
  {
    auto db = talvo::app::storage::connect((data / "data" / "app.db").string());
    EXPECT_EQ(db.query_one("SELECT COUNT(*) FROM event WHERE payload LIKE ?", {std::string("%") + kSecret + "%"})
                  ->get<long long>(0),
              0);
    EXPECT_GT(db.query_one("SELECT COUNT(*) FROM event")->get<long long>(0), 0);
    const std::string stored = db.query_one("SELECT value FROM setting WHERE key='cloud_token'")->get<std::string>(0);
    EXPECT_EQ(stored.rfind("v1:", 0), 0u);
  }
  fs::remove_all(root);
}
