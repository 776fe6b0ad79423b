// The wrapper itself: values, rows, statements and the connection's transaction rule.
// What a handle of connect() carries besides lives in db_hooks.cpp, db_kept.cpp and
// db_open.cpp.
#include "app/storage/db.hpp"
#include "app/storage/db_internal.hpp"
#include "app/storage/faults.hpp"
#include "base/text.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace talvo::app::storage {

// ---------------------------------------------------------------- errors

void throw_db_error(sqlite3* db, int rc) {
  // With a connection at hand, the error carries SQLite's extended code. A broken UNIQUE rule
  // gives 2067 where the primary code is 19, and storage_fault masks with 0xff to get back to 19.
  if (db != nullptr) {
    int ext = sqlite3_extended_errcode(db);
    const int code = ext != 0 ? ext : rc;
    // note_failure must run for each failure with a connection, since it also marks the handle
    // unsound. It returns a path only when the database file has gone, and the caller then gets
    // DatabaseMissing instead of a plain DbError.
    if (auto missing = note_failure(db, code)) throw DatabaseMissing(*missing);
    throw DbError(sqlite3_errmsg(db), code);
  }
  // Without a connection there is no message to ask for, so the generic text for the code has to
  // do.
  throw DbError(sqlite3_errstr(rc), rc);
}

// ---------------------------------------------------------------- Value

namespace {

std::string real_text(double d) {
  // Shortest text that reads back as the same number, like SQLite's "%!.15g".
  char buf[64];
  // Seventeen significant digits are enough for a finite double, so the loop ends with a text that
  // reads back the same. 0.1 stops at 15 digits; 0.1 + 0.2 prints as 0.3 at 15 and 16, fails the
  // comparison and ends as 0.30000000000000004.
  for (int prec = 15; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  // A whole number gets a fraction so that it still reads as a real: 2 becomes "2.0". An exponent
  // form such as "1e+20" stays as it is, and the 'n' keeps "inf" and "nan" from getting a suffix.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::int64_t Value::as_int() const {
  switch (type()) {
    case Type::Null:
      throw DbError("NULL value where a number was expected");
    case Type::Integer:
      return std::get<std::int64_t>(v_);
    case Type::Real:
      return static_cast<std::int64_t>(std::get<double>(v_));
    case Type::Text:
    case Type::Blob: {
      std::string s = as_text();
      // A point or an exponent sends the text through a double, so "12.7" gives 12 and "1e3" gives
      // 1000, where strtoll would stop at 1. Plain digits stay on the integer path because a
      // double can't hold each integer above 2^53. Text with no leading number gives 0.
      if (s.find_first_of(".eE") != std::string::npos)
        return static_cast<std::int64_t>(std::strtod(s.c_str(), nullptr));
      return std::strtoll(s.c_str(), nullptr, 10);
    }
  }
  return 0;
}

double Value::as_real() const {
  switch (type()) {
    case Type::Null:
      throw DbError("NULL value where a number was expected");
    case Type::Integer:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::Real:
      return std::get<double>(v_);
    case Type::Text:
      return std::strtod(std::get<std::string>(v_).c_str(), nullptr);
    case Type::Blob: {
      const Blob& b = std::get<Blob>(v_);
      // A blob has no terminating zero byte, which strtod needs, so its bytes are copied into a
      // string first.
      return std::strtod(std::string(b.begin(), b.end()).c_str(), nullptr);
    }
  }
  return 0;
}

std::string Value::as_text() const {
  switch (type()) {
    case Type::Null:
      throw DbError("NULL value where a text was expected");
    case Type::Integer:
      return std::to_string(std::get<std::int64_t>(v_));
    case Type::Real:
      return real_text(std::get<double>(v_));
    case Type::Text:
      return std::get<std::string>(v_);
    case Type::Blob: {
      const Blob& b = std::get<Blob>(v_);
      // The bytes are taken over one for one, with no check that they form valid text.
      return std::string(b.begin(), b.end());
    }
  }
  return {};
}

Blob Value::as_blob() const {
  switch (type()) {
    case Type::Null:
      throw DbError("NULL value where bytes were expected");
    case Type::Blob:
      return std::get<Blob>(v_);
    // Numbers turn into the bytes of their decimal text, not their binary form: 42 gives the two
    // bytes 0x34 0x32.
    default: {
      std::string s = as_text();
      return Blob(s.begin(), s.end());
    }
  }
}

nlohmann::ordered_json Value::to_json() const {
  switch (type()) {
    case Type::Null:
      return nullptr;
    case Type::Integer:
      return std::get<std::int64_t>(v_);
    case Type::Real:
      return std::get<double>(v_);
    case Type::Text:
      return std::get<std::string>(v_);
    case Type::Blob:
      return base::to_hex(std::get<Blob>(v_).data(), std::get<Blob>(v_).size());
  }
  return nullptr;
}

// ---------------------------------------------------------------- Row

const std::vector<std::string>& Row::columns() const {
  // A default-built Row has no column list. The static empty vector gives the returned reference
  // something that outlives the call.
  static const std::vector<std::string> none;
  return columns_ ? *columns_ : none;
}

std::optional<std::size_t> Row::index_of(std::string_view name) const noexcept {
  if (!columns_) return std::nullopt;
  const auto& cols = *columns_;
  // The exact pass covers all columns before case is ignored, so with both "ID" and "id" in a
  // result each name finds its own column. Among equal names the first one wins.
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == name) return i;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // Besides saving work, the equal length keeps cols[i][k] within bounds in the loop below.
    if (cols[i].size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(cols[i][k])) ==
             std::tolower(static_cast<unsigned char>(name[k]));
    if (same) return i;
  }
  return std::nullopt;
}

const Value& Row::operator[](std::string_view name) const {
  auto i = index_of(name);
  if (!i) throw DbError("no such column: " + std::string(name));
  // The index comes from the column list but is used on the values, so both must have the same
  // length, as Statement::row() builds them. The reference lives only as long as the row.
  return values_[*i];
}

const Value& Row::operator[](std::size_t pos) const {
  if (pos >= values_.size()) throw DbError("column index out of range: " + std::to_string(pos));
  return values_[pos];
}

nlohmann::ordered_json Row::to_json() const {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  const auto& cols = columns();
  // Columns with the same name share one member, and the later value overwrites the earlier. A
  // join that yields "id" twice keeps the second here, while lookup by name returns the first.
  for (std::size_t i = 0; i < values_.size() && i < cols.size(); ++i)
    obj[cols[i]] = values_[i].to_json();
  return obj;
}

nlohmann::ordered_json rows_to_json(const std::vector<Row>& rows) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : rows) arr.push_back(r.to_json());
  return arr;
}

// ---------------------------------------------------------------- Statement

namespace {

// First keyword of a statement, upper-cased, after blanks and comments.
std::string first_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    // Leading semicolons and parentheses are skipped too, so "; insert into t" still gives
    // "INSERT".
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == '(') {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      auto end = sql.find("*/", i + 2);
      // A block comment that is never closed swallows the rest, and the keyword comes out empty.
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
  return word;
}

}  // namespace

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
  // This comes before the first use of the handle. The statement keeps a pointer to the Connection
  // object, which must therefore outlive it and stay in place while it is used.
  conn.require_open();
  std::string kw = first_keyword(sql);
  const bool may_change = kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE" || kw == "WITH";
  // Preparing makes the authorizer set the punch mark on the handle. A mark left by earlier SQL,
  // such as a script, is cleared first, or it would be credited to this statement.
  if (may_change) prepared_punch_delete(conn.db_, true);
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn.db_, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_db_error(conn.db_, rc);
  }
  // SQLite reports success with no statement for text that holds only blanks or comments, so this
  // case needs its own check.
  if (stmt_ == nullptr) throw DbError("empty statement");
  // WITH can lead a query or a change, and the keyword can't tell which. SQLite's read-only answer
  // decides: WITH ... SELECT opens no transaction, WITH ... DELETE does.
  data_change_ = may_change && (kw != "WITH" || !sqlite3_stmt_readonly(stmt_));
  // Reads the mark that the prepare above may have set and clears it again. On a handle without a
  // watch this is false.
  deletes_punches_ = may_change && prepared_punch_delete(conn.db_, false);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      data_change_(other.data_change_),
      deletes_punches_(other.deletes_punches_),
      started_(other.started_),
      columns_(std::move(other.columns_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Assigning a statement to itself would otherwise finalize the handle it is about to keep.
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    conn_ = other.conn_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    data_change_ = other.data_change_;
    deletes_punches_ = other.deletes_punches_;
    started_ = other.started_;
    columns_ = std::move(other.columns_);
  }
  return *this;
}

Statement& Statement::bind(int pos, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Value::Type::Null:
      rc = sqlite3_bind_null(stmt_, pos);
      break;
    case Value::Type::Integer:
      rc = sqlite3_bind_int64(stmt_, pos, std::get<std::int64_t>(v.raw()));
      break;
    case Value::Type::Real:
      rc = sqlite3_bind_double(stmt_, pos, std::get<double>(v.raw()));
      break;
    case Value::Type::Text: {
      const auto& s = std::get<std::string>(v.raw());
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the value may be a
      // temporary that is gone before step().
      rc = sqlite3_bind_text64(stmt_, pos, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Value::Type::Blob: {
      const auto& b = std::get<Blob>(v.raw());
      rc = sqlite3_bind_blob64(stmt_, pos, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  // A statement that has been stepped takes no new values until reset(); SQLite refuses the bind
  // and the refusal is thrown here.
  if (rc != SQLITE_OK) throw_db_error(conn_->db_, rc);
  return *this;
}

Statement& Statement::bind(std::string_view name, const Value& v) {
  std::string n(name);
  int pos = sqlite3_bind_parameter_index(stmt_, n.c_str());
  // The name is tried as given first. Only a bare name gets the prefixes, so "pin" tries ":pin",
  // "@pin" and "$pin" in that order, and the first match is bound.
  if (pos == 0 && !n.empty() && n[0] != ':' && n[0] != '@' && n[0] != '$') {
    for (char prefix : {':', '@', '$'}) {
      pos = sqlite3_bind_parameter_index(stmt_, (std::string(1, prefix) + n).c_str());
      if (pos != 0) break;
    }
  }
  if (pos == 0) throw DbError("no such parameter: " + n);
  return bind(pos, v);
}

Statement& Statement::bind_all(const Params& params) {
  // SQLite would run with unbound parameters as NULL, so a wrong count is stopped here. The count
  // is the highest parameter number: a statement whose only parameter is ?3 expects three values.
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected)
    throw DbError("Incorrect number of bindings supplied. The current statement uses " +
                  std::to_string(expected) + ", and there are " + std::to_string(params.size()) +
                  " supplied.");
  for (std::size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i + 1), params[i]);
  return *this;
}

Statement& Statement::bind_all(const NamedParams& params) {
  // An unknown name throws, but a parameter that the list leaves out is not noticed and keeps its
  // earlier binding, or NULL if it had none.
  for (const auto& [name, v] : params.items) bind(name, v);
  return *this;
}

Statement& Statement::reset() {
  sqlite3_reset(stmt_);
  // Lets the next step() count as a new start, so a statement reused after a commit opens a
  // transaction again.
  started_ = false;
  return *this;
}

Statement& Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  return *this;
}

bool Statement::step() {
  // Runs once per execution, not once per row. The transaction must be open before the first
  // sqlite3_step, or SQLite would commit the change by itself. The punch mark is set anew because
  // a commit since the prepare may have cleared it.
  if (!started_) {
    if (data_change_) conn_->begin_if_needed();
    if (deletes_punches_) note_punch_change(conn_->db_);
    started_ = true;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_reset returns the same error and leaves the message in place.
  sqlite3_reset(stmt_);
  // After a failure the statement is back at its start, so another step() goes through the
  // transaction check again.
  started_ = false;
  throw_db_error(conn_->db_, rc);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n != nullptr ? n : "";
}

Row Statement::row() const {
  int n = sqlite3_column_count(stmt_);
  auto& self = const_cast<Statement&>(*this);
  // The names are read once and shared by the rows of this statement. The count is compared each
  // time because SQLite may prepare a statement again after a schema change, and a SELECT * can
  // then have more or fewer columns.
  if (!self.columns_ || static_cast<int>(self.columns_->size()) != n) {
    auto cols = std::make_shared<std::vector<std::string>>();
    cols->reserve(n);
    for (int i = 0; i < n; ++i) cols->push_back(column_name(i));
    self.columns_ = std::move(cols);
  }
  std::vector<Value> values;
  values.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<long long>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        // The length is asked after the text, since fetching the text may convert the value and
        // change its size. Using it explicitly keeps zero bytes inside the text.
        int len = sqlite3_column_bytes(stmt_, i);
        values.emplace_back(std::string(p, static_cast<std::size_t>(len)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        int len = sqlite3_column_bytes(stmt_, i);
        // The copy is needed because SQLite's pointer is valid only until the next step. A blob of
        // length 0 gives an empty Blob, not a NULL value.
        values.emplace_back(Blob(p, p + len));
        break;
      }
      default:
        values.emplace_back();
    }
  }
  return Row(columns_, std::move(values));
}

std::vector<Row> Statement::all() {
  std::vector<Row> rows;
  while (step()) rows.push_back(row());
  return rows;
}

int Statement::run() {
  // Goes on from the current row, so query_one can use it to finish a statement it has already
  // stepped once.
  while (step()) {
  }
  return conn_->changes();
}

// ---------------------------------------------------------------- Connection

// A file is opened in db_open.cpp and a handle closed, or handed back to its thread's keep,
// in db_kept.cpp.

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the new one is taken over; a transaction still open
    // on it is discarded.
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::require_open() const {
  if (db_ == nullptr) throw DbError("Cannot operate on a closed database.");
}

void Connection::begin_if_needed() {
  // SQLite refuses a BEGIN inside a transaction, so one that is already open, by an earlier change
  // or an explicit BEGIN, is simply joined.
  if (sqlite3_get_autocommit(db_)) {
    int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_db_error(db_, rc);
  }
}

void Connection::exec_script(std::string_view sql) {
  require_open();
  commit();
  // sqlite3_exec needs a terminated string, which a string_view doesn't promise.
  std::string text(sql);
  // Execution stops at the first statement that fails. The ones before it stay in effect, unless
  // the script opened a transaction of its own.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_db_error(db_, rc);
}

Statement Connection::prepare(std::string_view sql) { return Statement(*this, sql); }

int Connection::execute(std::string_view sql, const Params& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  return st.run();
}

int Connection::execute(std::string_view sql, const NamedParams& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  return st.run();
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  return st.all();
}

std::vector<Row> Connection::query(std::string_view sql, const NamedParams& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  return st.all();
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  if (!st.step()) return std::nullopt;
  // The row is copied out before the statement moves on, as stepping further would replace the
  // current values.
  Row r = st.row();
  // Finish a data-changing statement (e.g. INSERT ... RETURNING) completely.
  if (st.is_data_change()) st.run();
  return r;
}

std::optional<Row> Connection::query_one(std::string_view sql, const NamedParams& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  if (!st.step()) return std::nullopt;
  Row r = st.row();
  if (st.is_data_change()) st.run();
  return r;
}

void Connection::commit() {
  require_open();
  // With no transaction open this does nothing, so commit() may be called after reads alone.
  if (!sqlite3_get_autocommit(db_)) {
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_db_error(db_, rc);
  }
}

void Connection::rollback() {
  require_open();
  // SQLite ends a transaction by itself after some errors, such as a full disk. A ROLLBACK would
  // then fail, so the state is checked first.
  if (!sqlite3_get_autocommit(db_)) {
    int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_db_error(db_, rc);
  }
}

bool Connection::in_transaction() const noexcept {
  return db_ != nullptr && !sqlite3_get_autocommit(db_);
}

std::int64_t Connection::last_insert_rowid() const noexcept {
  return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

// The count belongs to the latest completed INSERT, UPDATE or DELETE on this connection; a query
// or a schema statement leaves it unchanged.
int Connection::changes() const noexcept { return db_ != nullptr ? sqlite3_changes(db_) : 0; }

}  // namespace talvo::app::storage
