// Latency of the punch list with 1,000,000 punches stored: the whole application (gates,
// audit, gzip, routes) on 127.0.0.1 loaded with wrk against the default page of
// /api/attendance and a page filtered to one day, each printed beside /api/health measured in
// the same run. Goal: p99 of the punch list pages at most 20 ms.
// BENCH_SECONDS sets the length of each run (default 5), BENCH_CONNECTIONS the wrk
// connections (default 8), BENCH_PUNCHES the number of punches stored (default 1,000,000).
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"
#include "app_server.hpp"
#include "wrk.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace storage = talvo::app::storage;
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

}  // namespace

int main() {
  if (!talvo::bench::have_wrk("bench_attendance_api")) return 1;
  const int seconds = env_int("BENCH_SECONDS", 5);
  const int connections = env_int("BENCH_CONNECTIONS", 8);
  const int punches = env_int("BENCH_PUNCHES", 1000000);

  talvo::bench::BenchRoot root("attendance");

  const auto t0 = std::chrono::steady_clock::now();
  fill(root.db(), punches);
  const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("stored %d punches of %d employees on %d terminals in %.1f s\n", punches, kUsers, kTerminals, fill_s);

  // Measure the server, not the log: the request lines are discarded.
  talvo::bench::AppServer server(root, {.secret = kSecret, .access_log = false});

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
  };
  std::optional<talvo::bench::WrkResult> health;
  bool all_ran = true;
  std::printf("wrk: %d connections, %d s per route, gzip accepted\n", connections, seconds);
  for (const auto& t : targets) {
    auto r = talvo::bench::run_wrk({.port = server.port(),
                                    .target = t.path,
                                    .seconds = seconds,
                                    .connections = connections,
                                    .headers = {"x-admin-token: " + kSecret, "Accept-Encoding: gzip"}});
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
      std::printf("%-32s %8.0f requests/s  p50 %7.2f ms  p99 %7.2f ms\n", t.label, r->rps, r->p50_ms, r->p99_ms);
      continue;
    }
    std::printf("%-32s %8.0f requests/s  p50 %7.2f ms  p99 %7.2f ms  (p99 %.1fx health; goal <= 20 ms: %s)\n",
                t.label, r->rps, r->p50_ms, r->p99_ms, health->p99_ms > 0 ? r->p99_ms / health->p99_ms : 0.0,
                r->p99_ms <= 20.0 ? "met" : "not met");
  }
  return all_ran ? 0 : 1;
}
