// Latency and CPU cost of the punch list, today's statistics and the event journal with
// 1,000,000 punches stored: the server program (gates, audit, gzip, routes, request lines into
// its server log) as a process of its own pinned to two cores, loaded by wrk pinned to two
// others, against the default page of /api/attendance, a page of one day, of one employee, the
// text search by a name and by PIN digits, /api/stats/today and /api/events, each printed with
// the server's CPU time per request beside its p99 and beside /api/health measured in the same
// run, while the collection stores 100 punches a second beside the load. Goal: p99 at most
// 20 ms for each. Before that, the time from starting the program to its first answer of
// /api/health on the filled database, idle and with every core kept busy, beside a bare server
// (nothing but that route) started the same way in the same run. Goal: at most 100 ms with
// every core busy and at most 2x the bare server.
// BENCH_SECONDS sets the length of each run (default 5), BENCH_CONNECTIONS the wrk
// connections (default 50), BENCH_PUNCHES the number of punches stored (default 1,000,000),
// BENCH_STARTS the start-ups of each kind measured (default 5; medians printed), BENCH_WRITER 0
// leaves the writer out, BENCH_ONLY runs only the routes whose label holds that text (and
// /api/health, the reference).
#include "app/service/collection/punch_store.hpp"
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/settings.hpp"
#include "app_server.hpp"
#include "server_process.hpp"
#include "timing.hpp"
#include "wrk.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#ifndef TALVO_SERVER_BINARY
#define TALVO_SERVER_BINARY "talvicor"
#endif

namespace storage = talvo::app::storage;
namespace bench = talvo::bench;
using talvo::bench::env_int;

namespace {

const std::string kSecret = "bench-secret-0123456789abcdef0123456789abcdef";
constexpr int kUsers = 300;
constexpr int kTerminals = 4;
constexpr int kStepSeconds = 30;  // between consecutive punches: 1,000,000 punches span about a year

std::string stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Employees in 6 departments, 4 terminals and the punches, one every 30 s from 2024-01-01.
void fill(const std::string& db, int punches) {
  auto conn = storage::connect(db);
  storage::seed(conn);
  storage::set_setting(conn, "admin_token", kSecret);  // the server secret the program loads
  std::vector<std::int64_t> depts;
  for (int d = 1; d <= 6; ++d) {
    conn.execute("INSERT INTO department (name) VALUES (?)", {"Bench department " + std::to_string(d)});
    depts.push_back(conn.last_insert_rowid());
  }
  for (int t = 1; t <= kTerminals; ++t)
    conn.execute("INSERT INTO device (serial, site_id, name, ip, status) VALUES (?, 1, ?, ?, 'online')",
                 {"BENCH" + std::to_string(t), "Door " + std::to_string(t), "192.0.2." + std::to_string(t)});
  auto user = conn.prepare("INSERT INTO user (pin, name, dept_id, shift_start, shift_end) VALUES (?, ?, ?, '09:00', '18:00')");
  for (int u = 1; u <= kUsers; ++u) {
    user.reset().clear_bindings();
    user.bind_all({std::to_string(u), "Employee " + std::to_string(u), depts[u % depts.size()]});
    user.run();
  }
  auto punch = conn.prepare(
      "INSERT INTO attendance (device_serial, site_id, pin, timestamp, punch_utc, verify_method, punch_type) "
      "VALUES (?, 1, ?, ?, ?, 1, ?)");
  const std::time_t start = 1704067200;  // 2024-01-01 00:00:00
  for (int i = 0; i < punches; ++i) {
    const std::string ts = stamp(start + static_cast<std::time_t>(i) * kStepSeconds);
    punch.reset().clear_bindings();
    punch.bind_all({"BENCH" + std::to_string(1 + i % kTerminals), std::to_string(1 + (i * 7) % (kUsers + 20)), ts,
                    ts.substr(0, 10) + "T" + ts.substr(11) + "Z", std::string(i % 2 ? "1" : "0")});
    punch.run();
  }
  conn.commit();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double per_request(double cpu_ms, const talvo::bench::WrkResult& r) {
  return r.requests > 0 ? cpu_ms / static_cast<double>(r.requests) : 0.0;
}

// The environment of the program on the bench's data root and `port`.
std::vector<std::string> program_env(const bench::BenchRoot& root, std::uint16_t port) {
  return {"PROGRAMDATA=" + root.path().string(), "LOCALAPPDATA=", "PORT=" + std::to_string(port), "NO_BROWSER=1",
          "TALVO_SYNC_OFF=1"};
}

// Starts the program (or the bare server) on the server's cores and a free port.
std::unique_ptr<bench::ServerProcess> start_server(const bench::BenchRoot& root, const bench::Cores& cores, bool bare) {
  const std::uint16_t port = bench::free_port();
  std::vector<std::string> argv = bare ? std::vector<std::string>{TALVO_BARE_SERVER_BINARY}
                                       : std::vector<std::string>{TALVO_SERVER_BINARY};
  return std::make_unique<bench::ServerProcess>(std::move(argv), program_env(root, port), cores.server,
                                                (root.path() / "server.out").string(), port);
}

// Median milliseconds from start to the first health answer of the program and of the bare
// server, started in turn `rounds` times each.
std::pair<double, double> startup_medians(const bench::BenchRoot& root, const bench::Cores& cores, int rounds) {
  std::vector<double> app, bare;
  for (int i = 0; i < rounds; ++i) {
    for (bool is_bare : {i % 2 == 1, i % 2 == 0}) {
      auto p = start_server(root, cores, is_bare);
      const auto ms = p->wait_ready();
      if (!ms) throw std::runtime_error(is_bare ? "the bare server did not answer" : "the program did not answer");
      (is_bare ? bare : app).push_back(*ms);
    }
  }
  return {bench::spread_of(app).median, bench::spread_of(bare).median};
}

// The collection's writer storing `per_second` punches a second of today, in rounds of a
// tenth of a second, as a sync round commits them.
class Writer {
 public:
  Writer(std::string db, int per_second) : db_(std::move(db)), per_round_(per_second / 10) {
    if (per_round_ > 0) thread_ = std::thread([this] { run(); });
  }
  ~Writer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long long stored() const { return stored_; }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    long long n = 0;
    while (!stop_) {
      next += std::chrono::milliseconds(100);
      auto conn = storage::connect(db_);
      {
        talvo::app::service::collection::PunchWriter writer(conn, "BENCH1");
        for (int i = 0; i < per_round_; ++i, ++n) {
          const std::time_t now = std::time(nullptr);
          std::tm tm{};
          localtime_r(&now, &tm);
          char ts[32];
          std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
          // The employees in turn: no PIN punches twice within a second, so none is a repeat.
          const std::string pin = std::to_string(1 + n % kUsers);
          if (writer.insert(pin, ts, 1, storage::Value(std::string(n % 2 ? "1" : "0")))) ++stored_;
        }
        writer.finish();
      }
      conn.commit();
      std::this_thread::sleep_until(next);
    }
  }
  std::string db_;
  int per_round_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> stored_{0};
  std::thread thread_;
};

}  // namespace

int main() {
  if (!talvo::bench::have_wrk("bench_attendance_api")) return 1;
  const int seconds = env_int("BENCH_SECONDS", 5);
  const int connections = env_int("BENCH_CONNECTIONS", 50);
  const int writer_rate = env_int("BENCH_WRITER", 1) ? 100 : 0;
  const int punches = env_int("BENCH_PUNCHES", 1000000);
  const int starts = std::max(1, env_int("BENCH_STARTS", 5));
  const auto cores = bench::Cores::pick();

  talvo::bench::BenchRoot root("attendance");

  const auto t0 = std::chrono::steady_clock::now();
  fill(root.db(), punches);
  std::printf("stored %d punches of %d employees on %d terminals in %.1f s\n", punches, kUsers, kTerminals,
              ms_since(t0) / 1000.0);
  std::printf("server on cores %s, load (wrk, the writer) on cores %s\n", bench::Cores::text(cores.server).c_str(),
              bench::Cores::text(cores.load).c_str());
  std::fflush(stdout);
  // This process, the writer and wrk run on the load's cores from here on.
  bench::pin_to(cores.load);

  // Start-up to the first answer: the program on the filled file and a bare server, in turn.
  double busy_app = 0, busy_bare = 0;
  try {
    const auto [idle_app, idle_bare] = startup_medians(root, cores, starts);
    std::printf("start-up to the first health answer, idle: %.1f ms (bare server %.1f ms, %.2fx)\n", idle_app,
                idle_bare, idle_bare > 0 ? idle_app / idle_bare : 0.0);
    std::fflush(stdout);
    bench::BusyCores spinning;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every core taken before the start
    std::tie(busy_app, busy_bare) = startup_medians(root, cores, starts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_attendance_api: %s\n", e.what());
    return 1;
  }
  const double busy_ratio = busy_bare > 0 ? busy_app / busy_bare : 0.0;
  std::printf("start-up with every core kept busy: %.1f ms (bare server %.1f ms, %.2fx; goal <= 100 ms and <= 2x: %s)\n",
              busy_app, busy_bare, busy_ratio, busy_app <= 100.0 && busy_ratio <= 2.0 ? "met" : "not met");
  std::fflush(stdout);

  auto server = start_server(root, cores, false);
  if (!server->wait_ready()) {
    std::fprintf(stderr, "bench_attendance_api: the program did not answer\n");
    return 1;
  }
  Writer writer(root.db(), writer_rate);

  // The middle day of the stored punches.
  const std::string day = stamp(1704067200 + static_cast<std::time_t>(punches / 2) * kStepSeconds).substr(0, 10);
  struct Target {
    const char* label;
    std::string path;
  };
  const Target targets[] = {
      {"/api/health", "/api/health"},
      {"/api/attendance (default page)", "/api/attendance"},
      {"/api/attendance (one day)", "/api/attendance?from_d=" + day + "&to_d=" + day},
      {"/api/attendance (one employee)", "/api/attendance?pin=17"},
      {"/api/attendance (q: a name)", "/api/attendance?q=Employee%20123"},
      {"/api/attendance (q: PIN digits)", "/api/attendance?q=42"},
      {"/api/stats/today", "/api/stats/today"},
      {"/api/events", "/api/events"},
  };
  std::optional<talvo::bench::WrkResult> health;
  double health_cpu = 0;
  bool all_ran = true;
  std::printf("wrk: %d connections, %d s per route, gzip accepted, %d punches a second stored beside\n", connections,
              seconds, writer_rate);
  const char* only = std::getenv("BENCH_ONLY");
  for (const auto& t : targets) {
    if (only && *only && health && std::string(t.label).find(only) == std::string::npos) continue;
    const double cpu_before = server->cpu_ms();
    auto r = talvo::bench::run_wrk({.port = server->port(),
                                    .target = t.path,
                                    .seconds = seconds,
                                    .connections = connections,
                                    .headers = {"x-admin-token: " + kSecret, "Accept-Encoding: gzip"}});
    const double cpu = r ? per_request(server->cpu_ms() - cpu_before, *r) : 0.0;
    if (r && r->non_2xx > 0) {
      std::fprintf(stderr, "%s", r->output.c_str());
      r.reset();
    }
    if (!r) {
      std::fprintf(stderr, "bench_attendance_api: wrk gave no result for %s\n", t.path.c_str());
      all_ran = false;
      continue;
    }
    if (!health) {
      health = r;
      health_cpu = cpu;
      std::printf("%-32s %8.0f requests/s  p50 %7.2f ms  p99 %7.2f ms  cpu %6.3f ms/request\n", t.label, r->rps,
                  r->p50_ms, r->p99_ms, cpu);
      continue;
    }
    std::printf("%-32s %8.0f requests/s  p50 %7.2f ms  p99 %7.2f ms  cpu %6.3f ms/request  (p99 %.1fx, cpu %.1fx health; goal p99 <= 20 ms: %s)\n",
                t.label, r->rps, r->p50_ms, r->p99_ms, cpu, health->p99_ms > 0 ? r->p99_ms / health->p99_ms : 0.0,
                health_cpu > 0 ? cpu / health_cpu : 0.0, r->p99_ms <= 20.0 ? "met" : "not met");
    std::fflush(stdout);
  }
  std::printf("punches stored by the writer meanwhile: %lld\n", writer.stored());
  return all_ran ? 0 : 1;
}
