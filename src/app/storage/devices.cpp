#include "app/storage/devices.hpp"

#include "app/runtime/paths.hpp"

#include "app/storage/json_value.hpp"

#include <nlohmann/json.hpp>

namespace talvo::app::storage {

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

std::optional<DeviceRecord> driver_factory(const std::string& serial) {
  auto conn = connect(runtime::DB.string());
  return get_device(conn, serial);
}

nlohmann::ordered_json mask_device(const DeviceRecord& dev) { return mask_device(dev.to_json()); }

nlohmann::ordered_json mask_device(const nlohmann::ordered_json& dev) {
  nlohmann::ordered_json copy = dev;
  auto it = dev.find("password");
  const bool set = it != dev.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  copy["password"] = set ? "<set>" : "";
  return copy;
}

}  // namespace talvo::app::storage
