// The audit writer alone: records per second that the shipped "audit-writer" thread puts into
// the journal, against a baseline writer in the same run that does what the first writer did
// (the record made as a JSON value and dumped, the insert prepared once per batch, and every
// 50th record deleting the api rows beyond the newest 2,000 with a NOT IN over the newest ids).
// Both take the records from a queue of their own, which a feeder keeps as full as the queue's
// bound allows, so each writes as fast as it can; the sides alternate and each figure is the
// best of the rounds. Then each writer is offered records at a steady rate, as a load of
// requests would, and the share of them written (records that find the queue full are
// dropped) and the share of a core its thread used are printed.
// BENCH_RECORDS: records per measurement (default 50000); BENCH_ROUNDS: rounds (default 5);
// BENCH_RATE: records per second of the steady load (default 8300); BENCH_SECONDS: its length
// in seconds (default 5).
#include "app/api/audit.hpp"
#include "app/storage/schema.hpp"
#include "app_server.hpp"
#include "timing.hpp"
#include "wrk.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace api = talvo::app::api;
namespace st = talvo::app::storage;
namespace bench = talvo::bench;

namespace {

// The first writer's loop over its own queue; its thread runs until the process ends.
void baseline_writer(api::AuditQueue& q) {
  st::Connection conn;
  std::int64_t counter = 0;
  for (;;) {
    const std::deque<api::AuditItem> batch = q.take_all();
    std::size_t written = 0, lost = 0;
    try {
      if (!conn.is_open()) conn = st::connect(batch.front().db_path);
      {
        st::Statement insert = conn.prepare("INSERT INTO event (type, payload) VALUES ('api', ?)");
        for (const auto& item : batch) {
          const std::string payload =
              api::_audit_json(item).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
          insert.reset().bind(1, st::Value(payload)).run();
          if (++counter % 50 == 0) {
            conn.execute(
                "DELETE FROM event WHERE type='api' AND id NOT IN "
                "(SELECT id FROM event WHERE type='api' ORDER BY id DESC LIMIT ?)",
                {st::Value(2000)});
          }
        }
      }
      conn.commit();
      written = batch.size();
    } catch (...) {
      conn.close();
      lost = batch.size();
    }
    q.done(written, lost);
  }
}

// What a request to an authenticated route leaves in the queue; every fourth one carries a
// query with a secret to mask.
api::AuditItem item_for(int n, const std::string& db) {
  api::AuditItem i;
  i.who = "bench";
  i.where = "app";
  i.path = "/api/security/pin/status";
  if (n % 4 == 0) i.raw_query = "token=abcdef0123456789&page=" + std::to_string(n);
  i.method = "GET";
  i.status = 200;
  i.db_path = db;
  return i;
}

// Offers `records` records as fast as the queue takes them (never more than it holds, so
// none is dropped) and waits until the writer has written them all.
void feed(api::AuditQueue& q, int records, const std::string& db) {
  for (int n = 0; n < records; ++n) {
    while (q.size() >= api::AUDIT_QUEUE_MAX) std::this_thread::yield();
    if (!q.offer(item_for(n, db))) {
      std::fprintf(stderr, "bench_audit_writer: a record was dropped\n");
      std::exit(1);
    }
  }
  if (!q.wait_drained(std::chrono::seconds(60))) {
    std::fprintf(stderr, "bench_audit_writer: the writer did not drain its queue\n");
    std::exit(1);
  }
}

// CPU seconds (user and system) used so far by this process's thread named `name`; -1 when
// there is none.
double thread_cpu_seconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    // The first figure of schedstat is the thread's time on a CPU, in nanoseconds.
    std::ifstream sched(task.path() / "schedstat");
    long long on_cpu_ns = -1;
    sched >> on_cpu_ns;
    return on_cpu_ns < 0 ? -1 : static_cast<double>(on_cpu_ns) / 1e9;
  }
  return -1;
}

struct Paced {
  double written_pct = 0;  // of the records offered
  double cpu_pct = 0;      // of one core, used by the writer's thread while the load ran
};

// Offers records at `rate` per second for `seconds`, in steps of a millisecond, whether or not
// the queue has room (a record that finds it full is dropped, as a request's would be), then
// waits until the writer named `thread` has written what it took.
Paced paced(api::AuditQueue& q, const std::string& thread, int rate, int seconds, const std::string& db) {
  const auto written = q.written();
  const double cpu0 = thread_cpu_seconds(thread);
  const auto t0 = std::chrono::steady_clock::now();
  const long long total = static_cast<long long>(rate) * seconds;
  long long sent = 0;
  for (int ms = 1; sent < total; ++ms) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms));
    const long long due = std::min(total, static_cast<long long>(rate) * ms / 1000);
    for (; sent < due; ++sent) q.offer(item_for(static_cast<int>(sent), db));
  }
  if (!q.wait_drained(std::chrono::seconds(60))) {
    std::fprintf(stderr, "bench_audit_writer: the writer did not drain its queue\n");
    std::exit(1);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {100.0 * static_cast<double>(q.written() - written) / static_cast<double>(total),
          100.0 * (thread_cpu_seconds(thread) - cpu0) / wall};
}

}  // namespace

int main() {
  const int records = bench::env_int("BENCH_RECORDS", 50000);
  const int rounds = bench::env_int("BENCH_ROUNDS", 5);
  const int rate = bench::env_int("BENCH_RATE", 8300);
  const int seconds = bench::env_int("BENCH_SECONDS", 5);

  bench::BenchRoot root("audit-writer");
  const std::string db = root.db();
  {
    auto conn = st::connect(db);
    st::seed(conn);
  }

  api::AuditQueue& ours = api::_audit_queue();
  api::_ensure_audit_writer();
  static api::AuditQueue* theirs = new api::AuditQueue;  // the thread outlives main
  std::thread first(baseline_writer, std::ref(*theirs));
  pthread_setname_np(first.native_handle(), "audit-first");
  first.detach();

  std::printf("bench_audit_writer: %d records per measurement, best of %d rounds, sides alternating\n", records,
              rounds);
  const auto t = bench::best_alternating(rounds, [&] { feed(ours, records, db); },
                                         [&] { feed(*theirs, records, db); });
  const double ours_rps = records / (t.ours_ms / 1000.0);
  const double base_rps = records / (t.baseline_ms / 1000.0);
  std::printf("writer %.0f records/s, first writer %.0f records/s, ratio %.2f\n", ours_rps, base_rps,
              ours_rps / base_rps);

  // Paced like a steady load of requests; the sides alternate and each figure is the median.
  std::vector<double> ours_share, base_share, ours_cpu, base_cpu;
  for (int i = 0; i < rounds; ++i) {
    const auto o = paced(ours, "audit-writer", rate, seconds, db);
    const auto b = paced(*theirs, "audit-first", rate, seconds, db);
    ours_share.push_back(o.written_pct);
    ours_cpu.push_back(o.cpu_pct);
    base_share.push_back(b.written_pct);
    base_cpu.push_back(b.cpu_pct);
  }
  std::printf("at %d records/s for %d s: writer wrote %.1f%% using %.1f%% of a core, first writer wrote %.1f%% "
              "using %.1f%% of a core\n",
              rate, seconds, bench::spread_of(ours_share).median, bench::spread_of(ours_cpu).median,
              bench::spread_of(base_share).median, bench::spread_of(base_cpu).median);

  if (api::audit_lost() > 0 || theirs->lost() > 0) {
    std::fprintf(stderr, "bench_audit_writer: records lost: %llu ours, %llu baseline\n",
                 static_cast<unsigned long long>(api::audit_lost()), static_cast<unsigned long long>(theirs->lost()));
    return 1;
  }
  return 0;
}
