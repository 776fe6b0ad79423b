// The request audit log: one `event` row of type "api" per API request, queued
// after the reply is made and written by the "audit-writer" thread. A request
// never waits for the database; a record that finds the queue full is dropped.
//
// The request's thread only copies what the record needs; the writer masks the
// query, makes the JSON and writes everything waiting in one transaction on a
// connection it keeps open, with statements prepared once for that connection.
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
// Put before the `who` of a request without a valid session: the X-Client text is only a claim.
inline constexpr std::string_view UNVERIFIED_MARK = "?";
// How long the writer lets records gather after the first one arrives, unless a
// quarter of the queue's room fills first: a batch then commits many records at once,
// so the write-ahead log grows (and is folded into the file, which waits for the disk)
// far less often per record.
inline constexpr std::chrono::milliseconds AUDIT_GATHER{50};
inline constexpr std::size_t AUDIT_GATHER_ENOUGH = AUDIT_QUEUE_MAX / 4;

// What one record is made of, copied on the request's thread.
struct AuditItem {
  std::string who;        // the session's operator, else "?" and x-client trimmed ("admin/lan" when empty)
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
  // `gather` and `enough`: see take_all().
  explicit AuditQueue(std::size_t capacity = AUDIT_QUEUE_MAX, std::chrono::milliseconds gather = {},
                      std::size_t enough = AUDIT_QUEUE_MAX)
      : capacity_(capacity), gather_(gather), enough_(enough) {}
  // Never waits. False (the record dropped and counted) when the queue is full.
  bool offer(AuditItem item);
  // Waits as long as it takes for a record, then up to `gather` for more to join it (less
  // once `enough` are waiting), and takes every record waiting, oldest first. The batch
  // is in hand until done() is called.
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
  std::chrono::milliseconds gather_;
  std::size_t enough_;
  mutable std::mutex mu_;
  std::condition_variable ready_;    // the first record arrived, or the enough-th
  std::condition_variable drained_;  // a batch was finished
  std::deque<AuditItem> items_;
  bool in_hand_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> lost_{0};
};

// The audit layer of the middleware chain; returns the inner reply unchanged.
web::Response audit_requests(web::Request& req, const web::Next& next);
// Requests that have passed the recorder since the process started, audited or not.
std::uint64_t requests_seen();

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
// The row's payload: _audit_json(item) as compact JSON text (invalid UTF-8 replaced by
// U+FFFD), written without building the record's JSON object.
std::string _audit_payload(const AuditItem& item);
// The record of a request: _audit_json(_audit_item(req, status)).
nlohmann::ordered_json _audit_record(const web::Request& req, int status);

// Starts the writer thread once.
void _ensure_audit_writer();
// The process-wide queue the audit layer fills.
AuditQueue& _audit_queue();

// The writer's statements on one connection, prepared once and used for every batch
// until the connection is let go (they must go before it).
class AuditStatements {
 public:
  explicit AuditStatements(storage::Connection& conn);
  // Inserts records (their JSON texts) as "api" events in order, without committing;
  // `counter` advances per insert. When it passed a multiple of AUDIT_TRIM_EVERY on the
  // way, old "api" rows are trimmed once after the inserts, in the same transaction.
  // Throws on a database failure.
  void insert(const std::vector<std::string>& payloads, std::int64_t& counter);
  // Deletes "api" events beyond the newest AUDIT_KEEP_ROWS of that type, counted apart for
  // signed-in and anonymous requests; other types stay.
  void trim();

 private:
  storage::Statement insert_;
  storage::Statement trim_signed_;
  storage::Statement trim_anonymous_;
};

// AuditStatements(conn).insert(payloads, counter).
void _audit_insert(storage::Connection& conn, const std::vector<std::string>& payloads, std::int64_t& counter);
// One record: inserted as above, then committed. Throws on a database failure
// (nothing of the record is then committed).
void _audit_write(storage::Connection& conn, const nlohmann::ordered_json& record, std::int64_t& counter);
// Deletes "api" events beyond the newest `keep` of that type, counted apart for signed-in
// and anonymous requests; other types stay.
void _audit_trim(storage::Connection& conn, std::int64_t keep = AUDIT_KEEP_ROWS);

}  // namespace talvo::app::api
