// The database snapshot download's copy with 1,000,000 punches stored: the online copy with
// its integrity check against the sqlite3 shell's ".backup" of the same file in the same run
// (best of alternating rounds, ratio printed), and the p99 of /api/health while snapshots are
// taken beside its p99 on a quiet server. BENCH_ROUNDS: rounds (default 3); BENCH_PUNCHES:
// punches stored (default 1,000,000); BENCH_CONNECTIONS: wrk connections (default 8).
#include "app/service/maintenance/db_snapshot.hpp"
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"
#include "app_server.hpp"
#include "timing.hpp"
#include "wrk.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

namespace storage = talvo::app::storage;
namespace mt = talvo::app::service::maintenance;
namespace bench = talvo::bench;
using bench::env_int;

namespace {

const std::string kSecret = "bench-secret-0123456789abcdef0123456789abcdef";

// Formats in UTC through gmtime_r, so the stored text does not depend on the machine's time zone:
// 0 gives "1970-01-01 00:00:00". The result has 19 characters for four-digit years, which fits the
// buffer.
std::string stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void fill(const std::string& db, int punches) {
  auto conn = storage::connect(db);
  storage::seed(conn);
  for (int t = 1; t <= 4; ++t)
    conn.execute("INSERT INTO device (serial, site_id, name, ip, status) VALUES (?, 1, ?, ?, 'online')",
                 {"BENCH" + std::to_string(t), "Door " + std::to_string(t), "192.0.2." + std::to_string(t)});
  // Prepared once and run again for each punch, so the SQL is not parsed anew a million times.
  auto punch = conn.prepare(
      "INSERT INTO attendance (device_serial, site_id, pin, timestamp, punch_utc, verify_method, punch_type) "
      "VALUES (?, 1, ?, ?, ?, 1, ?)");
  const std::time_t start = 1704067200;
  for (int i = 0; i < punches; ++i) {
    // Punches lie 30 s apart, 2,880 a day, so 1,000,000 of them span about 347 days. The cast
    // comes before the multiplication because int would overflow from i = 71,582,789 on.
    const std::string ts = stamp(start + static_cast<std::time_t>(i) * 30);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    punch.reset().clear_bindings();
    // For i = 5 this binds device BENCH2, pin 36 and punch type 1. The UTC text is the same stamp
    // with its space replaced by "T" and a "Z" added.
    punch.bind_all({"BENCH" + std::to_string(1 + i % 4), std::to_string(1 + (i * 7) % 320), ts,
                    ts.substr(0, 10) + "T" + ts.substr(11) + "Z", std::string(i % 2 ? "1" : "0")});
    punch.run();
  }
  // The server and the sqlite3 shell open the file separately and see only committed rows, so this
  // has to come before either starts.
  conn.commit();
}

std::optional<bench::WrkResult> health_load(std::uint16_t port, int seconds, int connections) {
  bench::WrkLoad load;
  load.port = port;
  load.target = "/api/health";
  load.seconds = seconds;
  load.connections = connections;
  return bench::run_wrk(load);
}

}  // namespace

int main() {
  if (!bench::have_wrk("bench_db_snapshot")) return 1;
  // Tested before the fill, so a missing tool ends the run at once.
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_db_snapshot: the sqlite3 shell is not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  const int rounds = env_int("BENCH_ROUNDS", 3);
  const int punches = env_int("BENCH_PUNCHES", 1000000);
  const int connections = env_int("BENCH_CONNECTIONS", 8);

  bench::BenchRoot root("snapshot");
  fill(root.db(), punches);
  const auto tmp = root.path() / "tmp";
  std::filesystem::create_directories(tmp);
  std::printf("stored %d punches; database %.1f MiB\n", punches,
              static_cast<double>(std::filesystem::file_size(root.db())) / 1048576.0);

  bench::AppServer server(root, {.secret = kSecret, .access_log = false});

  const auto baseline_copy = tmp / "baseline.db";
  // The double quotes keep .backup and its target together as one shell argument; sqlite3 itself
  // reads the inner single quotes.
  const std::string shell = "sqlite3 '" + root.db() + "' \".backup '" + baseline_copy.string() + "'\"";
  // Only ever goes from true to false, so one failed copy in any round makes the exit code 1.
  bool copies_ok = true;
  auto ours = [&] {
    auto snap = mt::take_db_snapshot(root.db(), tmp, std::time(nullptr));
    copies_ok = copies_ok && snap.file;
  };
  auto baseline = [&] {
    copies_ok = copies_ok && std::system(shell.c_str()) == 0;
    // Lets each round's .backup write a new file.
    std::filesystem::remove(baseline_copy);
  };

  const auto quiet = health_load(server.port(), 3, connections);

  // /api/health loaded for as long as the timed rounds run.
  std::atomic<bool> timing_done{false};
  // Written only by the load thread and read here only after join(), so it needs no lock.
  std::optional<bench::WrkResult> loaded;
  std::thread load([&] {
    // The flag is looked at between runs of 2 s, so the last run can outlast the timed rounds.
    while (!timing_done) {
      auto r = health_load(server.port(), 2, connections);
      // Keeps the whole run with the highest p99: of 4, 9 and 6 ms the second stays, with its own
      // request rate and non-2xx count.
      if (r && (!loaded || r->p99_ms > loaded->p99_ms)) loaded = r;
    }
  });
  const auto times = bench::best_alternating(rounds, ours, baseline);
  timing_done = true;
  load.join();

  std::printf("snapshot (online copy + integrity check) %8.1f ms\n", times.ours_ms);
  std::printf("sqlite3 .backup                          %8.1f ms\n", times.baseline_ms);
  std::printf("ratio snapshot/.backup                   %8.2f\n", times.ratio());
  if (quiet) std::printf("/api/health quiet:           %8.0f requests/s  p99 %7.2f ms\n", quiet->rps, quiet->p99_ms);
  if (loaded)
    std::printf("/api/health during snapshots: %8.0f requests/s  p99 %7.2f ms (worst run, %lld non-2xx)\n",
                loaded->rps, loaded->p99_ms, loaded->non_2xx);
  // Checked after printing, so the figures that were obtained still appear. Non-2xx answers are
  // reported but do not fail the run.
  if (!copies_ok || !quiet || !loaded) {
    std::fprintf(stderr, "bench_db_snapshot: a copy failed or wrk gave no result\n");
    return 1;
  }
  return 0;
}
