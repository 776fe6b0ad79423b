// The request audit log: one `event` row of type "api" per API request, queued
// after the reply is made and written by the "audit-writer" thread. A request
// never waits for the database; a record that finds the queue full is dropped.
//
// The request's thread only copies what the record needs; the writer masks the
// query, makes the JSON and writes everything waiting in one transaction on a
// connection it keeps open.
#pragma once

#include "app/storage/db.hpp"
#include "web/http.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::api {

inline constexpr std::size_t AUDIT_QUEUE_MAX = 2000;
inline constexpr std::int64_t AUDIT_KEEP_ROWS = 2000;
inline constexpr std::int64_t AUDIT_TRIM_EVERY = 50;

// What one record is made of, copied on the request's thread.
struct AuditItem {
  std::string who;        // the session's operator, else x-client trimmed ("admin/lan" when empty)
  std::string where;      // x-page trimmed ("app" when empty)
  std::string path;       // without the query
  std::string raw_query;  // as received, not yet masked
  std::string method;
  int status = 0;
  std::string db_path;    // the database file, fixed when the record is queued
};

// First-in-first-out queue with a bound between the request threads and the writer.
// It counts what it drops and what the writer reports written or lost.
class AuditQueue {
 public:
  explicit AuditQueue(std::size_t capacity = AUDIT_QUEUE_MAX) : capacity_(capacity) {}
  // Never waits. False (the record dropped and counted) when the queue is full.
  bool offer(AuditItem item);
  // Waits as long as it takes for a record, then takes every record waiting, oldest
  // first. The batch is in hand until done() is called.
  std::deque<AuditItem> take_all();
  // The batch in hand is finished: `written` records committed, `lost` given up.
  void done(std::size_t written, std::size_t lost);
  // Waits until nothing is queued and no batch is in hand; false when `limit` passed first.
  bool wait_drained(std::chrono::milliseconds limit);
  std::size_t size() const;

  std::uint64_t dropped() const { return dropped_.load(); }
  std::uint64_t written() const { return written_.load(); }
  std::uint64_t lost() const { return lost_.load(); }

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;    // a record arrived
  std::condition_variable drained_;  // a batch was finished
  std::deque<AuditItem> items_;
  bool in_hand_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> lost_{0};
};

// The audit layer of the middleware chain; returns the inner reply unchanged.
web::Response audit_requests(web::Request& req, const web::Next& next);

// Since the process started: records dropped because the queue was full, records
// committed to the journal, and records lost by a failed write.
std::uint64_t audit_dropped();
std::uint64_t audit_written();
std::uint64_t audit_lost();
// Waits until every record queued so far has been written or lost (the writer's
// batch committed); false when `limit` passed first.
bool audit_wait_drained(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Path plus "?" and the query with the values of key/token/secret/password masked.
std::string _audit_what(std::string_view path, std::string_view raw_query);
// The fields of a request's record, with the configured database file.
AuditItem _audit_item(const web::Request& req, int status);
// {who, where, what, how, status}.
nlohmann::ordered_json _audit_json(const AuditItem& item);
// The record of a request: _audit_json(_audit_item(req, status)).
nlohmann::ordered_json _audit_record(const web::Request& req, int status);

// Starts the writer thread once.
void _ensure_audit_writer();
// The process-wide queue the audit layer fills.
AuditQueue& _audit_queue();

// Inserts records (their JSON texts) as "api" events in order, without committing;
// `counter` advances per insert and every AUDIT_TRIM_EVERY-th also trims old "api" rows.
// Throws on a database failure.
void _audit_insert(storage::Connection& conn, const std::vector<std::string>& payloads, std::int64_t& counter);
// One record: inserted as above, then committed. Throws on a database failure
// (nothing of the record is then committed).
void _audit_write(storage::Connection& conn, const nlohmann::ordered_json& record, std::int64_t& counter);
// Deletes "api" events beyond the newest `keep` of that type; other types stay.
void _audit_trim(storage::Connection& conn, std::int64_t keep = AUDIT_KEEP_ROWS);

}  // namespace talvo::app::api
