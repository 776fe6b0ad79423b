/*
 * Stores a pull's punches in bulk and can take the plain indexes of the attendance table out of
 * the way meanwhile. PunchRowWriter gathers rows in memory; add() flushes when a batch is full,
 * and the caller must call flush() at the end, because destroying the writer does not store what
 * still waits. Each write puts the punches in first and then their chain links. PunchIndexesAside
 * drops the indexes on construction and replays their saved SQL later.
 */
#include "app/storage/punch_rows.hpp"

#include <sqlite3.h>

#include <exception>

namespace talvo::app::storage {

namespace {

// Placeholders per row in the two inserts below; write() computes parameter positions from them,
// so they must change together with the column lists.
constexpr int PUNCH_COLUMNS = 8;
constexpr int LINK_COLUMNS = 3;

// Repeats one row's placeholders: "(?, ?, ?)" with 2 rows gives "(?, ?, ?), (?, ?, ?)".
std::string values_list(const char* one, std::size_t rows) {
  std::string out;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) out += ", ";
    out += one;
  }
  return out;
}

std::string punch_insert(std::size_t rows) {
  return "INSERT INTO attendance (id, device_serial, site_id, pin, timestamp, punch_utc, verify_method, punch_type) "
         "VALUES " +
         values_list("(?, ?, ?, ?, ?, ?, ?, ?)", rows);
}

std::string link_insert(std::size_t rows) {
  return "INSERT INTO record_hash (punch_id, prev_hash, cur_hash) VALUES " + values_list("(?, ?, ?)", rows);
}

// The values stay in the writer's rows until the statement has run.
void bind_text(sqlite3_stmt* st, int pos, const std::string& s) {
  sqlite3_bind_text64(st, pos, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace

PunchRowWriter::PunchRowWriter(Connection& conn, std::string serial, std::optional<std::int64_t> site_id,
                               std::size_t batch)
    : conn_(conn), serial_(std::move(serial)), site_id_(site_id), batch_(batch == 0 ? 1 : batch) {
  rows_.reserve(batch_);
}

void PunchRowWriter::add(PunchRow row) {
  rows_.push_back(std::move(row));
  if (rows_.size() >= batch_) flush();
}

// A full batch goes out as one statement and anything less row by row, so no more than two
// statement sizes are ever prepared. With a batch of 64 and 10 rows waiting, ten single-row writes
// run.
void PunchRowWriter::flush() {
  std::size_t at = 0;
  if (rows_.size() == batch_ && batch_ > 1) {
    write(0, batch_);
    at = batch_;
  }
  for (; at < rows_.size(); ++at) write(at, 1);
  rows_.clear();
}

void PunchRowWriter::write(std::size_t from, std::size_t count) {
  // The count is either 1 or batch_, which is why a statement prepared once fits every later call
  // that picks it.
  auto& punches = count == 1 ? one_punch_ : many_punches_;
  auto& links = count == 1 ? one_link_ : many_links_;
  if (!punches) punches.emplace(conn_, punch_insert(count));
  if (!links) links.emplace(conn_, link_insert(count));

  sqlite3_stmt* st = punches->handle();
  for (std::size_t i = 0; i < count; ++i) {
    const PunchRow& r = rows_[from + i];
    // SQLite numbers parameters from 1 across the whole statement: for the second row (i = 1) the
    // offset is 8, so its pin is parameter 12.
    const int at = static_cast<int>(i) * PUNCH_COLUMNS;
    sqlite3_bind_int64(st, at + 1, r.id);
    bind_text(st, at + 2, serial_);
    if (site_id_)
      sqlite3_bind_int64(st, at + 3, *site_id_);
    else
      sqlite3_bind_null(st, at + 3);
    bind_text(st, at + 4, r.pin);
    bind_text(st, at + 5, r.timestamp);
    if (r.punch_utc)
      bind_text(st, at + 6, *r.punch_utc);
    else
      sqlite3_bind_null(st, at + 6);
    sqlite3_bind_int64(st, at + 7, r.verify_method);
    bind_text(st, at + 8, r.punch_type);
  }
  punches->run();
  punches->reset();

  st = links->handle();
  for (std::size_t i = 0; i < count; ++i) {
    const PunchRow& r = rows_[from + i];
    const int at = static_cast<int>(i) * LINK_COLUMNS;
    sqlite3_bind_int64(st, at + 1, r.id);
    bind_text(st, at + 2, r.prev_hash);
    bind_text(st, at + 3, r.cur_hash);
  }
  links->run();
  links->reset();
}

// ---- indexes set aside ----

PunchIndexesAside::PunchIndexesAside(Connection& conn) : conn_(conn), unwinding_(std::uncaught_exceptions()) {
  // Outside a transaction each drop would be committed at once.
  if (!conn_.in_transaction()) throw DbError("punch indexes are set aside only inside a transaction");
  // Names are collected before the first drop, so the schema is not being read while it changes.
  // Indexes that SQLite makes for its own constraints have NULL sql and cannot be dropped, hence
  // the filter.
  std::vector<std::string> names;
  for (const auto& r : conn_.query(
           "SELECT name, sql FROM sqlite_master WHERE type='index' AND tbl_name='attendance' AND sql IS NOT NULL "
           "ORDER BY rowid")) {
    const std::string sql = r["sql"].as_text();
    if (sql.size() >= 13 && sqlite3_strnicmp(sql.c_str(), "CREATE UNIQUE", 13) == 0) continue;
    names.push_back(r["name"].as_text());
    create_.push_back(sql);
  }
  for (const auto& name : names) {
    std::string quoted = "\"";
    // A quote inside a name is doubled: a"b is dropped as "a""b".
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    conn_.execute("DROP INDEX " + quoted + "\"");
  }
}

PunchIndexesAside::~PunchIndexesAside() {
  // More exceptions in flight than at construction means this object is being destroyed by stack
  // unwinding.
  if (create_.empty() || std::uncaught_exceptions() > unwinding_) return;  // the work is being discarded
  try {
    restore();
  } catch (const std::exception&) {
  }
}

void PunchIndexesAside::restore() {
  // The list is emptied before the first statement runs, so a second restore(), or the destructor
  // after a failed one, does not try to create the same indexes again.
  auto pending = std::move(create_);
  create_.clear();
  for (const auto& sql : pending) conn_.execute(sql);
}

}  // namespace talvo::app::storage
