// Latency of the punch list with 1,000,000 punches stored: the whole application (gates,
// audit, gzip, routes) on 127.0.0.1 loaded with wrk against the default page of
// /api/attendance and a page filtered to one day, each printed beside /api/health measured in
// the same run. Goal: p99 of the punch list pages at most 20 ms.
// BENCH_SECONDS sets the length of each run (default 5), BENCH_CONNECTIONS the wrk
// connections (default 8), BENCH_PUNCHES the number of punches stored (default 1,000,000).
#include "app/api/config.hpp"
#include "app/api/main.hpp"
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"
#include "web/http.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
namespace api = talvo::app::api;
namespace storage = talvo::app::storage;

namespace {

const std::string kSecret = "bench-secret-0123456789abcdef0123456789abcdef";
constexpr int kUsers = 300;
constexpr int kTerminals = 4;
constexpr int kStepSeconds = 30;  // between consecutive punches: 1,000,000 punches span about a year

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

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

struct WrkResult {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// A latency such as "812.00us", "12.34ms" or "1.02s" in milliseconds.
double to_ms(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  const std::string unit = end ? std::string(end) : "";
  if (unit.rfind("us", 0) == 0) return v / 1000.0;
  if (unit.rfind("ms", 0) == 0) return v;
  if (unit.rfind("s", 0) == 0) return v * 1000.0;
  if (unit.rfind("m", 0) == 0) return v * 60000.0;
  return v;
}

std::optional<WrkResult> run_wrk(std::uint16_t port, const std::string& target, int seconds, int connections) {
  const std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                          "s --latency -H 'x-admin-token: " + kSecret + "' -H 'Accept-Encoding: gzip' "
                          "'http://127.0.0.1:" + std::to_string(port) + target + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 512> line;
  while (std::fgets(line.data(), line.size(), p)) out += line.data();
  ::pclose(p);
  auto field = [&](const std::string& key) -> std::optional<std::string> {
    auto at = out.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    while (at < out.size() && out[at] == ' ') ++at;
    auto end = out.find_first_of(" \n", at);
    return out.substr(at, end - at);
  };
  const auto dist = out.find("Latency Distribution");
  const auto rps = field("Requests/sec:");
  if (dist == std::string::npos || !rps || out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "%s", out.c_str());
    return std::nullopt;
  }
  auto pct = [&](const std::string& key) {
    auto at = out.find(key, dist);
    return at == std::string::npos ? std::string() : out.substr(at + key.size());
  };
  WrkResult r;
  r.rps = std::strtod(rps->c_str(), nullptr);
  auto first_word = [](std::string s) {
    auto b = s.find_first_not_of(' ');
    s = b == std::string::npos ? "" : s.substr(b);
    return s.substr(0, s.find_first_of(" \n"));
  };
  r.p50_ms = to_ms(first_word(pct(" 50%")));
  r.p99_ms = to_ms(first_word(pct(" 99%")));
  return r;
}

}  // namespace

int main() {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_attendance_api: wrk is not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  const int seconds = env_int("BENCH_SECONDS", 5);
  const int connections = env_int("BENCH_CONNECTIONS", 8);
  const int punches = env_int("BENCH_PUNCHES", 1000000);

  const fs::path root = fs::temp_directory_path() / ("talvo-bench-attendance-" + std::to_string(::getpid()));
  fs::create_directories(root);
  api::config::Environment env;
  env.programdata = root.string();
  api::config::load(env);
  const std::string db = api::config::DB.string();

  const auto t0 = std::chrono::steady_clock::now();
  fill(db, punches);
  const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("stored %d punches of %d employees on %d terminals in %.1f s\n", punches, kUsers, kTerminals, fill_s);

  // The start-up sequence of the real server, less everything that reaches outside.
  api::StartupSteps steps = api::default_startup_steps();
  steps.load_secret = [] { return kSecret; };
  steps.restrict_db = [](const fs::path&) {};
  steps.min_version = [] {};
  steps.list_devices = [](storage::Connection&) { return std::vector<std::string>{}; };
  steps.start_sync = [](const std::string&, int) {};
  steps.auto_print_loop = [](std::string, std::shared_ptr<talvo::platform::StopEvent>) {};
  steps.start_cloud = [](const std::string&) {};
  steps.start_claims = [] {};
  api::set_startup_steps(steps);

  auto app = api::make_app(root / "no-web");
  talvo::web::ServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = 0;
  opt.access_log = [](const std::string&) {};  // measure the server, not the log
  talvo::web::Server server(*app, opt);
  api::set_server_loop(&server);
  server.start();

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
  std::optional<WrkResult> health;
  bool all_ran = true;
  std::printf("wrk: %d connections, %d s per route, gzip accepted\n", connections, seconds);
  for (const auto& t : targets) {
    auto r = run_wrk(server.port(), t.path, seconds, connections);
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
  server.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return all_ran ? 0 : 1;
}
