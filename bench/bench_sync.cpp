// Attendance collection against a fake terminal running as a process of its own.
//
// Full pull of 100,000 punches and 3,000 users into a fresh database, in alternating rounds:
//  - through the real server program: started as a process on a fresh data root, the
//    terminal added through the API, the sync loop doing the pull;
//  - through the bench's own in-process pull (a forked child per round);
//  - beside three baselines of the same rows: plain prepared inserts into the server's
//    tables (the earlier baseline), the same rows through the C API into tables with only
//    a primary key in one transaction with a large cache, and a raw write of as many bytes
//    as those tables take on disk (with one fdatasync).
// The store phase of a pull is measured from outside, by the terminal: from the end of its
// punch log read to the end of the session, which the pull closes once it has committed.
//
// Incremental pull bringing 1,000 new punches (in a log of 20,000; 3,000 users) into a
// database that holds 1,000,000 punches, beside plain inserts of the rows it writes.
//
// Peak RSS growth of each pull beside the bytes of the user table and punch log it read.

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The fake terminal lives in the test tree; it is compiled into this program and run in a
// child process, so the pulling process holds only what the pull itself needs.
#include "../tests/support/fake_terminal.cpp"
#include "../tests/support/fake_terminal_device.cpp"
#include "../tests/support/fake_terminal_records.cpp"
#include "../tests/support/loopback.cpp"
#include "app/service/terminals/pull.hpp"
#include "app/service/collection/sync_loop.hpp"
#include "app/service/collection/pull_session.hpp"
#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/schema.hpp"
#include "platform/process.hpp"

#include <nlohmann/json.hpp>

#ifndef TALVO_SERVER_BINARY
#define TALVO_SERVER_BINARY "talvicor"
#endif

namespace {

namespace fs = std::filesystem;
namespace rec = talvo::test::zkrec;
namespace storage = talvo::app::storage;
namespace sync = talvo::app::service::collection;
using talvo::test::FakeTerminal;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 3000;
constexpr int kFullPunches = 100000;
constexpr int kLogPunches = 20000;
constexpr int kNewPunches = 1000;
constexpr int kStoredPunches = 1000000;
constexpr int kRounds = 3;
constexpr double kUserRecordBytes = 72.0;
constexpr double kPunchRecordBytes = 40.0;

std::string pin_of(int user) { return std::to_string(10000 + user); }

// Punch `i` of a log: users in turn, four punches a day each, days counted from 2024-01-01.
struct LogPunch {
  std::string pin;
  int year, month, day, hour, minute, second;
  std::string text() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return buf;
  }
};
LogPunch log_punch(int i, int first_day) {
  const int user = 1 + i % kUsers;
  const int slot = i / kUsers;  // 0, 1, 2, ... per user
  const int day_index = first_day + slot / 4;
  const int hours[] = {8, 12, 13, 17};
  // 28-day months keep the calendar simple.
  return {pin_of(user), 2024, 1 + day_index / 28 % 12, 1 + day_index % 28, hours[slot % 4], user / 60 % 60,
          user % 60};
}

std::vector<std::string> user_records() {
  std::vector<std::string> out;
  for (int u = 1; u <= kUsers; ++u)
    out.push_back(rec::user72(static_cast<std::uint16_t>(u), 0, "", "Employee " + std::to_string(u), 0, "", pin_of(u)));
  return out;
}

// CPU seconds (user and system) of the calling thread so far.
double thread_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user and system) of every thread of this process so far.
double process_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double seconds(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return since(t0);
}

// ---- the fake terminal in a child process ----

// What the terminal saw of the first session, since it was last cleared, that read the
// punch log: when that session connected, when the log read ended (its buffer freed) and
// when the session ended. Steady-clock nanoseconds, comparable between processes; 0 when
// not seen yet.
struct PullTimes {
  std::int64_t connect = 0, log_read = 0, exit = 0;
  bool done() const { return exit != 0; }
  double store_s() const { return (exit - log_read) / 1e9; }
  double whole_s() const { return (exit - connect) / 1e9; }
  double reads_s() const { return (log_read - connect) / 1e9; }
};

std::int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

PullTimes pull_times(const std::vector<FakeTerminal::Packet>& packets) {
  namespace w = talvo::test::zkwire;
  PullTimes t;
  std::int64_t last_connect = 0;
  bool log_read = false;
  for (const auto& p : packets) {
    if (p.command == w::kConnect) last_connect = ns(p.at);
    const bool log_prepare = p.command == w::kPrepareBuffer && p.payload.size() >= 3 &&
                             static_cast<unsigned char>(p.payload[1]) == (w::kAttLogRrq & 0xFF) && p.payload[2] == 0;
    if (!log_read && log_prepare) {
      log_read = true;
      t.connect = last_connect;
    } else if (log_read && t.log_read == 0 && p.command == w::kFreeData) {
      t.log_read = ns(p.at);
    } else if (t.log_read != 0 && p.command == w::kExit) {
      t.exit = ns(p.at);
      break;
    }
  }
  return t;
}

class TerminalProcess {
 public:
  // A terminal at `ip` holding the user table and `punches` log entries from `first_day`.
  TerminalProcess(const std::string& ip, int punches, int first_day) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(ip, punches, first_day, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
    read_all(&port_, sizeof port_);
    ip_ = ip;
  }
  ~TerminalProcess() {
    const char q = 'q';
    (void)!::write(to_, &q, 1);
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  int port() const { return port_; }
  const std::string& ip() const { return ip_; }

  void clear() {
    ask('c');
    char ack = 0;
    read_all(&ack, 1);
  }
  PullTimes times() {
    ask('r');
    PullTimes t;
    read_all(&t, sizeof t);
    return t;
  }
  // Waits until a pull session has ended after its punch log read.
  PullTimes wait_pull(double limit_s) {
    const auto t0 = Clock::now();
    for (;;) {
      PullTimes t = times();
      if (t.done()) return t;
      if (since(t0) > limit_s) {
        std::fprintf(stderr, "no pull reached the terminal within %.0f s\n", limit_s);
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  [[noreturn]] static void serve(const std::string& ip, int punches, int first_day, int in, int out) {
    FakeTerminal term(FakeTerminal::Config{0, false, 30, ip});
    talvo::test::install_records(term);
    talvo::test::FakeDevice dev(term);
    term.with_state([&](FakeTerminal::State& s) {
      s.options = {{"~SerialNumber", "BENCH1"}, {"~DeviceName", "Bench terminal"}, {"~Platform", "BENCH"},
                   {"MAC", "02:00:00:00:00:09"},  {"~ZKFPVersion", "10"},             {"IPAddress", ip},
                   {"NetMask", "255.255.255.0"},  {"GATEIPAddress", ip}};
      s.users = user_records();
      for (int i = 0; i < punches; ++i) {
        const auto p = log_punch(i, first_day);
        s.punches.push_back(rec::punch40(static_cast<std::uint16_t>(1 + i % kUsers), p.pin, 1,
                                         rec::packed_time(p.year, p.month, p.day, p.hour, p.minute, p.second), 0));
      }
    });
    const int port = term.port();
    if (::write(out, &port, sizeof port) != sizeof port) std::quick_exit(1);
    char c = 0;
    while (::read(in, &c, 1) == 1 && c != 'q') {
      if (c == 'c') {
        term.clear_received();
        if (::write(out, &c, 1) != 1) break;
      } else if (c == 'r') {
        const PullTimes t = pull_times(term.received());
        if (::write(out, &t, sizeof t) != sizeof t) break;
      }
    }
    term.stop();
    std::quick_exit(0);
  }
  void ask(char c) {
    if (::write(to_, &c, 1) != 1) std::abort();
  }
  void read_all(void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t got = ::read(from_, b, n);
      if (got <= 0) std::abort();
      b += got;
      n -= static_cast<std::size_t>(got);
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int port_ = 0;
  std::string ip_;
};

// ---- memory ----

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Sets the peak RSS of a process back to its current RSS.
void reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

// ---- the server program ----

struct HttpAnswer {
  int status = 0;
  std::string body;
};

HttpAnswer http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& token = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HttpAnswer a;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!token.empty()) req += "x-admin-token: " + token + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(got.c_str() + 9);
  if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) a.body = got.substr(end + 4);
  return a;
}

std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// The server program on a fresh data root, as an operator starts it; stopped with SIGTERM.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& root) : root_(root), port_(free_port()) {
    fs::create_directories(root_);
    std::vector<std::string> env = {"PROGRAMDATA=" + root_.string(), "PORT=" + std::to_string(port_), "NO_BROWSER=1",
                                    "TALVO_UPDATE_MANIFEST_URL=", "HOME=" + root_.string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = TALVO_SERVER_BINARY;
    char* argv[] = {binary.data(), nullptr};
    const std::string out = (root_ / "server.out").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    for (int i = 0; i < 600 && http(port_, "GET", "/api/health").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (http(port_, "GET", "/api/health").status != 200) fail("the server did not answer");
    const auto boot = http(port_, "POST", "/api/auth/bootstrap", R"({"username":"bench","password":"bench-password"})");
    const auto j = nlohmann::json::parse(boot.body, nullptr, false);
    if (!j.is_object() || !j.value("ok", false)) fail("bootstrap refused: " + boot.body);
    token_ = j.value("token", std::string());
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void add_terminal(const std::string& ip, int port) {
    const auto r = http(port_, "POST", "/api/devices",
                        nlohmann::json{{"ip", ip}, {"port", port}}.dump(), token_);
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.value("ok", false)) fail("adding the terminal was refused: " + r.body);
  }
  pid_t pid() const { return pid_; }

 private:
  [[noreturn]] void fail(const std::string& what) {
    std::ifstream in(root_ / "server.out");
    std::stringstream ss;
    ss << in.rdbuf();
    std::fprintf(stderr, "%s\n%s\n", what.c_str(), ss.str().c_str());
    std::exit(1);
  }

  fs::path root_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  std::string token_;
};

// ---- databases ----

void remove_db(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
}

void fresh_db(const std::string& path, const std::string& ip, int port) {
  remove_db(path);
  auto conn = storage::connect(path);
  storage::seed(conn);
  conn.execute("INSERT INTO device (serial, site_id, name, ip, port) VALUES ('BENCH1', 1, 'Bench', ?, ?)", {ip, port});
  conn.commit();
}

void copy_db(const std::string& from, const std::string& to) {
  remove_db(to);
  {
    auto conn = storage::connect(from);
    conn.exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

storage::Row device_row(const std::string& path) {
  auto conn = storage::connect(path);
  return *storage::get_device(conn, "BENCH1");
}

void insert_users(storage::Connection& conn) {
  auto st = conn.prepare(
      "INSERT INTO user (pin, name, card_no, privilege, \"group\", tz, enroll_status, synced_to_device, device_serial) "
      "VALUES (?, ?, '', 0, '', '', 'synced', 1, 'BENCH1')");
  for (int u = 1; u <= kUsers; ++u) {
    st.reset().clear_bindings();
    st.bind_all({pin_of(u), "Employee " + std::to_string(u)});
    st.run();
  }
}

void insert_mirror(storage::Connection& conn) {
  auto st = conn.prepare("INSERT INTO device_user (device_serial, pin, name, is_admin) VALUES ('BENCH1', ?, ?, 0)");
  for (int u = 1; u <= kUsers; ++u) {
    st.reset().clear_bindings();
    st.bind_all({pin_of(u), "Employee " + std::to_string(u)});
    st.run();
  }
}

void insert_punches(storage::Connection& conn, const std::string& serial, int from, int to, int first_day) {
  auto st = conn.prepare(
      "INSERT INTO attendance (device_serial, site_id, pin, timestamp, punch_utc, verify_method, punch_type) "
      "VALUES (?, 1, ?, ?, ?, 1, '0')");
  for (int i = from; i < to; ++i) {
    const auto p = log_punch(i, first_day);
    const std::string ts = p.text();
    st.reset().clear_bindings();
    st.bind_all({serial, p.pin, ts, ts.substr(0, 10) + "T" + ts.substr(11) + "Z"});
    st.run();
  }
}

// ---- the physical baselines ----

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }

// The rows of a full pull, as values ready to bind: users, punches and chain links.
struct PullRows {
  std::vector<std::string> pins, names, times, utcs;
  std::vector<std::string> user_pins, user_names;
  std::string hash = std::string(64, 'e');
};

PullRows pull_rows() {
  PullRows r;
  for (int u = 1; u <= kUsers; ++u) {
    r.user_pins.push_back(pin_of(u));
    r.user_names.push_back("Employee " + std::to_string(u));
  }
  for (int i = 0; i < kFullPunches; ++i) {
    const auto p = log_punch(i, 0);
    r.pins.push_back(p.pin);
    r.times.push_back(p.text());
    r.utcs.push_back(r.times.back().substr(0, 10) + "T" + r.times.back().substr(11) + "Z");
  }
  return r;
}

// The same rows through the C API into tables with only a primary key, one transaction,
// a 256 MiB cache, the server's journal and sync settings. Returns seconds; `bytes` gets
// the size of the file the rows take.
double minimal_inserts(const std::string& path, const PullRows& r, std::uintmax_t* bytes) {
  remove_db(path);
  sqlite3* db = nullptr;
  check(db, sqlite3_open(path.c_str(), &db));
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=NORMAL");
  exec(db, "PRAGMA cache_size=-262144");
  exec(db,
       "CREATE TABLE u (id INTEGER PRIMARY KEY, pin TEXT, name TEXT, card_no TEXT, privilege INTEGER, grp TEXT, "
       "tz TEXT, enroll_status TEXT, synced_to_device INTEGER, device_serial TEXT)");
  exec(db,
       "CREATE TABLE a (id INTEGER PRIMARY KEY, device_serial TEXT, site_id INTEGER, pin TEXT, timestamp TEXT, "
       "punch_utc TEXT, verify_method INTEGER, punch_type TEXT)");
  exec(db, "CREATE TABLE h (id INTEGER PRIMARY KEY, punch_id INTEGER, prev_hash TEXT, cur_hash TEXT)");
  const auto t0 = Clock::now();
  exec(db, "BEGIN");
  sqlite3_stmt *us = nullptr, *as = nullptr, *hs = nullptr;
  check(db, sqlite3_prepare_v2(db, "INSERT INTO u VALUES (NULL, ?, ?, '', 0, '', '', 'synced', 1, 'BENCH1')", -1, &us, nullptr));
  check(db, sqlite3_prepare_v2(db, "INSERT INTO a VALUES (NULL, 'BENCH1', 1, ?, ?, ?, 1, '0')", -1, &as, nullptr));
  check(db, sqlite3_prepare_v2(db, "INSERT INTO h VALUES (NULL, ?, ?, ?)", -1, &hs, nullptr));
  for (std::size_t i = 0; i < r.user_pins.size(); ++i) {
    sqlite3_bind_text(us, 1, r.user_pins[i].data(), static_cast<int>(r.user_pins[i].size()), SQLITE_STATIC);
    sqlite3_bind_text(us, 2, r.user_names[i].data(), static_cast<int>(r.user_names[i].size()), SQLITE_STATIC);
    check(db, sqlite3_step(us));
    sqlite3_reset(us);
  }
  for (std::size_t i = 0; i < r.pins.size(); ++i) {
    sqlite3_bind_text(as, 1, r.pins[i].data(), static_cast<int>(r.pins[i].size()), SQLITE_STATIC);
    sqlite3_bind_text(as, 2, r.times[i].data(), static_cast<int>(r.times[i].size()), SQLITE_STATIC);
    sqlite3_bind_text(as, 3, r.utcs[i].data(), static_cast<int>(r.utcs[i].size()), SQLITE_STATIC);
    check(db, sqlite3_step(as));
    sqlite3_reset(as);
    sqlite3_bind_int64(hs, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_text(hs, 2, r.hash.data(), 64, SQLITE_STATIC);
    sqlite3_bind_text(hs, 3, r.hash.data(), 64, SQLITE_STATIC);
    check(db, sqlite3_step(hs));
    sqlite3_reset(hs);
  }
  sqlite3_finalize(us);
  sqlite3_finalize(as);
  sqlite3_finalize(hs);
  exec(db, "COMMIT");
  const double s = since(t0);
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  *bytes = fs::file_size(path);
  return s;
}

// Writes `bytes` bytes to a new file in 1 MiB pieces and syncs it once.
double raw_write(const std::string& path, std::uintmax_t bytes) {
  const std::string block(1 << 20, 'x');
  fs::remove(path);
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (std::uintmax_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, block.size()));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    left -= n;
  }
  ::fdatasync(fd);
  ::close(fd);
  const double s = since(t0);
  fs::remove(path);
  return s;
}

// ---- the pulls ----

struct PullResult {
  PullTimes times;
  double rss_growth_mb = 0;  // peak RSS during the pull less RSS before it
  double cpu_s = 0;          // CPU time of the whole pull (in-process only)
};

// One full pull in a forked child of this process, so each round starts from the same heap.
PullResult in_process_full(TerminalProcess& term, const std::string& db) {
  fresh_db(db, term.ip(), term.port());
  term.clear();
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    talvo::platform::tune_heap_for_serving();  // as the server program does at start
    const storage::Row row = device_row(db);
    reset_peak(::getpid());
    const long before = status_kib(::getpid(), "VmRSS");
    const double cpu0 = process_cpu_s();
    // On a thread of its own, as the server's sync loop pulls: a thread's heap starts
    // empty, where this process's own would lend the pull the memory it freed before.
    std::thread([&] { sync::PullSession(row, db).full(); }).join();
    const double out[2] = {static_cast<double>(status_kib(::getpid(), "VmHWM") - before), process_cpu_s() - cpu0};
    (void)!::write(fds[1], out, sizeof out);
    std::quick_exit(0);
  }
  ::close(fds[1]);
  double got[2] = {0, 0};
  if (::read(fds[0], got, sizeof got) != sizeof got) {
    std::fprintf(stderr, "the in-process pull failed\n");
    std::exit(1);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {term.wait_pull(60), got[0] / 1024.0, got[1]};
}

// One full pull by the server program: started on a fresh data root, the terminal added
// through the API, the first round of its sync thread.
PullResult server_full(TerminalProcess& term, const fs::path& root) {
  fs::remove_all(root);
  ServerProcess server(root);
  reset_peak(server.pid());
  const long before = status_kib(server.pid(), "VmRSS");
  term.clear();
  server.add_terminal(term.ip(), term.port());
  PullResult r{term.wait_pull(120), 0};
  r.rss_growth_mb = (status_kib(server.pid(), "VmHWM") - before) / 1024.0;
  return r;
}

// ---- report ----

struct Series {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double median() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : (s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2);
  }
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
  std::string str(const char* fmt = "%.3f") const {
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, fmt, median());
    std::snprintf(b, sizeof b, fmt, min());
    std::snprintf(c, sizeof c, fmt, max());
    return std::string(a) + " (" + b + "-" + c + ")";
  }
};

std::string verdict(double value, double goal) { return value <= goal ? "met" : "NOT met"; }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  // "full" or "incremental" runs that part alone; "profile" runs only in-process full pulls;
  // "server-rss" adds a terminal of one punch to the server and tells its memory growth.
  const std::string only = argc > 1 ? argv[1] : "";
  const fs::path dir = fs::temp_directory_path() / ("talvo-bench-sync-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string db = (dir / "app.db").string();
  const std::string base = (dir / "base.db").string();
  const std::string ip = talvo::test::loopback_block().host(9);
  std::printf("bench_sync: %u cores, load average %s at start; times are wall seconds, median (min-max) of %d "
              "alternating rounds\n",
              std::thread::hardware_concurrency(), load_average().c_str(), kRounds);

  // ---- the in-process full pull alone (for a profiler) ----
  if (only == "profile") {
    TerminalProcess term(ip, kFullPunches, 0);
    for (int round = 0; round < kRounds; ++round) {
      const PullResult r = in_process_full(term, db);
      std::printf("in-process store phase %.3f s, CPU time of the whole pull %.3f s\n", r.times.store_s(), r.cpu_s);
    }
  }

  // ---- what the server's memory grows by when a terminal with one punch is added ----
  if (only == "server-rss") {
    TerminalProcess term(ip, 1, 0);
    for (int round = 0; round < kRounds; ++round)
      std::printf("server peak RSS growth, a terminal of one punch added: %.1f MB\n",
                  server_full(term, dir / "server-root").rss_growth_mb);
  }

  // ---- full pull ----
  if (only.empty() || only == "full") {
    TerminalProcess term(ip, kFullPunches, 0);
    const PullRows rows = pull_rows();
    const double log_mb = (kFullPunches * kPunchRecordBytes + kUsers * kUserRecordBytes) / 1e6;
    Series minimal, raw, plain, local_store, local_whole, local_reads, server_store, server_whole, local_rss, server_rss;
    Series r_local_min, r_server_min, r_local_plain, r_server_plain, r_server_raw, r_server_local, r_whole;
    Series cpu_min, cpu_plain, cpu_local, r_cpu_min, r_cpu_plain;
    std::uintmax_t bytes = 0;
    for (int round = 0; round < kRounds; ++round) {
      PullResult local, server;
      double m = 0, w = 0, p = 0, mc = 0, pc = 0;
      auto run_baselines = [&] {
        double c0 = thread_cpu_s();
        m = minimal_inserts((dir / "minimal.db").string(), rows, &bytes);
        mc = thread_cpu_s() - c0;
        w = raw_write((dir / "raw.bin").string(), bytes);
        fresh_db(base, ip, term.port());
        c0 = thread_cpu_s();
        p = seconds([&] {
          auto conn = storage::connect(base);
          insert_users(conn);
          insert_punches(conn, "BENCH1", 0, kFullPunches, 0);
          conn.commit();
        });
        pc = thread_cpu_s() - c0;
      };
      auto run_local = [&] { local = in_process_full(term, db); };
      auto run_server = [&] { server = server_full(term, dir / "server-root"); };
      if (round % 2 == 0) {
        run_baselines();
        run_local();
        run_server();
      } else {
        run_server();
        run_local();
        run_baselines();
      }
      minimal.add(m);
      raw.add(w);
      plain.add(p);
      local_store.add(local.times.store_s());
      local_whole.add(local.times.whole_s());
      local_reads.add(local.times.reads_s());
      server_store.add(server.times.store_s());
      server_whole.add(server.times.whole_s());
      local_rss.add(local.rss_growth_mb);
      server_rss.add(server.rss_growth_mb);
      r_local_min.add(local.times.store_s() / m);
      r_server_min.add(server.times.store_s() / m);
      r_local_plain.add(local.times.store_s() / p);
      r_server_plain.add(server.times.store_s() / p);
      r_server_raw.add(server.times.store_s() / w);
      r_server_local.add(server.times.store_s() / local.times.store_s());
      r_whole.add(server.times.whole_s() / local.times.whole_s());
      cpu_min.add(mc);
      cpu_plain.add(pc);
      cpu_local.add(local.cpu_s);
      r_cpu_min.add(local.cpu_s / mc);
      r_cpu_plain.add(local.cpu_s / pc);
    }
    std::printf("full pull of %d punches and %d users into a fresh database:\n", kFullPunches, kUsers);
    std::printf("  baseline, primary-key-only tables through the C API (users, punches, chain links; one transaction, "
                "256 MiB cache): %s s\n",
                minimal.str().c_str());
    std::printf("  baseline, raw write of the same %.1f MB with one fdatasync: %s s\n", bytes / 1e6, raw.str().c_str());
    std::printf("  baseline, plain prepared inserts of the users and punches into the server's tables: %s s\n",
                plain.str().c_str());
    std::printf("  in-process pull: store phase %s s, whole pull %s s (terminal reads %s s)\n", local_store.str().c_str(),
                local_whole.str().c_str(), local_reads.str().c_str());
    std::printf("  running server:  store phase %s s, whole pull %s s\n", server_store.str().c_str(),
                server_whole.str().c_str());
    std::printf("  store phase / minimal tables: server %s (goal <= 3: %s), in-process %s\n", r_server_min.str("%.2f").c_str(),
                verdict(r_server_min.median(), 3).c_str(), r_local_min.str("%.2f").c_str());
    std::printf("  store phase / plain inserts:  server %s (goal <= 1: %s), in-process %s\n",
                r_server_plain.str("%.2f").c_str(), verdict(r_server_plain.median(), 1).c_str(),
                r_local_plain.str("%.2f").c_str());
    std::printf("  store phase / raw write:      server %s\n", r_server_raw.str("%.2f").c_str());
    std::printf("  server / in-process: store phase %s, whole pull %s (goal <= 1.3: %s)\n",
                r_server_local.str("%.2f").c_str(), r_whole.str("%.2f").c_str(),
                verdict(std::max(r_server_local.median(), r_whole.median()), 1.3).c_str());
    std::printf("  CPU seconds (user and system; steadier than wall time on a busy machine): minimal tables %s, plain "
                "inserts %s, in-process whole pull %s; ratios %s to minimal, %s to plain\n",
                cpu_min.str().c_str(), cpu_plain.str().c_str(), cpu_local.str().c_str(), r_cpu_min.str("%.2f").c_str(),
                r_cpu_plain.str("%.2f").c_str());
    std::printf("  peak RSS growth: server %s MB, in-process %s MB, beside %.1f MB of user table and punch log read "
                "(goal < %.1f MB: %s)\n",
                server_rss.str("%.1f").c_str(), local_rss.str("%.1f").c_str(), log_mb, 2 * log_mb,
                verdict(std::max(server_rss.median(), local_rss.median()), 2 * log_mb).c_str());
  }

  // ---- incremental pull into a 1,000,000-punch database ----
  if (only.empty() || only == "incremental") {
    // The log: 20,000 punches, the last 1,000 of them new. The database: those 19,000 and
    // 981,000 older punches of another terminal.
    const int first_day = 300;
    TerminalProcess term(ip, kLogPunches, first_day);
    fresh_db(base, ip, term.port());
    {
      auto conn = storage::connect(base);
      conn.execute("INSERT INTO device (serial, site_id, name, ip) VALUES ('OTHER', 1, 'Other', '')");
      insert_users(conn);
      insert_punches(conn, "OTHER", 0, kStoredPunches - (kLogPunches - kNewPunches), 0);
      insert_punches(conn, "BENCH1", 0, kLogPunches - kNewPunches, first_day);
      conn.commit();
    }
    Series pull, store, plain, ratio, rss;
    std::size_t events = 0;
    for (int round = 0; round < kRounds; ++round) {
      double pull_s = 0, plain_s = 0;
      PullTimes times;
      long growth = 0;
      auto run_pull = [&] {
        copy_db(base, db);
        sync::_reset_pull_state();
        const storage::Row row = device_row(db);
        term.clear();
        reset_peak(::getpid());
        const long before = status_kib(::getpid(), "VmRSS");
        pull_s = seconds([&] { events = sync::PullSession(row, db).incremental().size(); });
        growth = status_kib(::getpid(), "VmHWM") - before;
        times = term.wait_pull(10);
      };
      auto run_plain = [&] {
        copy_db(base, db);
        plain_s = seconds([&] {
          auto conn = storage::connect(db);
          insert_mirror(conn);
          insert_punches(conn, "BENCH1", kLogPunches - kNewPunches, kLogPunches, first_day);
          conn.commit();
        });
      };
      if (round % 2 == 0) {
        run_pull();
        run_plain();
      } else {
        run_plain();
        run_pull();
      }
      pull.add(pull_s);
      store.add(times.store_s());
      plain.add(plain_s);
      ratio.add(pull_s / plain_s);
      rss.add(growth / 1024.0);
    }
    std::printf("incremental pull (%zu new of %d; %d stored), in-process: whole pull %s s (punch store phase %s s); "
                "plain inserts of the mirror and the new punches %s s; ratio %s (goal <= 3: %s)\n",
                events, kLogPunches, kStoredPunches, pull.str().c_str(), store.str().c_str(), plain.str().c_str(),
                ratio.str("%.2f").c_str(), verdict(ratio.median(), 3).c_str());
    std::printf("incremental pull peak RSS growth %s MB beside %.1f MB of user table and punch log read\n",
                rss.str("%.1f").c_str(), (kLogPunches * kPunchRecordBytes + 2 * kUsers * kUserRecordBytes) / 1e6);
  }
  std::printf("bench_sync: load average %s at the end\n", load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
