// Employees and their terminal assignment sets.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// ---- reads of one employee -----------------------------------------------------------------

// The whole `user` row, or none for an unknown id.
std::optional<Row> get_user(Connection& conn, std::int64_t user_id);
// pin and device_serial of the employee, or none.
std::optional<Row> get_user_pin_and_terminal(Connection& conn, std::int64_t user_id);
// pin of the employee, or none.
std::optional<Row> get_user_pin(Connection& conn, std::int64_t user_id);
// dept_id of the employee with this PIN, or none.
std::optional<Row> get_user_dept_by_pin(Connection& conn, const std::string& pin);
// privilege of the employee with this PIN, or none.
std::optional<Row> get_user_privilege_by_pin(Connection& conn, const std::string& pin);
// True when an employee has this PIN.
bool pin_in_use(Connection& conn, const std::string& pin);
// True when a department has this id.
bool department_exists(Connection& conn, std::int64_t dept_id);

// ---- listings ------------------------------------------------------------------------------

// The employees of get_users_all (without linked_to) that terminal `device` holds or may
// hold: assigned to it, open to every terminal with no legacy terminal or this one, or in
// its mirror. Limited to the departments of `dept_scope` when given, and to `dept_id`
// when not 0.
std::vector<UserRecord> get_users_for_device(Connection& conn, const std::string& device,
                                             const std::optional<std::vector<std::int64_t>>& dept_scope,
                                             std::int64_t dept_id);
// Every terminal's mirror row with the employee of its PIN (if any), by name:
// device_serial, pin, name, is_admin, user_id, enroll_status, privilege.
std::vector<Row> get_device_users(Connection& conn);

// ---- terminal mirrors ----------------------------------------------------------------------

// device_serial and name of one mirror row holding the PIN, or none.
std::optional<Row> find_mirror_user(Connection& conn, const std::string& pin);
// The mirror row on `serial` holding the PIN under a name that is none of `names` (case
// aside, ASCII letters only, as SQLite's lower() does), or none.
std::optional<Row> find_pin_clash(Connection& conn, const std::string& serial, const std::string& pin,
                                  const std::vector<std::string>& names);
// True when a registered terminal's mirror holds the PIN.
bool pin_on_registered_terminal(Connection& conn, const Value& pin);
// The non-empty serials of the mirror rows holding the PIN, as stored.
std::vector<std::string> get_mirror_serials(Connection& conn, const std::string& pin);
// The serials of the registered terminals whose mirror holds the PIN, ascending.
std::vector<std::string> get_registered_mirror_serials(Connection& conn, const Value& pin);

// ---- identity links ------------------------------------------------------------------------

// id and linked_to of the employee, or none.
std::optional<Row> get_user_link(Connection& conn, std::int64_t user_id);
// id and linked_to of each of these employees that exists.
std::vector<Row> get_user_links(Connection& conn, const std::vector<std::int64_t>& user_ids);
// True when some employee is linked to this one.
bool has_linked_users(Connection& conn, const Value& user_id);
// The employee stands alone again. Does not commit.
void unlink_user(Connection& conn, std::int64_t user_id);
// The employee and those linked to it are linked to `target`. Does not commit.
void link_user(Connection& conn, std::int64_t user_id, std::int64_t target);
// Nobody is linked to `primary` any more. Does not commit.
void unlink_group(Connection& conn, std::int64_t primary);
// The employee is linked to `primary`. Does not commit.
void set_link(Connection& conn, std::int64_t user_id, std::int64_t primary);

// ---- other writes --------------------------------------------------------------------------

// Empties the PIN's assignment set and the employee's legacy terminal. Does not commit.
void clear_terminals(Connection& conn, const std::string& pin, std::int64_t user_id);
// The employee is on its terminals now ("synced"), and commits.
void mark_user_synced(Connection& conn, std::int64_t user_id);
// Stores the employee's card number and commits.
void set_user_card(Connection& conn, std::int64_t user_id, const std::string& card_no);
// Stores the employee's terminal password and commits.
void set_user_password(Connection& conn, std::int64_t user_id, const std::string& password);
// The employee's stored fingerprints (finger, template bytes) in the order delivered.
std::vector<std::pair<int, std::string>> get_user_templates(Connection& conn, std::int64_t user_id);
// True when both PINs hold leave on one same date.
bool leave_dates_clash(Connection& conn, const std::string& pin, const std::string& other_pin);
// Gives the employee the new PIN, its assignment set and leave rows with it, and commits.
void change_user_pin(Connection& conn, std::int64_t user_id, const std::string& old_pin, const std::string& new_pin);

// ---- terminals and events ------------------------------------------------------------------

// ip, port and status of the registered terminal, or none.
std::optional<Row> get_device_address(Connection& conn, const std::string& serial);
// Writes an "enroll" event of the terminal with this payload and commits.
void add_enroll_event(Connection& conn, const std::string& serial, const std::string& payload);

}  // namespace talvo::app::storage
