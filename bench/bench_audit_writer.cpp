// The audit writer alone: records per second that the shipped "audit-writer" thread puts into
// the journal, against a baseline writer in the same run that does what the first writer did
// (the record made as a JSON value and dumped, the insert prepared once per batch, and every
// 50th record deleting the api rows beyond the newest 2,000 with a NOT IN over the newest ids).
// Both take the records from a queue of their own, which a feeder keeps as full as the queue's
// bound allows, so each writes as fast as it can; the sides alternate and each figure is the
// best of the rounds.
// BENCH_RECORDS: records per measurement (default 50000); BENCH_ROUNDS: rounds (default 5).
#include "app/api/audit.hpp"
#include "app/storage/schema.hpp"
#include "app_server.hpp"
#include "timing.hpp"
#include "wrk.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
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

}  // namespace

int main() {
  const int records = bench::env_int("BENCH_RECORDS", 50000);
  const int rounds = bench::env_int("BENCH_ROUNDS", 5);

  bench::BenchRoot root("audit-writer");
  const std::string db = root.db();
  {
    auto conn = st::connect(db);
    st::seed(conn);
  }

  api::AuditQueue& ours = api::_audit_queue();
  api::_ensure_audit_writer();
  static api::AuditQueue* theirs = new api::AuditQueue;  // the thread outlives main
  std::thread(baseline_writer, std::ref(*theirs)).detach();

  std::printf("bench_audit_writer: %d records per measurement, best of %d rounds, sides alternating\n", records,
              rounds);
  const auto t = bench::best_alternating(rounds, [&] { feed(ours, records, db); },
                                         [&] { feed(*theirs, records, db); });
  const double ours_rps = records / (t.ours_ms / 1000.0);
  const double base_rps = records / (t.baseline_ms / 1000.0);
  std::printf("writer %.0f records/s, first writer %.0f records/s, ratio %.2f\n", ours_rps, base_rps,
              ours_rps / base_rps);
  if (api::audit_lost() > 0 || theirs->lost() > 0) {
    std::fprintf(stderr, "bench_audit_writer: records lost: %llu ours, %llu baseline\n",
                 static_cast<unsigned long long>(api::audit_lost()), static_cast<unsigned long long>(theirs->lost()));
    return 1;
  }
  return 0;
}
