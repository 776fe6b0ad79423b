// The employees: listings, and creating, editing and removing one, on the terminals too.
#pragma once

#include "app/service/employees/refusals.hpp"
#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::service::employees {

// ---- listings ------------------------------------------------------------------------------

// The employees in listing order (terminal administrators first, then by name), within the
// scope and, when `dept_id` is not 0, of that department. With `device`, only those the
// terminal holds or may hold.
nlohmann::ordered_json list_employees(const std::string& device, std::int64_t dept_id, const Scope& scope);

// What the terminals hold, each row with its employee; with `pins`, only the rows of those PINs.
nlohmann::ordered_json terminal_users(const std::optional<std::vector<std::string>>& pins);

// The employee row by id when a caller of this scope may act on it: none for an unknown id
// and, for a scoped operator, for anyone outside the scope (an employee without department
// included).
std::optional<storage::Row> load_employee(std::int64_t user_id, const Scope& scope);

// ---- changes -------------------------------------------------------------------------------

// Stores a new employee with the values of `body` (its PIN and name read already) and its
// terminal assignment set. Throws BadValue for a value it cannot store and Refusal for a
// department outside the caller's scope, a terminal administrator made by a caller other than
// an administrator, and a PIN in use.
void create_employee(const nlohmann::json& body, const std::string& pin, const std::string& name,
                     const Caller& caller);

// What became of an edit on the terminals: `pushed` only when every target was written;
// `warning` names each skip and failure in target order.
struct EditPush {
  bool pushed = false;
  std::string warning;
};

// Changes the employee's fields, identity link and terminal assignment set as `body` says, in
// one transaction, then writes the employee to every terminal it is on. Throws BadValue and
// Refusal as create_employee does, and Refusal for an unknown employee, a PIN a target holds
// under another name, and a link the rules do not allow.
EditPush edit_employee(std::int64_t user_id, const nlohmann::json& body, const Caller& caller);

// Removes the employee from every terminal it is on, then from the database. When a terminal
// could not be reached the record stays and the text naming those terminals is returned.
// Throws Refusal for an unknown employee.
std::optional<std::string> remove_employee(std::int64_t user_id, const Scope& scope);

// Takes the employee off one terminal and out of that terminal's assignment. Throws Refusal
// for an unknown employee, a removal the assignment rules forbid and a terminal that failed.
void remove_from_terminal(std::int64_t user_id, const std::string& serial, const Scope& scope);

}  // namespace talvo::app::service::employees
