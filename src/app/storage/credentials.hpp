// Operator credentials: password hashing, operator accounts, the one-time
// recovery codes and each operator's department scope.
//
// Operations that touch the database take the caller's open connection and
// work only through it; each write commits on that connection. Database errors
// reach the caller unchanged.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::storage {

// ---- password hashes ---------------------------------------------------------

inline constexpr int PBKDF2_ITERATIONS = 200000;

// "salt$digest": salt is 32 lower-case hex characters (fresh when `salt` is
// empty), digest the 64 lower-case hex characters of PBKDF2-HMAC-SHA256 over the
// password with the salt text as salt, 200000 iterations, 32 bytes.
std::string hash_password(std::string_view password, std::string_view salt = {});
// True when the password matches the stored hash; a malformed stored value
// never matches. Constant-time comparison of the digests.
bool verify_password(std::string_view password, std::string_view stored);
// How many PBKDF2 digests this process has computed so far (new hashes and verifications
// alike), so a caller can check that every sign-in attempt costs one digest, known name or not.
std::uint64_t password_digests_computed();

// ---- operators -----------------------------------------------------------------

// One `operator` row as stored.
struct OperatorRow {
  std::string username;
  std::string password_hash;
  std::string role;
  std::int64_t active = 1;
  std::string created_at;
  std::optional<std::string> dept_ids;  // stored JSON text, or none
};

// What the operators list shows of one operator.
struct OperatorSummary {
  std::string username;
  std::string role;
  std::int64_t active = 1;
  std::string created_at;
};
// {"username", "role", "active", "created_at"} in that order.
nlohmann::ordered_json to_json(const OperatorSummary& op);

// Number of operators with active = 1.
std::int64_t operator_count(Connection& conn);
// Every operator, active or not, oldest first.
std::vector<OperatorSummary> list_operators(Connection& conn);
// The row with exactly that name (whatever its active value), or none.
std::optional<OperatorRow> get_operator(Connection& conn, std::string_view username);
// Inserts an active operator with a fresh password hash; commits. A taken name
// raises the database's UNIQUE/primary-key error.
void create_operator(Connection& conn, std::string_view username, std::string_view password,
                     std::string_view role = "admin");
// New hash with a new salt; false when no operator has that name. Commits when true.
// A new password also ends every session token issued before it.
bool set_operator_password(Connection& conn, std::string_view username, std::string_view password);
// Counts the committed changes of operator rows made through this module (create, password,
// removal, department scope), so that holders of sessions can tell when to look again.
std::uint64_t operator_generation();
// False when no operator has that name. Commits when true.
bool delete_operator(Connection& conn, std::string_view username);

// ---- recovery codes ------------------------------------------------------------

// SHA-256 of the code text, 64 lower-case hex characters.
std::string _code_hash(std::string_view code);
// Replaces the whole set with `count` new codes (10 upper-case hex characters
// each) and commits; returns the plain codes in the order they were made.
std::vector<std::string> new_recovery_codes(Connection& conn, int count = 10);
// Trims and upper-cases the code; true when it was an unused code of the set,
// which is then marked used (commits). Exactly one of two concurrent
// consumers of the same code gets true.
bool consume_recovery_code(Connection& conn, std::string_view code);

// ---- department scope ------------------------------------------------------------

using DeptIds = std::vector<std::int64_t>;

// Reads a stored scope text (not NULL, not empty): a JSON list whose elements
// are numbers (fractions truncated) or texts holding a decimal whole number.
// Anything else - not JSON, not a list, an element that cannot be converted -
// gives the empty list: no department at all.
DeptIds parse_dept_ids(std::string_view stored);
// Scope as the operators list shows it: none for an empty name, a missing
// operator, an administrator, or a NULL/empty stored scope; else parse_dept_ids.
std::optional<DeptIds> get_operator_dept_ids(Connection& conn, std::string_view username);
// Stores NULL for none or the list as JSON text such as "[1, 2]"; false when no
// operator has that name. Commits when true.
bool set_operator_dept_ids(Connection& conn, std::string_view username, const std::optional<DeptIds>& dept_ids);
// The text form stored for a scope: "[1, 2]", "[]".
std::string dept_ids_text(const DeptIds& ids);
// An operator as create_operator above makes it, with its department scope (none: no limit)
// written in the same statement.
void create_operator(Connection& conn, std::string_view username, std::string_view password, std::string_view role,
                     const std::optional<DeptIds>& dept_ids);

}  // namespace talvo::app::storage
