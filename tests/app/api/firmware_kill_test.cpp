// The server program killed while a firmware file of a name already kept is uploaded again:
// after the restart the file is one upload whole (the acknowledged one or a later one, never
// a cut one) and its row is the same one.
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/raw_peer.hpp"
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvo::test::ChildOutput;
using talvo::test::FormField;
using talvo::test::HttpClient;
using talvo::test::ServerProcess;

namespace {

constexpr std::size_t kSize = 3u << 20;  // large enough that a write is caught half-done
const std::string kName = "X100-6.60.bin";

std::unique_ptr<ServerProcess> start_server(const fs::path& root, std::uint16_t port) {
  return std::make_unique<ServerProcess>(talvo::test::ServerOptions{
      .env = talvo::test::plain_server_env(root, port),
      .output = ChildOutput::AppendToFile,
      .output_file = root / "server.err",
  });
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Upload k: kSize bytes of one letter.
std::string upload_bytes(int k) { return std::string(kSize, static_cast<char>('a' + k % 26)); }

// The upload the stored file is, or -1 when it is no upload whole.
int stored_upload(const std::string& bytes, int newest) {
  for (int k = newest; k >= 0; --k)
    if (bytes == upload_bytes(k)) return k;
  return -1;
}

TEST(FirmwareUnderKill, ReuploadKilledPartWayLeavesTheKeptFileAndItsRow) {
  TALVO_IN_NETNS();
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const fs::path root = fs::temp_directory_path() / ("talvo-fwkill-" + std::to_string(rd()) + std::to_string(rd()));
  const fs::path file = root / "Talvicor" / "data" / "firmware" / kName;
  const std::uint16_t port = talvo::test::free_port();
  fs::create_directories(root);

  auto server = start_server(root, port);
  ASSERT_TRUE(server->wait_healthy(port, 20s)) << read_file(root / "server.err");
  HttpClient setup(port, 20s);
  auto boot = setup.post_json("/api/auth/bootstrap", {{"username", "admin"}, {"password", "adminpass1"}});
  const std::string token = boot.json().value("token", "");
  ASSERT_FALSE(token.empty()) << boot.body;
  const talvo::test::HeaderList who = {{"x-admin-token", token}};
  auto upload = [&](HttpClient& c, int k) {
    return c.post_form("/api/firmware", {FormField{"file", upload_bytes(k), kName, "application/octet-stream"}}, who);
  };
  const auto first = upload(setup, 0);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string listed = setup.get("/api/firmware", who).body;
  ASSERT_NE(listed.find(kName), std::string::npos) << listed;

  // Killed while the body of the next upload is still coming in.
  {
    const auto [type, body] = talvo::test::build_multipart({FormField{"file", upload_bytes(1), kName, ""}});
    talvo::test::RawPeer peer("127.0.0.1", port);
    ASSERT_TRUE(peer.send("POST /api/firmware HTTP/1.1\r\nHost: 127.0.0.1\r\nx-admin-token: " + token +
                          "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body.substr(0, body.size() / 2)));
    server->kill();
  }
  EXPECT_EQ(stored_upload(read_file(file), 1), 0) << "the kept file changed";

  // Killed at random moments while uploads of the same name follow each other.
  int acknowledged = 0, next = 1;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    server = start_server(root, port);
    ASSERT_TRUE(server->wait_healthy(port, 20s)) << read_file(root / "server.err");
    EXPECT_EQ(HttpClient(port, 10s).get("/api/firmware", who).body, listed) << "the row changed";

    std::atomic<int> acked{acknowledged}, sent{next - 1};
    std::atomic<bool> stop{false};
    std::thread uploader([&, first_k = next] {
      HttpClient c(port, 20s);
      for (int k = first_k; !stop.load(); ++k) {
        sent.store(k);
        try {
          const auto r = upload(c, k);
          if (r.status != 200 || !r.json().value("ok", false)) return;
          acked.store(k);
        } catch (const std::exception&) {
          return;  // the server is gone
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 800)(rng)));
    server->kill();
    stop.store(true);
    uploader.join();

    const int stored = stored_upload(read_file(file), sent.load());
    ASSERT_NE(stored, -1) << "the file is no upload whole (" << fs::file_size(file) << " bytes)";
    EXPECT_GE(stored, acked.load()) << "an acknowledged upload was lost";
    acknowledged = acked.load();
    next = sent.load() + 1;
  }

  server = start_server(root, port);
  ASSERT_TRUE(server->wait_healthy(port, 20s)) << read_file(root / "server.err");
  EXPECT_EQ(HttpClient(port, 10s).get("/api/firmware", who).body, listed);
  // What a killed upload left half-written went with the start.
  for (const auto& e : fs::directory_iterator(file.parent_path())) EXPECT_EQ(e.path().filename(), kName);
  server->stop(10s);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
