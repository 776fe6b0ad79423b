// Attendance collection, database side: adopting terminal users as employees, the
// employees a terminal still lacks, and storing punches with their in/out type, site
// time and hash-chain link.
//
// Everything here works on the caller's connection inside the caller's transaction and
// never commits or rolls back: the pull decides what is committed together.
#pragma once

#include "app/storage/db.hpp"
#include "app/storage/punch_rows.hpp"
#include "platform/page_array.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace date {
class time_zone;
}

namespace talvo::zk {
class User;
class Attendance;
}  // namespace talvo::zk

namespace talvo::app::service::collection {

// How a terminal keeps its users, as its user records show: the bytes of the name field
// and whether the PIN is kept as a number (the 28-byte record) or as text (the 72-byte one).
struct UserForm {
  std::size_t name_bytes = 24;
  bool numeric_pins = false;
};
// The form of a user record of `record_size` bytes (the client's user_packet_size).
UserForm user_form(double record_size);

// Adopts one terminal user read from terminal `serial`. A new PIN becomes an employee
// (synced, `device_serial` = the terminal). For a known PIN the server keeps its name and
// card number and the privilege only rises; `enroll_status` becomes "enrolled" while a
// fingerprint template of the employee is held and "synced" otherwise. A name (as the
// terminal's field holds it) or card that differs from the server's writes a
// `pin_conflict` event and a WARNING, unless the newest `pin_conflict` row of this terminal
// and PIN already tells the same conflict. Where the terminal keeps PINs as numbers, a user
// whose PIN no employee has is the employee whose PIN is the same number with leading zeros.
void _upsert_user(storage::Connection& conn, const zk::User& u, const std::string& serial, UserForm form = {});

// _upsert_user for the many users of one pull, its statements prepared once.
class UserAdopter {
 public:
  explicit UserAdopter(storage::Connection& conn, UserForm form = {});
  // Returns the PIN of the employee the user was adopted as.
  std::string adopt(const zk::User& u, const std::string& serial);

 private:
  storage::Connection& conn_;
  UserForm form_;
  storage::Statement find_;
  storage::Statement same_number_;
  storage::Statement raise_;
  storage::Statement add_;
};

// Employees that belong on terminal `serial` and are missing from its mirror: rows with
// `pin`, `name`, `card_no`, `privilege`, `group` and `password`. Reads only.
std::vector<storage::Row> _pushable_users(storage::Connection& conn, const std::string& serial);

// The in/out type of a punch given its punch code and the number of punches of that PIN
// already stored for that local day: code 1 (number or text) is "1", otherwise the parity.
std::string punch_type_for(const storage::Value& punch, std::int64_t stored_that_day);

// The local day of a punch time: the text before the first blank, then before the first "T".
std::string punch_day(const std::string& timestamp);

// Stores one punch unless the same terminal, PIN and time is stored already; a new row gets
// its site, UTC instant, punch type and hash-chain link. True when a row was stored.
// A terminal that is not registered fails on the foreign key.
bool _insert_attendance(storage::Connection& conn, const std::string& serial, const std::string& pin,
                        const std::string& timestamp, std::int64_t status, const storage::Value& punch);

// The same insertion for the many punches of one pull: the statements are prepared once,
// the terminal's site and zone read once, the write lock taken with the first punch
// offered (unless the caller's transaction holds it already), a punch stored already
// passed over at once (its number of the id sequence still used up, as an ignored insert
// does), the chain head kept in memory and the day counts kept per (PIN, day) once
// needed. Gives the same rows, ids and chain as calling _insert_attendance punch by
// punch. Lives within one transaction of `conn`.
//
// Row by row, each stored punch is in the table when insert() returns. Gathered, the
// rows are written many to a statement with the ids they take, and are all in the
// tables once finish() has returned (call it before the commit; a writer destroyed
// without it finishes then, and when that fails it rolls the transaction back). Gathered
// also knows without asking the table: that a terminal with no stored punch holds none
// of the log but the ones this writer stored, and that an empty punch table counts no
// punch of any day; into an empty punch table it writes with the read-only indexes set
// aside and makes them again in finish().
class PunchWriter {
 public:
  enum class Mode { RowByRow, Gathered };
  PunchWriter(storage::Connection& conn, std::string serial, Mode mode = Mode::RowByRow);
  ~PunchWriter();
  PunchWriter(const PunchWriter&) = delete;
  PunchWriter& operator=(const PunchWriter&) = delete;

  bool insert(const std::string& pin, const std::string& timestamp, std::int64_t status,
              const storage::Value& punch);
  bool insert(const zk::Attendance& a);
  void finish();

 private:
  // Digests of the (PIN, time) keys this writer stored, 32 bits each, open addressing. A
  // digest found may be another key's: the table is then asked.
  class KeySet {
   public:
    bool contains(std::uint64_t key) const;
    void insert(std::uint64_t key);

   private:
    void put(std::uint32_t h);
    platform::PageArray<std::uint32_t> slots_;
    std::size_t used_ = 0;
  };

  // Punch counts per (PIN, day), for days of the form YYYY-MM-DD. Each PIN is given a
  // number once; a count takes one slot of a flat table under (number, day), open
  // addressing: a year's log keeps tens of thousands of them.
  class DayCounts {
   public:
    // The count kept for the pair, or null.
    std::int64_t* find(const std::string& pin, const std::string& day);
    // The count kept for the pair, kept as `initial` first when there was none.
    std::int64_t& get_or_add(const std::string& pin, const std::string& day, std::int64_t initial);
    // Forgets every count; `release` also gives their memory back.
    void clear();
    void release();

   private:
    struct Slot {
      std::uint64_t key = 0;  // 0: free
      std::int64_t count = 0;
    };
    std::optional<std::uint64_t> key_of(const std::string& pin, const std::string& day, bool add);
    Slot& probe(std::uint64_t key);
    std::unordered_map<std::string, std::uint32_t> pins_;
    platform::PageArray<Slot> slots_;
    std::size_t used_ = 0;
  };

  void start();
  std::int64_t stored_that_day(const std::string& pin, const std::string& day, bool cacheable);
  bool already_stored(const std::string& pin, const std::string& timestamp);
  bool seen_before(const std::string& pin, const std::string& timestamp, std::uint64_t key);
  void burn_skipped();
  std::optional<std::string> utc_of(const std::string& timestamp) const;
  bool insert_row_by_row(const std::string& pin, const std::string& timestamp, std::int64_t status,
                         const std::string& type, const std::string& day, bool cacheable);

  storage::Connection& conn_;
  std::string serial_;
  Mode mode_;
  std::optional<std::int64_t> site_id_;
  const date::time_zone* zone_ = nullptr;
  bool registered_ = false;
  bool started_ = false;
  bool finished_ = false;
  int unwinding_ = 0;
  storage::Statement count_;
  storage::Statement find_;
  std::optional<storage::Statement> insert_;
  std::optional<storage::Statement> link_;
  std::optional<std::string> head_;
  DayCounts day_counts_;
  storage::Statement day_pins_;
  std::set<std::string> loaded_days_;  // days whose counts of every PIN were read (gathered)
  bool has_sequence_ = false;
  std::int64_t skipped_ = 0;  // punches passed over since the last stored one

  // Gathered only.
  std::unique_ptr<storage::PunchRowWriter> rows_;
  std::unique_ptr<storage::PunchIndexesAside> aside_;
  KeySet stored_keys_;
  bool fresh_terminal_ = false;  // the terminal had no stored punch
  bool empty_table_ = false;     // no punch of any day was stored but by this writer
  bool autoincrement_ = false;
  std::int64_t next_id_ = 0;
};

// Stores or replaces one template of the employee with `pin`, as delivered by terminal
// `serial`; nothing when no employee has that PIN. One prepared statement per writer.
class TemplateWriter {
 public:
  explicit TemplateWriter(storage::Connection& conn);
  void upsert(const std::string& serial, int finger_id, const std::string& bytes, const std::string& pin);

 private:
  storage::Statement stmt_;
};

// After a template refresh of terminal `serial`: employees with a template from it become
// "enrolled"; "enrolled" employees without a template from any terminal become "synced".
void _refresh_enroll_status(storage::Connection& conn, const std::string& serial);

}  // namespace talvo::app::service::collection
