/*
 * Checks how a listening port is traced to its process, how a process is ended, and how a file is
 * limited to its owner. The port lookup is tested twice, first on a fixed table and then on a real
 * loopback socket held by the test itself. The other tests use a forked child and a temporary
 * file.
 */
#include "platform/files.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;

// Laid out like /proc/net/tcp: ports are in hexadecimal after the colon and state 0A means
// listening. 1F90 is 8080, 1F7C is 8060 and 0050 is 80.
const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0\n"
    "   1: 0100007F:0050 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 222 1 0\n"
    "   2: 00000000:1F7C 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 333 1 0\n";

TEST(ListenerTable, MatchesTheListeningPortOnly) {
  struct Case {
    long port;
    std::optional<unsigned long> inode;
  };
  // Port 80 is in the table but its state is 01, so it must not match. 0x1F is the first half of
  // 1F90 and would match if only a prefix were compared.
  for (const Case c : {Case{8060, 333}, Case{8080, 111}, Case{80, std::nullopt}, Case{-1, std::nullopt},
                       Case{70000, std::nullopt}, Case{0x1F, std::nullopt}}) {
    EXPECT_EQ(platform::find_listening_inode(kTable, c.port), c.inode) << c.port;
  }
}

TEST(ListenerTable, FindsTheProcessHoldingALoopbackListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const long port = ntohs(a.sin_port);

  EXPECT_EQ(platform::find_listener_pid(port), ::getpid());
  ::close(fd);
  // The same port must give no process once its only listener is closed.
  EXPECT_EQ(platform::find_listener_pid(port), std::nullopt);
  EXPECT_EQ(platform::process_executable(::getpid()), platform::self_executable());
}

TEST(Processes, KillAndWaitEndsAChild) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Reap the child so that it is gone rather than a zombie.
  std::thread reaper([child] {
    int st = 0;
    ::waitpid(child, &st, 0);
  });
  EXPECT_TRUE(platform::kill_and_wait(child, std::chrono::seconds(5)));
  reaper.join();
}

TEST(Files, RestrictToOwner) {
  std::random_device rd;
  const fs::path f = fs::temp_directory_path() / ("talvo-perm-" + std::to_string(rd()));
  std::ofstream(f) << "x";
  // Starting from 0777 makes the 0600 below show that bits were taken away.
  fs::permissions(f, fs::perms::all);
  platform::restrict_to_owner(f);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove(f);
  EXPECT_THROW(platform::restrict_to_owner(f), std::system_error);
}

}  // namespace
}  // namespace talvo::test
