// Thin RAII layer over the SQLite C API: one connection per unit of work,
// prepared statements with bound values, rows addressable by column name and
// position.
//
// Transaction rule (every caller relies on it):
//  - a connection is in autocommit state until the first INSERT, UPDATE,
//    DELETE or REPLACE statement; right before that statement it begins a
//    deferred transaction by itself;
//  - that transaction takes in every later statement (reads, schema statements
//    and PRAGMAs too) until commit() or rollback();
//  - exec_script() commits an open transaction first and then runs the
//    script's statements one by one in autocommit state;
//  - closing (or destroying) a connection without commit discards the open
//    transaction.
// A connection is used only by the thread that opened it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace talvo::app::storage {

// A database error. what() is SQLite's own message text, unchanged
// (for example "UNIQUE constraint failed: user.pin"); code() is SQLite's
// extended result code (0 when the error did not come from SQLite itself).
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

using Blob = std::vector<std::uint8_t>;

// One SQLite value: NULL, INTEGER, REAL, TEXT or BLOB.
class Value {
 public:
  enum class Type { Null, Integer, Real, Text, Blob };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }

  // Conversions in the manner of SQLite's own column conversions: an integer
  // from a real truncates, from a text parses its leading number; a text from a
  // number is its decimal form. A NULL value makes these throw DbError; use
  // get<std::optional<T>>() or value_or() where NULL is expected.
  std::int64_t as_int() const;
  double as_real() const;
  std::string as_text() const;
  Blob as_blob() const;

  template <typename T>
  T get() const {
    if constexpr (is_optional<T>::value) {
      if (is_null()) return std::nullopt;
      return get<typename T::value_type>();
    } else if constexpr (std::is_same_v<T, bool>) {
      return as_int() != 0;
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(as_int());
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(as_real());
    } else if constexpr (std::is_same_v<T, std::string>) {
      return as_text();
    } else if constexpr (std::is_same_v<T, Blob>) {
      return as_blob();
    } else if constexpr (std::is_same_v<T, Value>) {
      return *this;
    } else {
      static_assert(sizeof(T) == 0, "unsupported value type");
    }
  }
  template <typename T>
  T value_or(T fallback) const {
    return is_null() ? fallback : get<T>();
  }

  // JSON form: null, integer, real, text; a blob becomes lower-case hex text.
  nlohmann::ordered_json to_json() const;

  const std::variant<std::monostate, std::int64_t, double, std::string, Blob>& raw() const {
    return v_;
  }
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  template <typename T>
  struct is_optional : std::false_type {};
  template <typename T>
  struct is_optional<std::optional<T>> : std::true_type {};

  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

// Positional parameters (?1, ?2, ... or plain ?).
using Params = std::vector<Value>;
// Named parameters; a name may be given with or without its ':', '@' or '$'.
// A type of its own so that a braced list never reads as both kinds:
//   conn.query("... WHERE pin=:pin", NamedParams{{"pin", "7"}}).
struct NamedParams {
  NamedParams() = default;
  NamedParams(std::initializer_list<std::pair<std::string, Value>> list) : items(list) {}
  std::vector<std::pair<std::string, Value>> items;
};

// One result row. Columns are addressable by name (exact, then ASCII
// case-insensitive, as SQLite matches names) and by position.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<std::string>& columns() const;
  const std::vector<Value>& values() const noexcept { return values_; }
  bool has(std::string_view name) const noexcept { return index_of(name).has_value(); }

  // Throws DbError ("no such column: x") for an unknown name or position.
  const Value& operator[](std::string_view name) const;
  const Value& operator[](std::size_t pos) const;
  const Value& at(std::string_view name) const { return (*this)[name]; }
  const Value& at(std::size_t pos) const { return (*this)[pos]; }

  bool is_null(std::string_view name) const { return (*this)[name].is_null(); }
  bool is_null(std::size_t pos) const { return (*this)[pos].is_null(); }
  template <typename T>
  T get(std::string_view name) const {
    return (*this)[name].template get<T>();
  }
  template <typename T>
  T get(std::size_t pos) const {
    return (*this)[pos].template get<T>();
  }
  template <typename T>
  T value_or(std::string_view name, T fallback) const {
    return (*this)[name].template value_or<T>(std::move(fallback));
  }

  // The row as a JSON object, members in column order.
  nlohmann::ordered_json to_json() const;

 private:
  std::optional<std::size_t> index_of(std::string_view name) const noexcept;

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

nlohmann::ordered_json rows_to_json(const std::vector<Row>& rows);

class Connection;

// A prepared statement. Bind, then step() until it returns false, or use
// all()/run(). Executing it applies the connection's transaction rule.
class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Positions count from 1, as in SQLite.
  Statement& bind(int pos, const Value& v);
  Statement& bind(std::string_view name, const Value& v);
  Statement& bind_all(const Params& params);
  Statement& bind_all(const NamedParams& params);
  Statement& reset();           // keeps the bindings
  Statement& clear_bindings();

  // Steps once; true when a row is ready (read it with row()).
  bool step();
  Row row() const;
  // Runs to the end and collects every row.
  std::vector<Row> all();
  // Runs to the end, discarding rows; returns the connection's changes().
  int run();

  int column_count() const;
  std::string column_name(int i) const;
  bool is_data_change() const noexcept { return data_change_; }
  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool data_change_ = false;
  bool deletes_punches_ = false;  // a DELETE on the punch table, which may skip the row hook
  bool started_ = false;
  std::shared_ptr<const std::vector<std::string>> columns_;
};

class Connection {
 public:
  // An unopened connection.
  Connection() = default;
  // Opens (creating when missing) a database file as a plain connection,
  // without the pragmas of connect().
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const noexcept { return db_ != nullptr; }
  // Rolls back an open transaction, then closes. Safe to call twice.
  void close() noexcept;

  // Runs a multi-statement script: commits an open transaction first, then
  // runs each statement by itself in autocommit state.
  void exec_script(std::string_view sql);

  Statement prepare(std::string_view sql);

  // One statement; returns the number of rows it changed.
  int execute(std::string_view sql, const Params& params = {});
  int execute(std::string_view sql, const NamedParams& params);
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  std::vector<Row> query(std::string_view sql, const NamedParams& params);
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  std::optional<Row> query_one(std::string_view sql, const NamedParams& params);

  void commit();
  void rollback();
  bool in_transaction() const noexcept;

  std::int64_t last_insert_rowid() const noexcept;
  int changes() const noexcept;
  sqlite3* handle() const noexcept { return db_; }

 private:
  friend class Statement;
  void begin_if_needed();
  void require_open() const;

  sqlite3* db_ = nullptr;
};

// Throws DbError with the connection's current message.
[[noreturn]] void throw_db_error(sqlite3* db, int rc);

// Opens the database file with the settings every unit of work relies on:
// the folder (and a `branding` folder beside the file) created when missing,
// WAL journaling, synchronous NORMAL, foreign keys on, a 15000 ms busy timeout.
Connection connect(const std::string& db_path);

}  // namespace talvo::app::storage
