// The HTTP path of the shipped application, loaded with wrk on 127.0.0.1 in alternating
// rounds, each figure printed as the median over the rounds with its spread (min-max):
// - /api/health requests/s of the whole application (middleware chain, audit journal, request
//   lines into the server log) against a bare Beast server answering the same JSON in the same
//   run; goal: app/bare >= 0.70;
// - an authenticated GET, /api/security/pin/status with the token of the first administrator
//   made by the first-run bootstrap, p50 and p99 beside /api/health's; goal: p99 <= 15 ms;
// - under that authenticated load, the share of the requests wrk sent (answered or not when the
//   run ended) that the audit writer wrote into the journal once its queue drained; goal: >= 95%.
// Then the server program as a process of its own pinned to two cores, wrk pinned to two
// others, beside a bare server process started the same way: /api/health and the authenticated
// GET with the server's CPU time per request beside p99 (goal for the authenticated GET: p99 <=
// 5 ms), and the time from start to the first health answer with every core kept busy (goal:
// <= 100 ms and <= 2x the bare server).
// BENCH_SECONDS: length of each load (default 3); BENCH_ROUNDS: rounds (default 5);
// BENCH_CONNECTIONS: wrk connections (default 50); BENCH_DRAIN_SECONDS: the longest wait for
// the audit queue to empty between loads (default 30); BENCH_STARTS: start-ups of each kind
// measured (default 5).
#include "app/api/audit.hpp"
#include "app_server.hpp"
#include "server_process.hpp"
#include "timing.hpp"
#include "web/http.hpp"
#include "wrk.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace api = talvo::app::api;
namespace bench = talvo::bench;

#ifndef TALVO_SERVER_BINARY
#define TALVO_SERVER_BINARY "talvicor"
#endif

namespace {

const std::string kHealth = R"({"ok":true,"version":"1.1.0"})";
const char* const kAuthPath = "/api/security/pin/status";

// The bare server: one I/O thread, keep-alive, one fixed answer.
class HelloSession : public std::enable_shared_from_this<HelloSession> {
 public:
  explicit HelloSession(tcp::socket s) : stream_(std::move(s)) {}
  void read() {
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->res_ = {http::status::ok, self->req_.version()};
      self->res_.set(http::field::content_type, "application/json");
      self->res_.body() = kHealth;
      self->res_.keep_alive(self->req_.keep_alive());
      self->res_.prepare_payload();
      http::async_write(self->stream_, self->res_, [self](beast::error_code ec, std::size_t) {
        if (!ec && self->res_.keep_alive()) self->read();
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

class HelloServer {
 public:
  HelloServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~HelloServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<HelloSession>(std::move(s))->read();
      accept();
    });
  }
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Creates the first administrator on the fresh data root and returns its session token.
std::string first_admin_token(std::uint16_t port) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  http::request<http::string_body> req{http::verb::post, "/api/auth/bootstrap", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"username":"bench","password":"bench-password"})";
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  const auto body = nlohmann::json::parse(res.body(), nullptr, false);
  if (res.result_int() != 200 || !body.is_object() || !body.contains("token") || !body["token"].is_string())
    throw std::runtime_error("bootstrap answered " + std::to_string(res.result_int()) + ": " + res.body());
  return body["token"].get<std::string>();
}

// Waits until the audit records of every request still in the server when wrk stopped are
// queued and the queue has drained: the writer's counts stay unchanged for a second with the
// queue drained. False when that did not happen within `limit`.
bool audit_settled(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto total = [] { return api::audit_written() + api::audit_dropped() + api::audit_lost(); };
  auto last = total();
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!api::audit_wait_drained(left)) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto now = total();
    if (now == last && api::_audit_queue().size() == 0) return true;
    last = now;
  }
  return false;
}

// "12.34 (11.00-13.50)".
std::string spread_text(const bench::Spread& s, int decimals) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", decimals, s.median, decimals, s.min, decimals, s.max);
  return buf;
}

struct Series {
  std::vector<double> rps, p50, p99;
  void add(const bench::WrkResult& r) {
    rps.push_back(r.rps);
    p50.push_back(r.p50_ms);
    p99.push_back(r.p99_ms);
  }
};

// The program and the bare server as processes of their own, each pinned to the server's
// cores, with wrk on the load's cores; false when a figure could not be had.
bool measure_processes(std::FILE* out, const std::filesystem::path& folder, int seconds, int rounds,
                       int connections) {
  const auto cores = bench::Cores::pick();
  std::filesystem::create_directories(folder);
  const std::string log = (folder / "server.out").string();
  auto start = [&](bool bare) {
    const std::uint16_t port = bench::free_port();
    std::vector<std::string> argv = bare ? std::vector<std::string>{TALVO_BARE_SERVER_BINARY}
                                         : std::vector<std::string>{TALVO_SERVER_BINARY};
    const std::vector<std::string> env = {"PROGRAMDATA=" + folder.string(), "LOCALAPPDATA=",
                                          "PORT=" + std::to_string(port), "NO_BROWSER=1", "TALVO_SYNC_OFF=1"};
    return std::make_unique<bench::ServerProcess>(std::move(argv), env, cores.server, log, port);
  };
  // wrk from a thread pinned to the load's cores.
  auto run_pinned = [&](const bench::WrkLoad& l) {
    std::optional<bench::WrkResult> r;
    std::thread([&] {
      bench::pin_to(cores.load);
      r = bench::run_wrk(l);
    }).join();
    if (r && (r->non_2xx > 0 || r->requests == 0)) r.reset();
    return r;
  };
  std::fprintf(out, "server processes on cores %s, wrk on cores %s\n", bench::Cores::text(cores.server).c_str(),
               bench::Cores::text(cores.load).c_str());
  std::fflush(out);

  auto app = start(false);
  auto bare = start(true);
  if (!app->wait_ready() || !bare->wait_ready()) {
    std::fprintf(stderr, "bench_http: a server process did not answer\n");
    return false;
  }
  std::string token;
  try {
    token = first_admin_token(app->port());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http: %s\n", e.what());
    return false;
  }
  const std::vector<std::string> auth_header{"x-admin-token: " + token};
  struct Figures {
    std::vector<double> rps, p99, cpu;
  };
  Figures app_health, bare_health, auth;
  auto measure = [&](bench::ServerProcess& p, const std::string& target, std::vector<std::string> headers,
                     int secs, Figures* into) {
    const double before = p.cpu_ms();
    auto r = run_pinned(bench::WrkLoad{.port = p.port(), .target = target, .seconds = secs,
                                       .connections = connections, .headers = std::move(headers)});
    if (!r) return false;
    if (into) {
      into->rps.push_back(r->rps);
      into->p99.push_back(r->p99_ms);
      into->cpu.push_back((p.cpu_ms() - before) / static_cast<double>(r->requests));
    }
    return true;
  };
  measure(*app, "/api/health", {}, 1, nullptr);
  measure(*bare, "/api/health", {}, 1, nullptr);
  measure(*app, kAuthPath, auth_header, 1, nullptr);
  for (int i = 0; i < rounds; ++i) {
    const bool ok = i % 2 == 0 ? measure(*app, "/api/health", {}, seconds, &app_health) &&
                                     measure(*bare, "/api/health", {}, seconds, &bare_health)
                               : measure(*bare, "/api/health", {}, seconds, &bare_health) &&
                                     measure(*app, "/api/health", {}, seconds, &app_health);
    if (!ok || !measure(*app, kAuthPath, auth_header, seconds, &auth)) {
      std::fprintf(stderr, "bench_http: wrk gave no result against a server process\n");
      return false;
    }
  }
  app.reset();
  bare.reset();
  const auto bare_cpu = bench::spread_of(bare_health.cpu).median;
  auto line = [&](const char* label, const Figures& f) {
    const auto cpu = bench::spread_of(f.cpu);
    std::fprintf(out, "%-28s %s requests/s, p99 %s ms, cpu %s ms/request (%.1fx the bare server's)\n", label,
                 spread_text(bench::spread_of(f.rps), 0).c_str(), spread_text(bench::spread_of(f.p99), 2).c_str(),
                 spread_text(cpu, 3).c_str(), bare_cpu > 0 ? cpu.median / bare_cpu : 0.0);
  };
  line("/api/health program:", app_health);
  line("/api/health bare:", bare_health);
  line((std::string(kAuthPath) + ":").c_str(), auth);
  const auto auth_p99 = bench::spread_of(auth.p99).median;
  std::fprintf(out, "%s p99 goal <= 5 ms: %s; /api/health program/bare requests/s: %.2f\n", kAuthPath,
               auth_p99 <= 5.0 ? "met" : "not met",
               bench::spread_of(app_health.rps).median / std::max(1.0, bench::spread_of(bare_health.rps).median));
  std::fflush(out);

  // Start-up with every core kept busy, the two kinds in turn.
  const int starts = std::max(1, bench::env_int("BENCH_STARTS", 5));
  std::vector<double> app_start, bare_start;
  {
    bench::BusyCores spinning;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every core taken before the start
    for (int i = 0; i < starts; ++i) {
      for (bool is_bare : {i % 2 == 1, i % 2 == 0}) {
        auto p = start(is_bare);
        const auto ms = p->wait_ready();
        if (!ms) {
          std::fprintf(stderr, "bench_http: a server process did not answer\n");
          return false;
        }
        (is_bare ? bare_start : app_start).push_back(*ms);
      }
    }
  }
  const auto a = bench::spread_of(app_start);
  const auto b = bench::spread_of(bare_start);
  const double ratio = b.median > 0 ? a.median / b.median : 0.0;
  std::fprintf(out, "start-up with every core kept busy: %s ms (bare server %s ms, %.2fx; goal <= 100 ms and <= 2x: %s)\n",
               spread_text(a, 1).c_str(), spread_text(b, 1).c_str(), ratio,
               a.median <= 100.0 && ratio <= 2.0 ? "met" : "not met");
  std::fflush(out);
  return true;
}

}  // namespace

int main() {
  if (!bench::have_wrk("bench_http")) return 1;
  const int seconds = bench::env_int("BENCH_SECONDS", 3);
  const int rounds = bench::env_int("BENCH_ROUNDS", 5);
  const int connections = bench::env_int("BENCH_CONNECTIONS", 50);
  const std::chrono::seconds drain_limit{bench::env_int("BENCH_DRAIN_SECONDS", 30)};

  bench::BenchRoot root("http");
  bench::ServerLog server_log(root.path() / "morvanta-talvo.log");
  std::FILE* out = server_log.console();
  bench::AppServer app(root, {});
  HelloServer bare;

  std::string token;
  try {
    token = first_admin_token(app.port());
    const auto check = talvo::web::http_get("http://127.0.0.1:" + std::to_string(app.port()) + kAuthPath,
                                            {{"x-admin-token", token}}, std::chrono::seconds(10));
    if (check.status != 200) throw std::runtime_error(std::string(kAuthPath) + " answered " + std::to_string(check.status));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http: %s\n", e.what());
    return 1;
  }

  // The authenticated load also counts the requests it sends, for the audit share.
  auto load = [&](std::uint16_t port, const std::string& target, int secs, std::vector<std::string> headers = {}) {
    const bool authenticated = !headers.empty();
    return bench::WrkLoad{.port = port, .target = target, .seconds = secs, .connections = connections,
                          .headers = std::move(headers), .count_sent = authenticated};
  };
  bool failed = false;
  auto run = [&](const bench::WrkLoad& l) -> std::optional<bench::WrkResult> {
    auto r = bench::run_wrk(l);
    if (r && (r->non_2xx > 0 || r->requests == 0)) {
      std::fprintf(stderr, "%s", r->output.c_str());
      r.reset();
    }
    if (!r) {
      std::fprintf(stderr, "bench_http: no usable wrk result for port %u %s\n", l.port, l.target.c_str());
      failed = true;
    }
    return r;
  };
  const std::vector<std::string> auth_header{"x-admin-token: " + token};

  std::fprintf(out, "bench_http: wrk -t2 -c%d on 127.0.0.1, %d rounds of %d s per load, app and bare Beast alternating\n",
               connections, rounds, seconds);
  std::fprintf(out, "figures: median (min-max) over the rounds\n");
  std::fflush(out);

  // One short warm-up of each load, not counted.
  run(load(app.port(), "/api/health", 1));
  run(load(bare.port(), "/api/health", 1));
  run(load(app.port(), kAuthPath, 1, auth_header));

  Series app_health, bare_health, auth;
  std::vector<double> ratio, audited;
  long long auth_sent = 0, auth_written = 0, auth_dropped = 0, auth_lost = 0;
  int audit_rounds_missed = 0;
  for (int i = 0; i < rounds && !failed; ++i) {
    // Which side goes first alternates, so drift in the machine's load hits both alike; the
    // audit queue that the application's side filled is drained before the bare side runs.
    std::optional<bench::WrkResult> a, b;
    if (i % 2 == 0) {
      a = run(load(app.port(), "/api/health", seconds));
      api::audit_wait_drained(drain_limit);
      b = run(load(bare.port(), "/api/health", seconds));
    } else {
      b = run(load(bare.port(), "/api/health", seconds));
      a = run(load(app.port(), "/api/health", seconds));
    }
    if (!a || !b) break;
    app_health.add(*a);
    bare_health.add(*b);
    ratio.push_back(a->rps / b->rps);

    // The authenticated load starts on an empty audit queue, and its records are counted
    // once the queue has drained again.
    const bool ready = api::audit_wait_drained(drain_limit);
    const auto written_before = api::audit_written();
    const auto dropped_before = api::audit_dropped();
    const auto lost_before = api::audit_lost();
    auto c = run(load(app.port(), kAuthPath, seconds, auth_header));
    if (!c) break;
    auth.add(*c);
    if (ready && audit_settled(drain_limit)) {
      const auto written = static_cast<long long>(api::audit_written() - written_before);
      auth_sent += c->sent;
      auth_written += written;
      auth_dropped += static_cast<long long>(api::audit_dropped() - dropped_before);
      auth_lost += static_cast<long long>(api::audit_lost() - lost_before);
      audited.push_back(100.0 * static_cast<double>(written) / static_cast<double>(c->sent));
    } else {
      ++audit_rounds_missed;
    }
  }
  if (failed || app_health.rps.empty() || auth.rps.empty()) {
    std::fprintf(stderr, "bench_http: wrk gave no result\n");
    return 1;
  }

  const auto r = bench::spread_of(ratio);
  const auto auth_p99 = bench::spread_of(auth.p99);
  std::fprintf(out, "/api/health app:   %s requests/s, p50 %s ms, p99 %s ms, rss %.1f MiB (server and bare Beast in this process)\n",
               spread_text(bench::spread_of(app_health.rps), 0).c_str(),
               spread_text(bench::spread_of(app_health.p50), 2).c_str(),
               spread_text(bench::spread_of(app_health.p99), 2).c_str(), bench::rss_mib());
  std::fprintf(out, "/api/health bare:  %s requests/s\n", spread_text(bench::spread_of(bare_health.rps), 0).c_str());
  std::fprintf(out, "/api/health app/bare: %s  goal >= 0.70: %s\n", spread_text(r, 2).c_str(),
               r.median >= 0.70 ? "met" : "not met");
  std::fprintf(out, "%s: %s requests/s, p50 %s ms, p99 %s ms  goal p99 <= 15 ms: %s\n", kAuthPath,
               spread_text(bench::spread_of(auth.rps), 0).c_str(), spread_text(bench::spread_of(auth.p50), 2).c_str(),
               spread_text(auth_p99, 2).c_str(), auth_p99.median <= 15.0 ? "met" : "not met");
  if (audited.empty()) {
    std::fprintf(out, "audited under %s load: n/a (the audit queue did not drain within %d s)\n", kAuthPath,
                 static_cast<int>(drain_limit.count()));
  } else {
    const auto s = bench::spread_of(audited);
    std::fprintf(out, "audited under %s load: %.1f%% (%.1f-%.1f)  goal >= 95%%: %s\n", kAuthPath, s.median, s.min,
                 s.max, s.median >= 95.0 ? "met" : "not met");
    std::fprintf(out, "  %lld requests sent, %lld records written, %lld dropped by the full queue, %lld lost by the writer\n",
                 auth_sent, auth_written, auth_dropped, auth_lost);
    if (audit_rounds_missed > 0)
      std::fprintf(out, "  (%d of %d rounds not counted: the audit queue did not drain within %d s)\n",
                   audit_rounds_missed, static_cast<int>(auth.rps.size()), static_cast<int>(drain_limit.count()));
  }
  std::fflush(out);
  return measure_processes(out, root.path() / "program", seconds, rounds, connections) ? 0 : 1;
}
