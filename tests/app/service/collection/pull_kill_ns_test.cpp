// The server program killed with SIGKILL while its sync thread pulls a terminal holding
// 100,000 punches, and started again: after every kill the database holds the punches as
// before the pull or the whole pull, and in the end every punch once, a chain that
// verifies and ids that were never given twice.
#include "app/storage/db.hpp"
#include "app/storage/punches.hpp"
#include "app/storage/schema.hpp"
#include "support/netns.hpp"
#include "support/server_process.hpp"
#include "support/test_terminal.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace storage = talvo::app::storage;
namespace rec = talvo::test::zkrec;
namespace w = talvo::test::zkwire;
using talvo::test::FakeTerminal;
using talvo::test::ServerProcess;
using namespace std::chrono_literals;

constexpr int kUsers = 500;
constexpr int kPunches = 100000;
constexpr const char* kSerial = "SN-KILL";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


// The server with its sync thread on, started on `root`; standard output and error are added to `out`.
std::unique_ptr<ServerProcess> start_server(const fs::path& root, const fs::path& out) {
  return std::make_unique<ServerProcess>(talvo::test::ServerOptions{
      .env = {"PROGRAMDATA=" + root.string(), "PORT=18061", "NO_BROWSER=1", "TALVO_UPDATE_MANIFEST_URL=",
              "HOME=" + root.string()},
      .inherit = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"},
      .output = talvo::test::ChildOutput::AppendToFile,
      .output_file = out,
  });
}

// How far the terminal has seen the pull since it was last cleared.
enum class Seen { Nothing, Connected, LogRead, Ended };
Seen seen(const FakeTerminal& term) {
  Seen s = Seen::Nothing;
  bool log_prepared = false;
  for (const auto& p : term.received()) {
    if (p.command == w::kConnect && s == Seen::Nothing) s = Seen::Connected;
    if (p.command == w::kPrepareBuffer && p.payload.size() >= 3 &&
        static_cast<unsigned char>(p.payload[1]) == w::kAttLogRrq && p.payload[2] == 0)
      log_prepared = true;
    if (log_prepared && p.command == w::kFreeData && s == Seen::Connected) s = Seen::LogRead;
    if (s == Seen::LogRead && p.command == w::kExit) return Seen::Ended;
  }
  return s;
}

struct Stored {
  std::int64_t punches = 0, distinct = 0, links = 0, unlinked = 0, sequence = 0, top_id = 0;
  bool chain_ok = false;
};

Stored stored(const std::string& db) {
  auto conn = storage::connect(db);
  Stored s;
  auto one = [&](const char* sql) { return conn.query_one(sql)->get<std::optional<std::int64_t>>(0).value_or(0); };
  s.punches = one("SELECT COUNT(*) FROM attendance");
  s.distinct = one("SELECT COUNT(*) FROM (SELECT DISTINCT device_serial, pin, timestamp FROM attendance)");
  s.links = one("SELECT COUNT(*) FROM record_hash");
  s.unlinked = one("SELECT COUNT(*) FROM attendance a WHERE NOT EXISTS (SELECT 1 FROM record_hash r WHERE r.punch_id=a.id)");
  s.sequence = one("SELECT seq FROM sqlite_sequence WHERE name='attendance'");
  s.top_id = one("SELECT MAX(id) FROM attendance");
  s.chain_ok = storage::verify_attendance_chain(conn).first;
  return s;
}

TEST(PullKilled, EveryKillLeavesBeforeOrWholeAndTheEndHoldsEveryPunchOnce) {
  TALVO_IN_NETNS();
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("talvo-pull-kill-" + std::to_string(rd()) + std::to_string(rd()));
  const fs::path data = root / "Talvicor" / "data";
  const std::string db = (data / "app.db").string();
  const fs::path out = root / "server.out";

  talvo::test::TestTerminal t(21, 0, std::nullopt, kSerial);
  t.term.with_state([](FakeTerminal::State& s) {
    for (int u = 1; u <= kUsers; ++u)
      s.users.push_back(rec::user72(static_cast<std::uint16_t>(u), 0, "", "Worker " + std::to_string(u), 0, "",
                                    std::to_string(5000 + u)));
    for (int i = 0; i < kPunches; ++i) {
      const int user = 1 + i % kUsers, slot = i / kUsers;
      const int day = slot / 4, hours[] = {7, 11, 12, 16};
      s.punches.push_back(rec::punch40(static_cast<std::uint16_t>(user), std::to_string(5000 + user), 1,
                                       rec::packed_time(2025, 1 + day / 28 % 12, 1 + day % 28, hours[slot % 4],
                                                        user / 60 % 60, user % 60),
                                       static_cast<std::uint8_t>(i % 7 == 0 ? 1 : 0)));
    }
  });
  {
    fs::create_directories(data);
    auto conn = storage::connect(db);
    storage::seed(conn);
    conn.execute("INSERT INTO device (serial, site_id, name, ip, port) VALUES (?, 1, 'Kill', ?, ?)",
                 {kSerial, t.ip(), static_cast<int>(t.port())});
    conn.commit();
  }

  // Kill points: before the punch log has arrived; at the end of its read and at a seeded
  // random time after it, while the pull stores it; and as soon as its commit shows, while
  // the log is folded into the file and the session closed.
  enum class At { Connected, LogRead, LogReadLater, Committed };
  std::mt19937 rng(20261217);
  const std::vector<At> points = {At::Connected, At::LogRead, At::LogReadLater, At::Committed};
  for (std::size_t k = 0; k < points.size(); ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    t.term.clear_received();
    const auto server = start_server(root, out);
    switch (points[k]) {
      case At::Connected:
        ASSERT_TRUE(talvo::test::wait_until([&] { return seen(t.term) >= Seen::Connected; }, 60s)) << read_file(out);
        break;
      case At::LogRead:
      case At::LogReadLater:
        ASSERT_TRUE(talvo::test::wait_until([&] { return seen(t.term) >= Seen::LogRead; }, 120s)) << read_file(out);
        if (points[k] == At::LogReadLater) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
        break;
      case At::Committed: {
        auto conn = storage::connect(db);
        ASSERT_TRUE(talvo::test::wait_until(
            [&] { return conn.query_one("SELECT COUNT(*) FROM attendance")->get<std::int64_t>(0) == kPunches; }, 180s))
            << read_file(out);
        break;
      }
    }
    server->kill();
    const Stored now = stored(db);
    EXPECT_TRUE(now.punches == 0 || now.punches == kPunches) << now.punches;
    if (points[k] == At::Committed) EXPECT_EQ(now.punches, kPunches);
    EXPECT_EQ(now.distinct, now.punches);
    EXPECT_EQ(now.links, now.punches);
    EXPECT_EQ(now.unlinked, 0);
    EXPECT_TRUE(now.chain_ok);
  }

  // Left alone, the server completes a pull of the log it holds already.
  t.term.clear_received();
  const auto server = start_server(root, out);
  ASSERT_TRUE(talvo::test::wait_until([&] { return seen(t.term) == Seen::Ended; }, 180s)) << read_file(out);
  server->kill();
  const Stored end = stored(db);
  EXPECT_EQ(end.punches, kPunches);
  EXPECT_EQ(end.distinct, kPunches);
  EXPECT_EQ(end.links, kPunches);
  EXPECT_EQ(end.unlinked, 0);
  EXPECT_TRUE(end.chain_ok);
  // Ids are never given twice: the sequence is at or past every id that was stored.
  EXPECT_GE(end.sequence, end.top_id);
  EXPECT_GE(end.top_id, kPunches);

  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
