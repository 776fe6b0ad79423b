// The request audit log: one `event` row of type "api" per API request, queued
// after the reply is made and written by the "audit-writer" thread. A request
// never waits for the database; a record that finds the queue full is dropped.
#pragma once

#include "app/storage/db.hpp"
#include "web/http.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app::api {

inline constexpr std::size_t AUDIT_QUEUE_MAX = 2000;
inline constexpr std::int64_t AUDIT_KEEP_ROWS = 2000;
inline constexpr std::int64_t AUDIT_TRIM_EVERY = 50;

// One queued record and the database file it goes to (fixed when it is queued).
struct AuditItem {
  nlohmann::ordered_json record;
  std::string db_path;
};

// First-in-first-out queue with a bound; offer() never waits.
class AuditQueue {
 public:
  explicit AuditQueue(std::size_t capacity = AUDIT_QUEUE_MAX) : capacity_(capacity) {}
  // False (and the record dropped) when the queue is full.
  bool offer(AuditItem item);
  // Waits as long as it takes for the next record.
  AuditItem take();
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AuditItem> items_;
};

// The audit layer of the middleware chain; returns the inner reply unchanged.
web::Response audit_requests(web::Request& req, const web::Next& next);

// Path plus "?" and the query with the values of key/token/secret/password masked.
std::string _audit_what(std::string_view path, std::string_view raw_query);
// {who, where, what, how, status}. `who` is the session's operator when the gate
// attached one, else the x-client header (trimmed; "admin/lan" when empty).
nlohmann::ordered_json _audit_record(const web::Request& req, int status);

// Starts the writer thread once.
void _ensure_audit_writer();
// The process-wide queue the audit layer fills.
AuditQueue& _audit_queue();

// Inserts one record as an "api" event; every AUDIT_TRIM_EVERY-th insert (by
// `counter`, which is advanced on success) also trims old "api" rows. Commits.
// Throws on a database failure (nothing of the record is then committed).
void _audit_write(storage::Connection& conn, const nlohmann::ordered_json& record, std::int64_t& counter);
// Deletes "api" events beyond the newest `keep` of that type; other types stay.
void _audit_trim(storage::Connection& conn, std::int64_t keep = AUDIT_KEEP_ROWS);

}  // namespace talvo::app::api
