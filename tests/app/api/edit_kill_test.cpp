// The server program killed at random moments while employees are edited: after the
// restart every edit is there as a whole (name and terminals together) or not at all,
// and no edit the server acknowledged is lost.
#include "app/storage/db.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvo::test::ChildOutput;
using talvo::test::ServerProcess;
using talvo::test::free_port;

namespace {

// Each start adds its output to server.err, so a failed start shows the ones before it too.
std::unique_ptr<ServerProcess> start_server(const fs::path& root, std::uint16_t port) {
  return std::make_unique<ServerProcess>(talvo::test::ServerOptions{
      .env = talvo::test::plain_server_env(root, port),
      .output = ChildOutput::AppendToFile,
      .output_file = root / "server.err",
  });
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

nlohmann::json edit_body(int k) {
  return {{"name", "E" + std::to_string(k)},
          {"device_serials", {"T" + std::to_string(k) + "-a", "T" + std::to_string(k) + "-b"}}};
}

// The edit number the stored employee shows, or -1 when its name and terminals disagree.
int stored_edit(const fs::path& db, const std::string& pin) {
  // Opened directly while no server runs, so the answer is what the killed process left on disk.
  talvo::app::storage::Connection c(db.string());
  const auto row = c.query_one("SELECT name FROM user WHERE pin=?", {pin});
  if (!row) return -1;
  const std::string name = row->get<std::string>(0);
  // "E12" gives 12. A name with no number after its first letter makes stoi throw, which fails the
  // test too.
  const int k = std::stoi(name.substr(1));
  std::vector<std::string> assigned;
  for (const auto& r : c.query("SELECT device_serial FROM device_assign WHERE pin=? ORDER BY 1", {pin}))
    assigned.push_back(r.get<std::string>(0));
  // Sorted by serial, "T12-a" comes before "T12-b", so comparing the vectors is enough. A missing,
  // extra or foreign terminal makes them differ and gives -1.
  const std::vector<std::string> expected = {"T" + std::to_string(k) + "-a", "T" + std::to_string(k) + "-b"};
  return assigned == expected ? k : -1;
}

TEST(EditUnderKill, EachEditIsWholeOrAbsentAndNoneAcknowledgedIsLost) {
  TALVO_IN_NETNS();
  constexpr int ROUNDS = 8;
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const fs::path root = fs::temp_directory_path() / ("talvo-editkill-" + std::to_string(rd()) + std::to_string(rd()));
  const fs::path db = root / "Talvicor" / "data" / "app.db";
  const std::uint16_t port = free_port();
  const std::string pin = "77";
  fs::create_directories(root);  // for server.err

  auto server = start_server(root, port);
  ASSERT_TRUE(server->wait_healthy(port, 20s)) << read_file(root / "server.err");
  talvo::test::HttpClient setup(port, 10s);
  auto boot = setup.post_json("/api/auth/bootstrap", {{"username", "admin"}, {"password", "adminpass1"}});
  ASSERT_EQ(boot.status, 200) << boot.body;
  const std::string token = boot.json().value("token", "");
  ASSERT_FALSE(token.empty()) << boot.body;
  const talvo::test::HeaderList who = {{"x-admin-token", token}};
  // The employee is created in the shape of edit 0, so stored_edit has a valid answer even when a
  // kill lands before any later edit is stored.
  nlohmann::json create = edit_body(0);
  create["pin"] = pin;
  auto made = setup.post_json("/api/users", create, who);
  ASSERT_TRUE(made.status == 200 && made.json().value("ok", false)) << made.body;
  std::string user_id;
  {
    talvo::app::storage::Connection c(db.string());
    user_id = c.query_one("SELECT id FROM user WHERE pin=?", {pin})->get<std::string>(0);
  }

  int next = 1;
  int kills_mid_run = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      server = start_server(root, port);
      ASSERT_TRUE(server->wait_healthy(port, 20s)) << read_file(root / "server.err");
    }
    std::atomic<int> acknowledged{-1};
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    // The thread holds the atomics by reference, so it must be joined before the round ends. The
    // ASSERT that can leave the round early comes after the join.
    std::thread editor([&, first = next] {
      talvo::test::HttpClient c(port, 5s);
      for (int k = first; !stop.load(); ++k) {
        // Set before the request goes out, so sent is never below an edit the server could have
        // stored, even when the reply is lost.
        sent.store(k);
        try {
          auto r = c.request("PUT", "/api/users/" + user_id, {{"x-admin-token", token}, {"Content-Type", "application/json"}},
                             edit_body(k).dump());
          if (r.status != 200 || !r.json().value("ok", false)) return;
          acknowledged.store(k);
        } catch (const std::exception&) {
          return;  // the server is gone
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 600)(rng)));
    // The kill comes before the stop flag. The other way round, the editor could end its loop with
    // no request under way and the kill would hit an idle server.
    server->kill();
    stop.store(true);
    editor.join();
    // Both values are final after the join. With sent 42 and acknowledged 41, edit 42 got no good
    // reply, so stored may be 41 or 42 but nothing else.
    if (sent.load() > acknowledged.load()) ++kills_mid_run;

    const int stored = stored_edit(db, pin);
    ASSERT_NE(stored, -1) << "name and terminals of one edit were stored apart";
    EXPECT_GE(stored, acknowledged.load()) << "an acknowledged edit was lost";
    EXPECT_LE(stored, sent.load());
    // Goes on at 43 in that example, whether or not 42 was stored. Using 42 again would make two
    // requests look the same in the database.
    next = sent.load() + 1;
  }
  // Without such a kill in at least one round, the checks above would pass without an interrupted
  // edit.
  EXPECT_GT(kills_mid_run, 0) << "no kill landed while an edit was on its way";
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
