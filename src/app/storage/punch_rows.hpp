// Writing the many punches of one pull: rows gathered into multi-row statements, and the
// punch table's read-only indexes set aside while a pull fills an empty table.
//
// Both work on the caller's connection inside the caller's transaction and never commit:
// a pull that fails before its commit leaves the rows, the links and the indexes as they
// were.
#pragma once

#include "app/storage/db.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::storage {

// One punch as a pull stores it: the id it takes, its values and its link in the chain.
struct PunchRow {
  std::int64_t id = 0;
  std::string pin;
  std::string timestamp;
  std::optional<std::string> punch_utc;
  std::int64_t verify_method = 0;
  std::string punch_type;
  std::string prev_hash;
  std::string cur_hash;
};

// Stores punches of terminal `serial` (site `site_id`) with their links, in the order
// added, up to `batch` rows to a statement. The caller gives each row an id no row has
// and a punch no row holds, and holds the write lock: a row that breaks a constraint
// (a foreign key included) fails the flush that carries it, and that flush stores nothing.
class PunchRowWriter {
 public:
  PunchRowWriter(Connection& conn, std::string serial, std::optional<std::int64_t> site_id, std::size_t batch = 64);

  void add(PunchRow row);  // flushes once `batch` rows wait
  void flush();            // every waiting row is stored when it returns
  std::size_t waiting() const { return rows_.size(); }

 private:
  void write(std::size_t from, std::size_t count);

  Connection& conn_;
  std::string serial_;
  std::optional<std::int64_t> site_id_;
  std::size_t batch_;
  std::vector<PunchRow> rows_;
  std::optional<Statement> many_punches_, many_links_, one_punch_, one_link_;
};

// Drops the indexes of the punch table that only serve reads (every index of a schema
// statement that is not UNIQUE) and makes them again with restore(), each in one sorted
// pass over the rows. Needs an open transaction on `conn`. Meant for a pull into an empty punch table: its rows then go into
// the table and its unique key only. An object destroyed without restore() restores them
// itself; errors there are dropped, and the caller's transaction then must not commit.
class PunchIndexesAside {
 public:
  explicit PunchIndexesAside(Connection& conn);
  ~PunchIndexesAside();
  PunchIndexesAside(const PunchIndexesAside&) = delete;
  PunchIndexesAside& operator=(const PunchIndexesAside&) = delete;

  void restore();

 private:
  Connection& conn_;
  std::vector<std::string> create_;  // the statements that made them, in their order
  int unwinding_ = 0;                // exceptions in flight when made
};

}  // namespace talvo::app::storage
