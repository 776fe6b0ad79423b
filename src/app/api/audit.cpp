#include "app/api/audit.hpp"
#include "base/text.hpp"

#include "app/api/access.hpp"
#include "app/runtime/paths.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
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

// Rows of requests without a valid session carry a `who` marked with a leading "?"; the two
// kinds are trimmed apart, so that anonymous requests never push out the rows of signed-in
// ones. The payload always starts with the `who` member, so the mark is read off its first
// characters without parsing it.
constexpr const char* ANON_ROW = "substr(payload, 1, 9) = '{\"who\":\"?'";

// The trim of one kind as one statement: every row of that kind from the (keep+1)-th newest
// down goes. Both parts walk the table's key, the inner one from the newest row down, so a
// trim costs about the rows kept and never sorts or collects them.
std::string trim_sql(bool anonymous) {
  const std::string kind = anonymous ? std::string(ANON_ROW) : "NOT " + std::string(ANON_ROW);
  return "DELETE FROM event WHERE type='api' AND " + kind +
         " AND id <= (SELECT id FROM event WHERE type='api' AND " + kind + " ORDER BY id DESC LIMIT 1 OFFSET ?)";
}

// The JSON string literal of `s` as the record's compact dump writes it: UTF-8 kept, control
// characters escaped, invalid UTF-8 replaced by U+FFFD.
void put_json_string(std::string& out, const std::string& s) {
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The writer's connection, kept open from batch to batch for one database file at a
// time, with the journal's statements prepared on it. It is opened afresh when the
// records name another file, when the file at the path is no longer the one opened
// (removed or replaced: writes to the old one would vanish), and after a failure.
//
// Its commits do not wait for the disk: connect() sets WAL journaling with synchronous
// NORMAL, under which a commit is complete once it is in the log file, and only a
// checkpoint syncs. A commit so made survives the process ending at any point, since
// what the process wrote is the operating system's; only a power loss or a crash of the
// system itself can take back the newest commits, and never leaves the file corrupt.
class KeptConnection {
 public:
  // The statements on a connection to the file now at `path`; `fresh` tells whether the
  // connection was opened by this call.
  AuditStatements& open(const std::string& path, bool& fresh) {
    fresh = false;
    struct stat now {};
    const bool present = ::stat(path.c_str(), &now) == 0;
    if (statements_ && path == path_ && present && now.st_dev == dev_ && now.st_ino == ino_) return *statements_;
    drop();
    fresh = true;
    conn_ = st::connect(path);
    statements_.emplace(conn_);
    path_ = path;
    if (::stat(path.c_str(), &now) == 0) {
      dev_ = now.st_dev;
      ino_ = now.st_ino;
    }
    return *statements_;
  }
  st::Connection& connection() { return conn_; }
  // Closes the connection (an open transaction is discarded).
  void drop() noexcept {
    statements_.reset();
    conn_.close();
    path_.clear();
  }

 private:
  st::Connection conn_;
  std::optional<AuditStatements> statements_;  // set while conn_ is open
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Writes records bound for one file in one transaction. A failure on a connection kept
// from an earlier batch is tried once more on a fresh one; a failure on a fresh
// connection loses the records. True when they were committed.
bool write_run(KeptConnection& kept, const std::string& path, const std::vector<std::string>& payloads,
               std::int64_t& counter) {
  for (;;) {
    bool fresh = false;
    const std::int64_t before = counter;
    try {
      kept.open(path, fresh).insert(payloads, counter);
      kept.connection().commit();
      return true;
    } catch (...) {
      // Only records written count towards the trim.
      counter = before;
      kept.drop();
      if (fresh) return false;
    }
  }
}

[[noreturn]] void audit_writer() {
  AuditQueue& q = _audit_queue();
  KeptConnection kept;
  std::int64_t counter = 0;
  for (;;) {
    const std::deque<AuditItem> batch = q.take_all();
    std::size_t written = 0;
    std::size_t lost = 0;
    // Consecutive records for the same file share a transaction.
    for (auto run = batch.begin(); run != batch.end();) {
      const auto end =
          std::find_if(run, batch.end(), [&](const AuditItem& i) { return i.db_path != run->db_path; });
      const auto n = static_cast<std::size_t>(end - run);
      bool ok = false;
      try {
        std::vector<std::string> payloads;
        payloads.reserve(n);
        for (auto it = run; it != end; ++it) payloads.push_back(_audit_payload(*it));
        ok = write_run(kept, run->db_path, payloads, counter);
      } catch (...) {
        // The records are lost; the journal never holds up or fails a request.
      }
      (ok ? written : lost) += n;
      run = end;
    }
    q.done(written, lost);
  }
}

}  // namespace

// ---- queue ----------------------------------------------------------------------------------

bool AuditQueue::offer(AuditItem item) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (items_.size() >= capacity_) {
      dropped_.fetch_add(1);
      return false;
    }
    items_.push_back(std::move(item));
    // The only sizes the writer waits for.
    wake = items_.size() == 1 || items_.size() == enough_;
  }
  if (wake) ready_.notify_one();
  return true;
}

std::deque<AuditItem> AuditQueue::take_all() {
  std::unique_lock lk(mu_);
  ready_.wait(lk, [&] { return !items_.empty(); });
  if (gather_.count() > 0) ready_.wait_for(lk, gather_, [&] { return items_.size() >= enough_; });
  std::deque<AuditItem> batch;
  batch.swap(items_);
  in_hand_ = true;
  return batch;
}

void AuditQueue::done(std::size_t written, std::size_t lost) {
  {
    std::lock_guard lk(mu_);
    written_.fetch_add(written);
    lost_.fetch_add(lost);
    in_hand_ = false;
  }
  drained_.notify_all();
}

bool AuditQueue::wait_drained(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return drained_.wait_for(lk, limit, [&] { return items_.empty() && !in_hand_; });
}

std::size_t AuditQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

AuditQueue& _audit_queue() {
  // Never destroyed: the writer thread waits on it until the process ends.
  static AuditQueue* q = new AuditQueue(AUDIT_QUEUE_MAX, AUDIT_GATHER, AUDIT_GATHER_ENOUGH);
  return *q;
}

std::uint64_t audit_dropped() { return _audit_queue().dropped(); }
std::uint64_t audit_written() { return _audit_queue().written(); }
std::uint64_t audit_lost() { return _audit_queue().lost(); }
bool audit_wait_drained(std::chrono::milliseconds limit) { return _audit_queue().wait_drained(limit); }

// ---- record ---------------------------------------------------------------------------------

std::string _audit_what(std::string_view path, std::string_view raw_query) {
  const std::string_view query = base::trim(raw_query);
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
      const std::string key = base::lower(decode_name(name));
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

AuditItem _audit_item(const web::Request& req, int status) {
  AuditItem item;
  if (const Identity* id = request_identity(req)) {
    item.who = id->operator_name;
  } else {
    // Without a valid session the name is only what the client says it is.
    std::string claimed(base::trim(req.header("x-client").value_or("")));
    if (claimed.empty()) claimed = "admin/lan";
    item.who = std::string(UNVERIFIED_MARK) + claimed;
  }
  item.where = base::trim(req.header("x-page").value_or(""));
  if (item.where.empty()) item.where = "app";
  item.path = req.path;
  item.raw_query = req.raw_query;
  item.method = req.method;
  item.status = status;
  item.db_path = runtime::DB.string();
  return item;
}

nlohmann::ordered_json _audit_json(const AuditItem& item) {
  nlohmann::ordered_json rec;
  rec["who"] = item.who;
  rec["where"] = item.where;
  rec["what"] = _audit_what(item.path, item.raw_query);
  rec["how"] = item.method;
  rec["status"] = item.status;
  return rec;
}

std::string _audit_payload(const AuditItem& item) {
  const std::string what = _audit_what(item.path, item.raw_query);
  std::string out;
  out.reserve(48 + item.who.size() + item.where.size() + what.size() + item.method.size());
  out += "{\"who\":";
  put_json_string(out, item.who);
  out += ",\"where\":";
  put_json_string(out, item.where);
  out += ",\"what\":";
  put_json_string(out, what);
  out += ",\"how\":";
  put_json_string(out, item.method);
  out += ",\"status\":";
  out += std::to_string(item.status);
  out += '}';
  return out;
}

nlohmann::ordered_json _audit_record(const web::Request& req, int status) {
  return _audit_json(_audit_item(req, status));
}

// ---- layer ----------------------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> seen_requests{0};
}

std::uint64_t requests_seen() { return seen_requests.load(std::memory_order_relaxed); }

web::Response audit_requests(web::Request& req, const web::Next& next) {
  seen_requests.fetch_add(1, std::memory_order_relaxed);
  web::Response reply = next(req);
  if (audit_exempt(req.path) || !req.path.starts_with("/api")) return reply;
  // The head alone was let through (its body comes next): the request is recorded once, when done.
  if (req.head_only && reply.status == web::GO_AHEAD_STATUS) return reply;
  _ensure_audit_writer();
  // Copies of the fields and the file only; dropped (and counted) when the queue is full.
  _audit_queue().offer(_audit_item(req, reply.status));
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

AuditStatements::AuditStatements(st::Connection& conn)
    : insert_(conn.prepare("INSERT INTO event (type, payload) VALUES ('api', ?)")),
      trim_signed_(conn.prepare(trim_sql(false))),
      trim_anonymous_(conn.prepare(trim_sql(true))) {
  trim_signed_.bind(1, st::Value(static_cast<long long>(AUDIT_KEEP_ROWS)));
  trim_anonymous_.bind(1, st::Value(static_cast<long long>(AUDIT_KEEP_ROWS)));
}

void AuditStatements::insert(const std::vector<std::string>& payloads, std::int64_t& counter) {
  const std::int64_t before = counter;
  for (const std::string& payload : payloads) {
    insert_.reset().bind(1, st::Value(payload)).run();
    ++counter;
  }
  // Once per batch: the rows kept are the newest whether the trim follows each 50th
  // insert or the batch that holds it.
  if (counter / AUDIT_TRIM_EVERY != before / AUDIT_TRIM_EVERY) trim();
}

void AuditStatements::trim() {
  trim_signed_.reset().run();
  trim_anonymous_.reset().run();
}

void _audit_insert(st::Connection& conn, const std::vector<std::string>& payloads, std::int64_t& counter) {
  AuditStatements(conn).insert(payloads, counter);
}

void _audit_write(st::Connection& conn, const nlohmann::ordered_json& record, std::int64_t& counter) {
  _audit_insert(conn, {record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)}, counter);
  conn.commit();
}

void _audit_trim(st::Connection& conn, std::int64_t keep) {
  // Only the journal's own rows: wipes, PIN conflicts and enrolments stay.
  conn.execute(trim_sql(false), {st::Value(static_cast<long long>(keep))});
  conn.execute(trim_sql(true), {st::Value(static_cast<long long>(keep))});
}

}  // namespace talvo::app::api
