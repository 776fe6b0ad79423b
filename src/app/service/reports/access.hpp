// Report data access: queries into rows, the holiday set, identity groups,
// the period condition and the raw punch rows. Every function reads through
// the caller's open connection and never opens, commits or closes one.
#pragma once

#include "app/service/reports/common.hpp"
#include "app/storage/db.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace talvo::app::service::reports {

// Runs the query with its bind values; every row as an object, members in
// column order, values keeping their storage class.
std::vector<Json> _rows(storage::Connection& db, std::string_view query,
                        const storage::Params& args = {});

// The setting `holidays` split at commas, each item trimmed, empty ones dropped.
std::set<std::string> _holidays(storage::Connection& db);

// The canonical PINs of a selection: each selected employee replaced by its
// primary (the record its `linked_to` names), duplicates dropped, plus every
// selected PIN that belongs to no employee. An empty selection comes back empty.
Pins _canonical_pins(storage::Connection& db, const Pins& pins);

// The punch-date condition (to follow a WHERE clause on `attendance a`) and
// its two bind values; punches dated 1970-01-01 never qualify.
std::pair<std::string, storage::Params> _period_where(const std::string& from_d,
                                                      const std::string& to_d);

// One PunchRow per stored punch of the period, by timestamp: pin (canonical),
// name, department, timestamp, verify_method, punch_type. `lookaround_days`
// > 0 widens the window on both sides when both bounds are YYYY-MM-DD dates.
// An empty `device_serial` means every terminal.
ReportRows fetch_attendance(storage::Connection& db, const std::string& from_d,
                            const std::string& to_d, const Pins& user_pins = {},
                            const std::string& device_serial = "", int lookaround_days = 0);

namespace detail {

// A punch as the timesheet reads it.
struct Punch {
  std::string pin;                  // canonical
  std::optional<std::string> name;  // null when no employee has the PIN
  std::string timestamp;
};

// The punches of fetch_attendance in the timesheet's form, in no defined order.
std::vector<Punch> punches(storage::Connection& db, const std::string& from_d,
                           const std::string& to_d, const Pins& user_pins,
                           const std::string& device_serial, int lookaround_days);

// How many of the punches that fetch_attendance lists for the same arguments
// (no widening) have no link in the punch chain.
std::int64_t unlinked_punches(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                              const Pins& user_pins, const std::string& device_serial);

}  // namespace detail

}  // namespace talvo::app::service::reports
