#include "app/api/audit.hpp"
#include "app/text.hpp"

#include "app/api/access.hpp"
#include "app/api/config.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

namespace talvo::app::api {

namespace st = talvo::app::storage;

namespace {

// Percent-decodes a query name ('+' is a blank); a broken escape stays as written.
std::string decode_name(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool audit_exempt(std::string_view path) { return path == "/api/events" || path == "/ws/live"; }

std::atomic<bool> writer_started{false};
std::mutex writer_lock;

[[noreturn]] void audit_writer() {
  std::int64_t counter = 0;
  for (;;) {
    const auto item = _audit_queue().take();
    try {
      auto conn = st::connect(item.db_path);
      _audit_write(conn, item.record, counter);
    } catch (...) {
      // The record is lost; the journal never holds up or fails a request.
    }
  }
}

}  // namespace

// ---- queue ----------------------------------------------------------------------------------

bool AuditQueue::offer(AuditItem item) {
  {
    std::lock_guard lk(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
  return true;
}

AuditItem AuditQueue::take() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !items_.empty(); });
  auto rec = std::move(items_.front());
  items_.pop_front();
  return rec;
}

std::size_t AuditQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

AuditQueue& _audit_queue() {
  // Never destroyed: the writer thread waits on it until the process ends.
  static AuditQueue* q = new AuditQueue;
  return *q;
}

// ---- record ---------------------------------------------------------------------------------

std::string _audit_what(std::string_view path, std::string_view raw_query) {
  const std::string_view query = trim(raw_query);
  std::string what(path);
  if (query.empty()) return what;
  what += "?";
  std::string_view rest = query;
  bool first = true;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!first) what += "&";
    first = false;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      what += piece;
    } else {
      const std::string_view name = piece.substr(0, eq);
      // Judged by the decoded name, so that "%74oken" is masked like "token".
      const std::string key = lower(decode_name(name));
      const bool secret = key == "key" || key == "token" || key == "secret" || key == "password";
      what += name;
      what += "=";
      what += secret ? std::string_view("***") : piece.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return what;
}

nlohmann::ordered_json _audit_record(const web::Request& req, int status) {
  std::string who;
  if (const Identity* id = request_identity(req)) {
    who = id->operator_name;
  } else {
    who = std::string(trim(req.header("x-client").value_or("")));
    if (who.empty()) who = "admin/lan";
  }
  std::string where(trim(req.header("x-page").value_or("")));
  if (where.empty()) where = "app";
  nlohmann::ordered_json rec;
  rec["who"] = who;
  rec["where"] = where;
  rec["what"] = _audit_what(req.path, req.raw_query);
  rec["how"] = req.method;
  rec["status"] = status;
  return rec;
}

// ---- layer ----------------------------------------------------------------------------------

web::Response audit_requests(web::Request& req, const web::Next& next) {
  web::Response reply = next(req);
  if (audit_exempt(req.path) || !req.path.starts_with("/api")) return reply;
  // The head alone was let through (its body comes next): the request is recorded once, when done.
  if (req.head_only && reply.status == web::GO_AHEAD_STATUS) return reply;
  _ensure_audit_writer();
  // The file is fixed here, on the request's thread; dropped when the queue is full.
  _audit_queue().offer(AuditItem{_audit_record(req, reply.status), config::DB.string()});
  return reply;
}

void _ensure_audit_writer() {
  if (writer_started.load(std::memory_order_acquire)) return;
  std::lock_guard lk(writer_lock);
  if (writer_started.load(std::memory_order_relaxed)) return;
  std::thread t(audit_writer);
  pthread_setname_np(t.native_handle(), "audit-writer");
  t.detach();
  writer_started.store(true, std::memory_order_release);
}

// ---- writer ---------------------------------------------------------------------------------

void _audit_write(st::Connection& conn, const nlohmann::ordered_json& record, std::int64_t& counter) {
  const std::string payload = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  conn.execute("INSERT INTO event (type, payload) VALUES ('api', ?)", {st::Value(payload)});
  ++counter;
  if (counter % AUDIT_TRIM_EVERY == 0) _audit_trim(conn);
  conn.commit();
}

void _audit_trim(st::Connection& conn, std::int64_t keep) {
  // Only the journal's own rows: wipes, PIN conflicts and enrolments stay.
  conn.execute(
      "DELETE FROM event WHERE type='api' AND id NOT IN "
      "(SELECT id FROM event WHERE type='api' ORDER BY id DESC LIMIT ?)",
      {st::Value(static_cast<long long>(keep))});
}

}  // namespace talvo::app::api
