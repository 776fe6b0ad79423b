// The leave register (at most one leave entry per employee and day) and the leave ledger, the
// journal of leave-balance movements per employee and leave type, counted in days.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app::service::policy {

inline constexpr std::array<std::string_view, 6> LEAVE_TYPES = {"sick",   "casual",   "annual",
                                                                "unpaid", "half_day", "duty"};
// The types that move the ledger, each a bucket of its own.
inline constexpr std::array<std::string_view, 4> TRACKED_LEAVE_TYPES = {"sick", "casual", "annual", "half_day"};
// The most entries a ledger read lists (the balances count every entry).
inline constexpr int LEDGER_LIST_LIMIT = 500;

bool is_leave_type(std::string_view type);
bool is_tracked_leave(std::string_view type);
// Days a day of the type counts in the ledger: 0.5 for "half_day", 1.0 for the other tracked
// types, 0 for the others.
double leave_days(std::string_view type);

// "unknown leave type '<type>' — use one of: sick, casual, ..."
std::string unknown_leave_type(std::string_view type);

// True for a real calendar day written YYYY-MM-DD.
bool is_calendar_day(std::string_view text);

// The leave rows, only those of `pin` when it is not empty and those whose date starts with
// `month` (SQL LIKE, letter case ignored) when it is not empty; by date, then PIN.
nlohmann::ordered_json list_leave(storage::Connection& conn, const std::string& pin, const std::string& month);

// Marks the day (or changes its type and note) and writes the ledger entries the change
// brings, in one write transaction begun before the look-up of the day. Commits.
void mark_leave(storage::Connection& conn, const std::string& pin, const std::string& date, const std::string& type,
                const std::string& note);

// Removes the leave row (when there is one), crediting a tracked type back. Commits.
void remove_leave(storage::Connection& conn, std::int64_t id);

// The newest entries (of `pin` when it is not empty), at most LEDGER_LIST_LIMIT, and the
// balance of every leave type over all entries, rounded to two decimals.
struct LedgerView {
  nlohmann::ordered_json entries;
  nlohmann::ordered_json balances;
};
LedgerView read_ledger(storage::Connection& conn, const std::string& pin);

// Adds a manual entry; returns its number. Commits.
std::int64_t adjust_ledger(storage::Connection& conn, const std::string& pin, const std::string& leave_type,
                           double change_amount, const std::string& reason, const std::string& reference_id);

}  // namespace talvo::app::service::policy
