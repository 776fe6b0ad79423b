// Terminal comm keys after a real run of the server program with a keyed terminal: the key
// reaches the terminal, and neither the database file, its snapshot download, a backup archive,
// the diagnostics bundle nor any log holds it in the clear; a key an older version stored in the
// clear is sealed when the server starts.
#include "app/storage/db.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/server_process.hpp"
#include "support/wait_until.hpp"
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

// The terminal's own key, the key an operator changes it to, and one stored by an older version.
const char* const kKeys[] = {"918273", "564738", "374656"};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The server's usual test variables, with terminal sync on.
std::vector<std::string> syncing_env(const fs::path& root, std::uint16_t port) {
  std::vector<std::string> env;
  // Copies each variable except one that starts with TALVO_SYNC_OFF=; rfind with position 0
  // matches at the very start only. The first server run uses this list, the second the plain one.
  for (auto& v : talvo::test::plain_server_env(root, port))
    if (v.rfind("TALVO_SYNC_OFF=", 0) != 0) env.push_back(v);
  return env;
}

}  // namespace

TEST(CommKeySecrets, KeysStaySealedThroughARunWithAKeyedTerminal) {
  TALVO_IN_NETNS();
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("talvo-keys-" + std::to_string(rd()) + std::to_string(rd()));
  const fs::path data = root / "Talvicor";
  // It still lies under root, so the final scan also reads the snapshot and the bundle saved here.
  const fs::path out = root / "out";  // what the test itself keeps: outside the data root
  fs::create_directories(out);

  // Declared outside the server blocks, so the terminal stays up through both server runs.
  ServerProcess terminal({
      .argv = {talvo::test::fake_terminal_binary(), "--address", "127.0.0.2", "--port", "4370", "--serial",
               "KEYED01", "--key", kKeys[0]},
      .output = talvo::test::ChildOutput::ToFile,
      .output_file = out / "terminal.out",
  });
  // The server contacts the terminal as soon as the device is added, so the test first waits for
  // the terminal to report that it listens.
  ASSERT_TRUE(talvo::test::wait_until(
      [&] { return read_file(out / "terminal.out").find("listening on") != std::string::npos; }, 30s));

  // Both server runs use this port, one after the other.
  const std::uint16_t port = talvo::test::free_port();
  {
    ServerProcess server({.env = syncing_env(root, port), .output = talvo::test::ChildOutput::ToFile,
                          .output_file = root / "server.err"});
    ASSERT_TRUE(server.wait_healthy(port, 15s)) << read_file(root / "server.err");
    HttpClient c(port, 30s);
    auto r = c.post_json("/api/auth/bootstrap", {{"username", "chief"}, {"password", "chief-pass-1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const talvo::test::HeaderList admin = {{"x-admin-token", r.json()["token"].get<std::string>()}};
    r = c.post_json("/api/security/pin/set", {{"pin", "246810"}}, admin);
    ASSERT_EQ(r.json().value("ok", false), true) << r.body;
    talvo::test::HeaderList with_pin = admin;
    // The proof returned for the PIN goes with the snapshot and bundle requests; the other calls
    // send the admin token alone.
    with_pin.emplace_back("x-security-pin", r.json()["proof"].get<std::string>());

    // The request names no serial, so KEYED01 in the reply shows that the server reached the
    // terminal and read it there.
    r = c.post_json("/api/devices", {{"ip", "127.0.0.2"}, {"port", 4370}, {"comm_key", kKeys[0]}}, admin);
    ASSERT_EQ(r.json().value("serial", ""), "KEYED01") << r.body;
    r = c.post_json("/api/devices/KEYED01/sync", json::object(), admin);
    EXPECT_EQ(r.json().value("ok", false), true) << r.body;
    // This makes the archive that saw_archive asks for at the end.
    r = c.post_json("/api/devices/KEYED01/backup", json::object(), admin);
    EXPECT_EQ(r.json().value("ok", false), true) << r.body;
    r = c.request("GET", "/api/database/snapshot", with_pin, {}, true);
    ASSERT_EQ(r.status, 200);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(out / "snapshot.db", std::ios::binary) << r.body;
    r = c.request("GET", "/api/diagnostics/bundle", with_pin, {}, true);
    ASSERT_EQ(r.status, 200);
    std::ofstream(out / "bundle.zip", std::ios::binary) << r.body;
    // Only the first key is looked for here, because the terminal is given the second one just
    // below.
    for (const char* path : {"/api/devices", "/api/devices/KEYED01"}) {
      r = c.get(path, admin);
      EXPECT_EQ(r.body.find(kKeys[0]), std::string::npos) << path;
    }
    r = c.request("PUT", "/api/devices/KEYED01/password", {admin[0], {"Content-Type", "application/json"}},
                  json{{"password", kKeys[1]}}.dump());
    EXPECT_EQ(r.json().value("ok", false), true) << r.body;
    // The server has to be down before the test opens the database file itself and writes to it.
    EXPECT_EQ(server.stop(20s), 0);
  }
  const std::string db_path = (data / "data" / "app.db").string();
  {
    auto db = talvo::app::storage::connect(db_path);
    // Writes the third key unsealed, straight into the table, so that only the next server start
    // can seal it.
    db.execute("INSERT INTO device (serial, site_id, name, ip, password) VALUES ('OLD1', 1, 'Old', '', ?)", {kKeys[2]});
    db.commit();
  }
  {
    // Appending keeps the output of the first run in server.err, so the final scan covers both
    // runs.
    ServerProcess server({.env = talvo::test::plain_server_env(root, port), .output = talvo::test::ChildOutput::AppendToFile,
                          .output_file = root / "server.err"});
    ASSERT_TRUE(server.wait_healthy(port, 15s)) << read_file(root / "server.err");
    EXPECT_EQ(server.stop(20s), 0);
  }

  {
    auto db = talvo::app::storage::connect(db_path);
    // Covers KEYED01, whose key came in through the API, and OLD1, whose key was stored in the
    // clear.
    for (const auto& row : db.query("SELECT serial, password FROM device ORDER BY serial"))
      EXPECT_EQ(row.get<std::string>("password").rfind("v1:", 0), 0u) << row.get<std::string>("serial");
  }
  std::size_t files = 0;
  bool saw_log = false, saw_archive = false;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // terminal.out is the fake terminal's own output, not something the server wrote.
    if (!e.is_regular_file() || e.path() == out / "terminal.out") continue;
    ++files;
    // Without these two flags the scan would also pass if the log or the archive had never been
    // made.
    saw_log |= e.path().filename() == "app.log";
    saw_archive |= e.path().parent_path().filename() == "backups" && e.path().extension() == ".zip";
    const std::string text = talvo::test::readable_bytes(e.path());
    // Each file is searched for all three keys, whichever way a key came in.
    for (const char* key : kKeys) EXPECT_EQ(text.find(key), std::string::npos) << e.path() << " holds " << key;
  }
  EXPECT_TRUE(saw_log && saw_archive) << files;
  // A failed ASSERT returns before this line, which leaves the folder in place.
  fs::remove_all(root);
}
