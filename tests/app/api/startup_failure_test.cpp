// The server program itself: a failure to start is shown to whoever started it, not only
// written to the server log, and the process ends with a failure status.
#include "support/netns.hpp"
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StartupFailure, IsPrintedOnStandardErrorAndEndsTheProcess) {
  // A namespace of its own: the server's start-up sequence may reach for the network.
  TALVO_IN_NETNS();
  // A port held by another program.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = std::to_string(ntohs(addr.sin_port));

  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("talvo-start-" + std::to_string(rd()) + std::to_string(rd()));
  struct Case {
    std::string port;
    std::string message;
  };
  const Case cases[] = {
      {taken, "server start-up failed on port " + taken},
      {"70000", "cannot listen on port 70000: not a port number"},
      {"80x", "PORT is not a whole number: '80x'"},
  };
  // Beside the data root, which the server finds as it would on a first start.
  const fs::path console = root.string() + ".console";
  for (const auto& c : cases) {
    talvo::test::ServerProcess server({
        .env = {"PROGRAMDATA=" + root.string(), "LOCALAPPDATA=" + (root / "old").string(), "PORT=" + c.port,
                "NO_BROWSER=1", "TALVO_SYNC_OFF=1"},
        .inherit_all = true,
        .output = talvo::test::ChildOutput::ToFile,
        .output_file = console,
    });
    const int status = server.wait_exit(20s);
    std::ifstream in(console);
    std::stringstream output;
    output << in.rdbuf();
    EXPECT_NE(status, 0) << c.port;
    EXPECT_NE(status, -1) << c.port << ": still running";
    EXPECT_NE(output.str().find(c.message), std::string::npos) << c.port << ": " << output.str();
  }
  ::close(holder);
  fs::remove_all(root);
  fs::remove(console);
}
