#include "app/storage/devices.hpp"

namespace talvo::app::storage {

Value json_to_value(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    default:
      throw DbError(std::string("Error binding parameter: type '") + j.type_name() +
                    "' is not supported");
  }
}

namespace {

// The map's value for `key`, NULL when absent.
Value member(const nlohmann::json& info, const char* key) {
  auto it = info.find(key);
  return it == info.end() ? Value() : json_to_value(*it);
}

// The map's value as text, empty when absent, null or empty.
std::string member_text(const nlohmann::json& info, const char* key) {
  Value v = member(info, key);
  return v.is_null() ? std::string() : v.as_text();
}

void require(const nlohmann::json& info, const char* key) {
  if (!info.is_object() || !info.contains(key)) throw DbError(std::string("missing key: ") + key);
}

}  // namespace

void upsert_device(Connection& conn, const nlohmann::json& info, std::int64_t site_id) {
  require(info, "serial");
  require(info, "ip");
  Value serial = member(info, "serial");
  Value ip = member(info, "ip");
  std::string name = member_text(info, "name");
  std::string password = member_text(info, "password");
  Value port = info.contains("port") ? member(info, "port") : Value(4370);

  conn.execute("UPDATE device SET ip='', status='offline' WHERE ip=? AND serial != ?", {ip, serial});
  conn.execute(
      "INSERT INTO device (serial, site_id, name, ip, port, protocol, model, firmware, platform, "
      "mac, fp_version, status, last_seen, password) "
      "VALUES (?, ?, ?, ?, ?, 'pull', ?, ?, ?, ?, ?, 'online', datetime('now'), ?) "
      "ON CONFLICT(serial) DO UPDATE SET site_id=excluded.site_id, ip=excluded.ip, "
      "protocol='pull', model=excluded.model, firmware=excluded.firmware, "
      "platform=excluded.platform, mac=excluded.mac, fp_version=excluded.fp_version, "
      "status='online', last_seen=datetime('now'), "
      "password=COALESCE(excluded.password, device.password)",
      {serial, site_id, name.empty() ? serial : Value(name), ip, port, member(info, "model"),
       member(info, "firmware"), member(info, "platform"), member(info, "mac"),
       member(info, "fp_version"), password.empty() ? Value() : Value(password)});
}

void touch_device(Connection& conn, const std::string& serial, const nlohmann::json& info) {
  require(info, "ip");
  conn.execute(
      "UPDATE device SET ip=?, protocol='pull', model=?, firmware=?,\n"
      "platform=?, mac=?, fp_version=?, status='online', last_seen=datetime('now')\n"
      "WHERE serial=?",
      {member(info, "ip"), member(info, "model"), member(info, "firmware"),
       member(info, "platform"), member(info, "mac"), member(info, "fp_version"), serial});
}

std::vector<DeviceRecord> get_devices(Connection& conn) {
  return conn.query("SELECT * FROM device ORDER BY name");
}

std::optional<DeviceRecord> get_device(Connection& conn, const std::string& serial) {
  return conn.query_one("SELECT * FROM device WHERE serial=?", {serial});
}

Settings get_settings(Connection& conn) {
  Settings out;
  auto st = conn.prepare("SELECT key, value FROM setting");
  while (st.step()) {
    Row r = st.row();
    out[r[0].as_text()] = r[1].is_null() ? std::string() : r[1].as_text();
  }
  return out;
}

void set_setting(Connection& conn, const std::string& key, const std::string& value) {
  conn.execute(
      "INSERT INTO setting (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value",
      {key, value});
  conn.commit();
}

std::vector<DepartmentRecord> list_departments(Connection& conn) {
  return conn.query(
      "SELECT d.id, d.name, d.color, d.created_at, "
      "COUNT(CASE WHEN u.enroll_status = 'enrolled' THEN 1 END) AS user_count "
      "FROM department d LEFT JOIN user u ON u.dept_id = d.id "
      "GROUP BY d.id ORDER BY d.name");
}

std::int64_t create_department(Connection& conn, const std::string& name,
                               const std::string& color) {
  conn.execute("INSERT INTO department (name, color) VALUES (?, ?)", {name, color});
  std::int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

bool update_department(Connection& conn, std::int64_t dept_id, const std::string& name,
                       const std::string& color) {
  if (!conn.query_one("SELECT id FROM department WHERE id=?", {dept_id})) return false;
  conn.execute("UPDATE department SET name=?, color=? WHERE id=?", {name, color, dept_id});
  conn.commit();
  return true;
}

std::pair<bool, std::string> delete_department(Connection& conn, std::int64_t dept_id) {
  auto n = conn.query_one("SELECT COUNT(*) FROM user WHERE dept_id=?", {dept_id})->get<std::int64_t>(0);
  if (n > 0)
    return {false,
            std::to_string(n) + " user(s) are assigned to this department — reassign them first"};
  if (!conn.query_one("SELECT id FROM department WHERE id=?", {dept_id}))
    return {false, "department not found"};
  conn.execute("DELETE FROM department WHERE id=?", {dept_id});
  conn.commit();
  return {true, ""};
}

}  // namespace talvo::app::storage
