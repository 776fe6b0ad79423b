// The first push of a large backlog to a receiver that accepts at once, against reading the
// same rows and writing their request bodies without sending them; and the peak memory of
// the push beside the size of the bodies.
#include "app/runtime/paths.hpp"
#include "app/service/cloud/control.hpp"
#include "app/service/cloud/cycle.hpp"
#include "app/storage/db.hpp"
#include "app/storage/kept.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/settings.hpp"
#include "timing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace cloud = talvo::app::service::cloud;
namespace st = talvo::app::storage;
namespace fs = std::filesystem;

namespace {

constexpr int kPunches = 100000;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A receiver on loopback that takes every push at once, as a real one would: connections kept
// alive, all served by one thread; the items of a push counted by their first key.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    std::vector<std::pair<int, std::string>> open;  // connection and its unanswered bytes
    std::vector<pollfd> polled;
    char buf[65536];
    while (!stop_) {
      polled.assign(1, pollfd{fd_, POLLIN, 0});
      for (const auto& [c, in] : open) polled.push_back(pollfd{c, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = polled.size(); i-- > 1;) {
        if (!polled[i].revents) continue;
        auto& [c, in] = open[i - 1];
        const auto n = ::read(c, buf, sizeof buf);
        if (n <= 0 || !answer(c, in.append(buf, static_cast<std::size_t>(n)))) {
          ::close(c);
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
      }
      if (polled[0].revents) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) open.emplace_back(c, std::string());
      }
    }
    for (const auto& [c, in] : open) ::close(c);
  }
  // Answers every whole request in `in` and drops it; false when the connection broke.
  static bool answer(int c, std::string& in) {
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      std::size_t length = 0;
      const auto cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::stoul(in.substr(cl + 16));
      const std::size_t need = end + 4 + length;
      if (in.size() < need) return true;
      std::string body;
      if (in.rfind("GET ", 0) == 0) {
        body = R"({"ok": true, "protocol": "1"})";
      } else {
        const std::string request = in.substr(0, need);
        const std::size_t items = count_of(request, "{\"device_serial\": ") + count_of(request, "{\"pin\": ") +
                                  count_of(request, "{\"serial\": ");
        body = "{\"ok\": true, \"accepted\": " + std::to_string(items) + "}";
      }
      in.erase(0, need);
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::write(c, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void make_database(const std::string& db) {
  auto c = st::connect(db);
  st::seed(c);
  for (int i = 0; i < 200; ++i)
    c.execute("INSERT INTO user (pin, name) VALUES (?, ?)", {std::to_string(1000 + i), "Employee " + std::to_string(i)});
  c.execute("INSERT INTO device (serial, site_id, name, status) VALUES ('T1', 1, 'Door', 'online')");
  auto stmt = c.prepare(
      "INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type, site_id, punch_utc) "
      "VALUES ('T1', ?, ?, 1, '0', 1, ?)");
  for (int i = 0; i < kPunches; ++i) {
    const int day = 1 + i / 1440 % 28, month = 1 + i / (1440 * 28);
    const std::string t = std::to_string(2026) + "-" + (month < 10 ? "0" : "") + std::to_string(month) + "-" +
                          (day < 10 ? "0" : "") + std::to_string(day) + " " + (i / 60 % 24 < 10 ? "0" : "") +
                          std::to_string(i / 60 % 24) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00";
    std::string utc = t;
    utc[10] = 'T';
    stmt.reset().clear_bindings();
    stmt.bind(1, std::to_string(1000 + i % 200)).bind(2, t).bind(3, utc + "Z");
    stmt.run();
  }
  c.commit();
}

// Every batch read and written as the push would, without sending.
std::size_t bodies_only(const std::string& db) {
  auto c = st::connect(db);
  std::size_t bytes = 0;
  std::int64_t cursor = 0;
  const auto site = *c.query_one("SELECT id, name, tz FROM site WHERE id=1");
  for (;;) {
    bytes += cloud::encode_body(cloud::users_body(c, 1, false)).size();
    bytes += cloud::encode_body(cloud::meta_body(c, site, false)).size();
    const auto batch = cloud::punch_batch(c, 1, cursor);
    if (batch.size == 0) break;
    bytes += cloud::encode_body(batch.body).size();
    cursor = batch.last_id;
  }
  return bytes;
}

// The whole push: cycles until nothing is left.
void push_all(const std::string& db, const std::string& url) {
  // As on the auto-sync thread, whose units of work keep their connection between cycles.
  st::keep_connections_on_this_thread();
  {
    auto c = st::connect(db);
    c.execute("DELETE FROM connector_site_state");
    c.commit();
    st::set_setting(c, "cloud_server_url", url);
    st::set_setting(c, "cloud_last_snapshot_at", "");
  }
  cloud::set_token(db, "bench-token-0123456789");
  for (;;) {
    const auto r = cloud::push_once(db);
    if (!r.value("ok", false)) {
      std::fprintf(stderr, "bench_cloud_push: a cycle failed: %s\n", r.dump().c_str());
      std::exit(1);
    }
    if (r["pushed"] == 0) break;
  }
}

// The push against the bodies alone on the database file `db`, best of three rounds.
talvo::bench::BestTimes measure(const std::string& db, std::size_t& bytes) {
  Receiver rx;
  return talvo::bench::best_alternating(3, [&] { push_all(db, rx.url()); }, [&] { bytes = bodies_only(db); });
}

}  // namespace

int main() {
  const std::string name = "talvo-bench-cloud-" + std::to_string(::getpid());
  const fs::path root = fs::temp_directory_path() / name;
  fs::create_directories(root / "data");
  const std::string db = (root / "data" / "app.db").string();
  make_database(db);

  std::size_t bytes = 0;
  const talvo::bench::BestTimes t = measure(db, bytes);
  const long peak = talvo::bench::child_peak_kib([&] {
    Receiver rx;
    push_all(db, rx.url());
  });
  std::printf("bench_cloud_push: first push of %d punches, best of 3 rounds, sides alternating\n", kPunches);
  std::printf("push %.0f ms, bodies without sending %.0f ms, ratio %.2f (goal <= 2)\n", t.ours_ms, t.baseline_ms,
              t.ratio());
  std::printf("bodies %.1f MiB in all; peak RSS of the push %.1f MiB\n", static_cast<double>(bytes) / 1048576.0,
              static_cast<double>(peak) / 1024.0);

  // Each cycle ends by folding the write-ahead log into the database file, which waits for the
  // disk three times; the same push with the file in memory shows the connector's own share.
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  if (fs::is_directory(shm, ec) && !fs::equivalent(shm, fs::temp_directory_path(), ec)) {
    const fs::path mem = shm / name;
    fs::create_directories(mem / "data");
    const std::string mem_db = (mem / "data" / "app.db").string();
    fs::copy_file(db, mem_db, fs::copy_options::overwrite_existing);
    const talvo::bench::BestTimes m = measure(mem_db, bytes);
    std::printf("database in memory (%s): push %.0f ms, bodies without sending %.0f ms, ratio %.2f\n",
                shm.c_str(), m.ours_ms, m.baseline_ms, m.ratio());
    fs::remove_all(mem, ec);
  }
  fs::remove_all(root, ec);
  return 0;
}
