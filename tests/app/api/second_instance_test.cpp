// The server program itself: a second start on the same port stops the first one cleanly, and
// everything in the data root is the owner's alone, also what an older version left open.
#include "app/storage/db.hpp"
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
namespace netns = talvo::test::netns;
using namespace std::chrono_literals;
using talvo::test::free_port;
using talvo::test::ServerProcess;

namespace {

// The server started with the data root and port; its standard output and error go to `err`.
std::unique_ptr<ServerProcess> start_server(const fs::path& root, std::uint16_t port, const fs::path& err) {
  return std::make_unique<ServerProcess>(talvo::test::ServerOptions{
      .env = talvo::test::plain_server_env(root, port),
      .output = talvo::test::ChildOutput::ToFile,
      .output_file = err,
  });
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Entries below `root` (and root itself) that group or others may use.
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if (st.st_mode & 077) out.push_back(p.string());
  };
  check(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
  return out;
}

TEST(SecondInstance, StopsTheFirstCleanlyAndTheDataRootIsTheOwnersAlone) {
  TALVO_IN_NETNS();
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("talvo-second-" + std::to_string(rd()) + std::to_string(rd()));
  const fs::path data = root / "Talvicor";
  // What an older version left: readable by everyone.
  fs::create_directories(data / "data" / "reports");
  std::ofstream(data / "data" / "reports" / "old.csv") << "a,b\n";
  std::ofstream(data / "morvanta-talvo.log") << "older line\n";
  fs::permissions(data, fs::perms::all);
  fs::permissions(data / "data", static_cast<fs::perms>(0755));
  fs::permissions(data / "data" / "reports" / "old.csv", static_cast<fs::perms>(0644));
  fs::permissions(data / "morvanta-talvo.log", static_cast<fs::perms>(0666));

  const std::uint16_t port = free_port();
  const auto first = start_server(root, port, root / "first.err");
  ASSERT_TRUE(first->wait_healthy(port, 15s)) << read_file(root / "first.err") << read_file(data / "morvanta-talvo.log");
  // An acknowledged write: the first administrator.
  talvo::test::HttpClient c(port, 5s);
  auto r = c.post_json("/api/auth/bootstrap", {{"username", "first"}, {"password", "firstpass"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json().value("ok", false), true) << r.body;

  const auto second = start_server(root, port, root / "second.err");
  EXPECT_EQ(first->wait_exit(10s), 0);  // ended by itself, not killed
  ASSERT_TRUE(second->wait_healthy(port, 15s));

  const std::string log = read_file(data / "morvanta-talvo.log");
  const std::string a = std::to_string(first->pid()), b = std::to_string(second->pid());
  const std::string stopped = "server (process " + a + ") stopped: SIGTERM from process " + b;
  EXPECT_NE(log.find(stopped), std::string::npos) << log;
  // The first one's last line says why it stopped.
  std::string last_of_first;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(process " + a + ")") != std::string::npos && line.find("stop") != std::string::npos &&
        line.find("instance") == std::string::npos)
      last_of_first = line;
  }
  EXPECT_EQ(last_of_first, stopped);
  // The second one names the first, in the log and on its standard error.
  const std::string asked = "another instance of this server (process " + a + ")";
  EXPECT_NE(log.find(asked), std::string::npos) << log;
  EXPECT_NE(read_file(root / "second.err").find(asked), std::string::npos);

  // Nothing acknowledged was lost.
  {
    auto db = talvo::app::storage::connect((data / "data" / "app.db").string());
    EXPECT_EQ(db.query_one("SELECT COUNT(*) FROM operator WHERE username='first'")->get<long long>(0), 1);
  }

  EXPECT_EQ(second->stop(10s), 0);
  EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
  fs::remove_all(root);
}

// A second start on the same data root but another port would pull every terminal twice: it
// exits at once, naming the root and the running instance, and the first one keeps serving.
TEST(SecondInstance, AnotherPortOnTheSameDataRootIsRefused) {
  TALVO_IN_NETNS();
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("talvo-oneroot-" + std::to_string(rd()) + std::to_string(rd()));
  const fs::path data = root / "Talvicor";
  fs::create_directories(root);
  const std::uint16_t port = free_port();
  const auto first = start_server(root, port, root / "first.err");
  ASSERT_TRUE(first->wait_healthy(port, 15s)) << read_file(root / "first.err");

  const std::uint16_t other = free_port();
  const auto second = start_server(root, other, root / "second.err");
  const int status = second->wait_exit(10s);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1) << "the second start did not end";
  const std::string said = "data root " + data.string() + " is in use by another instance of this server (process " +
                           std::to_string(first->pid()) + ")";
  const std::string console = read_file(root / "second.err");
  EXPECT_NE(console.find(said), std::string::npos) << console;
  EXPECT_EQ(console.find("listening on"), std::string::npos) << console;
  EXPECT_NE(read_file(data / "morvanta-talvo.log").find(said), std::string::npos);

  EXPECT_TRUE(first->running());
  talvo::test::HttpClient c(port, 5s);
  EXPECT_EQ(c.get("/api/health").status, 200);
  EXPECT_EQ(first->stop(10s), 0);
  fs::remove_all(root);
}

// Started with PORT=0 the server picks a free port; the start-up line on the console and in the
// server log is the one place that says which.
TEST(SecondInstance, StartUpLineNamesThePortActuallyBound) {
  TALVO_IN_NETNS();
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("talvo-ready-" + std::to_string(rd()) + std::to_string(rd()));
  const fs::path data = root / "Talvicor";
  fs::create_directories(root);
  const auto server = start_server(root, 0, root / "console.err");

  const std::string prefix = "listening on 0.0.0.0:";
  std::string console, line;
  for (int i = 0; i < 600 && line.empty(); ++i) {
    console = read_file(root / "console.err");
    if (const auto at = console.find(prefix); at != std::string::npos) {
      if (const auto end = console.find('\n', at); end != std::string::npos) line = console.substr(at, end - at);
    }
    if (line.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(line.empty()) << console;
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  const std::string expected = prefix + std::to_string(port) + " \u2014 data in " + data.string() + ", terminal sync off";
  EXPECT_EQ(line, expected);
  EXPECT_TRUE(server->wait_healthy(port, 15s));
  EXPECT_NE(read_file(data / "morvanta-talvo.log").find(expected), std::string::npos);
  // It is the first line on the console: the start-up's INFO records go to the application
  // log only.
  EXPECT_EQ(console.substr(0, console.find('\n')), expected) << console;
  EXPECT_NE(read_file(data / "data" / "app.log").find("[INFO] [api] CLOUD AUTO-SYNC: background thread started"),
            std::string::npos);

  EXPECT_EQ(server->stop(10s), 0);
  fs::remove_all(root);
}

// A port that cannot be had ends the start with the reason on the console and a non-zero status.
TEST(SecondInstance, FailedStartSaysWhyAndExitsNonZero) {
  TALVO_IN_NETNS();
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("talvo-nostart-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(root);
  // Held by this test, which is not the server program: it is left alone and the listen fails.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  const auto server = start_server(root, port, root / "console.err");
  const int status = server->wait_exit(20s);
  ::close(holder);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  const std::string console = read_file(root / "console.err");
  EXPECT_NE(console.find("server start-up failed on port " + std::to_string(port)), std::string::npos) << console;
  EXPECT_EQ(console.find("listening on"), std::string::npos) << console;
  fs::remove_all(root);
}

}  // namespace
