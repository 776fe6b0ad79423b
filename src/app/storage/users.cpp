#include "app/storage/users.hpp"

#include "app/storage/json_value.hpp"

#include <algorithm>

namespace talvo::app::storage {

std::vector<UserRecord> get_users_all(Connection& conn) {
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
  if (!conn.query_one("SELECT id FROM user WHERE id=?", {user_id})) return std::nullopt;
  std::string sets;
  Params params;
  if (fields.is_object()) {
    for (auto name : USER_EDITABLE) {
      auto it = fields.find(std::string(name));
      if (it == fields.end()) continue;
      if (!sets.empty()) sets += ", ";
      sets += std::string(name) + "=?";
      params.push_back(json_to_value(*it));
    }
  }
  if (!params.empty()) {
    params.emplace_back(user_id);
    conn.execute("UPDATE user SET " + sets + " WHERE id=?", params);
    if (commit) conn.commit();
  }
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
  auto row = conn.query_one("SELECT id, pin FROM user WHERE id=?", {user_id});
  if (!row) return false;
  conn.execute("DELETE FROM template WHERE user_id=?", {user_id});
  conn.execute("DELETE FROM device_assign WHERE pin=?", {(*row)["pin"]});
  conn.execute("DELETE FROM user WHERE id=?", {user_id});
  conn.commit();
  return true;
}

std::vector<std::string> get_assigns(Connection& conn, const std::string& pin) {
  std::vector<std::string> out;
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
  conn.execute("DELETE FROM device_assign WHERE pin=?", {pin});
  for (const auto& s : serials)
    conn.execute("INSERT OR IGNORE INTO device_assign (device_serial, pin) VALUES (?, ?)",
                 {s.is_null() ? Value() : Value(s.as_text()), pin});
}

void set_assigns(Connection& conn, const std::string& pin, const std::vector<std::string>& serials) {
  set_assigns(conn, pin, std::vector<Value>(serials.begin(), serials.end()));
}

std::optional<std::string> can_remove_assignment(Connection& conn, const std::string& pin,
                                                 const std::string& serial) {
  auto set = get_assigns(conn, pin);
  if (set.size() == 1 && set[0] == serial)
    return "this is the user's only assigned device — delete the user from the talvo instead";
  if (set.empty()) {
    auto others =
        conn.query_one("SELECT COUNT(*) FROM device WHERE serial != ?", {serial})->get<std::int64_t>(0);
    if (others == 0) return "only one device registered — delete the user from the talvo instead";
  }
  return std::nullopt;
}

void remove_assignment(Connection& conn, const std::string& pin, const std::string& serial) {
  auto set = get_assigns(conn, pin);
  if (std::find(set.begin(), set.end(), serial) != set.end()) {
    conn.execute("DELETE FROM device_assign WHERE pin=? AND device_serial=?", {pin, serial});
  } else if (set.empty()) {
    conn.execute(
        "INSERT OR IGNORE INTO device_assign (device_serial, pin) "
        "SELECT serial, ? FROM device WHERE serial != ?",
        {pin, serial});
  }
  conn.commit();
}

}  // namespace talvo::app::storage
