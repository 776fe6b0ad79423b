// Attendance collection against a fake terminal running as a process of its own:
//  - a full pull of 100,000 punches and 3,000 users into a fresh database;
//  - an incremental pull bringing 1,000 new punches (in a log of 20,000; 3,000 users)
//    into a database that holds 1,000,000 punches;
// each beside plain prepared inserts, in one transaction, of the rows the pull writes into
// a database of the same size, with the share of the pull spent reading the terminal, and
// the pulling process's peak RSS beside the size of the log it read.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The fake terminal lives in the test tree; it is compiled into this program and run in a
// child process, so the pulling process holds only what the pull itself needs.
#include "../tests/support/fake_terminal.cpp"
#include "../tests/support/fake_terminal_device.cpp"
#include "../tests/support/fake_terminal_records.cpp"
#include "app/service/terminals/pull.hpp"
#include "app/service/collection/sync_loop.hpp"
#include "app/service/collection/pull_session.hpp"
#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = talvo::test::zkrec;
namespace storage = talvo::app::storage;
namespace sync = talvo::app::service::collection;
using talvo::test::FakeTerminal;

constexpr int kUsers = 3000;
constexpr int kFullPunches = 100000;
constexpr int kLogPunches = 20000;
constexpr int kNewPunches = 1000;
constexpr int kStoredPunches = 1000000;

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

// Starts the fake terminal in a child process holding `punches` log entries from
// `first_day`; returns its pid and port.
std::pair<pid_t, int> start_terminal(int punches, int first_day) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    FakeTerminal term;
    talvo::test::install_records(term);
    talvo::test::FakeDevice dev(term);
    term.with_state([&](FakeTerminal::State& s) {
      s.options = {{"~SerialNumber", "BENCH1"}, {"~DeviceName", "Bench terminal"}, {"~Platform", "BENCH"},
                   {"MAC", "02:00:00:00:00:09"},  {"~ZKFPVersion", "10"},             {"IPAddress", "127.0.0.1"},
                   {"NetMask", "255.0.0.0"},      {"GATEIPAddress", "127.0.0.1"}};
      s.users = user_records();
      for (int i = 0; i < punches; ++i) {
        const auto p = log_punch(i, first_day);
        s.punches.push_back(rec::punch40(static_cast<std::uint16_t>(1 + i % kUsers), p.pin, 1,
                                         rec::packed_time(p.year, p.month, p.day, p.hour, p.minute, p.second), 0));
      }
    });
    const int port = term.port();
    if (::write(fds[1], &port, sizeof port) != sizeof port) std::quick_exit(1);
    ::close(fds[1]);
    int sig = 0;
    sigwait(&signals, &sig);
    term.stop();
    std::quick_exit(0);
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) std::abort();
  ::close(fds[0]);
  return {pid, port};
}

void stop_terminal(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fresh_db(const std::string& path, int port) {
  fs::remove(path);
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  auto conn = storage::connect(path);
  storage::seed(conn);
  conn.execute("INSERT INTO device (serial, site_id, name, ip, port) VALUES ('BENCH1', 1, 'Bench', '127.0.0.1', ?)",
               {port});
  conn.commit();
}

void copy_db(const std::string& from, const std::string& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to + suffix);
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

// The terminal reads of a pull alone.
double read_terminal(int port, bool full) {
  return seconds([&] {
    talvo::app::service::terminals::PullDriver drv("127.0.0.1", port);
    drv.connect();
    if (full) drv.get_info();
    drv.get_users();
    drv.get_templates();
    if (!full) drv.get_record_count();
    drv.get_attendance();
    drv.disconnect();
  });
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

long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("talvo-bench-sync-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string db = (dir / "app.db").string();
  const std::string base = (dir / "base.db").string();

  // ---- full pull ----
  {
    auto [pid, port] = start_terminal(kFullPunches, 0);
    const double read_s = read_terminal(port, true);
    fresh_db(db, port);
    sync::PullCounts counts;
    const double pull_s = seconds([&] { counts = sync::PullSession(device_row(db), db).full(); });
    stop_terminal(pid);
    fresh_db(base, port);
    const double plain_s = seconds([&] {
      auto conn = storage::connect(base);
      insert_users(conn);
      insert_punches(conn, "BENCH1", 0, kFullPunches, 0);
      conn.commit();
    });
    const double log_mb = (kFullPunches * 40.0 + kUsers * 72.0) / 1e6;
    std::printf("full pull %s: %.2f s; plain inserts %.2f s; ratio %.2f (goal <= 3); terminal reads %.2f s (%.0f%% of the pull)\n",
                counts.str().c_str(), pull_s, plain_s, pull_s / plain_s, read_s, 100.0 * read_s / pull_s);
    std::printf("full pull peak RSS %.1f MB beside %.1f MB of user table and punch log read\n", peak_rss_kb() / 1024.0,
                log_mb);
  }

  // ---- incremental pull into a 1,000,000-punch database ----
  {
    // The log: 20,000 punches, the last 1,000 of them new. The database: those 19,000 and
    // 981,000 older punches of another terminal.
    const int first_day = 300;
    auto [pid, port] = start_terminal(kLogPunches, first_day);
    fresh_db(base, port);
    {
      auto conn = storage::connect(base);
      conn.execute("INSERT INTO device (serial, site_id, name, ip) VALUES ('OTHER', 1, 'Other', '')");
      insert_users(conn);
      insert_punches(conn, "OTHER", 0, kStoredPunches - (kLogPunches - kNewPunches), 0);
      insert_punches(conn, "BENCH1", 0, kLogPunches - kNewPunches, first_day);
      conn.commit();
    }
    copy_db(base, db);
    const double read_s = read_terminal(port, false);
    std::size_t events = 0;
    const long rss_before = peak_rss_kb();
    const double pull_s = seconds([&] { events = sync::PullSession(device_row(db), db).incremental().size(); });
    stop_terminal(pid);
    copy_db(base, db);
    const double plain_s = seconds([&] {
      auto conn = storage::connect(db);
      insert_mirror(conn);
      insert_punches(conn, "BENCH1", kLogPunches - kNewPunches, kLogPunches, first_day);
      conn.commit();
    });
    std::printf("incremental pull (%zu new of %d; %d stored): %.3f s; plain inserts %.3f s; ratio %.2f (goal <= 3); "
                "terminal reads %.3f s (%.0f%% of the pull)\n",
                events, kLogPunches, kStoredPunches, pull_s, plain_s, pull_s / plain_s, read_s, 100.0 * read_s / pull_s);
    std::printf("incremental pull peak RSS %.1f MB (%.1f MB before it) beside %.1f MB of user table and punch log read\n",
                peak_rss_kb() / 1024.0, rss_before / 1024.0, (kLogPunches * 40.0 + 2 * kUsers * 72.0) / 1e6);
  }
  fs::remove_all(dir);
  return 0;
}
