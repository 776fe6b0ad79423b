/*
 * Keeps the leave rows and the ledger in step. Marking a tracked day writes a negative ledger
 * entry, and changing or removing it writes a positive one, so past movements stay on record and a
 * balance is simply the sum of the entries. mark_leave and remove_leave do the row and its entries
 * in one transaction. The type and date checks are separate functions that the writers do not
 * call, so a caller has to run them first.
 */
#include "app/service/policy/leave.hpp"

#include <date/date.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace talvo::app::service::policy {

namespace {

using nlohmann::ordered_json;

// Does not commit: it runs inside the transaction of mark_leave or remove_leave, so the entry and
// the leave row are saved together. The caller sets the sign, negative for leave taken and
// positive for leave given back.
void add_entry(storage::Connection& conn, const std::string& pin, const std::string& type, double amount,
               const std::string& reason, std::int64_t leave_id) {
  conn.execute(
      "INSERT INTO leave_ledger (pin, leave_type, change_amount, reason, reference_id) VALUES (?, ?, ?, ?, ?)",
      {pin, type, amount, reason, std::to_string(leave_id)});
}

// The sum at two decimals, rounded from its exact binary value as a printed number is.
double two_decimals(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return std::strtod(buf, nullptr);
}

}  // namespace

bool is_leave_type(std::string_view type) {
  return std::find(LEAVE_TYPES.begin(), LEAVE_TYPES.end(), type) != LEAVE_TYPES.end();
}

bool is_tracked_leave(std::string_view type) {
  return std::find(TRACKED_LEAVE_TYPES.begin(), TRACKED_LEAVE_TYPES.end(), type) != TRACKED_LEAVE_TYPES.end();
}

double leave_days(std::string_view type) {
  if (!is_tracked_leave(type)) return 0.0;
  // A half day is charged to the "half_day" balance, not to that of another type.
  return type == "half_day" ? 0.5 : 1.0;
}

std::string unknown_leave_type(std::string_view type) {
  std::string out = "unknown leave type '" + std::string(type) + "' \xE2\x80\x94 use one of: ";
  for (std::size_t i = 0; i < LEAVE_TYPES.size(); ++i) {
    if (i) out += ", ";
    out += LEAVE_TYPES[i];
  }
  return out;
}

bool is_calendar_day(std::string_view t) {
  // The length test comes first, so the fixed positions read here and below are within the text.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const int y = num(0, 4);
  const date::year_month_day d{date::year{y}, date::month{static_cast<unsigned>(num(5, 2))},
                               date::day{static_cast<unsigned>(num(8, 2))}};
  // ok() knows month lengths and leap years, so 2024-02-29 passes and 2023-02-29 does not. It
  // accepts year 0, hence the separate test.
  return y >= 1 && d.ok();
}

ordered_json list_leave(storage::Connection& conn, const std::string& pin, const std::string& month) {
  ordered_json out = ordered_json::array();
  const auto rows = conn.query(
      "SELECT id, pin, date, type, note, created_at FROM leave "
      "WHERE (?1 = '' OR pin = ?1) AND (?2 = '' OR date LIKE ?2 || '%') ORDER BY date, pin",
      {pin, month});
  for (const auto& row : rows) out.push_back(row.to_json());
  return out;
}

void mark_leave(storage::Connection& conn, const std::string& pin, const std::string& date, const std::string& type,
                const std::string& note) {
  // The write lock before the look-up: two marks of one day are booked one after the other.
  conn.execute("BEGIN IMMEDIATE");
  const auto before = conn.query_one("SELECT id, type FROM leave WHERE pin=? AND date=?", {pin, date});
  const std::string old_type = before ? before->value_or<std::string>("type", "") : std::string();
  // Marking a day again with the same type updates the note alone and leaves the ledger untouched.
  const bool changed = !before || old_type != type;
  // The old type is credited before the new one is charged. Going from "sick" to "half_day" writes
  // +1 for sick here and -0.5 for half_day below; going to "unpaid" writes the credit alone.
  if (before && changed && is_tracked_leave(old_type)) {
    add_entry(conn, pin, old_type, leave_days(old_type),
              "Leave on " + date + " modified from " + old_type + " to " + type, before->get<std::int64_t>("id"));
  }
  conn.execute(
      "INSERT INTO leave (pin, date, type, note) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(pin, date) DO UPDATE SET type=excluded.type, note=excluded.note",
      {pin, date, type, note});
  // An update keeps the row's id and does not set last_insert_rowid, so the id found earlier is
  // used. For a new row it must be read before add_entry, whose own insert would replace it.
  const std::int64_t id = before ? before->get<std::int64_t>("id") : conn.last_insert_rowid();
  if (changed && is_tracked_leave(type)) add_entry(conn, pin, type, -leave_days(type), "Leave on " + date, id);
  conn.commit();
}

void remove_leave(storage::Connection& conn, std::int64_t id) {
  conn.execute("BEGIN IMMEDIATE");
  const auto row = conn.query_one("SELECT pin, date, type FROM leave WHERE id=?", {id});
  if (row) {
    const std::string type = row->value_or<std::string>("type", "");
    // The row's current type is the one mark_leave last charged, so this credit cancels that
    // charge. The ledger entries outlive the deleted row and still carry its id.
    if (is_tracked_leave(type)) {
      add_entry(conn, row->value_or<std::string>("pin", ""), type, leave_days(type),
                "Leave cancelled on " + row->value_or<std::string>("date", ""), id);
    }
    conn.execute("DELETE FROM leave WHERE id=?", {id});
  }
  // Also reached when the id is unknown, to end the transaction and release the write lock.
  conn.commit();
}

LedgerView read_ledger(storage::Connection& conn, const std::string& pin) {
  LedgerView view{ordered_json::array(), ordered_json::object()};
  for (const auto& row : conn.query("SELECT * FROM leave_ledger WHERE (?1 = '' OR pin = ?1) ORDER BY id DESC LIMIT ?2",
                                    {pin, LEDGER_LIST_LIMIT})) {
    view.entries.push_back(row.to_json());
  }
  // A separate query, because the entries above stop at the limit while the balances must cover
  // the whole ledger. With an empty pin they add up all employees.
  for (const auto& row : conn.query("SELECT leave_type, SUM(change_amount) FROM leave_ledger "
                                    "WHERE (?1 = '' OR pin = ?1) GROUP BY leave_type ORDER BY leave_type",
                                    {pin})) {
    view.balances[row[0].value_or<std::string>("")] = two_decimals(row[1].value_or<double>(0.0));
  }
  return view;
}

std::int64_t adjust_ledger(storage::Connection& conn, const std::string& pin, const std::string& leave_type,
                           double change_amount, const std::string& reason, const std::string& reference_id) {
  conn.execute(
      "INSERT INTO leave_ledger (pin, leave_type, change_amount, reason, reference_id) VALUES (?, ?, ?, ?, ?)",
      {pin, leave_type, change_amount, reason, reference_id});
  // Read straight after the insert, before another insert on this connection can change it.
  const std::int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

}  // namespace talvo::app::service::policy
