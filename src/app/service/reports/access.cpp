/*
 * Reads punches, holidays and employee identities for the reports through the caller's connection.
 * The three punch readers share one statement builder, which appends the period, terminal and PIN
 * conditions to one SQL text and collects the bind values alongside. The order of those values
 * must match the order of the question marks. Identity is settled in SQL by joining `user` twice:
 * u is the record holding the punch's PIN, p the record u is linked to, so COALESCE(p.pin, a.pin)
 * names the person behind a linked PIN.
 */
#include "app/service/reports/access.hpp"

#include "app/service/reports/period.hpp"
#include "app/storage/settings.hpp"
#include "base/text.hpp"

#include <sqlite3.h>

#include <unordered_set>

namespace talvo::app::service::reports {

std::vector<Json> _rows(storage::Connection& db, std::string_view query, const storage::Params& args) {
  std::vector<Json> out;
  auto st = db.prepare(query);
  st.bind_all(args);
  while (st.step()) out.push_back(st.row().to_json());
  return out;
}

// A missing setting gives an empty set, and a date listed twice is kept once.
std::set<std::string> _holidays(storage::Connection& db) {
  const auto s = storage::get_settings(db);
  auto it = s.find("holidays");
  std::set<std::string> out;
  if (it == s.end()) return out;
  for (const auto piece : base::split(it->second, ',')) {
    const auto item = base::trim(piece);
    if (!item.empty()) out.emplace(item);
  }
  return out;
}

// Links are followed one step. With 7 linked to 3 and no employee 99, the selection 7, 3, 99 makes
// the query yield 3 twice; the first is kept, then 99 is appended, giving 3, 99.
Pins _canonical_pins(storage::Connection& db, const Pins& pins) {
  if (pins.empty()) return pins;
  std::string sql =
      "SELECT u.pin AS own, COALESCE(p.pin, u.pin) AS canon FROM user u "
      "LEFT JOIN user p ON p.id = u.linked_to WHERE u.pin IN (";
  storage::Params args;
  for (std::size_t i = 0; i < pins.size(); ++i) {
    sql += i ? ",?" : "?";
    args.emplace_back(pins[i]);
  }
  sql += ")";
  Pins out;
  // `matched` holds the selected PINs that have an employee record, `seen` the PINs already put
  // out. Both are needed: a linked PIN 7 is replaced by 3 and never enters `seen`, so without
  // `matched` it would be added again as an unknown PIN.
  std::unordered_set<std::string> seen, matched;
  auto st = db.prepare(sql);
  st.bind_all(args);
  while (st.step()) {
    auto row = st.row();
    matched.insert(row[0].as_text());
    std::string canon = row[1].as_text();
    if (seen.insert(canon).second) out.push_back(std::move(canon));
  }
  // Selected PINs without an employee record still select their own punches.
  for (const auto& p : pins)
    if (!matched.count(p) && seen.insert(p).second) out.push_back(p);
  return out;
}

std::pair<std::string, storage::Params> _period_where(const std::string& from_d, const std::string& to_d) {
  // Both bounds are inclusive. SQLite's date() gives NULL for a timestamp it cannot read, so such
  // a punch fails the condition and drops out.
  return {" AND date(a.timestamp) BETWEEN ? AND ? AND date(a.timestamp) != '1970-01-01'",
          {from_d, to_d}};
}

namespace {

// What a punch statement reads: the six PunchRow columns by timestamp; only
// pin, name and timestamp, without the department joins and unordered (the
// timesheet sorts each employee's punches itself); or the number of punches
// that have no link in the punch chain.
enum class PunchRead { rows, timesheet, unlinked };

storage::Statement punch_statement(storage::Connection& db, const std::string& from_d,
                                   const std::string& to_d, const Pins& user_pins,
                                   const std::string& device_serial, int lookaround_days, PunchRead read) {
  std::string lo = from_d, hi = to_d;
  // 2024-03-01 to 2024-03-31 with one day of lookaround reads 2024-02-29 to 2024-04-01. If either
  // bound does not read as a date, both stay as given.
  if (lookaround_days > 0) {
    auto f = read_iso_date(from_d), t = read_iso_date(to_d);
    if (f && t) {
      lo = iso_text(*f - std::chrono::days{lookaround_days});
      hi = iso_text(*t + std::chrono::days{lookaround_days});
    }
  }
  auto [where, args] = _period_where(lo, hi);
  if (!device_serial.empty()) {
    where += " AND a.device_serial=?";
    args.emplace_back(device_serial);
  }
  if (!user_pins.empty()) {
    // The list cannot come out empty here, since a selected PIN yields either its primary or
    // itself.
    const Pins canon = _canonical_pins(db, user_pins);
    where += " AND COALESCE(p.pin, a.pin) IN (";
    for (std::size_t i = 0; i < canon.size(); ++i) {
      where += i ? ",?" : "?";
      args.emplace_back(canon[i]);
    }
    where += ")";
  }
  if (read == PunchRead::unlinked) {
    // The user joins must stay although nothing is selected from them: the PIN condition in
    // `where` refers to p.pin.
    auto st = db.prepare(
        "SELECT COUNT(*) FROM attendance a "
        "LEFT JOIN user u ON u.pin = a.pin "
        "LEFT JOIN user p ON p.id = u.linked_to "
        "WHERE NOT EXISTS (SELECT 1 FROM record_hash r WHERE r.punch_id = a.id)" + where);
    st.bind_all(args);
    return st;
  }
  const bool full = read == PunchRead::rows;
  // WHERE 1=1 gives the conditions something to follow, as `where` begins with AND. The primary's
  // name and department win; the linked record's own fill in where the primary has none.
  const std::string sql =
      full ? "SELECT COALESCE(p.pin, a.pin) AS pin, COALESCE(p.name, u.name) AS name, "
             "COALESCE(pd.name, d.name) AS department, a.timestamp AS timestamp, "
             "a.verify_method AS verify_method, a.punch_type AS punch_type "
             "FROM attendance a "
             "LEFT JOIN user u ON u.pin = a.pin "
             "LEFT JOIN user p ON p.id = u.linked_to "
             "LEFT JOIN department d ON d.id = u.dept_id "
             "LEFT JOIN department pd ON pd.id = p.dept_id "
             "WHERE 1=1" + where + " ORDER BY a.timestamp ASC"
           : "SELECT COALESCE(p.pin, a.pin) AS pin, COALESCE(p.name, u.name) AS name, "
             "a.timestamp AS timestamp "
             "FROM attendance a "
             "LEFT JOIN user u ON u.pin = a.pin "
             "LEFT JOIN user p ON p.id = u.linked_to "
             "WHERE 1=1" + where;
  auto st = db.prepare(sql);
  st.bind_all(args);
  return st;
}

}  // namespace

ReportRows fetch_attendance(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                            const Pins& user_pins, const std::string& device_serial,
                            int lookaround_days) {
  auto st = punch_statement(db, from_d, to_d, user_pins, device_serial, lookaround_days, PunchRead::rows);
  ReportRows out;
  while (st.step()) out.push_back(st.row().to_json());
  return out;
}

namespace detail {

std::vector<Punch> punches(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                           const Pins& user_pins, const std::string& device_serial,
                           int lookaround_days) {
  auto st = punch_statement(db, from_d, to_d, user_pins, device_serial, lookaround_days, PunchRead::timesheet);
  std::vector<Punch> out;
  // The handle belongs to `st`, which must outlive the lambda that uses it.
  sqlite3_stmt* h = st.handle();
  auto text = [h](int col) {
    const auto* p = sqlite3_column_text(h, col);  // numbers come back in their text form
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(h, col)))
             : std::string();
  };
  while (st.step()) {
    Punch p;
    p.pin = text(0);
    // The type is asked before the text is read, because SQLite leaves it undefined after a
    // conversion. A NULL name stays none instead of becoming an empty string.
    if (sqlite3_column_type(h, 1) != SQLITE_NULL) p.name = text(1);
    p.timestamp = text(2);
    out.push_back(std::move(p));
  }
  return out;
}

std::int64_t unlinked_punches(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                              const Pins& user_pins, const std::string& device_serial) {
  auto st = punch_statement(db, from_d, to_d, user_pins, device_serial, 0, PunchRead::unlinked);
  return st.step() ? sqlite3_column_int64(st.handle(), 0) : 0;
}

}  // namespace detail

}  // namespace talvo::app::service::reports
