/*
 * Reads and writes employees in the `user` table together with the tables that hang off them. Some
 * of these are tied to an employee by id (`template`, `linked_to`), others by PIN
 * (`device_assign`, `device_user`, `leave`), so several functions need both keys. A PIN without
 * `device_assign` rows has an open set, and the listing, removal and clearing code all rely on
 * that reading. Writers come in two kinds: those that call commit(), which also ends whatever the
 * caller had pending on the connection, and those that leave the commit to the caller so that
 * several changes can land together.
 */
#include "app/storage/users.hpp"

#include "app/storage/json_value.hpp"

#include <algorithm>

namespace talvo::app::storage {

std::vector<UserRecord> get_users_all(Connection& conn) {
  // The template join yields one row per fingerprint, which GROUP BY folds back to one per
  // employee; COUNT(t.id) skips NULL, so an employee without templates gets 0. The assignments
  // come from a subquery because a second join would multiply that count. In the ordering,
  // privilege 14 sorts as 0, privilege 0 as 1, and NULL as 2 because neither comparison holds for
  // it.
  return conn.query(
      "SELECT u.id, u.pin, u.name, u.card_no, u.privilege, u.enroll_status, u.synced_to_device, "
      "u.monthly_salary, u.shift_start, u.shift_end, u.device_serial, u.bank_name, u.account_no, "
      "COALESCE(u.exempt_late, 0) AS exempt_late, "
      "COALESCE(u.eligible_overtime, 1) AS eligible_overtime, "
      "COALESCE(u.shift_id, 1) AS shift_id, u.dept_id, u.linked_to, d.name AS dept_name, "
      "(SELECT group_concat(da.device_serial) FROM device_assign da WHERE da.pin = u.pin) AS assigns, "
      "COUNT(t.id) AS templates "
      "FROM user u "
      "LEFT JOIN template t ON t.user_id = u.id "
      "LEFT JOIN department d ON d.id = u.dept_id "
      "GROUP BY u.id "
      "ORDER BY CASE WHEN u.privilege >= 12 THEN 0 WHEN u.privilege < 12 THEN 1 ELSE 2 END, u.name");
}

void add_user(Connection& conn, const std::string& pin, const std::string& name,
              const std::string& card_no, std::int64_t privilege, const std::string& device_serial,
              const std::string& bank_name, const std::string& account_no, std::int64_t exempt_late,
              std::int64_t eligible_overtime, std::int64_t shift_id, double monthly_salary,
              const std::string& shift_start, const std::string& shift_end,
              std::optional<std::int64_t> dept_id) {
  // Values bind by position: the column list, the fourteen placeholders and the braced list must
  // change together. The last two columns take literals from the SQL and have no parameter.
  conn.execute(
      "INSERT INTO user (pin, name, card_no, privilege, device_serial, bank_name, account_no, "
      "exempt_late, eligible_overtime, shift_id, monthly_salary, shift_start, shift_end, dept_id, "
      "enroll_status, synced_to_device) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', 0)",
      {pin, name, card_no, privilege, device_serial, bank_name, account_no, exempt_late,
       eligible_overtime, shift_id, monthly_salary, shift_start, shift_end, Value(dept_id)});
}

namespace {

std::optional<Row> write_fields(Connection& conn, std::int64_t user_id, const nlohmann::json& fields, bool commit) {
  // Checked first so that an unknown id gives none, rather than an UPDATE that silently matches no
  // row.
  if (!conn.query_one("SELECT id FROM user WHERE id=?", {user_id})) return std::nullopt;
  std::string sets;
  Params params;
  if (fields.is_object()) {
    // Walks the fixed list, not the JSON's own keys, so only these column names enter the SQL text
    // while values are bound. For {"shift_id": 2, "pin": "7", "name": "Ana"} the text becomes
    // "name=?, shift_id=?" and pin is dropped.
    for (auto name : USER_EDITABLE) {
      auto it = fields.find(std::string(name));
      if (it == fields.end()) continue;
      if (!sets.empty()) sets += ", ";
      sets += std::string(name) + "=?";
      params.push_back(json_to_value(*it));
    }
  }
  // With no editable member the SET list would be empty and the statement invalid, so both the
  // write and the commit are skipped.
  if (!params.empty()) {
    // The id goes in last because its placeholder, in the WHERE clause, follows those of the SET
    // list.
    params.emplace_back(user_id);
    conn.execute("UPDATE user SET " + sets + " WHERE id=?", params);
    if (commit) conn.commit();
  }
  // Read back from the table, so the caller gets the values as the columns store them, including
  // in the uncommitted case.
  return conn.query_one("SELECT * FROM user WHERE id=?", {user_id});
}

}  // namespace

std::optional<Row> update_user(Connection& conn, std::int64_t user_id, const nlohmann::json& fields) {
  return write_fields(conn, user_id, fields, true);
}

std::optional<Row> write_user_fields(Connection& conn, std::int64_t user_id, const nlohmann::json& fields) {
  return write_fields(conn, user_id, fields, false);
}

bool delete_user(Connection& conn, std::int64_t user_id) {
  // The PIN has to be fetched while the row still exists, since `device_assign` is keyed by PIN
  // and not by id.
  auto row = conn.query_one("SELECT id, pin FROM user WHERE id=?", {user_id});
  if (!row) return false;
  conn.execute("DELETE FROM template WHERE user_id=?", {user_id});
  conn.execute("DELETE FROM device_assign WHERE pin=?", {(*row)["pin"]});
  conn.execute("DELETE FROM user WHERE id=?", {user_id});
  // Reached only when all three deletes succeeded, so they are committed together.
  conn.commit();
  return true;
}

std::vector<std::string> get_assigns(Connection& conn, const std::string& pin) {
  std::vector<std::string> out;
  // A NULL serial comes out as an empty string, so the result keeps one entry per row.
  for (const auto& r :
       conn.query("SELECT device_serial FROM device_assign WHERE pin=? ORDER BY device_serial", {pin}))
    out.push_back(r[0].is_null() ? std::string() : r[0].as_text());
  return out;
}

void set_assigns(Connection& conn, const std::string& pin, const std::vector<Value>& serials) {
  write_assigns(conn, pin, serials);
  conn.commit();
}

void write_assigns(Connection& conn, const std::string& pin, const std::vector<Value>& serials) {
  // The old rows go first, so an empty `serials` leaves none behind and the set becomes open.
  conn.execute("DELETE FROM device_assign WHERE pin=?", {pin});
  for (const auto& s : serials)
    conn.execute("INSERT OR IGNORE INTO device_assign (device_serial, pin) VALUES (?, ?)",
                 {s.is_null() ? Value() : Value(s.as_text()), pin});
}

void set_assigns(Connection& conn, const std::string& pin, const std::vector<std::string>& serials) {
  // The explicit vector of Value selects the other overload; passing `serials` on as it is would
  // make this function call itself.
  set_assigns(conn, pin, std::vector<Value>(serials.begin(), serials.end()));
}

std::optional<std::string> can_remove_assignment(Connection& conn, const std::string& pin,
                                                 const std::string& serial) {
  auto set = get_assigns(conn, pin);
  // Removing the last serial would leave no rows, and that means an open set: the employee would
  // be allowed on every terminal instead of on none.
  if (set.size() == 1 && set[0] == serial)
    return "this is the user's only assigned device — delete the user from the talvo instead";
  // For an open set, remove_assignment writes down all other terminals. If `serial` is the only
  // one registered there is nothing to write, and the set would stay open.
  if (set.empty()) {
    auto others =
        conn.query_one("SELECT COUNT(*) FROM device WHERE serial != ?", {serial})->get<std::int64_t>(0);
    if (others == 0) return "only one device registered — delete the user from the talvo instead";
  }
  // Reached for a set such as {A, B} losing A, and also for a serial that is not in a non-empty
  // set, where remove_assignment deletes nothing.
  return std::nullopt;
}

void remove_assignment(Connection& conn, const std::string& pin, const std::string& serial) {
  // The refusal rules are not applied here; can_remove_assignment has to be asked beforehand.
  auto set = get_assigns(conn, pin);
  if (std::find(set.begin(), set.end(), serial) != set.end()) {
    conn.execute("DELETE FROM device_assign WHERE pin=? AND device_serial=?", {pin, serial});
  } else if (set.empty()) {
    // An open set has no row to delete, so it is turned into an explicit one: with A, B and C
    // registered, removing B stores A and C. From then on the set is closed, and a terminal
    // registered later is not part of it.
    conn.execute(
        "INSERT OR IGNORE INTO device_assign (device_serial, pin) "
        "SELECT serial, ? FROM device WHERE serial != ?",
        {pin, serial});
  }
  conn.commit();
}

// ---- reads of one employee -----------------------------------------------------------------

std::optional<Row> get_user(Connection& conn, std::int64_t user_id) {
  return conn.query_one("SELECT * FROM user WHERE id=?", {static_cast<long long>(user_id)});
}

std::optional<Row> get_user_pin_and_terminal(Connection& conn, std::int64_t user_id) {
  return conn.query_one("SELECT pin, device_serial FROM user WHERE id=?", {static_cast<long long>(user_id)});
}

std::optional<Row> get_user_pin(Connection& conn, std::int64_t user_id) {
  return conn.query_one("SELECT pin FROM user WHERE id=?", {static_cast<long long>(user_id)});
}

std::optional<Row> get_user_dept_by_pin(Connection& conn, const std::string& pin) {
  // An employee without a department still gives a row, with NULL in it, so callers can tell that
  // case from an unknown PIN.
  return conn.query_one("SELECT dept_id FROM user WHERE pin=?", {pin});
}

std::optional<Row> get_user_privilege_by_pin(Connection& conn, const std::string& pin) {
  return conn.query_one("SELECT privilege FROM user WHERE pin=?", {pin});
}

bool pin_in_use(Connection& conn, const std::string& pin) {
  return conn.query_one("SELECT 1 FROM user WHERE pin=?", {pin}).has_value();
}

bool department_exists(Connection& conn, std::int64_t dept_id) {
  return conn.query_one("SELECT 1 FROM department WHERE id=?", {static_cast<long long>(dept_id)}).has_value();
}

// ---- listings ------------------------------------------------------------------------------

namespace {

// Repeats the ordering written out in get_users_all; change both to keep the two listings in the
// same order. The leading space separates it from the SQL it is appended to.
const char* const LISTING_ORDER =
    " ORDER BY CASE WHEN u.privilege >= 12 THEN 0 WHEN u.privilege < 12 THEN 1 ELSE 2 END, u.name";

}  // namespace

std::vector<UserRecord> get_users_for_device(Connection& conn, const std::string& device,
                                             const std::optional<std::vector<std::int64_t>>& dept_scope,
                                             std::int64_t dept_id) {
  // The outer parentheses around the three OR branches make the department filters added below
  // apply to each of them. The legacy `device_serial` counts only for an open set: an employee
  // assigned to B alone with legacy terminal A is not listed for A, unless A's mirror holds the
  // PIN.
  std::string sql =
      "SELECT u.id, u.pin, u.name, u.card_no, u.privilege, u.enroll_status, u.synced_to_device, "
      "u.monthly_salary, u.shift_start, u.shift_end, u.device_serial, u.bank_name, u.account_no, "
      "COALESCE(u.exempt_late, 0) AS exempt_late, COALESCE(u.eligible_overtime, 1) AS eligible_overtime, "
      "COALESCE(u.shift_id, 1) AS shift_id, u.dept_id, d.name AS dept_name, "
      "(SELECT group_concat(da.device_serial) FROM device_assign da WHERE da.pin = u.pin) AS assigns, "
      "COUNT(t.id) AS templates "
      "FROM user u LEFT JOIN template t ON t.user_id = u.id LEFT JOIN department d ON d.id = u.dept_id "
      "WHERE (EXISTS (SELECT 1 FROM device_assign a WHERE a.pin = u.pin AND a.device_serial = ?1) "
      "OR (NOT EXISTS (SELECT 1 FROM device_assign a WHERE a.pin = u.pin) "
      "AND (COALESCE(u.device_serial, '') = '' OR u.device_serial = ?1)) "
      "OR EXISTS (SELECT 1 FROM device_user m WHERE m.pin = u.pin AND m.device_serial = ?1))";
  // ?1 is used several times but bound once. SQLite numbers each later bare ? one above the
  // highest so far, so the values must be appended in text order: device A, scope {3, 5} and
  // department 5 bind as ?1=A, ?2=3, ?3=5, ?4=5.
  Params params{device};
  // No scope means no limit, while a scope that is present but empty produces "IN ()", which
  // SQLite accepts and which matches nobody. Employees with a NULL department drop out under any
  // scope.
  if (dept_scope) {
    sql += " AND u.dept_id IN (";
    for (std::size_t i = 0; i < dept_scope->size(); ++i) {
      sql += i ? ",?" : "?";
      params.emplace_back(static_cast<long long>((*dept_scope)[i]));
    }
    sql += ")";
  }
  // Added on top of the scope, so a department outside it gives an empty list.
  if (dept_id != 0) {
    sql += " AND u.dept_id = ?";
    params.emplace_back(static_cast<long long>(dept_id));
  }
  sql += " GROUP BY u.id";
  sql += LISTING_ORDER;
  return conn.query(sql, params);
}

std::vector<Row> get_device_users(Connection& conn) {
  // The left join keeps mirror rows whose PIN belongs to no employee; their user_id, enroll_status
  // and privilege are NULL.
  return conn.query(
      "SELECT m.device_serial, m.pin, m.name, m.is_admin, u.id AS user_id, u.enroll_status, u.privilege "
      "FROM device_user m LEFT JOIN user u ON u.pin = m.pin ORDER BY m.name");
}

// ---- terminal mirrors ----------------------------------------------------------------------

std::optional<Row> find_mirror_user(Connection& conn, const std::string& pin) {
  // There is no ORDER BY, so when several terminals hold the PIN, which of their rows comes back
  // is not defined.
  return conn.query_one("SELECT device_serial, name FROM device_user WHERE pin=? LIMIT 1", {pin});
}

std::optional<Row> find_pin_clash(Connection& conn, const std::string& serial, const std::string& pin,
                                  const std::vector<std::string>& names) {
  auto row = conn.query_one("SELECT name FROM device_user WHERE device_serial=? AND pin=?", {serial, pin});
  if (!row) return std::nullopt;
  // Only bytes A to Z change, so "ANA" equals "ana" but accented letters must match exactly.
  auto lower = [](std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  // A mirror row without a name compares as an empty string, so it clashes unless `names` contains
  // an empty one.
  const std::string held = lower(row->is_null("name") ? std::string() : (*row)["name"].as_text());
  // One matching name is enough to clear the clash; with an empty `names`, any row found is a
  // clash.
  for (const auto& n : names)
    if (lower(n) == held) return std::nullopt;
  return row;
}

bool pin_on_registered_terminal(Connection& conn, const Value& pin) {
  // The join leaves out mirror rows whose terminal is not in `device`.
  return conn
      .query_one("SELECT 1 FROM device_user m JOIN device d ON d.serial = m.device_serial WHERE m.pin=?", {pin})
      .has_value();
}

std::vector<std::string> get_mirror_serials(Connection& conn, const std::string& pin) {
  std::vector<std::string> out;
  // No join with `device` here, so serials of unregistered terminals are included, in no set
  // order.
  for (const auto& r : conn.query("SELECT device_serial FROM device_user WHERE pin=?", {pin})) {
    std::string s = r[0].is_null() ? std::string() : r[0].as_text();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> get_registered_mirror_serials(Connection& conn, const Value& pin) {
  std::vector<std::string> out;
  for (const auto& r : conn.query(
           "SELECT m.device_serial FROM device_user m JOIN device d ON d.serial = m.device_serial "
           "WHERE m.pin=? ORDER BY m.device_serial",
           {pin})) {
    // No null check is needed: the join compares the serial for equality, and NULL equals nothing.
    out.push_back(r[0].as_text());
  }
  return out;
}

// ---- identity links ------------------------------------------------------------------------

std::optional<Row> get_user_link(Connection& conn, std::int64_t user_id) {
  return conn.query_one("SELECT id, linked_to FROM user WHERE id=?", {static_cast<long long>(user_id)});
}

std::vector<Row> get_user_links(Connection& conn, const std::vector<std::int64_t>& user_ids) {
  // An empty list ends up as "IN ()" and gives no rows. Repeated ids give one row each, and the
  // rows need not follow the order of `user_ids`.
  std::string sql = "SELECT id, linked_to FROM user WHERE id IN (";
  Params params;
  for (std::size_t i = 0; i < user_ids.size(); ++i) {
    sql += i ? ",?" : "?";
    params.emplace_back(static_cast<long long>(user_ids[i]));
  }
  return conn.query(sql + ")", params);
}

bool has_linked_users(Connection& conn, const Value& user_id) {
  return conn.query_one("SELECT 1 FROM user WHERE linked_to=? LIMIT 1", {user_id}).has_value();
}

void unlink_user(Connection& conn, std::int64_t user_id) {
  conn.execute("UPDATE user SET linked_to=NULL WHERE id=?", {static_cast<long long>(user_id)});
}

void link_user(Connection& conn, std::int64_t user_id, std::int64_t target) {
  // Moves the followers along so that links stay one level deep: with 7 and 8 linked to 5, linking
  // 5 to 2 leaves 5, 7 and 8 all pointing at 2. The target's own link is not looked at, so the
  // flat shape depends on a target that is not linked itself.
  conn.execute("UPDATE user SET linked_to=? WHERE linked_to=?",
               {static_cast<long long>(target), static_cast<long long>(user_id)});
  conn.execute("UPDATE user SET linked_to=? WHERE id=?",
               {static_cast<long long>(target), static_cast<long long>(user_id)});
}

void unlink_group(Connection& conn, std::int64_t primary) {
  // Only the followers change; the row of `primary` keeps its own `linked_to`.
  conn.execute("UPDATE user SET linked_to=NULL WHERE linked_to=?", {static_cast<long long>(primary)});
}

void set_link(Connection& conn, std::int64_t user_id, std::int64_t primary) {
  // Unlike link_user, this leaves employees linked to `user_id` where they are.
  conn.execute("UPDATE user SET linked_to=? WHERE id=?",
               {static_cast<long long>(primary), static_cast<long long>(user_id)});
}

// ---- other writes --------------------------------------------------------------------------

void clear_terminals(Connection& conn, const std::string& pin, std::int64_t user_id) {
  conn.execute("DELETE FROM device_assign WHERE pin=?", {pin});
  // With no assignments and an empty legacy serial, get_users_for_device lists the employee for
  // every terminal, subject to its department filters.
  conn.execute("UPDATE user SET device_serial='' WHERE id=?", {static_cast<long long>(user_id)});
}

namespace {

void set_user_columns(Connection& conn, std::int64_t user_id, const std::string& assignments, Params params) {
  // `params` is a copy holding the SET values in the order of `assignments`; the id must come
  // after them to meet the final placeholder. An unknown id changes no row and raises no error.
  params.emplace_back(static_cast<long long>(user_id));
  conn.execute("UPDATE user SET " + assignments + " WHERE id=?", params);
  conn.commit();
}

}  // namespace

void mark_user_synced(Connection& conn, std::int64_t user_id) {
  // Both columns move together, as the counterpart of the 'pending' and 0 that add_user stores.
  set_user_columns(conn, user_id, "synced_to_device=?, enroll_status=?", {1, "synced"});
}

void set_user_card(Connection& conn, std::int64_t user_id, const std::string& card_no) {
  set_user_columns(conn, user_id, "card_no=?", {card_no});
}

void set_user_password(Connection& conn, std::int64_t user_id, const std::string& password) {
  set_user_columns(conn, user_id, "password=?", {password});
}

std::vector<std::pair<int, std::string>> get_user_templates(Connection& conn, std::int64_t user_id) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& r : conn.query("SELECT finger_id, template FROM template WHERE user_id=? ORDER BY id",
                                  {static_cast<long long>(user_id)})) {
    std::string bytes;
    if (!r[1].is_null()) {
      const auto blob = r[1].as_blob();
      // Built from the blob's range, so zero bytes inside a template are kept; a NULL template
      // gives an empty string.
      bytes.assign(blob.begin(), blob.end());
    }
    // A NULL finger number is reported as 0, the same as a stored 0.
    out.emplace_back(r[0].is_null() ? 0 : static_cast<int>(r[0].as_int()), std::move(bytes));
  }
  return out;
}

bool leave_dates_clash(Connection& conn, const std::string& pin, const std::string& other_pin) {
  return conn
      .query_one("SELECT 1 FROM leave a JOIN leave b ON b.date = a.date WHERE a.pin=? AND b.pin=? LIMIT 1",
                 {pin, other_pin})
      .has_value();
}

void change_user_pin(Connection& conn, std::int64_t user_id, const std::string& old_pin, const std::string& new_pin) {
  // The PIN is unique among employees, so a taken one fails here, before the other tables are
  // touched.
  conn.execute("UPDATE user SET pin=? WHERE id=?", {new_pin, static_cast<long long>(user_id)});
  // Copied and then deleted instead of updated in place, because the new PIN may already have
  // rows. With the old PIN on A and B and the new one on B, the repeated B is ignored and the new
  // PIN ends with A and B.
  conn.execute(
      "INSERT OR IGNORE INTO device_assign (device_serial, pin) SELECT device_serial, ? FROM device_assign "
      "WHERE pin=?",
      {new_pin, old_pin});
  // Must follow the copy, which reads these rows.
  conn.execute("DELETE FROM device_assign WHERE pin=?", {old_pin});
  conn.execute("UPDATE leave SET pin=? WHERE pin=?", {new_pin, old_pin});
  conn.execute("UPDATE leave_ledger SET pin=? WHERE pin=?", {new_pin, old_pin});
  // The single commit comes after all the statements, so the employee row, assignments and leave
  // change PIN together.
  conn.commit();
}

// ---- terminals and events ------------------------------------------------------------------

std::optional<Row> get_device_address(Connection& conn, const std::string& serial) {
  return conn.query_one("SELECT ip, port, status FROM device WHERE serial=?", {serial});
}

void add_enroll_event(Connection& conn, const std::string& serial, const std::string& payload) {
  // The payload is stored as given, without being parsed; only the event type is fixed.
  conn.execute("INSERT INTO event (device_serial, type, payload) VALUES (?, 'enroll', ?)", {serial, payload});
  conn.commit();
}

}  // namespace talvo::app::storage
