// Employees and their terminal assignment sets.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::storage {

// One employee of get_users_all: id, pin, name, card_no, privilege,
// enroll_status, synced_to_device, monthly_salary, shift_start, shift_end,
// device_serial, bank_name, account_no, exempt_late, eligible_overtime,
// shift_id, dept_id, linked_to, dept_name, assigns, templates.
using UserRecord = Row;

// The employee fields update_user may change, in this order.
inline constexpr std::array<std::string_view, 12> USER_EDITABLE = {
    "name",      "card_no",    "privilege",   "monthly_salary", "shift_start",       "shift_end",
    "bank_name", "account_no", "exempt_late", "eligible_overtime", "shift_id", "dept_id"};

std::vector<UserRecord> get_users_all(Connection& conn);

// Inserts one employee ("pending", not synced). Does not commit. A PIN that
// exists throws DbError ("UNIQUE constraint failed: user.pin").
void add_user(Connection& conn, const std::string& pin, const std::string& name,
              const std::string& card_no = "", std::int64_t privilege = 0,
              const std::string& device_serial = "", const std::string& bank_name = "",
              const std::string& account_no = "", std::int64_t exempt_late = 0,
              std::int64_t eligible_overtime = 1, std::int64_t shift_id = 1,
              double monthly_salary = 0, const std::string& shift_start = "09:00",
              const std::string& shift_end = "18:00",
              std::optional<std::int64_t> dept_id = std::nullopt);

// Writes the members of `fields` that are in USER_EDITABLE (null sets NULL;
// other keys are ignored) and commits when there was one. Returns the whole
// `user` row afterwards, or none when no employee has that id.
std::optional<Row> update_user(Connection& conn, std::int64_t user_id, const nlohmann::json& fields);
// The same without the commit: the change stays in the caller's transaction.
std::optional<Row> write_user_fields(Connection& conn, std::int64_t user_id, const nlohmann::json& fields);

// Deletes the employee with its templates and assignments and commits; false
// when no employee has that id.
bool delete_user(Connection& conn, std::int64_t user_id);

// The serials of the PIN's assignment set, ascending; empty for an open set.
std::vector<std::string> get_assigns(Connection& conn, const std::string& pin);
// Replaces the set (duplicates collapse; empty = open set) and commits.
void set_assigns(Connection& conn, const std::string& pin, const std::vector<Value>& serials);
void set_assigns(Connection& conn, const std::string& pin, const std::vector<std::string>& serials);
// Replaces the set without the commit: the change stays in the caller's transaction.
void write_assigns(Connection& conn, const std::string& pin, const std::vector<Value>& serials);

// The refusal text when removing `serial` from the PIN's set must not go
// ahead, else none. Only reads.
std::optional<std::string> can_remove_assignment(Connection& conn, const std::string& pin,
                                                 const std::string& serial);
// Takes `serial` out of the PIN's set (an open set becomes every other
// registered terminal) and commits.
void remove_assignment(Connection& conn, const std::string& pin, const std::string& serial);

}  // namespace talvo::app::storage
