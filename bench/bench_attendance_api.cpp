// Latency of the punch list and today's statistics with 1,000,000 punches stored: the whole
// application (gates, audit, gzip, routes) on 127.0.0.1 loaded with wrk against the default
// page of /api/attendance, a page of one day, of one employee, the text search by a name and
// by PIN digits, and /api/stats/today, each printed beside /api/health measured in the same
// run, while the collection stores 100 punches a second beside the load. Goal: p99 at most
// 20 ms for each. Before that, the time from start to the first answer of /api/health on the
// filled database, beside that of a bare server with nothing but that route (goal: 100 ms).
// BENCH_SECONDS sets the length of each run (default 5), BENCH_CONNECTIONS the wrk
// connections (default 50), BENCH_PUNCHES the number of punches stored (default 1,000,000),
// BENCH_BUSY 1 measures the start-up while a process keeps every core busy, BENCH_WRITER 0
// leaves the writer out, BENCH_ONLY runs only the routes whose label holds
// that text (and /api/health, the reference).
#include "app/service/collection/punch_store.hpp"
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"
#include "app_server.hpp"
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
#include <optional>
#include <string>
#include <thread>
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

// True once GET /api/health on the port answers 200.
bool health_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      const auto n = ::recv(fd, buf, sizeof buf - 1, 0);
      ok = n > 12 && std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200", 0) == 0;
    }
  }
  ::close(fd);
  return ok;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A child process spinning on every core, for the start-up on a busy machine; stopped when
// destroyed.
class BusyCores {
 public:
  BusyCores() {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> spinners;
    for (unsigned i = 1; i < n; ++i) spinners.emplace_back(spin);
    spin();
  }
  ~BusyCores() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  [[noreturn]] static void spin() {
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
  }
  pid_t pid_ = -1;
};

// CPU time of this process (the server's threads and the writer), in milliseconds: per
// request it shows what a route costs also when other programs share the machine.
double process_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double per_request(double cpu_ms, const talvo::bench::WrkResult& r) {
  return r.requests > 0 ? cpu_ms / static_cast<double>(r.requests) : 0.0;
}

// Milliseconds from starting a server to its first health answer: `start` makes and starts
// it and returns its port; `hold` keeps it alive until measured.
template <class Start>
double startup_ms(Start&& start) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint16_t port = start();
  while (!health_answers(port)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return ms_since(t0);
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

  talvo::bench::BenchRoot root("attendance");

  const auto t0 = std::chrono::steady_clock::now();
  fill(root.db(), punches);
  const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("stored %d punches of %d employees on %d terminals in %.1f s\n", punches, kUsers, kTerminals, fill_s);

  // Start-up to the first answer: a bare server, then the application on the filled file.
  const bool busy = env_int("BENCH_BUSY", 0) != 0;
  std::optional<BusyCores> spinning;
  if (busy) {
    spinning.emplace();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every core taken before the start
  }
  std::optional<talvo::web::App> bare_app;
  std::optional<talvo::web::Server> bare;
  const double bare_ms = startup_ms([&] {
    bare_app.emplace();
    bare_app->router().get("/api/health", [](talvo::web::Request&) { return talvo::web::Response::text("{}"); });
    talvo::web::ServerOptions opt;
    opt.host = "127.0.0.1";
    opt.port = 0;
    opt.access_log = [](const std::string&) {};
    bare.emplace(*bare_app, opt);
    bare->start();
    return bare->port();
  });
  bare->stop();
  bare.reset();
  // Measure the server, not the log: the request lines are discarded.
  std::optional<talvo::bench::AppServer> started;
  const double app_ms = startup_ms([&] {
    started.emplace(root, talvo::bench::AppServerOptions{.secret = kSecret, .access_log = false});
    return started->port();
  });
  auto& server = *started;
  spinning.reset();
  std::printf("start-up to the first health answer%s: %.1f ms (bare server %.1f ms, %.1fx; goal <= 100 ms: %s)\n",
              busy ? " with every core kept busy" : "", app_ms, bare_ms, bare_ms > 0 ? app_ms / bare_ms : 0.0,
              app_ms <= 100.0 ? "met" : "not met");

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
  };
  std::optional<talvo::bench::WrkResult> health;
  bool all_ran = true;
  std::printf("wrk: %d connections, %d s per route, gzip accepted, %d punches a second stored beside\n", connections,
              seconds, writer_rate);
  const char* only = std::getenv("BENCH_ONLY");
  for (const auto& t : targets) {
    if (only && *only && health && std::string(t.label).find(only) == std::string::npos) continue;
    const double cpu_before = process_cpu_ms();
    auto r = talvo::bench::run_wrk({.port = server.port(),
                                    .target = t.path,
                                    .seconds = seconds,
                                    .connections = connections,
                                    .headers = {"x-admin-token: " + kSecret, "Accept-Encoding: gzip"}});
    const double cpu_ms = process_cpu_ms() - cpu_before;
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
      std::printf("%-32s %8.0f requests/s  p50 %7.2f ms  p99 %7.2f ms  cpu %5.3f ms/request\n", t.label, r->rps,
                  r->p50_ms, r->p99_ms, per_request(cpu_ms, *r));
      continue;
    }
    std::printf("%-32s %8.0f requests/s  p50 %7.2f ms  p99 %7.2f ms  cpu %5.3f ms/request  (p99 %.1fx health; goal <= 20 ms: %s)\n",
                t.label, r->rps, r->p50_ms, r->p99_ms, per_request(cpu_ms, *r),
                health->p99_ms > 0 ? r->p99_ms / health->p99_ms : 0.0,
                r->p99_ms <= 20.0 ? "met" : "not met");
  }
  std::printf("punches stored by the writer meanwhile: %lld\n", writer.stored());
  return all_ran ? 0 : 1;
}
